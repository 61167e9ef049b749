// MCI's sequencer device (KMci.h). Each open device owns a sequencer and a 16-bit stereo source voice in a mixer;
// the voice's pass-start callback renders exactly what the pass asks for, so the sequencer's clock is the mixer's.
//
// Locking: one lock guards the device table and every device. The voice callbacks take it on the mixer's thread;
// nothing waits for a mixer pass while holding it (voices are destroyed after it is let go), and notifications
// are posted after it is let go.
#include "Platform/Midi/KMci.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Midi/KMidiSynth.h"
#include "Platform/Midi/KMidiTest.h"
#include "Platform/Window/KWindow.h"

namespace {

constexpr int kChunks = 4;                            // chunks in flight: one per pass is the usual need
constexpr long kMaxMidiFileBytes = 64L * 1024 * 1024;  // larger files are refused before they are read

struct KMciDevice;

struct MciVoiceCallback final : K_IXAudio2VoiceCallback {
  KMciDevice* Device = nullptr;
  void OnVoiceProcessingPassStart(K_UINT bytesRequired) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}
};

struct KMciDevice {
  K_MCIDEVICEID Id = 0;
  bool Closed = false;
  KMidiSequencer Sequencer;
  K_HWND NotifyWindow = nullptr;  // while a play waits to notify
  bool NotifyPending = false;
  K_IXAudio2SourceVoice* Voice = nullptr;
  KAudioMixer* Mixer = nullptr;
  std::unique_ptr<KAudioMixer> OwnMixer;
  K_IXAudio2MasteringVoice* OwnMaster = nullptr;
  MciVoiceCallback Callback;
  std::vector<std::int16_t> Chunks[kChunks];
  bool ChunkBusy[kChunks] = {};
};

struct Notice {
  K_HWND Window;
  K_UINT Code;
  K_MCIDEVICEID Id;
};

struct MciState {
  std::mutex Lock;
  std::map<K_MCIDEVICEID, std::shared_ptr<KMciDevice>> Devices;
  K_MCIDEVICEID NextId = 1;
};

MciState& Mci() {
  static MciState state;
  return state;
}

void Post(const std::vector<Notice>& notices) {
  for (const Notice& n : notices)
    if (n.Window != nullptr)
      K_PostMessageA(n.Window, K_MM_MCINOTIFY, n.Code, static_cast<K_LPARAM>(n.Id));
}

// Ends a waiting notification with `code` (lock held).
void EndNotice(KMciDevice& d, K_UINT code, std::vector<Notice>& notices) {
  if (!d.NotifyPending) return;
  d.NotifyPending = false;
  notices.push_back({d.NotifyWindow, code, d.Id});
  d.NotifyWindow = nullptr;
}

void MciVoiceCallback::OnVoiceProcessingPassStart(K_UINT bytesRequired) {
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    KMciDevice& d = *Device;
    K_UINT frames = bytesRequired / 4;
    if (d.Closed || d.Voice == nullptr || frames == 0) return;
    int slot = 0;
    while (slot < kChunks && d.ChunkBusy[slot]) ++slot;
    if (slot == kChunks) return;
    std::vector<std::int16_t>& chunk = d.Chunks[slot];
    try {
      chunk.resize(static_cast<std::size_t>(frames) * 2);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (d.Sequencer.Render(chunk.data(), frames)) EndNotice(d, K_MCI_NOTIFY_SUCCESSFUL, notices);
    K_XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = frames * 4;
    buffer.pAudioData = reinterpret_cast<const K_BYTE*>(chunk.data());
    buffer.pContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot));
    if (K_SUCCEEDED(d.Voice->SubmitSourceBuffer(&buffer, nullptr))) d.ChunkBusy[slot] = true;
  }
  Post(notices);
}

void MciVoiceCallback::OnBufferEnd(void* context) {
  std::lock_guard<std::mutex> guard(Mci().Lock);
  auto slot = reinterpret_cast<std::uintptr_t>(context);
  if (slot < kChunks) Device->ChunkBusy[slot] = false;
}

// The mixer whose mastering voice goes takes the devices' voices with it: those devices fall silent and stop.
void DetachFromMixer(KAudioMixer* mixer) {
  std::vector<K_IXAudio2SourceVoice*> voices;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    for (auto& [id, d] : Mci().Devices) {
      if (d->Mixer != mixer || d->Voice == nullptr) continue;
      voices.push_back(d->Voice);
      d->Voice = nullptr;
      d->Mixer = nullptr;
    }
  }
  for (K_IXAudio2SourceVoice* v : voices) v->DestroyVoice();
}

struct VoiceRequest {
  KMciDevice* Device;
  K_HRESULT Result;
  bool NoMixer;
};

void MakeVoice(KMciDevice& d, KAudioMixer* mixer, K_HRESULT* result) {
  K_WAVEFORMATEX format{K_WAVE_FORMAT_PCM, 2, kMidiSampleRate, kMidiSampleRate * 4, 4, 16, 0};
  *result = mixer->CreateSourceVoice(&d.Voice, &format, 0, 1.0f, &d.Callback, nullptr, nullptr);
  if (K_SUCCEEDED(*result)) d.Mixer = mixer;
}

// Under the registry's lock: a voice in the newest mixer, when there is one.
void MakeVoiceIn(KAudioMixer* mixer, void* context) {
  auto* r = static_cast<VoiceRequest*>(context);
  r->NoMixer = mixer == nullptr;
  if (mixer != nullptr) MakeVoice(*r->Device, mixer, &r->Result);
}

// A mixer of the device's own, for when no mixer plays: its output, or manual render in tests.
K_HRESULT MakeOwnMixerVoice(KMciDevice& d) {
  auto own = std::unique_ptr<KAudioMixer>(new (std::nothrow) KAudioMixer);
  if (own == nullptr) return K_E_OUTOFMEMORY;
  K_HRESULT result = own->CreateMasteringVoice(&d.OwnMaster, 0, 0, false);
  if (K_FAILED(result)) return result;
  // Kept out of the registry: other devices must not play into a mixer that goes with this device.
  KAudioWithdrawMixer(own.get());
  d.OwnMixer = std::move(own);
  MakeVoice(d, d.OwnMixer.get(), &result);
  return result;
}

void ReleaseDeviceAudio(KMciDevice& d) {
  if (d.Voice != nullptr) d.Voice->DestroyVoice();
  d.Voice = nullptr;
  if (d.OwnMaster != nullptr) d.OwnMaster->DestroyVoice();
  d.OwnMaster = nullptr;
  d.OwnMixer.reset();
}

// Reads the element's file whole: 0, or the MCI error.
K_MCIERROR ReadElement(const char* element, std::vector<std::uint8_t>* bytes) {
  std::string linuxPath;
  if (KResolveWindowsPath(element, &linuxPath) != K_ERROR_SUCCESS) return K_MCIERR_FILE_NOT_FOUND;
  std::FILE* f = std::fopen(linuxPath.c_str(), "rb");
  if (f == nullptr) return K_MCIERR_FILE_NOT_FOUND;
  K_MCIERROR result = 0;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || size > kMaxMidiFileBytes || std::fseek(f, 0, SEEK_SET) != 0) {
    result = K_MCIERR_INVALID_FILE;
  } else {
    try {
      bytes->resize(static_cast<std::size_t>(size));
      if (std::fread(bytes->data(), 1, bytes->size(), f) != bytes->size()) result = K_MCIERR_INVALID_FILE;
    } catch (const std::bad_alloc&) {
      result = K_MCIERR_OUT_OF_MEMORY;
    }
  }
  std::fclose(f);
  return result;
}

K_MCIERROR Open(K_DWORD flags, K_MCI_OPEN_PARMSA* p) {
  if (p == nullptr) return K_MCIERR_NULL_PARAMETER_BLOCK;
  if ((flags & ~(K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT | K_MCI_WAIT)) != 0) return K_MCIERR_FLAGS_NOT_COMPATIBLE;
  if ((flags & K_MCI_OPEN_TYPE) != 0 &&
      (p->lpstrDeviceType == nullptr || strcasecmp(p->lpstrDeviceType, "sequencer") != 0))
    return K_MCIERR_INVALID_DEVICE_NAME;
  // The sequencer plays files only: a device opened without an element would have nothing to play.
  if ((flags & K_MCI_OPEN_ELEMENT) == 0 || p->lpstrElementName == nullptr) return K_MCIERR_UNSUPPORTED_FUNCTION;
  std::vector<std::uint8_t> bytes;
  if (K_MCIERROR e = ReadElement(p->lpstrElementName, &bytes)) return e;
  KMidiSequence sequence;
  std::string why;
  if (!KReadMidiFile(bytes.data(), bytes.size(), &sequence, &why)) {
    K_OutputDebugStringA(("MCI: not a MIDI file: " + why + "\n").c_str());
    return K_MCIERR_INVALID_FILE;
  }
  auto device = std::shared_ptr<KMciDevice>(new (std::nothrow) KMciDevice);
  if (device == nullptr) return K_MCIERR_OUT_OF_MEMORY;
  device->Callback.Device = device.get();
  if (!device->Sequencer.Open(std::move(sequence))) return K_MCIERR_OUT_OF_MEMORY;
  VoiceRequest request{device.get(), K_S_OK, false};
  KAudioWithCurrentMixer(MakeVoiceIn, &request);
  if (request.NoMixer) request.Result = MakeOwnMixerVoice(*device);
  if (K_FAILED(request.Result)) {
    ReleaseDeviceAudio(*device);
    return request.Result == K_E_OUTOFMEMORY ? K_MCIERR_OUT_OF_MEMORY : K_MCIERR_HARDWARE;
  }
  std::lock_guard<std::mutex> guard(Mci().Lock);
  device->Id = Mci().NextId++;
  if (Mci().NextId == 0) Mci().NextId = 1;
  try {
    Mci().Devices[device->Id] = device;
  } catch (const std::bad_alloc&) {
    ReleaseDeviceAudio(*device);
    return K_MCIERR_OUT_OF_MEMORY;
  }
  p->wDeviceID = device->Id;
  return 0;
}

K_MCIERROR Play(K_MCIDEVICEID id, K_DWORD flags, const K_MCI_PLAY_PARMS* p) {
  if ((flags & ~(K_MCI_NOTIFY | K_MCI_FROM)) != 0) return K_MCIERR_FLAGS_NOT_COMPATIBLE;
  if ((flags & (K_MCI_NOTIFY | K_MCI_FROM)) != 0 && p == nullptr) return K_MCIERR_NULL_PARAMETER_BLOCK;
  std::vector<Notice> notices;
  K_MCIERROR result = 0;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    auto it = Mci().Devices.find(id);
    if (it == Mci().Devices.end()) return K_MCIERR_INVALID_DEVICE_ID;
    KMciDevice& d = *it->second;
    EndNotice(d, K_MCI_NOTIFY_ABORTED, notices);
    std::uint64_t from = d.Sequencer.Running() ? d.Sequencer.Position() : 0;
    if ((flags & K_MCI_FROM) != 0) from = static_cast<std::uint64_t>(p->dwFrom) * kMidiSampleRate / 1000;
    d.Sequencer.Start(from);
    if ((flags & K_MCI_NOTIFY) != 0) {
      d.NotifyPending = true;
      d.NotifyWindow = reinterpret_cast<K_HWND>(p->dwCallback);
    }
    if (d.Voice != nullptr && K_FAILED(d.Voice->Start(0, 0))) result = K_MCIERR_HARDWARE;
  }
  Post(notices);
  return result;
}

K_MCIERROR Close(K_MCIDEVICEID id, K_DWORD flags, const K_MCI_GENERIC_PARMS* p) {
  if ((flags & ~(K_MCI_NOTIFY | K_MCI_WAIT)) != 0) return K_MCIERR_FLAGS_NOT_COMPATIBLE;
  if ((flags & K_MCI_NOTIFY) != 0 && p == nullptr) return K_MCIERR_NULL_PARAMETER_BLOCK;
  std::vector<Notice> notices;
  std::shared_ptr<KMciDevice> device;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    auto it = Mci().Devices.find(id);
    if (it == Mci().Devices.end()) return K_MCIERR_INVALID_DEVICE_ID;
    device = it->second;
    Mci().Devices.erase(it);
    device->Closed = true;
    device->Sequencer.Halt();
    EndNotice(*device, K_MCI_NOTIFY_ABORTED, notices);
    if ((flags & K_MCI_NOTIFY) != 0)
      notices.push_back({reinterpret_cast<K_HWND>(p->dwCallback), K_MCI_NOTIFY_SUCCESSFUL, id});
  }
  ReleaseDeviceAudio(*device);
  Post(notices);
  return 0;
}

}  // namespace

K_MCIERROR K_mciSendCommandA(K_MCIDEVICEID device, K_UINT message, K_DWORD_PTR flags, K_DWORD_PTR parameters) {
  static std::once_flag listen;
  std::call_once(listen, [] { KAudioSetMixerWithdrawListener(DetachFromMixer); });
  auto f = static_cast<K_DWORD>(flags);
  switch (message) {
    case K_MCI_OPEN: return Open(f, reinterpret_cast<K_MCI_OPEN_PARMSA*>(parameters));
    case K_MCI_PLAY: return Play(device, f, reinterpret_cast<const K_MCI_PLAY_PARMS*>(parameters));
    case K_MCI_CLOSE: return Close(device, f, reinterpret_cast<const K_MCI_GENERIC_PARMS*>(parameters));
    default: return K_MCIERR_UNRECOGNIZED_COMMAND;
  }
}

int K_TestGetOpenMciDeviceCount() {
  std::lock_guard<std::mutex> guard(Mci().Lock);
  return static_cast<int>(Mci().Devices.size());
}

unsigned K_TestGetNewestMciDeviceId() {
  std::lock_guard<std::mutex> guard(Mci().Lock);
  return Mci().Devices.empty() ? 0 : Mci().Devices.rbegin()->first;
}
