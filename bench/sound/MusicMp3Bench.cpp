// Two decoders of outside libraries against the same libraries driven directly, each compared once and then timed
// in turns (see ../BenchTurns.h; "ratio" is the library's time over the engine's):
//  - the whole conversion of a 60-second MP3 (a 2-second lame fixture's frames repeated) by the layer's ACM
//    through the engine's conversion, against libmpg123 decoding the same bytes in one feed;
//  - 60 seconds of a MIDI file (chords, bass and drums at 120 beats a minute) played by MCI's sequencer into the
//    mixer in manual render, against FluidSynth with the same sound font fed the same events at the same samples.
#include <fluidsynth.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../tests/sound/AcmFixtures.h"
#include "../../tests/sound/MidiFixtures.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Midi/KMci.h"
#include "Platform/Midi/KMidiSynth.h"
#include "../BenchTurns.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;

// ---- MP3 ----------------------------------------------------------------------------------------------------------

const acm_fixtures::Bytes& SixtySecondMp3() {
  static const acm_fixtures::Bytes bytes = [] {
    acm_fixtures::TempDir dir;
    acm_fixtures::WriteFile(dir / "in.wav", acm_fixtures::MakePcmWave(2, kRate, 2 * kRate));
    if (!acm_fixtures::RunTool("lame --quiet --noreplaygain -t -b 128 " + (dir / "in.wav") + " " + (dir / "out.mp3")))
      return acm_fixtures::Bytes{};
    const acm_fixtures::Bytes two = acm_fixtures::ReadFile(dir / "out.mp3");
    acm_fixtures::Bytes sixty;
    for (int i = 0; i < kSeconds / 2; ++i) sixty.insert(sixty.end(), two.begin(), two.end());
    return sixty;
  }();
  return bytes;
}

// The engine's whole conversion; with keep set, its samples are copied there. False when it refuses.
bool EngineMp3(acm_fixtures::Bytes* keep) {
  const acm_fixtures::Bytes& mp3 = SixtySecondMp3();
  MemoryStream* memory = CreateMemoryStream(mp3.data(), static_cast<int>(mp3.size()));
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  SoundConvertRecord record;
  if (OpenSoundConversion(&record, &stream, 0, 2, 0) != 0) {
    CloseMemoryStream(memory);
    return false;
  }
  K_WAVEFORMATEX format{};
  void* block = nullptr;
  int size = 0;
  ConvertWholeSound(&record, &format, &block, &size);
  benchmark::DoNotOptimize(block);
  if (keep != nullptr && block != nullptr)
    keep->assign(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + size);
  FreeMemory(block);
  CloseConversion(&record);
  CloseMemoryStream(memory);
  return true;
}

void BM_Mp3AgainstLibmpg123(benchmark::State& state) {
  if (SixtySecondMp3().empty() || InitializeSoundDecoding() != 0) {
    state.SkipWithError("lame or the sound decoding is missing");
    return;
  }
  acm_fixtures::Bytes ours;
  const acm_fixtures::Bytes library = acm_fixtures::DecodeWithLibrary(SixtySecondMp3(), 2, kRate);
  if (!EngineMp3(&ours) || ours != library) {
    state.SkipWithError("the engine's samples differ from libmpg123's");
    TerminateSoundDecoding();
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(kRate) * kSeconds, [&] { EngineMp3(nullptr); },
                        [&] { benchmark::DoNotOptimize(acm_fixtures::DecodeWithLibrary(SixtySecondMp3(), 2, kRate)); });
  TerminateSoundDecoding();
}
BENCHMARK(BM_Mp3AgainstLibmpg123)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- MIDI ---------------------------------------------------------------------------------------------------------

struct TimedEvent {
  std::uint32_t Tick;
  std::uint8_t Status, Data1, Data2;
};

// A minute at 120 beats a minute, 480 ticks a beat: a piano chord on each beat held for half of it, a bass note
// held for the whole beat, a kick drum on each beat and a hi-hat on each half.
std::vector<TimedEvent> MinuteOfMusic() {
  std::vector<TimedEvent> e = {{0, 0xC0, 0, 0}, {0, 0xC1, 33, 0}};
  static const int kChords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  for (std::uint32_t beat = 0; beat < 120; ++beat) {
    const std::uint32_t t = beat * 480;
    const int* chord = kChords[(beat / 4) % 4];
    for (int i = 0; i < 3; ++i) {
      e.push_back({t, 0x90, static_cast<std::uint8_t>(chord[i]), 90});
      e.push_back({t + 240, 0x80, static_cast<std::uint8_t>(chord[i]), 0});
    }
    e.push_back({t, 0x91, static_cast<std::uint8_t>(chord[0] - 24), 100});
    e.push_back({t + 479, 0x81, static_cast<std::uint8_t>(chord[0] - 24), 0});
    e.push_back({t, 0x99, 36, 110});
    e.push_back({t, 0x99, 42, 80});
    e.push_back({t + 240, 0x99, 42, 70});
  }
  std::stable_sort(e.begin(), e.end(), [](const TimedEvent& a, const TimedEvent& b) { return a.Tick < b.Tick; });
  return e;
}

midifix::Bytes MinuteFile() {
  midifix::Track t;
  t.Tempo(0, 500000);
  std::uint32_t at = 0;
  for (const TimedEvent& e : MinuteOfMusic()) {
    if ((e.Status & 0xF0) == 0xC0) {
      t.Event(e.Tick - at, {e.Status, e.Data1});
    } else {
      t.Event(e.Tick - at, {e.Status, e.Data1, e.Data2});
    }
    at = e.Tick;
  }
  t.End(120 * 480 - at);
  return midifix::File(0, 480, {t});
}

// FluidSynth fed the minute's events at their samples; `out` gets interleaved floats when not null.
void RenderDirectly(fluid_synth_t* synth, const std::vector<TimedEvent>& events, std::vector<float>& left,
                    std::vector<float>& right, std::vector<float>* out) {
  const std::size_t frames = static_cast<std::size_t>(kRate) * kSeconds;
  fluid_synth_all_notes_off(synth, -1);
  std::size_t done = 0;
  auto renderTo = [&](std::size_t until) {
    if (until > done)
      fluid_synth_write_float(synth, static_cast<int>(until - done), left.data() + done, 0, 1, right.data() + done,
                              0, 1);
    done = std::max(done, until);
  };
  for (const TimedEvent& e : events) {
    renderTo(static_cast<std::size_t>(midifix::TicksToSamples(e.Tick, 480, 500000)));
    const int channel = e.Status & 0x0F;
    switch (e.Status & 0xF0) {
      case 0x80: fluid_synth_noteoff(synth, channel, e.Data1); break;
      case 0x90: fluid_synth_noteon(synth, channel, e.Data1, e.Data2); break;
      case 0xC0: fluid_synth_program_change(synth, channel, e.Data1); break;
      default: break;
    }
  }
  renderTo(frames);
  if (out != nullptr) {
    out->resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      (*out)[2 * i] = left[i];
      (*out)[2 * i + 1] = right[i];
    }
  }
}

struct Synth {
  fluid_settings_t* settings = new_fluid_settings();
  fluid_synth_t* synth = nullptr;
  Synth() {
    fluid_settings_setnum(settings, "synth.sample-rate", static_cast<double>(kRate));
    synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, KMidiSoundFontPath().c_str(), 1);
  }
  ~Synth() {
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
  }
};

void BM_MidiAgainstFluidSynth(benchmark::State& state) {
  const unsigned passes = static_cast<unsigned>(kRate) * kSeconds / K_AUDIO_PASS_FRAMES;
  acm_fixtures::TempDir dir;
  acm_fixtures::WriteFile(dir / "minute.mid", MinuteFile());
  const std::string element = "C:" + (dir / "minute.mid");
  K_TestSetAudioManualRender(true);
  K_MCI_OPEN_PARMSA open{};
  open.lpstrDeviceType = "sequencer";
  open.lpstrElementName = element.c_str();
  if (K_mciSendCommandA(0, K_MCI_OPEN, K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT, reinterpret_cast<K_DWORD_PTR>(&open)) !=
      0) {
    state.SkipWithError("MCI refused the file");
    return;
  }
  const K_MCIDEVICEID id = open.wDeviceID;
  std::vector<float> ours(static_cast<std::size_t>(passes) * K_AUDIO_PASS_FRAMES * 2);
  K_MCI_PLAY_PARMS play{0, 0, 0};
  auto engine = [&] {
    K_mciSendCommandA(id, K_MCI_PLAY, K_MCI_FROM, reinterpret_cast<K_DWORD_PTR>(&play));
    K_TestRenderAudioPasses(passes, ours.data());
  };
  const std::vector<TimedEvent> events = MinuteOfMusic();
  std::vector<float> left(static_cast<std::size_t>(kRate) * kSeconds), right(left.size()), reference;
  {
    Synth fresh;
    engine();
    RenderDirectly(fresh.synth, events, left, right, &reference);
  }
  bool same = reference.size() == ours.size();
  for (std::size_t i = 0; same && i < ours.size(); ++i)
    same = std::fabs(ours[i] - std::clamp(reference[i], -1.0f, 1.0f)) <= 0.5f / 32768.0f + 1e-7f;
  if (!same) {
    state.SkipWithError("the sequencer's output differs from FluidSynth's");
  } else {
    Synth synth;
    benchturns::TakeTurns(state, static_cast<double>(kRate) * kSeconds, engine,
                          [&] { RenderDirectly(synth.synth, events, left, right, nullptr); });
  }
  K_mciSendCommandA(id, K_MCI_CLOSE, 0, 0);
  K_TestSetAudioManualRender(false);
}
BENCHMARK(BM_MidiAgainstFluidSynth)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
