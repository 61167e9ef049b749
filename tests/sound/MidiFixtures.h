// Standard MIDI files written by the tests: tracks of events with delta times, the header, and files saved where MCI
// and the engine can open them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace midifix {

using Bytes = std::vector<std::uint8_t>;

inline void PutVarLen(Bytes& out, std::uint32_t v) {
  std::uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
}

inline void PutU32BE(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// One track's event bytes; each call adds the delta and the event.
struct Track {
  Bytes data;
  Track& Event(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
    PutVarLen(data, delta);
    data.insert(data.end(), bytes);
    return *this;
  }
  Track& NoteOn(std::uint32_t delta, int channel, int key, int velocity) {
    return Event(delta, {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(key),
                         static_cast<std::uint8_t>(velocity)});
  }
  Track& NoteOff(std::uint32_t delta, int channel, int key) {
    return Event(delta, {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(key), 64});
  }
  Track& Program(std::uint32_t delta, int channel, int program) {
    return Event(delta, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(program)});
  }
  Track& Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter) {
    return Event(delta, {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(microsecondsPerQuarter >> 16),
                         static_cast<std::uint8_t>(microsecondsPerQuarter >> 8),
                         static_cast<std::uint8_t>(microsecondsPerQuarter)});
  }
  Track& End(std::uint32_t delta) { return Event(delta, {0xFF, 0x2F, 0x00}); }
};

inline Bytes File(int format, std::uint16_t division, const std::vector<Track>& tracks) {
  Bytes out = {'M', 'T', 'h', 'd'};
  PutU32BE(out, 6);
  out.push_back(static_cast<std::uint8_t>(format >> 8));
  out.push_back(static_cast<std::uint8_t>(format));
  out.push_back(static_cast<std::uint8_t>(tracks.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(tracks.size()));
  out.push_back(static_cast<std::uint8_t>(division >> 8));
  out.push_back(static_cast<std::uint8_t>(division));
  for (const Track& t : tracks) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    PutU32BE(out, static_cast<std::uint32_t>(t.data.size()));
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

// Samples at 44100 Hz of `ticks` at `division` ticks per quarter and `tempo` microseconds per quarter, rounded down.
inline std::uint64_t TicksToSamples(std::uint64_t ticks, std::uint32_t division, std::uint32_t tempo) {
  return ticks * tempo * 44100 / (1000000ull * division);
}

// The short tune most tests play: piano, two notes with a rest between, 480 ticks per quarter at 120 beats a
// minute (22050 samples a quarter): the first note sounds from 0 to a quarter, the second from a half to three
// quarters, and the track ends at one whole (88200 samples).
inline Bytes TwoNoteTune() {
  Track t;
  t.Tempo(0, 500000).Program(0, 0, 0).NoteOn(0, 0, 60, 100).NoteOff(480, 0, 60).NoteOn(480, 0, 67, 100)
      .NoteOff(480, 0, 67).End(480);
  return File(0, 480, {t});
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace midifix
