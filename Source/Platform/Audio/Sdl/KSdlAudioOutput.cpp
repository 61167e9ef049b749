// SDL2 output of the audio mixer. SDL's audio thread only copies from a FIFO of mixed frames; a mixing thread of
// the layer renders passes (voice callbacks included) and keeps the FIFO about three passes ahead. An underrun
// plays silence rather than waiting. While the mixer has no work (nothing started, nothing to report) the mixing
// thread sleeps and SDL plays the silence of the drained FIFO; the mixer wakes it when a voice starts, and the
// FIFO is first filled with silence to where it stands while passes run, so what plays next is heard as late as
// it would have been.
#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"

class KAudioOutput {
 public:
  KAudioMixer* Mixer = nullptr;
  SDL_AudioDeviceID Device = 0;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Quit = false;
  bool Sleeping = false;    // the mixing thread waits for work, not for room in the FIFO
  std::vector<float> Fifo;  // ring of stereo frames
  K_SIZE_T Head = 0;        // next frame to play
  K_SIZE_T Count = 0;       // frames held
};

namespace {

constexpr K_SIZE_T kAheadFrames = 3 * K_AUDIO_PASS_FRAMES;
constexpr K_SIZE_T kFifoFrames = kAheadFrames + 2 * K_AUDIO_PASS_FRAMES;

void SdlAudioCallback(void* user, Uint8* stream, int length) {
  auto* out = static_cast<KAudioOutput*>(user);
  auto* dst = reinterpret_cast<float*>(stream);
  K_SIZE_T wanted = static_cast<K_SIZE_T>(length) / (2 * sizeof(float));
  {
    std::lock_guard<std::mutex> guard(out->Lock);
    K_SIZE_T n = wanted < out->Count ? wanted : out->Count;
    for (K_SIZE_T i = 0; i < n; ++i) {
      K_SIZE_T at = (out->Head + i) % kFifoFrames;
      dst[2 * i] = out->Fifo[2 * at];
      dst[2 * i + 1] = out->Fifo[2 * at + 1];
    }
    out->Head = (out->Head + n) % kFifoFrames;
    out->Count -= n;
    if (n < wanted) std::memset(dst + 2 * n, 0, (wanted - n) * 2 * sizeof(float));
    // A mixing thread that sleeps for want of work is woken by the work, not by the room made here.
    if (out->Sleeping) return;
  }
  out->Wake.notify_one();
}

// Called by the mixer, outside its lock, when work arrives: the output's lock is taken so that the mixing thread
// is either before its test of the mixer's work or waiting for this notice.
void SdlWakeMixingThread(void* context) {
  auto* out = static_cast<KAudioOutput*>(context);
  { std::lock_guard<std::mutex> guard(out->Lock); }
  out->Wake.notify_one();
}

// Appends n frames (silence when pass is null) to the FIFO. Lock held.
void AppendFrames(KAudioOutput* out, const float* pass, K_SIZE_T n) {
  K_SIZE_T tail = (out->Head + out->Count) % kFifoFrames;
  for (K_SIZE_T i = 0; i < n; ++i) {
    K_SIZE_T at = (tail + i) % kFifoFrames;
    out->Fifo[2 * at] = pass != nullptr ? pass[2 * i] : 0.0f;
    out->Fifo[2 * at + 1] = pass != nullptr ? pass[2 * i + 1] : 0.0f;
  }
  out->Count += n;
}

void SdlMixingThread(KAudioOutput* out) {
  float pass[K_AUDIO_PASS_FRAMES * 2];
  bool idle = false;  // the thread has waited for work since its last pass
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(out->Lock);
      out->Wake.wait(lock, [out, &idle] {
        if (out->Quit) return true;
        if (out->Count >= kAheadFrames) return false;
        if (out->Mixer->HasWork()) return true;
        idle = true;
        out->Sleeping = true;
        return false;
      });
      out->Sleeping = false;
      if (out->Quit) return;
      // Back from sleeping: the silence that passes would have queued meanwhile.
      if (idle && out->Count + K_AUDIO_PASS_FRAMES < kAheadFrames)
        AppendFrames(out, nullptr, kAheadFrames - K_AUDIO_PASS_FRAMES - out->Count);
      idle = false;
    }
    out->Mixer->RenderPass(pass);
    std::lock_guard<std::mutex> guard(out->Lock);
    AppendFrames(out, pass, K_AUDIO_PASS_FRAMES);
  }
}

// Undoes an open as far as it got: the device when it was opened, the record, SDL's audio subsystem.
void ReleaseOutput(KAudioOutput* out) {
  if (out != nullptr && out->Device != 0) SDL_CloseAudioDevice(out->Device);
  delete out;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

KAudioOutput* KSdlOpenAudioOutput(KAudioMixer* mixer) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  auto* out = new (std::nothrow) KAudioOutput;
  if (out == nullptr) {
    ReleaseOutput(out);
    return nullptr;
  }
  out->Mixer = mixer;
  try {
    out->Fifo.assign(kFifoFrames * 2, 0.0f);
  } catch (const std::bad_alloc&) {
    ReleaseOutput(out);
    return nullptr;
  }
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = K_AUDIO_OUTPUT_RATE;
  want.format = AUDIO_F32SYS;
  want.channels = K_AUDIO_OUTPUT_CHANNELS;
  want.samples = 512;
  want.callback = SdlAudioCallback;
  want.userdata = out;
  // No change allowed: SDL converts to what the device takes.
  out->Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (out->Device == 0) {
    ReleaseOutput(out);
    return nullptr;
  }
  mixer->SetWakeHook(SdlWakeMixingThread, out);
  try {
    out->Thread = std::thread(SdlMixingThread, out);
  } catch (...) {
    ReleaseOutput(out);
    return nullptr;
  }
  SDL_PauseAudioDevice(out->Device, 0);
  return out;
}

void KSdlCloseAudioOutput(KAudioOutput* out) {
  out->Mixer->SetWakeHook(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> guard(out->Lock);
    out->Quit = true;
  }
  out->Wake.notify_all();
  out->Thread.join();
  ReleaseOutput(out);
}

bool KSdlGetAudioDeviceName(char* utf8Name, K_SIZE_T capacity) {
  if (capacity == 0) return false;
  utf8Name[0] = '\0';
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  const char* name = SDL_GetNumAudioDevices(0) > 0 ? SDL_GetAudioDeviceName(0, 0) : nullptr;
  if (name == nullptr) name = SDL_GetCurrentAudioDriver();
  if (name == nullptr) name = "default";
  K_SIZE_T n = std::strlen(name);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(utf8Name, name, n);
  utf8Name[n] = '\0';
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return true;
}

int KSdlListAudioDeviceNames(char (*names)[256], int capacity) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
  int count = SDL_GetNumAudioDevices(0);
  int n = 0;
  for (int i = 0; i < count && n < capacity; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    if (name == nullptr) continue;
    std::strncpy(names[n], name, 255);
    names[n][255] = '\0';
    ++n;
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return n;
}
