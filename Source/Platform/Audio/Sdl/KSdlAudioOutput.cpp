// SDL2 output of the audio mixer. SDL's audio thread only copies from a FIFO of mixed frames; a mixing thread of
// the layer renders passes (voice callbacks included) and keeps the FIFO about three passes ahead. An underrun
// plays silence rather than waiting. While the mixer has no work (nothing started, nothing to report) the mixing
// thread sleeps and SDL plays the silence of the drained FIFO; the mixer wakes it when a voice starts, and the
// FIFO is first filled with silence to where it stands while passes run, so what plays next is heard as late as
// it would have been.
//
// SDL's audio thread wakes for every device buffer even when it has only silence to play (paused too), so once
// the device has played a second of silence with nothing to mix, the mixing thread closes it, and the process
// keeps no thread awake for sound. The next voice started opens it again, paused: the mixing thread renders the
// FIFO full before it lets the device play, so the new sound starts with the device's first frame, as late as an
// open device would have played it plus the opening itself. Where the device cannot be opened again, passes run
// at their real-time pace into nothing, so that voices still end and report as they would have.
#include <SDL.h>

#include <atomic>
#include <chrono>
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
  SDL_AudioSpec Wanted{};       // the format the device is opened with, each time
  SDL_AudioDeviceID Device = 0;  // 0 while closed; opened and closed by the mixing thread once it runs
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Quit = false;
  bool Sleeping = false;    // the mixing thread waits for work, not for room in the FIFO
  std::vector<float> Fifo;  // ring of stereo frames
  K_SIZE_T Head = 0;        // next frame to play
  K_SIZE_T Count = 0;       // frames held
  K_SIZE_T SilentFrames = 0;  // frames the device played in a row from an empty FIFO while the thread slept
  bool CloseDue = false;      // those reached the idle limit: the mixing thread closes the device
  K_SIZE_T Recorded = 0;      // frames of the newest opening recorded for the tests
};

namespace {

constexpr K_SIZE_T kAheadFrames = 3 * K_AUDIO_PASS_FRAMES;
constexpr K_SIZE_T kFifoFrames = kAheadFrames + 2 * K_AUDIO_PASS_FRAMES;
constexpr K_SIZE_T kDefaultIdleCloseFrames = K_AUDIO_OUTPUT_RATE;  // one second of silence
constexpr K_SIZE_T kRecordedFrames = K_AUDIO_PASS_FRAMES;

// What the tests see of the outputs: the idle limit, the openings and the first frames played after the newest.
struct OutputTestState {
  std::atomic<K_SIZE_T> IdleCloseFrames{kDefaultIdleCloseFrames};
  std::mutex Lock;
  std::condition_variable Changed;
  int Opens = 0;
  bool Open = false;
  bool Sleeping = false;  // the mixing thread waits for work
  float First[kRecordedFrames * 2] = {};
  K_SIZE_T FirstCount = 0;
};
OutputTestState gOutputTest;

void NoteDeviceOpen(bool open) {
  {
    std::lock_guard<std::mutex> guard(gOutputTest.Lock);
    gOutputTest.Open = open;
    if (open) {
      gOutputTest.Opens += 1;
      gOutputTest.FirstCount = 0;
    }
  }
  gOutputTest.Changed.notify_all();
}

void NoteSleeping(bool sleeping) {
  {
    std::lock_guard<std::mutex> guard(gOutputTest.Lock);
    gOutputTest.Sleeping = sleeping;
  }
  gOutputTest.Changed.notify_all();
}

// The first frames of an opening, as the device took them. Output lock held.
void RecordFirstFrames(KAudioOutput* out, const float* frames, K_SIZE_T n) {
  const K_SIZE_T take = n < kRecordedFrames - out->Recorded ? n : kRecordedFrames - out->Recorded;
  {
    std::lock_guard<std::mutex> guard(gOutputTest.Lock);
    std::memcpy(gOutputTest.First + 2 * out->Recorded, frames, take * 2 * sizeof(float));
    gOutputTest.FirstCount = out->Recorded + take;
  }
  out->Recorded += take;
  gOutputTest.Changed.notify_all();
}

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
    if (out->Recorded < kRecordedFrames) RecordFirstFrames(out, dst, wanted);
    // A mixing thread that sleeps for want of work is woken by the work, not by the room made here; only a long
    // enough silence wakes it, to close the device.
    if (out->Sleeping) {
      out->SilentFrames = n == 0 ? out->SilentFrames + wanted : 0;
      if (out->CloseDue || out->SilentFrames < gOutputTest.IdleCloseFrames.load(std::memory_order_relaxed)) return;
      out->CloseDue = true;
    }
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

// Opens the device, paused (SDL opens devices paused); false when it cannot be opened. Lock not held: the device
// is opened and closed only by the thread that owns it, and its callback takes the lock.
bool OpenDevice(KAudioOutput* out) {
  {
    std::lock_guard<std::mutex> guard(out->Lock);
    out->Recorded = 0;
  }
  SDL_AudioSpec have{};
  // No change allowed: SDL converts to what the device takes.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &out->Wanted, &have, 0);
  if (device == 0) return false;
  out->Device = device;
  NoteDeviceOpen(true);
  return true;
}

void CloseDevice(KAudioOutput* out) {
  if (out->Device == 0) return;
  SDL_CloseAudioDevice(out->Device);  // joins SDL's audio thread, whose callback takes the lock: not held here
  out->Device = 0;
  NoteDeviceOpen(false);
}

// After an idle close: the device is opened again and lets play only once the FIFO holds its passes, the first
// of which begins with what woke the thread. Without a device the passes run at their own pace (one each pass
// time) into nothing, until the mixer has no more work.
void ReopenAndFill(KAudioOutput* out, float* pass) {
  const bool opened = KAudioTestCallResult(K_TestAudioCall::ReopenOutputDevice) == K_S_OK && OpenDevice(out);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(out->Lock);
      if (out->Quit || !out->Mixer->HasWork() || (opened && out->Count >= kAheadFrames)) break;
      if (!opened) {
        const auto passTime = std::chrono::microseconds(1000000 * K_AUDIO_PASS_FRAMES / K_AUDIO_OUTPUT_RATE);
        if (out->Wake.wait_for(lock, passTime, [out] { return out->Quit; })) break;
      }
    }
    out->Mixer->RenderPass(pass);
    if (!opened) continue;
    std::lock_guard<std::mutex> guard(out->Lock);
    AppendFrames(out, pass, K_AUDIO_PASS_FRAMES);
  }
  if (opened) SDL_PauseAudioDevice(out->Device, 0);
}

void SdlMixingThread(KAudioOutput* out) {
  float pass[K_AUDIO_PASS_FRAMES * 2];
  bool idle = false;  // the thread has waited for work since its last pass
  for (;;) {
    bool close = false;
    bool reopen = false;
    {
      std::unique_lock<std::mutex> lock(out->Lock);
      out->Wake.wait(lock, [out, &idle] {
        if (out->Quit) return true;
        if (out->Count >= kAheadFrames) return false;
        if (out->Mixer->HasWork() || out->CloseDue) return true;
        idle = true;
        if (!out->Sleeping) NoteSleeping(true);
        out->Sleeping = true;
        return false;
      });
      if (out->Sleeping) NoteSleeping(false);
      out->Sleeping = false;
      if (out->Quit) return;
      if (out->CloseDue) {
        // Only silence is left to play: the FIFO is dropped with the device.
        close = true;
        out->CloseDue = false;
        out->SilentFrames = 0;
        out->Head = out->Count = 0;
      } else if (out->Device == 0) {
        reopen = true;
      } else if (idle && out->Count + K_AUDIO_PASS_FRAMES < kAheadFrames) {
        // Back from sleeping: the silence that passes would have queued meanwhile.
        AppendFrames(out, nullptr, kAheadFrames - K_AUDIO_PASS_FRAMES - out->Count);
      }
      idle = false;
    }
    if (close) {
      CloseDevice(out);
      continue;
    }
    if (reopen) {
      ReopenAndFill(out, pass);
      continue;
    }
    out->Mixer->RenderPass(pass);
    std::lock_guard<std::mutex> guard(out->Lock);
    AppendFrames(out, pass, K_AUDIO_PASS_FRAMES);
  }
}

// Undoes an open as far as it got: the device when it is open, the record, SDL's audio subsystem.
void ReleaseOutput(KAudioOutput* out) {
  if (out != nullptr) CloseDevice(out);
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
  out->Wanted.freq = K_AUDIO_OUTPUT_RATE;
  out->Wanted.format = AUDIO_F32SYS;
  out->Wanted.channels = K_AUDIO_OUTPUT_CHANNELS;
  out->Wanted.samples = 512;
  out->Wanted.callback = SdlAudioCallback;
  out->Wanted.userdata = out;
  if (!OpenDevice(out)) {
    ReleaseOutput(out);
    return nullptr;
  }
  // Playing before the mixing thread starts: from then on only that thread touches the device.
  SDL_PauseAudioDevice(out->Device, 0);
  mixer->SetWakeHook(SdlWakeMixingThread, out);
  try {
    out->Thread = std::thread(SdlMixingThread, out);
  } catch (...) {
    mixer->SetWakeHook(nullptr, nullptr);
    ReleaseOutput(out);
    return nullptr;
  }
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

void K_TestSetAudioIdleCloseFrames(unsigned frames) {
  gOutputTest.IdleCloseFrames = frames != 0 ? frames : kDefaultIdleCloseFrames;
}

int K_TestGetAudioDeviceOpenCount() {
  std::lock_guard<std::mutex> guard(gOutputTest.Lock);
  return gOutputTest.Opens;
}

bool K_TestWaitAudioOutputAtRest(unsigned limitMs) {
  std::unique_lock<std::mutex> lock(gOutputTest.Lock);
  return gOutputTest.Changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                      [] { return gOutputTest.Sleeping && !gOutputTest.Open; });
}

bool K_TestWaitAudioFramesAfterOpen(float* frames, unsigned count, unsigned limitMs) {
  if (count > kRecordedFrames) return false;
  std::unique_lock<std::mutex> lock(gOutputTest.Lock);
  if (!gOutputTest.Changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                    [count] { return gOutputTest.FirstCount >= count; }))
    return false;
  std::memcpy(frames, gOutputTest.First, count * 2 * sizeof(float));
  return true;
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
