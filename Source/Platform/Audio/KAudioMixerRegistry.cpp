// The registry of mixers with a mastering voice (KAudioMixer.h).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/Audio/KAudioMixer.h"

namespace {

// One registry for the process: Lock guards Mixers, while the listener slots are atomic so that
// KAudioWithdrawMixer can read and call them after releasing Lock.
struct MixerRegistry {
  std::mutex Lock;
  std::vector<KAudioMixer*> Mixers;  // oldest first
  std::atomic<void (*)(KAudioMixer*)> Listener{nullptr};
  std::atomic<void (*)(KAudioMixer*)> MoreListeners[4]{};  // players added beside the one set
};

// A function-local static is built on first use, so publishing works whatever order static objects
// start in.
MixerRegistry& Registry() {
  static MixerRegistry registry;
  return registry;
}

}  // namespace

void KAudioPublishMixer(KAudioMixer* mixer) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  try {
    Registry().Mixers.push_back(mixer);
  } catch (const std::bad_alloc&) {
    // Unlisted, the mixer only stays out of reach of the layer's own players.
  }
}

void KAudioWithdrawMixer(KAudioMixer* mixer) {
  MixerRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> guard(r.Lock);
    auto it = std::find(r.Mixers.begin(), r.Mixers.end(), mixer);
    // A mixer not listed (never published, or already withdrawn) returns here before any listener
    // runs, so a second withdrawal notifies no one.
    if (it == r.Mixers.end()) return;
    r.Mixers.erase(it);
  }
  // Listeners run after the lock is released; std::mutex is not recursive, so a listener may call
  // back into the registry, for example KAudioWithCurrentMixer.
  if (auto listener = r.Listener.load()) listener(mixer);
  for (auto& more : r.MoreListeners)
    if (auto listener = more.load()) listener(mixer);
}

void KAudioWithCurrentMixer(void (*make)(KAudioMixer* mixer, void* context), void* context) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  // `make` runs under Lock, so it must not publish or withdraw a mixer; the non-recursive mutex
  // would deadlock.
  make(Registry().Mixers.empty() ? nullptr : Registry().Mixers.back(), context);
}

void KAudioSetMixerWithdrawListener(void (*listener)(KAudioMixer* mixer)) { Registry().Listener = listener; }

bool KAudioAddMixerWithdrawListener(void (*listener)(KAudioMixer* mixer)) {
  for (auto& slot : Registry().MoreListeners) {
    void (*none)(KAudioMixer*) = nullptr;
    // A slot already holding this listener counts as success, so a listener is never added twice.
    // `none` is declared afresh each iteration because a failed compare_exchange_strong writes the
    // slot's value into it.
    if (slot.load() == listener || slot.compare_exchange_strong(none, listener)) return true;
  }
  return false;
}
