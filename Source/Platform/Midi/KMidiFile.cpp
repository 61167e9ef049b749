// The reader of standard MIDI files (KMidiFile.h): a bounded reader over the file's bytes, one pass per track into
// tick-stamped events, a stable merge of the tracks by tick, then one walk that turns ticks into samples through
// the tempo map.
#include "Platform/Midi/KMidiFile.h"

#include <algorithm>

namespace {

// A bounded reader: a read past the end returns 0 and sets the sticky overrun flag.
struct ByteReader {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Position = 0;
  bool Overrun = false;

  std::size_t Left() const { return Size - Position; }
  std::uint8_t Get8() {
    if (Position >= Size) {
      Overrun = true;
      return 0;
    }
    return Data[Position++];
  }
  std::uint32_t Get16BE() {
    std::uint32_t hi = Get8();
    return (hi << 8) | Get8();
  }
  std::uint32_t Get32BE() {
    std::uint32_t hi = Get16BE();
    return (hi << 16) | Get16BE();
  }
  void Skip(std::size_t n) {
    if (n > Left()) {
      Overrun = true;
      Position = Size;
      return;
    }
    Position += n;
  }
  // A variable-length number: seven bits a byte, at most four bytes (28 bits).
  bool GetVarLen(std::uint32_t* value) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = Get8();
      if (Overrun) return false;
      v = (v << 7) | (b & 0x7Fu);
      if ((b & 0x80u) == 0) {
        *value = v;
        return true;
      }
    }
    return false;
  }
};

enum class RawKind : std::uint8_t { Channel, Tempo, TrackEnd };

struct RawEvent {
  std::uint64_t Tick;
  RawKind Kind;
  std::uint8_t Status, Data1, Data2;
  std::uint32_t Tempo;  // microseconds per quarter note
};

bool Fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Reads one track chunk's data into `events`; false when it ended on bad data (the events read so far stay).
bool ReadTrack(ByteReader track, std::vector<RawEvent>& events, std::size_t& eventCount, bool& tooMany) {
  std::uint64_t tick = 0;
  std::uint8_t running = 0;
  bool damaged = false;
  while (track.Left() > 0) {
    std::uint32_t delta;
    if (!track.GetVarLen(&delta)) {
      damaged = true;
      break;
    }
    tick += delta;
    std::uint8_t b = track.Get8();
    if (track.Overrun) {
      damaged = true;
      break;
    }
    if (b == 0xFF) {  // meta event: type, length, data
      std::uint8_t type = track.Get8();
      std::uint32_t length;
      if (track.Overrun || !track.GetVarLen(&length) || length > track.Left()) {
        damaged = true;
        break;
      }
      if (type == 0x2F) {  // end of track: what follows is not played
        events.push_back({tick, RawKind::TrackEnd, 0, 0, 0, 0});
        return true;
      }
      if (type == 0x51) {
        if (length != 3) {
          damaged = true;
          break;
        }
        std::uint32_t tempo = track.Get8();
        tempo = (tempo << 8) | track.Get8();
        tempo = (tempo << 8) | track.Get8();
        if (tempo == 0) {  // every later event would fall on one instant
          damaged = true;
          break;
        }
        if (++eventCount > kMidiMaxEvents) {
          tooMany = true;
          return false;
        }
        events.push_back({tick, RawKind::Tempo, 0, 0, 0, tempo});
      } else {
        track.Skip(length);
      }
      continue;
    }
    if (b == 0xF0 || b == 0xF7) {  // system exclusive: length and data, not passed on
      std::uint32_t length;
      if (!track.GetVarLen(&length) || length > track.Left()) {
        damaged = true;
        break;
      }
      track.Skip(length);
      continue;
    }
    if (b > 0xF0) {  // other system messages have no place in a file
      damaged = true;
      break;
    }
    std::uint8_t status;
    std::uint8_t first;
    if (b & 0x80u) {
      status = b;
      running = b;
      first = track.Get8();
    } else {
      if (running == 0) {  // running status with no status before it
        damaged = true;
        break;
      }
      status = running;
      first = b;
    }
    std::uint8_t kind = status & 0xF0u;
    std::uint8_t second = 0;
    if (kind != 0xC0 && kind != 0xD0) second = track.Get8();
    if (track.Overrun || (first & 0x80u) || (second & 0x80u)) {
      damaged = true;
      break;
    }
    if (++eventCount > kMidiMaxEvents) {
      tooMany = true;
      return false;
    }
    events.push_back({tick, RawKind::Channel, status, first, second, 0});
  }
  // A track without its end event ends at its last event.
  events.push_back({tick, RawKind::TrackEnd, 0, 0, 0, 0});
  return !damaged;
}

}  // namespace

bool KReadMidiFile(const std::uint8_t* data, std::size_t size, KMidiSequence* out, std::string* error) {
  if (out == nullptr || (data == nullptr && size != 0)) return Fail(error, "no data");
  ByteReader file{data, size};
  if (file.Get32BE() != 0x4D546864u) return Fail(error, "no MThd header");  // "MThd"
  std::uint32_t headerLength = file.Get32BE();
  if (file.Overrun || headerLength < 6 || headerLength > file.Left()) return Fail(error, "bad header length");
  std::uint32_t format = file.Get16BE();
  std::uint32_t trackCount = file.Get16BE();
  std::uint32_t division = file.Get16BE();
  file.Skip(headerLength - 6);
  if (format > 1) return Fail(error, "format other than 0 and 1");
  if (trackCount == 0 || (format == 0 && trackCount != 1)) return Fail(error, "bad track count");

  // Samples of one tick, as a fraction tickNumerator(tempo) / denominator.
  unsigned __int128 denominator;
  std::uint64_t smpteNumerator = 0;  // SMPTE: samples x fps denominator per tick, tempo-free
  if (division & 0x8000u) {
    int fps = -static_cast<int>(static_cast<std::int8_t>(division >> 8));
    std::uint32_t ticksPerFrame = division & 0xFFu;
    if (ticksPerFrame == 0) return Fail(error, "bad division");
    std::uint64_t fpsNumerator, fpsDenominator;
    switch (fps) {
      case 24: fpsNumerator = 24; fpsDenominator = 1; break;
      case 25: fpsNumerator = 25; fpsDenominator = 1; break;
      case 29: fpsNumerator = 30000; fpsDenominator = 1001; break;
      case 30: fpsNumerator = 30; fpsDenominator = 1; break;
      default: return Fail(error, "bad SMPTE frame rate");
    }
    smpteNumerator = static_cast<std::uint64_t>(kMidiSampleRate) * fpsDenominator;
    denominator = static_cast<unsigned __int128>(fpsNumerator) * ticksPerFrame;
  } else {
    if (division == 0) return Fail(error, "bad division");
    denominator = static_cast<unsigned __int128>(1000000u) * division;
  }

  std::vector<RawEvent> events;
  std::size_t eventCount = 0;
  int damaged = 0;
  std::uint32_t tracksRead = 0;
  while (tracksRead < trackCount && file.Left() > 0) {
    std::uint32_t id = file.Get32BE();
    std::uint32_t length = file.Get32BE();
    if (file.Overrun) return Fail(error, "chunk header cut short");
    if (length > file.Left()) return Fail(error, "chunk length past the end of the file");
    ByteReader chunk{data + file.Position, length};
    file.Skip(length);
    if (id != 0x4D54726Bu) continue;  // not "MTrk": chunks of other kinds are skipped
    bool tooMany = false;
    try {
      if (!ReadTrack(chunk, events, eventCount, tooMany)) {
        if (tooMany) return Fail(error, "too many events");
        ++damaged;
      }
    } catch (const std::bad_alloc&) {
      return Fail(error, "out of memory");
    }
    ++tracksRead;
  }
  if (tracksRead == 0) return Fail(error, "no track");

  // Each track is already in tick order: a stable sort keeps the tracks' order for equal ticks.
  std::stable_sort(events.begin(), events.end(),
                   [](const RawEvent& a, const RawEvent& b) { return a.Tick < b.Tick; });

  KMidiSequence sequence;
  sequence.DamagedTracks = damaged;
  try {
    sequence.Events.reserve(eventCount);
  } catch (const std::bad_alloc&) {
    return Fail(error, "out of memory");
  }
  std::uint32_t tempo = 500000;
  std::uint64_t baseTick = 0;
  unsigned __int128 baseNumerator = 0;  // the sample at baseTick, times the denominator
  for (const RawEvent& e : events) {
    unsigned __int128 perTick = smpteNumerator != 0 ? smpteNumerator
                                                    : static_cast<unsigned __int128>(tempo) * kMidiSampleRate;
    unsigned __int128 numerator = baseNumerator + static_cast<unsigned __int128>(e.Tick - baseTick) * perTick;
    unsigned __int128 sample = numerator / denominator;
    if (sample > kMidiMaxSamples) return Fail(error, "music too long");
    switch (e.Kind) {
      case RawKind::Channel:
        sequence.Events.push_back({static_cast<std::uint64_t>(sample), e.Status, e.Data1, e.Data2});
        break;
      case RawKind::Tempo:
        baseTick = e.Tick;
        baseNumerator = numerator;
        tempo = e.Tempo;
        break;
      case RawKind::TrackEnd:
        sequence.EndSample = std::max(sequence.EndSample, static_cast<std::uint64_t>(sample));
        break;
    }
  }
  *out = std::move(sequence);
  return true;
}
