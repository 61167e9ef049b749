// Test hooks of the audio family (KAudioTest.h) and the family-private state they steer.
#include <atomic>
#include <mutex>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"

namespace {

struct AudioTestState {
  std::atomic<bool> Manual{false};
  std::atomic<K_HRESULT> Results[4]{};
  std::mutex MixerLock;  // guards ManualMixer against a mastering voice going away
  KAudioMixer* ManualMixer = nullptr;
  std::atomic<int> LiveVoices{0};
  std::atomic<int> Wakes{0};  // wake-ups the manual mixer asked of its output
};
AudioTestState gAudioTest;

}  // namespace

void K_TestSetAudioManualRender(bool manual) { gAudioTest.Manual = manual; }
bool K_TestIsAudioManualRender() { return gAudioTest.Manual; }

bool K_TestRenderAudioPasses(unsigned passCount, float* frames) {
  std::lock_guard<std::mutex> guard(gAudioTest.MixerLock);
  if (gAudioTest.ManualMixer == nullptr) return false;
  for (unsigned i = 0; i < passCount; ++i)
    gAudioTest.ManualMixer->RenderPass(frames == nullptr ? nullptr : frames + i * K_AUDIO_PASS_FRAMES * 2);
  return true;
}

void K_TestSetAudioCallResult(K_TestAudioCall call, K_HRESULT result) {
  gAudioTest.Results[static_cast<int>(call)] = result;
}

void K_TestResetAudioCallResults() {
  for (auto& r : gAudioTest.Results) r = K_S_OK;
}

int K_TestGetLiveAudioVoiceCount() { return gAudioTest.LiveVoices; }

K_HRESULT KAudioTestCallResult(K_TestAudioCall call) { return gAudioTest.Results[static_cast<int>(call)]; }
bool KAudioManualRender() { return gAudioTest.Manual; }

void KAudioSetManualMixer(KAudioMixer* mixer) {
  std::lock_guard<std::mutex> guard(gAudioTest.MixerLock);
  gAudioTest.ManualMixer = mixer;
  gAudioTest.Wakes = 0;
  // Manual render has no output thread to wake: the hook counts what one would receive.
  if (mixer != nullptr) mixer->SetWakeHook([](void*) { ++gAudioTest.Wakes; }, nullptr);
}

int K_TestGetAudioWakeCount() { return gAudioTest.Wakes; }

int K_TestAudioMixerHasWork() {
  std::lock_guard<std::mutex> guard(gAudioTest.MixerLock);
  if (gAudioTest.ManualMixer == nullptr) return -1;
  return gAudioTest.ManualMixer->HasWork() ? 1 : 0;
}

void KAudioCountVoice(int delta) { gAudioTest.LiveVoices += delta; }
