// MCI's sequencer device (KMci.h). Each open device plays through a MIDI voice (KMidiVoice.h), whose clock is the
// mixer's output.
//
// Locking: one lock guards the device table and the devices' notification state; the voices' end reports take it
// on the mixer's thread. Nothing waits for a mixer pass while holding it (voices are closed after it is let go),
// and notifications are posted after it is let go.
#include "Platform/Midi/KMci.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Midi/KMidiFile.h"
#include "Platform/Midi/KMidiVoice.h"
#include "Platform/Midi/KMidiTest.h"
#include "Platform/Window/KWindow.h"

namespace {

constexpr long kMaxMidiFileBytes = 64L * 1024 * 1024;  // larger files are refused before they are read

struct KMciDevice final : KMidiVoice::Listener {
  K_MCIDEVICEID Id = 0;
  KMidiVoice Voice;
  // Guarded by the MCI lock.
  K_HWND NotifyWindow = nullptr;  // while a play waits to notify
  bool NotifyPending = false;
  unsigned Play = 0;  // the voice's number of the play that waits to notify
  void OnMidiEnd(unsigned play) override;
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

void KMciDevice::OnMidiEnd(unsigned play) {
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    if (play == Play) EndNotice(*this, K_MCI_NOTIFY_SUCCESSFUL, notices);
  }
  Post(notices);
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
  K_HRESULT made = device->Voice.Open(std::move(sequence), device.get());
  if (K_FAILED(made)) return made == K_E_OUTOFMEMORY ? K_MCIERR_OUT_OF_MEMORY : K_MCIERR_HARDWARE;
  std::lock_guard<std::mutex> guard(Mci().Lock);
  device->Id = Mci().NextId++;
  if (Mci().NextId == 0) Mci().NextId = 1;
  try {
    Mci().Devices[device->Id] = device;
  } catch (const std::bad_alloc&) {
    return K_MCIERR_OUT_OF_MEMORY;
  }
  p->wDeviceID = device->Id;
  return 0;
}

K_MCIERROR Play(K_MCIDEVICEID id, K_DWORD flags, const K_MCI_PLAY_PARMS* p) {
  if ((flags & ~(K_MCI_NOTIFY | K_MCI_FROM)) != 0) return K_MCIERR_FLAGS_NOT_COMPATIBLE;
  if ((flags & (K_MCI_NOTIFY | K_MCI_FROM)) != 0 && p == nullptr) return K_MCIERR_NULL_PARAMETER_BLOCK;
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> guard(Mci().Lock);
    auto it = Mci().Devices.find(id);
    if (it == Mci().Devices.end()) return K_MCIERR_INVALID_DEVICE_ID;
    KMciDevice& d = *it->second;
    EndNotice(d, K_MCI_NOTIFY_ABORTED, notices);
    std::uint64_t from = d.Voice.Running() ? d.Voice.Position() : 0;
    if ((flags & K_MCI_FROM) != 0) from = static_cast<std::uint64_t>(p->dwFrom) * kMidiSampleRate / 1000;
    d.Play = d.Voice.Play(from, 0);
    if ((flags & K_MCI_NOTIFY) != 0) {
      d.NotifyPending = true;
      d.NotifyWindow = reinterpret_cast<K_HWND>(p->dwCallback);
    }
  }
  Post(notices);
  return 0;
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
    EndNotice(*device, K_MCI_NOTIFY_ABORTED, notices);
    if ((flags & K_MCI_NOTIFY) != 0)
      notices.push_back({reinterpret_cast<K_HWND>(p->dwCallback), K_MCI_NOTIFY_SUCCESSFUL, id});
  }
  device->Voice.Close();
  Post(notices);
  return 0;
}

}  // namespace

K_MCIERROR K_mciSendCommandA(K_MCIDEVICEID device, K_UINT message, K_DWORD_PTR flags, K_DWORD_PTR parameters) {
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
