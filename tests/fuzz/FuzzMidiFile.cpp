// The MIDI file reader on outside data: a file read is in playing order and ends no earlier than its last event,
// and the sequencer (without a synthesizer) plays it in a bounded number of rendered frames without hanging.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "Platform/Midi/KMidiFile.h"
#include "Platform/Midi/KMidiSynth.h"
#include "Platform/Midi/KMidiTest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  KMidiSequence sequence;
  if (!KReadMidiFile(data, size, &sequence, nullptr)) return 0;
  std::uint64_t last = 0;
  for (const KMidiEvent& e : sequence.Events) {
    FUZZ_CHECK(e.Sample >= last);
    FUZZ_CHECK(e.Status >= 0x80 && e.Status < 0xF0 && e.Data1 < 0x80 && e.Data2 < 0x80);
    last = e.Sample;
  }
  FUZZ_CHECK(last <= sequence.EndSample);
  FUZZ_CHECK(sequence.EndSample <= kMidiMaxSamples);

  K_TestSetMidiSoundFont("/nonexistent/font.sf2");
  KMidiSequencer sequencer;
  FUZZ_CHECK(sequencer.Open(std::move(sequence)));
  sequencer.Start(0);
  std::vector<std::int16_t> frames(2 * 4096);
  // Each render call advances the clock by its frames whatever the events: a bounded stretch is played.
  for (int i = 0; i < 64 && sequencer.Running(); ++i) sequencer.Render(frames.data(), 4096);
  return 0;
}
