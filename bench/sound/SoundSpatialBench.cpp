// Two sound costs, each against a reference written here, the two sides alternating in every iteration after one
// check that they give the same output:
//   1. Mixing 32 looping 44.1 kHz stereo voices for 10 s in manual render, 8 of them sending through a filtered
//      send to the mastering voice and another to a reverb submix of their own (as 3D sounds do), against a
//      straightforward mix: each voice read frame by frame (at its own rate: no resampling step), weighted by its
//      matrix, low-passed by the same state-variable filter, summed, and the same reverb computed sample by sample.
//      Reported: both times, their ratio, and processor seconds per second of audio.
//   2. The time spent in stream refills while a 60-second Ogg Vorbis stream (kind 2) plays through in manual
//      render, against a plain ov_read loop over the same bytes. Reported: both times and their ratio.
#include <benchmark/benchmark.h>
#include <time.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundInternal.h"
#include "OggFixture.h"
#include "SoundBenchDecode.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioReverb.h"
#include "Platform/Audio/KAudioTest.h"

namespace {

constexpr int kVoices = 32;
constexpr int kSpatial = 8;
constexpr int kSeconds = 10;
constexpr int kPasses = kSeconds * static_cast<int>(K_AUDIO_OUTPUT_RATE / K_AUDIO_PASS_FRAMES);
constexpr int kFrames = kPasses * static_cast<int>(K_AUDIO_PASS_FRAMES);

// <chrono> cannot be read with the CP932 execution character set: the clocks come from POSIX.
double NowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- 1. Mixing with spatial sends and reverbs ---------------------------------------------------------------------

struct Sounds {
  std::vector<std::vector<std::int16_t>> Pcm;
  Sounds() {
    for (int frames : {44100, 52000, 61000, 70001}) Pcm.push_back(DecodeStereoFixture(frames));
  }
};
const Sounds& MixSounds() {
  static const Sounds sounds;
  return sounds;
}

// A voice's sends: the default one, or (spatial voices) a filtered one to the master and one to its submix.
struct VoicePlan {
  const std::vector<std::int16_t>* Pcm;
  bool Spatial;
  float MasterMatrix[4];  // destination-major
  float SubmixMatrix[4];
  K_XAUDIO2_FILTER_PARAMETERS MasterFilter;
  K_XAUDIO2_FILTER_PARAMETERS SubmixFilter;
  K_XAUDIO2FX_REVERB_PARAMETERS Reverb;
};

std::vector<VoicePlan> Plans() {
  std::vector<VoicePlan> plans;
  for (int v = 0; v < kVoices; ++v) {
    VoicePlan p{};
    p.Pcm = &MixSounds().Pcm[static_cast<std::size_t>(v) % MixSounds().Pcm.size()];
    p.Spatial = v >= kVoices - kSpatial;
    const float k = 0.05f * static_cast<float>(v % 8);
    const float master[4] = {0.6f + k, 0.1f, 0.2f, 0.5f - k};
    const float submix[4] = {0.4f, 0.4f, 0.3f, 0.3f + k};
    std::memcpy(p.MasterMatrix, master, sizeof master);
    std::memcpy(p.SubmixMatrix, submix, sizeof submix);
    p.MasterFilter = {K_LowPassFilter, 0.5f + k, 1.0f};
    p.SubmixFilter = {K_LowPassFilter, 0.3f + k, 1.0f};
    ConvertReverbParams28(&ReverbPresetsI3DL2[v % kReverbPresetCount], &p.Reverb);
    plans.push_back(p);
  }
  return plans;
}

// Hands the voice its whole sound again whenever the pass wants more: the voice loops.
struct LoopFeeder final : K_IXAudio2VoiceCallback {
  K_IXAudio2SourceVoice* Voice = nullptr;
  const std::vector<std::int16_t>* Pcm = nullptr;
  void OnVoiceProcessingPassStart(K_UINT bytes) override {
    if (bytes == 0) return;
    K_XAUDIO2_BUFFER b{};
    b.AudioBytes = static_cast<K_UINT>(Pcm->size() * 2);
    b.pAudioData = reinterpret_cast<const K_BYTE*>(Pcm->data());
    Voice->SubmitSourceBuffer(&b, nullptr);
  }
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void*) override {}
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}
};

// The layer: an engine, 32 voices and 8 reverb submixes, rendered by hand.
struct LayerMix {
  K_IXAudio2* Engine = nullptr;
  K_IXAudio2MasteringVoice* Master = nullptr;
  std::vector<K_IXAudio2SourceVoice*> Voices;
  std::vector<K_IXAudio2SubmixVoice*> Submixes;
  std::vector<LoopFeeder> Feeders;
  bool Ready = false;

  explicit LayerMix(const std::vector<VoicePlan>& plans) : Feeders(plans.size()) {
    K_TestSetAudioManualRender(true);
    if (K_FAILED(K_XAudio2Create(&Engine, 0, K_XAUDIO2_ANY_PROCESSOR))) return;
    if (K_FAILED(Engine->CreateMasteringVoice(&Master, 2, 44100, 0, nullptr, nullptr, K_AudioCategory_GameEffects)))
      return;
    K_WAVEFORMATEX f{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    for (std::size_t v = 0; v < plans.size(); ++v) {
      const VoicePlan& p = plans[v];
      K_IXAudio2SubmixVoice* sub = nullptr;
      K_XAUDIO2_SEND_DESCRIPTOR sendList[2] = {{K_XAUDIO2_SEND_USEFILTER, Master}, {K_XAUDIO2_SEND_USEFILTER, nullptr}};
      K_XAUDIO2_VOICE_SENDS sends{2, sendList};
      if (p.Spatial) {
        K_IUnknown* reverb = nullptr;
        K_CreateAudioReverb(&reverb);
        K_XAUDIO2_EFFECT_DESCRIPTOR d{reverb, 1, 2};
        K_XAUDIO2_EFFECT_CHAIN chain{1, &d};
        if (K_FAILED(Engine->CreateSubmixVoice(&sub, 2, 44100, 0, 0, nullptr, &chain))) return;
        reverb->Release();
        sub->SetEffectParameters(0, &p.Reverb, sizeof p.Reverb, 0);
        Submixes.push_back(sub);
        sendList[1].pOutputVoice = sub;
      }
      Feeders[v].Pcm = p.Pcm;
      K_IXAudio2SourceVoice* voice = nullptr;
      if (K_FAILED(Engine->CreateSourceVoice(&voice, &f, 0, 2.0f, &Feeders[v], p.Spatial ? &sends : nullptr, nullptr)))
        return;
      Feeders[v].Voice = voice;
      if (p.Spatial) {
        voice->SetOutputMatrix(Master, 2, 2, p.MasterMatrix, 0);
        voice->SetOutputMatrix(sub, 2, 2, p.SubmixMatrix, 0);
        voice->SetOutputFilterParameters(Master, &p.MasterFilter, 0);
        voice->SetOutputFilterParameters(sub, &p.SubmixFilter, 0);
      }
      voice->Start(0, 0);
      Voices.push_back(voice);
    }
    Ready = true;
  }
  ~LayerMix() {
    for (auto* v : Voices) v->DestroyVoice();
    for (auto* s : Submixes) s->DestroyVoice();
    if (Master != nullptr) Master->DestroyVoice();
    if (Engine != nullptr) Engine->Release();
    K_TestSetAudioManualRender(false);
  }
  void Render(float* out) { K_TestRenderAudioPasses(kPasses, out); }
};

// The straightforward mix, frame by frame.
struct ReferenceMix {
  struct Voice {
    const VoicePlan* Plan;
    std::size_t Position = 0;  // frame
    float Low[2][2] = {};      // [send][channel]
    float Band[2][2] = {};
    KAudioReverb* Reverb = nullptr;
  };
  std::vector<Voice> Voices;
  std::vector<KAudioReverb> Reverbs;

  explicit ReferenceMix(const std::vector<VoicePlan>& plans) {
    Reverbs.reserve(kSpatial);
    for (const VoicePlan& p : plans) {
      Voice v{&p};
      if (p.Spatial) {
        Reverbs.emplace_back();
        Reverbs.back().Configure(p.Reverb);
        v.Reverb = &Reverbs.back();
      }
      Voices.push_back(v);
    }
  }

  static float Filter(float x, const K_XAUDIO2_FILTER_PARAMETERS& f, float& low, float& band) {
    float l = low + f.Frequency * band;
    float h = x - l - f.OneOverQ * band;
    float b = band + f.Frequency * h;
    low = std::fabs(l) < 1e-20f ? 0.0f : l;
    band = std::fabs(b) < 1e-20f ? 0.0f : b;
    return l;
  }

  void Render(float* out) {
    float wet[kSpatial][2];
    for (int i = 0; i < kFrames; ++i) {
      float mix[2] = {0.0f, 0.0f};
      int spatial = 0;
      for (Voice& v : Voices) {
        const std::vector<std::int16_t>& pcm = *v.Plan->Pcm;
        float s[2] = {pcm[2 * v.Position] * (1.0f / 32768.0f), pcm[2 * v.Position + 1] * (1.0f / 32768.0f)};
        v.Position = (v.Position + 1) % (pcm.size() / 2);
        if (!v.Plan->Spatial) {
          mix[0] += 0.0f + s[0] * 1.0f + s[1] * 0.0f;
          mix[1] += 0.0f + s[0] * 0.0f + s[1] * 1.0f;
          continue;
        }
        for (int d = 0; d < 2; ++d) {
          float a = 0.0f + s[0] * v.Plan->MasterMatrix[d * 2] + s[1] * v.Plan->MasterMatrix[d * 2 + 1];
          mix[d] += Filter(a, v.Plan->MasterFilter, v.Low[0][d], v.Band[0][d]);
          float b = 0.0f + s[0] * v.Plan->SubmixMatrix[d * 2] + s[1] * v.Plan->SubmixMatrix[d * 2 + 1];
          wet[spatial][d] = 0.0f + Filter(b, v.Plan->SubmixFilter, v.Low[1][d], v.Band[1][d]);
        }
        v.Reverb->ProcessFrame(wet[spatial], 2);
        ++spatial;
      }
      for (int k = 0; k < spatial; ++k) {
        mix[0] += 0.0f + wet[k][0] * 1.0f + wet[k][1] * 0.0f;
        mix[1] += 0.0f + wet[k][0] * 0.0f + wet[k][1] * 1.0f;
      }
      for (int d = 0; d < 2; ++d) out[2 * i + d] = mix[d] > 1.0f ? 1.0f : (mix[d] < -1.0f ? -1.0f : mix[d]);
    }
  }
};

void BM_MixSpatialVoicesAgainstStraightforwardMix(benchmark::State& state) {
  const std::vector<VoicePlan> plans = Plans();
  LayerMix layer(plans);
  if (!layer.Ready) {
    state.SkipWithError("the layer's voices could not be made");
    return;
  }
  ReferenceMix reference(plans);
  std::vector<float> a(static_cast<std::size_t>(kFrames) * 2);
  std::vector<float> b(a.size());
  layer.Render(a.data());
  reference.Render(b.data());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      char text[128];
      std::snprintf(text, sizeof text, "outputs differ at frame %zu: %.9g against %.9g", i / 2, a[i], b[i]);
      state.SkipWithError(text);
      return;
    }
  }
  double layerWall = 0, referenceWall = 0, layerCpu = 0, referenceCpu = 0;
  auto renderReference = [&] {
    const auto t0 = NowSeconds();
    const double c0 = ThreadCpuSeconds();
    reference.Render(b.data());
    referenceCpu += ThreadCpuSeconds() - c0;
    referenceWall += NowSeconds() - t0;
    benchmark::DoNotOptimize(b.data());
  };
  std::int64_t round = 0;
  for (auto _ : state) {
    // The layer first in even rounds and the reference first in odd ones, so that both meet the same load.
    const bool layerFirst = round++ % 2 == 0;
    if (!layerFirst) renderReference();
    auto t0 = NowSeconds();
    double c0 = ThreadCpuSeconds();
    layer.Render(a.data());
    double c1 = ThreadCpuSeconds();
    auto t1 = NowSeconds();
    if (layerFirst) renderReference();
    benchmark::DoNotOptimize(a.data());
    layerWall += (t1 - t0);
    layerCpu += c1 - c0;
    state.SetIterationTime((t1 - t0));
  }
  double n = static_cast<double>(state.iterations());
  state.counters["layer_ms"] = layerWall / n * 1000.0;
  state.counters["reference_ms"] = referenceWall / n * 1000.0;
  state.counters["layer_over_reference"] = layerWall / referenceWall;
  state.counters["layer_cpu_s_per_audio_s"] = layerCpu / n / kSeconds;
  state.counters["reference_cpu_s_per_audio_s"] = referenceCpu / n / kSeconds;
}
BENCHMARK(BM_MixSpatialVoicesAgainstStraightforwardMix)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- 2. Stream refills against ov_read ------------------------------------------------------------------------------

struct MemoryFile {
  const std::vector<unsigned char>* Bytes;
  std::size_t Position;
};
std::size_t ReadMemory(void* out, std::size_t size, std::size_t count, void* source) {
  auto* m = static_cast<MemoryFile*>(source);
  std::size_t left = m->Bytes->size() - m->Position;
  std::size_t n = size == 0 ? 0 : std::min(count, left / size);
  std::memcpy(out, m->Bytes->data() + m->Position, n * size);
  m->Position += n * size;
  return n;
}
int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<MemoryFile*>(source);
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(m->Position)
                                                                  : static_cast<ogg_int64_t>(m->Bytes->size());
  ogg_int64_t at = base + offset;
  if (at < 0 || at > static_cast<ogg_int64_t>(m->Bytes->size())) return -1;
  m->Position = static_cast<std::size_t>(at);
  return 0;
}
long TellMemory(void* source) { return static_cast<long>(static_cast<MemoryFile*>(source)->Position); }

// The plain decode: ov_read to the end, 16-bit signed little-endian, into `pcm`.
void OvReadAll(const std::vector<unsigned char>& file, std::vector<std::int16_t>& pcm) {
  MemoryFile m{&file, 0};
  OggVorbis_File vf;
  ov_callbacks callbacks{ReadMemory, SeekMemory, nullptr, TellMemory};
  pcm.clear();
  if (ov_open_callbacks(&m, &vf, nullptr, 0, callbacks) != 0) return;
  char chunk[4096];  // the size the classic vorbisfile loop reads with
  int section = 0;
  for (;;) {
    long n = ov_read(&vf, chunk, sizeof chunk, 0, 2, 1, &section);
    if (n <= 0) break;
    std::size_t at = pcm.size();
    pcm.resize(at + static_cast<std::size_t>(n) / 2);
    std::memcpy(pcm.data() + at, chunk, static_cast<std::size_t>(n));
  }
  ov_clear(&vf);
}

// Plays the stream through and returns the seconds spent in refills; `out` gets the played samples when not null.
double PlayStreamThrough(int handle, std::vector<float>* out) {
  double refills = 0;
  PlaySoundHandle(handle, 1, 1);
  float pass[K_AUDIO_PASS_FRAMES * 2];
  while (IsSoundHandlePlaying(handle) == 1) {
    K_TestRenderAudioPasses(1, pass);
    if (out != nullptr) out->insert(out->end(), pass, pass + K_AUDIO_PASS_FRAMES * 2);
    auto t0 = NowSeconds();
    RefillAllStreamSounds();
    refills += NowSeconds() - t0;
  }
  return refills;
}

void BM_StreamRefillsAgainstOvRead(benchmark::State& state) {
  static const std::vector<unsigned char> file = EncodeOggVorbisFixture({{2, 44100, 60 * 44100}});
  const char* unixPath = "/tmp/kelvo_stream_bench_60s.ogg";
  std::FILE* f = std::fopen(unixPath, "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size()) {
    if (f != nullptr) std::fclose(f);
    state.SkipWithError("the stream file could not be written");
    return;
  }
  std::fclose(f);
  SetLogOff(1);
  InstallFileFunctionTable(nullptr);  // the default table over the disk
  K_TestSetAudioManualRender(true);
  if (InitializeSoundSystem() != 0) {
    state.SkipWithError("sound did not start");
    return;
  }
  SoundLoadParams params{};
  GetSoundLoadParams(&params);
  params.Kind = 2;
  int h = LoadSoundFileWithParams(&params, "C:\\tmp\\kelvo_stream_bench_60s.ogg", 1, -1, 0, 0);
  std::vector<std::int16_t> plain;
  OvReadAll(file, plain);
  std::vector<float> played;
  PlayStreamThrough(h, &played);
  bool same = h >= 0 && played.size() >= plain.size() && !plain.empty();
  for (std::size_t i = 0; same && i < plain.size(); ++i) same = played[i] == plain[i] / 32768.0f;
  if (!same) {
    state.SkipWithError("the stream does not play ov_read's samples");
    TerminateSoundSystem();
    return;
  }
  double refillTotal = 0, ovReadTotal = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    // The stream first in even rounds and the plain loop first in odd ones, so that both meet the same load.
    const bool streamFirst = round++ % 2 == 0;
    double refills = streamFirst ? PlayStreamThrough(h, nullptr) : 0;
    auto t0 = NowSeconds();
    OvReadAll(file, plain);
    double ovRead = NowSeconds() - t0;
    if (!streamFirst) refills = PlayStreamThrough(h, nullptr);
    benchmark::DoNotOptimize(plain.data());
    refillTotal += refills;
    ovReadTotal += ovRead;
    state.SetIterationTime(refills);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["refills_ms"] = refillTotal / n * 1000.0;
  state.counters["ov_read_ms"] = ovReadTotal / n * 1000.0;
  state.counters["refills_over_ov_read"] = refillTotal / ovReadTotal;
  TerminateSoundSystem();
  K_TestSetAudioManualRender(false);
  std::remove(unixPath);
}
BENCHMARK(BM_StreamRefillsAgainstOvRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
