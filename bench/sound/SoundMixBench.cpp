// Mixing 32 looping 44.1 kHz stereo sounds for 10 s of output: the layer's mixer in manual render, fed through the
// engine's sound buffers and their voice callbacks, against SDL_MixAudioFormat adding the same 32 decoded streams
// (made float beforehand) into the same float output. Both report output frames per second.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"
#include "Library/Main/KvSoundInternal.h"
#include "OggFixture.h"
#include "SoundBenchDecode.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"

namespace {

constexpr int kVoices = 32;
constexpr int kSeconds = 10;
// The passes per second are made an integer before multiplying, so the rendered length is a whole
// number of passes.
constexpr int kPasses = kSeconds * static_cast<int>(K_AUDIO_OUTPUT_RATE / K_AUDIO_PASS_FRAMES);

void BM_MixerWithEngineCallbacks(benchmark::State& state) {
  DecodedBenchSounds();  // decoded before the sound system starts
  SetLogOff(1);
  K_TestSetAudioManualRender(true);
  if (InitializeSoundSystem() != 0) {
    state.SkipWithError("sound did not start");
    return;
  }
  // The voices start once, before timing, and keep looping through every iteration, so each
  // iteration mixes the same 32 running voices.
  std::vector<SoundBuffer*> buffers = StartLoopingBuffers(kVoices);
  // Interleaved stereo: two floats per frame for every frame of every pass.
  std::vector<float> out(static_cast<std::size_t>(kPasses) * K_AUDIO_PASS_FRAMES * 2);
  for (auto _ : state) {
    K_TestRenderAudioPasses(kPasses, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Items are output frames, not samples, so this figure compares directly with the SDL
  // benchmark's.
  state.SetItemsProcessed(state.iterations() * kPasses * K_AUDIO_PASS_FRAMES);
  DestroyBuffers(buffers);
  TerminateSoundSystem();
  // Turned off only after the sound system ends, so the next start of the sound system renders to
  // its output again.
  K_TestSetAudioManualRender(false);
}
BENCHMARK(BM_MixerWithEngineCallbacks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SdlMixAudioFormat(benchmark::State& state) {
  const auto& sounds = DecodedBenchSounds();
  std::vector<std::vector<float>> streams;
  for (const auto& s : sounds) {
    std::vector<float> f(s.size());
    // Each 16-bit sample is scaled to [-1, 1): -32768 gives -1.0, 32767 about 0.99997.
    for (std::size_t i = 0; i < s.size(); ++i) f[i] = s[i] / 32768.0f;
    streams.push_back(std::move(f));
  }
  // Sample indices into each voice's stream; they persist across iterations, so each iteration
  // resumes where the last one stopped.
  std::vector<std::size_t> positions(kVoices, 0);
  std::vector<float> out(static_cast<std::size_t>(kPasses) * K_AUDIO_PASS_FRAMES * 2);
  const std::size_t passSamples = K_AUDIO_PASS_FRAMES * 2;
  for (auto _ : state) {
    // SDL_MixAudioFormat adds into the destination, so the output must be zeroed in every
    // iteration.
    std::memset(out.data(), 0, out.size() * sizeof(float));
    for (int p = 0; p < kPasses; ++p) {
      float* dst = out.data() + p * passSamples;
      for (int v = 0; v < kVoices; ++v) {
        // Voices cycle over the decoded sounds; voices that share a stream keep their own
        // positions.
        const auto& src = streams[v % streams.size()];
        std::size_t done = 0;
        while (done < passSamples) {
          // This stops at the stream's end: with 10 samples left and 1000 wanted, 10 are mixed,
          // the position wraps to 0, and the loop mixes the remaining 990.
          std::size_t n = std::min(passSamples - done, src.size() - positions[v]);
          SDL_MixAudioFormat(reinterpret_cast<Uint8*>(dst + done),
                             reinterpret_cast<const Uint8*>(src.data() + positions[v]), AUDIO_F32SYS,
                             static_cast<Uint32>(n * sizeof(float)), SDL_MIX_MAXVOLUME);
          done += n;
          positions[v] = (positions[v] + n) % src.size();
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPasses * K_AUDIO_PASS_FRAMES);
}
BENCHMARK(BM_SdlMixAudioFormat)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
