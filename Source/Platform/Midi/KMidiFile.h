// MIDI family of the platform layer: the reader of standard MIDI files. It turns a file of format 0 or 1 into one
// list of channel messages stamped with the output sample (44100 Hz) at which they sound, and the sample at which
// the music ends (the last end of track).
//
// Time: quarter-note divisions follow the tempo map (tempo meta events of any track, 500000 us per quarter until
// the first); SMPTE divisions count frames of 24, 25, 29.97 or 30 per second times ticks per frame and ignore
// tempo. A tick's sample is rounded down, computed from the last tempo change in exact integer arithmetic, so
// that long files do not drift.
//
// Files are outside input. The header and every chunk length are checked against the file; a track whose data
// goes wrong (a variable-length number longer than four bytes, running status with no status, a data byte with its
// top bit, an event cut by the chunk's end, a tempo of 0) ends at that point and the file stays playable; a file
// whose header is wrong, that holds no track or more events than kMidiMaxEvents, or that lasts longer than
// kMidiMaxSamples is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint32_t kMidiSampleRate = 44100;
inline constexpr std::size_t kMidiMaxEvents = 1u << 22;
inline constexpr std::uint64_t kMidiMaxSamples = static_cast<std::uint64_t>(kMidiSampleRate) * 60 * 60 * 24;

struct KMidiEvent {
  std::uint64_t Sample;
  std::uint8_t Status;  // 0x80 to 0xEF
  std::uint8_t Data1;
  std::uint8_t Data2;  // 0 for program change and channel pressure
};

struct KMidiSequence {
  std::vector<KMidiEvent> Events;  // in playing order
  std::uint64_t EndSample = 0;
  int DamagedTracks = 0;  // tracks that ended early on bad data
};

// Reads a whole file: true with `out` filled, or false with `error` saying what was wrong (ASCII).
bool KReadMidiFile(const std::uint8_t* data, std::size_t size, KMidiSequence* out, std::string* error);
