// make_sounds <output folder>
//
// Writes the game's sounds as Ogg Vorbis, mono, 44100 Hz: short cues for the menus, the typing and the doors, a
// rumble for the ride between stops and a 32-second music loop whose end joins its start (every note ends inside
// its own length, and the loop is a whole number of bars). Everything is computed from fixed numbers, and every
// file has a fixed Ogg serial number, so the output is the same on every build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "OggFixture.h"

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

using Samples = std::vector<float>;

int SampleCount(double seconds) { return static_cast<int>(std::lround(seconds * kRate)); }

double NoteFrequency(int midiNote) { return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0); }

// Deterministic white noise in [-1, 1].
struct Noise {
  std::uint32_t state = 0x12345678u;
  double Next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388607.5 - 1.0;
  }
};

enum class Wave { Sine, Square, Pulse25, Triangle, Saw };

double Oscillator(Wave wave, double phase) {  // phase in cycles
  double p = phase - std::floor(phase);
  switch (wave) {
    case Wave::Sine: return std::sin(2.0 * kPi * p);
    case Wave::Square: return p < 0.5 ? 1.0 : -1.0;
    case Wave::Pulse25: return p < 0.25 ? 1.0 : -1.0;
    case Wave::Triangle: return p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p;
    case Wave::Saw: return 2.0 * p - 1.0;
  }
  return 0.0;
}

// Attack, exponential decay towards `sustain`, and a linear release that reaches 0 exactly at the note's end.
double Envelope(double t, double length, double attack, double decay, double sustain, double release) {
  if (t < 0.0 || t >= length) return 0.0;
  double level = t < attack ? t / attack : sustain + (1.0 - sustain) * std::exp(-(t - attack) / decay);
  double untilEnd = length - t;
  if (untilEnd < release) level *= untilEnd / release;
  return level;
}

struct Tone {
  Wave wave = Wave::Sine;
  double frequency = 440.0;
  double glideTo = 0.0;  // end frequency of a linear glide; 0 = none
  double start = 0.0;
  double length = 0.1;
  double gain = 0.5;
  double attack = 0.004;
  double decay = 0.1;
  double sustain = 0.3;
  double release = 0.02;
};

void AddTone(Samples& out, const Tone& tone) {
  int first = SampleCount(tone.start);
  int count = SampleCount(tone.length);
  if (static_cast<int>(out.size()) < first + count) out.resize(static_cast<std::size_t>(first + count), 0.0f);
  double phase = 0.0;
  for (int i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / kRate;
    double f = tone.glideTo > 0.0 ? tone.frequency + (tone.glideTo - tone.frequency) * t / tone.length : tone.frequency;
    phase += f / kRate;
    double env = Envelope(t, tone.length, tone.attack, tone.decay, tone.sustain, tone.release);
    out[static_cast<std::size_t>(first + i)] += static_cast<float>(tone.gain * env * Oscillator(tone.wave, phase));
  }
}

// Noise through a one-pole low-pass (`cutoff` in Hz) minus a slower one, so it sounds like air, not static.
void AddHiss(Samples& out, double start, double length, double gain, double cutoff, double attack, double release,
             std::uint32_t seed) {
  int first = SampleCount(start);
  int count = SampleCount(length);
  if (static_cast<int>(out.size()) < first + count) out.resize(static_cast<std::size_t>(first + count), 0.0f);
  Noise noise{seed};
  double a = 1.0 - std::exp(-2.0 * kPi * cutoff / kRate);
  double b = 1.0 - std::exp(-2.0 * kPi * 300.0 / kRate);
  double fast = 0.0, slow = 0.0;
  for (int i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / kRate;
    double n = noise.Next();
    fast += a * (n - fast);
    slow += b * (fast - slow);
    double env = Envelope(t, length, attack, 10.0, 1.0, release);
    out[static_cast<std::size_t>(first + i)] += static_cast<float>(gain * env * (fast - slow) * 2.0);
  }
}

// Scales the loudest sample to `peak`.
void Normalize(Samples& samples, double peak) {
  float loudest = 0.0f;
  for (float s : samples) loudest = std::max(loudest, std::fabs(s));
  if (loudest <= 0.0f) return;
  float scale = static_cast<float>(peak / loudest);
  for (float& s : samples) s *= scale;
}

void CopyMonoSamples(void* context, float** channels, int first, int count) {
  const auto* samples = static_cast<const Samples*>(context);
  std::copy(samples->begin() + first, samples->begin() + first + count, channels[0]);
}

bool WriteOggVorbis(const std::string& path, const Samples& samples, int serial) {
  std::vector<unsigned char> bytes;
  if (!AppendOggVorbisLink(bytes, 1, kRate, static_cast<int>(samples.size()), serial, 0.4f, CopyMonoSamples,
                           const_cast<Samples*>(&samples)))
    return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return (std::fclose(file) == 0) && ok;
}

// --- The cues -------------------------------------------------------------------------------------------------

Samples MakeChoice() {  // moving the level cursor: two quick rising blips
  Samples s;
  AddTone(s, {Wave::Pulse25, NoteFrequency(84), 0, 0.000, 0.045, 0.35, 0.002, 0.05, 0.4, 0.01});
  AddTone(s, {Wave::Pulse25, NoteFrequency(91), 0, 0.045, 0.070, 0.35, 0.002, 0.05, 0.3, 0.03});
  return s;
}

Samples MakeSelect() {  // confirming: a bright rising arpeggio
  Samples s;
  const int notes[] = {72, 76, 79, 84};
  for (int i = 0; i < 4; ++i)
    AddTone(s, {Wave::Square, NoteFrequency(notes[i]), 0, 0.055 * i, i == 3 ? 0.22 : 0.06, 0.25, 0.002, 0.08, 0.35,
                i == 3 ? 0.12 : 0.01});
  return s;
}

Samples MakeSuccess() {  // a good grade: a short fanfare ending on a held major chord
  Samples s;
  const int run[] = {72, 76, 79, 84};
  for (int i = 0; i < 4; ++i)
    AddTone(s, {Wave::Square, NoteFrequency(run[i]), 0, 0.11 * i, 0.11, 0.22, 0.003, 0.08, 0.5, 0.015});
  for (int note : {72, 76, 79, 84})
    AddTone(s, {Wave::Triangle, NoteFrequency(note), 0, 0.44, 0.75, 0.3, 0.005, 0.3, 0.35, 0.25});
  AddTone(s, {Wave::Pulse25, NoteFrequency(96), 0, 0.44, 0.6, 0.08, 0.005, 0.15, 0.1, 0.3});
  return s;
}

Samples MakeFailure() {  // time over: a slow falling line that ends low
  Samples s;
  const int run[] = {67, 66, 65, 64};
  for (int i = 0; i < 4; ++i)
    AddTone(s, {Wave::Square, NoteFrequency(run[i]), 0, 0.2 * i, i == 3 ? 0.5 : 0.19, 0.25, 0.004, 0.2, 0.5, 0.05});
  AddTone(s, {Wave::Triangle, NoteFrequency(40), 0, 0.6, 0.5, 0.4, 0.01, 0.3, 0.4, 0.2});
  return s;
}

Samples MakeAnswerRight() {  // a stop typed right: a clear bell
  Samples s;
  AddTone(s, {Wave::Sine, NoteFrequency(93), 0, 0.0, 0.35, 0.45, 0.002, 0.09, 0.0, 0.05});
  AddTone(s, {Wave::Sine, NoteFrequency(100), 0, 0.0, 0.30, 0.2, 0.002, 0.06, 0.0, 0.05});
  AddTone(s, {Wave::Sine, NoteFrequency(105), 0, 0.06, 0.30, 0.35, 0.002, 0.09, 0.0, 0.05});
  return s;
}

Samples MakeAnswerWrong() {  // a wrong letter: a short low buzz
  Samples s;
  AddTone(s, {Wave::Square, 110.0, 0, 0.0, 0.16, 0.3, 0.003, 0.2, 0.7, 0.03});
  AddTone(s, {Wave::Saw, 116.5, 0, 0.0, 0.16, 0.25, 0.003, 0.2, 0.7, 0.03});
  return s;
}

Samples MakeTyping() {  // every key press: a soft click
  Samples s;
  AddHiss(s, 0.0, 0.012, 0.5, 6000.0, 0.0005, 0.008, 99u);
  AddTone(s, {Wave::Sine, 1800.0, 900.0, 0.0, 0.03, 0.35, 0.0005, 0.008, 0.0, 0.01});
  return s;
}

Samples MakeOpenDoor() {  // the door opens: a two-note chime over a burst of air
  Samples s;
  AddTone(s, {Wave::Sine, NoteFrequency(81), 0, 0.00, 0.25, 0.35, 0.003, 0.12, 0.0, 0.05});
  AddTone(s, {Wave::Sine, NoteFrequency(77), 0, 0.18, 0.30, 0.35, 0.003, 0.12, 0.0, 0.06});
  AddHiss(s, 0.05, 0.40, 0.55, 3500.0, 0.02, 0.25, 7u);
  return s;
}

Samples MakeCloseDoor() {  // the door closes: air, then the thud of the leaves meeting
  Samples s;
  AddHiss(s, 0.0, 0.36, 0.5, 3000.0, 0.02, 0.15, 11u);
  AddTone(s, {Wave::Sine, 90.0, 55.0, 0.36, 0.18, 0.8, 0.002, 0.05, 0.0, 0.04});
  AddHiss(s, 0.36, 0.05, 0.4, 1500.0, 0.001, 0.04, 13u);
  return s;
}

Samples MakeTransportation() {  // moving on to the next stop: a rumble that swells and fades, with rail joints
  Samples s;
  const double length = 1.1;
  AddTone(s, {Wave::Saw, 48.0, 62.0, 0.0, length, 0.35, 0.25, 10.0, 1.0, 0.4});
  AddTone(s, {Wave::Triangle, 96.0, 124.0, 0.0, length, 0.2, 0.25, 10.0, 1.0, 0.4});
  AddHiss(s, 0.0, length, 0.25, 900.0, 0.3, 0.45, 21u);
  for (double clack : {0.30, 0.42, 0.80, 0.92}) AddHiss(s, clack, 0.06, 0.5, 2500.0, 0.001, 0.05, 31u);
  return s;
}

// The music: 16 bars at 120 beats a minute (32 s), chords C Am F G twice, melody over bass, kick and hi-hat.
Samples MakeMusic() {
  constexpr double kEighth = 0.25;
  constexpr int kBars = 16;
  Samples s(static_cast<std::size_t>(SampleCount(kBars * 8 * kEighth)), 0.0f);

  struct Note {
    int midi;  // 0 = rest
    int eighths;
  };
  const Note melody[] = {
      // bars 1-4 (C, Am)
      {76, 2}, {79, 2}, {81, 2}, {79, 2}, {76, 2}, {74, 2}, {72, 4}, {69, 2}, {72, 2}, {74, 2}, {76, 2}, {74, 6}, {0, 2},
      // bars 5-8 (F, G)
      {81, 2}, {79, 2}, {77, 2}, {81, 2}, {84, 4}, {81, 4}, {79, 2}, {81, 2}, {79, 2}, {76, 2}, {74, 6}, {0, 2},
      // bars 9-12 (C, Am)
      {76, 2}, {79, 2}, {81, 2}, {84, 2}, {86, 2}, {84, 2}, {81, 4}, {81, 2}, {79, 2}, {76, 2}, {74, 2}, {76, 6}, {0, 2},
      // bars 13-16 (F, G)
      {77, 2}, {81, 2}, {84, 2}, {81, 2}, {79, 2}, {77, 2}, {76, 4}, {74, 2}, {76, 2}, {79, 2}, {83, 2}, {84, 4},
      {79, 2}, {0, 2},
  };
  int position = 0;
  for (const Note& note : melody) {
    if (note.midi != 0) {
      double start = position * kEighth;
      double length = note.eighths * kEighth - 0.02;
      AddTone(s, {Wave::Pulse25, NoteFrequency(note.midi), 0, start, length, 0.16, 0.005, 0.25, 0.45, 0.05});
      AddTone(s, {Wave::Sine, NoteFrequency(note.midi), 0, start, length, 0.12, 0.005, 0.25, 0.5, 0.05});
    }
    position += note.eighths;
  }

  const int chordRoots[] = {48, 45, 41, 43};  // C, A, F, G (bass octave)
  const int chordThirds[] = {4, 3, 4, 4};
  for (int bar = 0; bar < kBars; ++bar) {
    int chord = (bar / 2) % 4;
    int root = chordRoots[chord];
    const int pattern[] = {0, 0, 7, 0, 12, 0, 7, 0};  // bass line by eighths
    for (int e = 0; e < 8; ++e) {
      double start = (bar * 8 + e) * kEighth;
      AddTone(s, {Wave::Triangle, NoteFrequency(root + pattern[e] - 12 + 12), 0, start, kEighth - 0.01, 0.28, 0.004,
                  0.12, 0.4, 0.03});
      // Off-beat chord stabs.
      if (e % 2 == 1)
        for (int interval : {12, 12 + chordThirds[chord], 19})
          AddTone(s, {Wave::Sine, NoteFrequency(root + interval), 0, start, kEighth * 0.6, 0.05, 0.003, 0.05, 0.2,
                      0.02});
      // Kick on beats 1 and 3, hi-hat on every eighth.
      if (e % 4 == 0) AddTone(s, {Wave::Sine, 120.0, 45.0, start, 0.15, 0.45, 0.001, 0.05, 0.0, 0.02});
      AddHiss(s, start, 0.04, e % 2 == 0 ? 0.06 : 0.1, 9000.0, 0.001, 0.03, 1000u + static_cast<std::uint32_t>(e));
    }
  }
  return s;
}

struct SoundFile {
  const char* name;
  Samples (*make)();
  double peak;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sounds <output folder>\n");
    return 2;
  }
  const SoundFile files[] = {
      {"choice.ogg", MakeChoice, 0.6},           {"select.ogg", MakeSelect, 0.6},
      {"success.ogg", MakeSuccess, 0.7},         {"failure.ogg", MakeFailure, 0.7},
      {"bgm.ogg", MakeMusic, 0.55},              {"answer_right.ogg", MakeAnswerRight, 0.6},
      {"answer_wrong.ogg", MakeAnswerWrong, 0.6}, {"open_door.ogg", MakeOpenDoor, 0.6},
      {"close_door.ogg", MakeCloseDoor, 0.6},    {"transportation.ogg", MakeTransportation, 0.6},
      {"typing.ogg", MakeTyping, 0.5},
  };
  int serial = 0x50696e00;  // fixed serial numbers keep the files the same on every build
  for (const SoundFile& file : files) {
    Samples samples = file.make();
    Normalize(samples, file.peak);
    std::string path = std::string(argv[1]) + "/" + file.name;
    if (!WriteOggVorbis(path, samples, serial++)) {
      std::fprintf(stderr, "make_sounds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
