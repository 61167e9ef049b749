// MIDI family of the platform layer: the sequencer that plays a read MIDI file (KMidiFile.h) through a General MIDI
// synthesizer (FluidSynth with the sound font, 44100 Hz) and keeps time in output samples. Each event reaches the
// synthesizer when the rendered output arrives at its sample; the output is 16-bit stereo PCM, the synthesizer's
// float output rounded to nearest and clamped. The synthesizer renders a block of kMidiRenderAhead frames ahead at
// a time (few calls of FluidSynth cost less than one per mixer pass); the output handed out, and the end, keep the
// exact samples, and a start or halt drops what was rendered ahead. Without the sound font (or FluidSynth refusing it) the sequencer
// runs without a synthesizer: its output is silence and its timing is the same.
//
// Not thread-safe: the owner (an MCI device) guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Midi/KMidiFile.h"

struct KMidiSynthState;

class KMidiSequencer {
 public:
  KMidiSequencer() = default;
  ~KMidiSequencer();
  KMidiSequencer(const KMidiSequencer&) = delete;
  KMidiSequencer& operator=(const KMidiSequencer&) = delete;

  // Takes the music and makes the synthesizer with the family's sound font (false only when out of memory).
  bool Open(KMidiSequence sequence);
  // Starts from `sample`: sounding notes stop, and the controller and program events before it are applied.
  void Start(std::uint64_t sample);
  void Halt();  // stops the clock; notes stop
  bool Running() const { return running_ || aheadEnd_ >= 0; }
  bool HasSynth() const { return synth_ != nullptr; }
  std::uint64_t Position() const;  // the sample the output handed out has reached
  std::uint64_t EndSample() const { return sequence_.EndSample; }

  // Renders `frames` stereo frames into `out` (left, right). While running, the events up to the rendered samples
  // are played; true when this call reached the end (the clock then stops, and the synthesizer rings on).
  bool Render(std::int16_t* out, std::uint32_t frames);

 private:
  void Send(const KMidiEvent& e);
  void Synthesize(std::int16_t* out, std::uint32_t frames);
  // Renders now: the frame at which the end was reached, or -1.
  std::int64_t RenderNow(std::int16_t* out, std::uint32_t frames);
  void DropAhead();

  KMidiSequence sequence_;
  KMidiSynthState* synth_ = nullptr;
  std::size_t next_ = 0;
  std::uint64_t position_ = 0;
  bool running_ = false;
  std::vector<float> left_, right_;
  std::vector<std::int16_t> ahead_;  // interleaved frames rendered ahead
  std::uint32_t aheadUsed_ = 0;      // frames of ahead_ handed out
  std::uint32_t aheadFrames_ = 0;    // frames in ahead_
  std::int64_t aheadEnd_ = -1;       // frame of ahead_ at which the end comes, -1 none
};

inline constexpr std::uint32_t kMidiRenderAhead = 4096;

// The sound font the family uses ("/usr/share/sounds/sf2/TimGM6mb.sf2" unless a test names another).
std::string KMidiSoundFontPath();
