// The sequencer over FluidSynth (KMidiSynth.h). FluidSynth renders in blocks of its own and applies an event at the
// start of the next block it renders, so the output depends only on the sample at which each event is sent, not on
// how the rendering is cut into calls: the sequencer sends each event once the output has arrived at its sample.
#include "Platform/Midi/KMidiSynth.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Midi/KMidiTest.h"

struct KMidiSynthState {
  fluid_settings_t* Settings = nullptr;
  fluid_synth_t* Synth = nullptr;
};

namespace {

constexpr const char* kDefaultSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::mutex gFontLock;
std::string gFontPath = kDefaultSoundFont;

// FluidSynth writes its messages to the standard error stream by default; the layer keeps quiet.
void SilenceFluidLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
      fluid_set_log_function(level, nullptr, nullptr);
  });
}

void FreeSynth(KMidiSynthState* s) {
  if (s == nullptr) return;
  if (s->Synth != nullptr) delete_fluid_synth(s->Synth);
  if (s->Settings != nullptr) delete_fluid_settings(s->Settings);
  delete s;
}

// A synthesizer at the output rate with the sound font loaded, or null when the font does not load.
KMidiSynthState* MakeSynth() {
  SilenceFluidLog();
  std::string font = KMidiSoundFontPath();
  auto* s = new (std::nothrow) KMidiSynthState;
  if (s == nullptr) return nullptr;
  s->Settings = new_fluid_settings();
  if (s->Settings == nullptr) {
    FreeSynth(s);
    return nullptr;
  }
  fluid_settings_setnum(s->Settings, "synth.sample-rate", static_cast<double>(kMidiSampleRate));
  s->Synth = new_fluid_synth(s->Settings);
  if (s->Synth == nullptr || fluid_synth_sfload(s->Synth, font.c_str(), 1) == FLUID_FAILED) {
    FreeSynth(s);
    return nullptr;
  }
  return s;
}

// Rounds to nearest (ties to even) and clamps, without a library call per sample: adding 1.5 x 2^23 leaves the
// rounded integer in the low bits of the float's mantissa. NaN gives the lower bound.
std::int16_t ToPcm16(float x) {
  float v = x * 32768.0f;
  v = v > -32768.0f ? v : -32768.0f;
  v = v < 32767.0f ? v : 32767.0f;
  float shifted = v + 12582912.0f;
  std::int32_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return static_cast<std::int16_t>(bits - 0x4B400000);
}

}  // namespace

std::string KMidiSoundFontPath() {
  std::lock_guard<std::mutex> guard(gFontLock);
  return gFontPath;
}

void K_TestSetMidiSoundFont(const char* path) {
  std::lock_guard<std::mutex> guard(gFontLock);
  gFontPath = path != nullptr ? path : kDefaultSoundFont;
}

KMidiSequencer::~KMidiSequencer() { FreeSynth(synth_); }

bool KMidiSequencer::Open(KMidiSequence sequence) {
  sequence_ = std::move(sequence);
  FreeSynth(synth_);
  synth_ = MakeSynth();
  next_ = 0;
  position_ = 0;
  running_ = false;
  return true;
}

void KMidiSequencer::Send(const KMidiEvent& e) {
  fluid_synth_t* s = synth_->Synth;
  int channel = e.Status & 0x0F;
  switch (e.Status & 0xF0) {
    case 0x80: fluid_synth_noteoff(s, channel, e.Data1); break;
    case 0x90:
      if (e.Data2 == 0) {
        fluid_synth_noteoff(s, channel, e.Data1);
      } else {
        fluid_synth_noteon(s, channel, e.Data1, e.Data2);
      }
      break;
    case 0xA0: fluid_synth_key_pressure(s, channel, e.Data1, e.Data2); break;
    case 0xB0: fluid_synth_cc(s, channel, e.Data1, e.Data2); break;
    case 0xC0: fluid_synth_program_change(s, channel, e.Data1); break;
    case 0xD0: fluid_synth_channel_pressure(s, channel, e.Data1); break;
    case 0xE0: fluid_synth_pitch_bend(s, channel, e.Data1 | (e.Data2 << 7)); break;
    default: break;
  }
}

void KMidiSequencer::Start(std::uint64_t sample) {
  if (sample > sequence_.EndSample) sample = sequence_.EndSample;
  if (synth_ != nullptr) fluid_synth_all_notes_off(synth_->Synth, -1);
  next_ = 0;
  while (next_ < sequence_.Events.size() && sequence_.Events[next_].Sample < sample) {
    const KMidiEvent& e = sequence_.Events[next_++];
    std::uint8_t kind = e.Status & 0xF0;
    if (synth_ != nullptr && kind != 0x80 && kind != 0x90 && kind != 0xA0) Send(e);
  }
  position_ = sample;
  running_ = true;
  DropAhead();
}

void KMidiSequencer::Halt() {
  running_ = false;
  DropAhead();
  if (synth_ != nullptr) fluid_synth_all_notes_off(synth_->Synth, -1);
}

void KMidiSequencer::Synthesize(std::int16_t* out, std::uint32_t frames) {
  if (frames == 0) return;
  if (synth_ == nullptr) {
    std::memset(out, 0, static_cast<std::size_t>(frames) * 2 * sizeof(std::int16_t));
    return;
  }
  if (left_.size() < frames) {
    left_.resize(frames);
    right_.resize(frames);
  }
  fluid_synth_write_float(synth_->Synth, static_cast<int>(frames), left_.data(), 0, 1, right_.data(), 0, 1);
  for (std::uint32_t i = 0; i < frames; ++i) {
    out[2 * i] = ToPcm16(left_[i]);
    out[2 * i + 1] = ToPcm16(right_[i]);
  }
}

std::int64_t KMidiSequencer::RenderNow(std::int16_t* out, std::uint32_t frames) {
  std::int64_t endAt = -1;
  std::uint32_t done = 0;
  while (done < frames) {
    std::uint32_t span = frames - done;
    if (running_) {
      while (next_ < sequence_.Events.size() && sequence_.Events[next_].Sample <= position_) {
        if (synth_ != nullptr) Send(sequence_.Events[next_]);
        ++next_;
      }
      if (position_ >= sequence_.EndSample) {
        running_ = false;
        endAt = done;
        continue;
      }
      std::uint64_t until = sequence_.EndSample;
      if (next_ < sequence_.Events.size() && sequence_.Events[next_].Sample < until)
        until = sequence_.Events[next_].Sample;
      if (until - position_ < span) span = static_cast<std::uint32_t>(until - position_);
      position_ += span;
    }
    Synthesize(out + 2 * static_cast<std::size_t>(done), span);
    done += span;
  }
  // An end that falls exactly on the last rendered sample is reached by this call.
  if (running_ && position_ >= sequence_.EndSample) {
    while (next_ < sequence_.Events.size()) {
      if (synth_ != nullptr) Send(sequence_.Events[next_]);
      ++next_;
    }
    running_ = false;
    endAt = frames;
  }
  return endAt;
}

void KMidiSequencer::DropAhead() {
  aheadUsed_ = 0;
  aheadFrames_ = 0;
  aheadEnd_ = -1;
}

std::uint64_t KMidiSequencer::Position() const {
  std::uint64_t ahead = aheadFrames_ - aheadUsed_;
  return ahead < position_ ? position_ - ahead : 0;
}

bool KMidiSequencer::Render(std::int16_t* out, std::uint32_t frames) {
  bool ended = false;
  while (frames > 0) {
    if (aheadUsed_ == aheadFrames_) {
      if (ahead_.size() < 2 * static_cast<std::size_t>(kMidiRenderAhead)) ahead_.resize(2 * kMidiRenderAhead);
      aheadEnd_ = RenderNow(ahead_.data(), kMidiRenderAhead);
      aheadUsed_ = 0;
      aheadFrames_ = kMidiRenderAhead;
    }
    std::uint32_t n = std::min(frames, aheadFrames_ - aheadUsed_);
    // The end is reached by the output that hands out its frame (or, at a block's end, its last frame).
    if (aheadEnd_ >= 0 && aheadEnd_ > static_cast<std::int64_t>(aheadUsed_) &&
        aheadEnd_ <= static_cast<std::int64_t>(aheadUsed_ + n)) {
      ended = true;
      aheadEnd_ = -1;
    } else if (aheadEnd_ == 0 && aheadUsed_ == 0) {
      ended = true;
      aheadEnd_ = -1;
    }
    std::memcpy(out, ahead_.data() + 2 * static_cast<std::size_t>(aheadUsed_), static_cast<std::size_t>(n) * 4);
    out += 2 * static_cast<std::size_t>(n);
    aheadUsed_ += n;
    frames -= n;
  }
  return ended;
}
