// The reverb of the audio family (see KAudioReverb.h for the algorithm) and its effect objects.
#include "Platform/Audio/KAudioReverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Com/KComInternal.h"

namespace {

// Every delay length and filter coefficient below is computed for this one rate, the same as
// K_AUDIO_OUTPUT_RATE.
constexpr float kRate = 44100.0f;
constexpr float kPi = 3.14159265358979f;
// Configure scales these offsets by RoomSize/100 and adds the reflections delay to them; the gains
// are used as they stand.
constexpr float kTapMs[6] = {0.0f, 3.1f, 7.3f, 11.7f, 17.9f, 23.3f};
constexpr float kTapGain[6] = {1.0f, 0.85f, 0.72f, 0.61f, 0.52f, 0.44f};
// These are in frames, so RoomSize leaves them alone. The smallest of kDiffuserDelay, 107, also
// caps block_ in Configure.
constexpr unsigned kEarlyDiffuserDelay[3] = {113, 229, 367};
constexpr unsigned kDiffuserDelay[4] = {142, 107, 379, 277};
constexpr float kLineMs[8] = {29.7f, 37.1f, 41.1f, 43.7f, 47.3f, 53.9f, 59.3f, 67.1f};
constexpr float kTiny = 1e-20f;

// Values below kTiny are forced to exactly zero, so a decaying tail reaches true silence, which
// IsQuiet tests for, and does not linger in the denormal range.
inline float Flush(float v) { return std::fabs(v) < kTiny ? 0.0f : v; }
inline float FromDecibels(float db) { return std::pow(10.0f, db / 20.0f); }
// Rounds to the nearest frame, with halves away from zero: Frames(29.7) = lround(1309.77) = 1310
// and Frames(5) = lround(220.5) = 221.
inline unsigned Frames(float ms) { return static_cast<unsigned>(std::lround(ms * kRate / 1000.0f)); }
// For a one-pole low-pass, lp += a (x - lp). For example, 3000 Hz gives 1 - exp(-0.4274), about
// 0.348.
inline float OnePoleCoefficient(float hz) { return 1.0f - std::exp(-2.0f * kPi * hz / kRate); }

}  // namespace

void KAudioReverb::Ring::Allocate(unsigned capacity) {
  Data.assign(capacity, 0.0f);
  // Masking works as a wrap only for a power-of-two capacity, and every capacity allocated here is
  // one. Write is free-running, so its wrap at 2^32 stays consistent with the mask.
  Mask = capacity - 1;
  Write = 0;
}

// Returns a pointer straight into Data when the run does not wrap. Otherwise it copies both pieces
// into `scratch`, which must hold `count` floats. Example: with a capacity of 512, at = 500 and
// count = 20, 12 values come from 500..511 and 8 from 0..7.
const float* KAudioReverb::Ring::ReadRun(unsigned from, int count, float* scratch) const {
  const unsigned at = from & Mask;
  const unsigned first = Mask + 1 - at;
  if (static_cast<unsigned>(count) <= first) return Data.data() + at;
  std::memcpy(scratch, Data.data() + at, first * sizeof(float));
  std::memcpy(scratch + first, Data.data(), (static_cast<unsigned>(count) - first) * sizeof(float));
  return scratch;
}

// `count` must not exceed the capacity. When the run does not wrap, the second memcpy copies zero
// bytes.
void KAudioReverb::Ring::PushRun(const float* values, int count) {
  const unsigned at = Write & Mask;
  const unsigned first = std::min(static_cast<unsigned>(count), Mask + 1 - at);
  std::memcpy(Data.data() + at, values, first * sizeof(float));
  std::memcpy(Data.data(), values + first, (static_cast<unsigned>(count) - first) * sizeof(float));
  Write += static_cast<unsigned>(count);
}

KAudioReverb::KAudioReverb() {
  pre_.Allocate(32768);  // 300 + 85 ms of delays and 23 ms of taps
  early_.Allocate(512);
  for (Ring& r : diffusers_) r.Allocate(512);
  for (Ring& r : lines_) r.Allocate(8192);  // 67.1 ms x 1.5
  // Eight interleaved channel slots per frame, 256 frames deep, read and written by Step.
  rear_.Allocate(256 * 8);
  // Configure runs here so that delays, gains and block_ are set before the first Process.
  Configure(KAudioReverbDefaults());
}

// Fields outside `in` are checked only against a maximum. DecayTime must also be finite because
// Configure divides exponents by it for every line's gain.
bool KAudioReverb::IsValid(const K_XAUDIO2FX_REVERB_PARAMETERS& p) {
  auto in = [](float v, float lo, float hi) { return v >= lo && v <= hi; };  // false for NaN
  return in(p.WetDryMix, K_XAUDIO2FX_REVERB_MIN_WET_DRY_MIX, K_XAUDIO2FX_REVERB_MAX_WET_DRY_MIX) &&
         p.ReflectionsDelay <= K_XAUDIO2FX_REVERB_MAX_REFLECTIONS_DELAY &&
         p.ReverbDelay <= K_XAUDIO2FX_REVERB_MAX_REVERB_DELAY && p.RearDelay <= K_XAUDIO2FX_REVERB_MAX_REAR_DELAY &&
         p.PositionLeft <= K_XAUDIO2FX_REVERB_MAX_POSITION && p.PositionRight <= K_XAUDIO2FX_REVERB_MAX_POSITION &&
         p.PositionMatrixLeft <= K_XAUDIO2FX_REVERB_MAX_POSITION &&
         p.PositionMatrixRight <= K_XAUDIO2FX_REVERB_MAX_POSITION &&
         p.EarlyDiffusion <= K_XAUDIO2FX_REVERB_MAX_DIFFUSION && p.LateDiffusion <= K_XAUDIO2FX_REVERB_MAX_DIFFUSION &&
         p.LowEQGain <= K_XAUDIO2FX_REVERB_MAX_LOW_EQ_GAIN && p.LowEQCutoff <= K_XAUDIO2FX_REVERB_MAX_LOW_EQ_CUTOFF &&
         p.HighEQGain <= K_XAUDIO2FX_REVERB_MAX_HIGH_EQ_GAIN &&
         p.HighEQCutoff <= K_XAUDIO2FX_REVERB_MAX_HIGH_EQ_CUTOFF &&
         in(p.RoomFilterFreq, K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_FREQ, K_XAUDIO2FX_REVERB_MAX_ROOM_FILTER_FREQ) &&
         in(p.RoomFilterMain, K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_MAIN, 0.0f) &&
         in(p.RoomFilterHF, K_XAUDIO2FX_REVERB_MIN_ROOM_FILTER_HF, 0.0f) &&
         in(p.ReflectionsGain, K_XAUDIO2FX_REVERB_MIN_GAIN, K_XAUDIO2FX_REVERB_MAX_GAIN) &&
         in(p.ReverbGain, K_XAUDIO2FX_REVERB_MIN_GAIN, K_XAUDIO2FX_REVERB_MAX_GAIN) &&
         p.DecayTime >= K_XAUDIO2FX_REVERB_MIN_DECAY_TIME && std::isfinite(p.DecayTime) &&
         in(p.Density, 0.0f, K_XAUDIO2FX_REVERB_MAX_DENSITY) &&
         in(p.RoomSize, K_XAUDIO2FX_REVERB_MIN_ROOM_SIZE, K_XAUDIO2FX_REVERB_MAX_ROOM_SIZE);
}

void KAudioReverb::Configure(const K_XAUDIO2FX_REVERB_PARAMETERS& p) {
  // WetDryMix is a percentage: the default 100 gives wet_ = 1 and dry_ = 0, so the output is
  // reverb only.
  wet_ = p.WetDryMix / 100.0f;
  dry_ = 1.0f - wet_;
  // With RoomFilterHF at 0 dB, roomHf_ is 1, and Step's room stage passes its input scaled only by
  // roomMain_.
  roomA_ = OnePoleCoefficient(p.RoomFilterFreq);
  roomMain_ = FromDecibels(p.RoomFilterMain);
  roomHf_ = FromDecibels(p.RoomFilterHF);
  float scale = p.RoomSize / 100.0f;
  // The default 5 ms gives 221 frames. At RoomSize 100, tap 1 then sits at 221 + Frames(3.1) = 221
  // + 137 = 358 frames.
  unsigned first = Frames(static_cast<float>(p.ReflectionsDelay));
  for (int k = 0; k < kTaps; ++k) {
    tapDelay_[k] = first + Frames(kTapMs[k] * scale);
    tapGain_[k] = kTapGain[k];
  }
  // The default 8 gives about 0.533. The late stage's 0.7 * 8 / 15 below gives about 0.373.
  earlyDiffusion_ = p.EarlyDiffusion / 15.0f;
  earlyGain_ = FromDecibels(p.ReflectionsGain);
  // The default position 6 gives 0.6 on each side.
  earlyLeft_ = 0.5f + p.PositionLeft / 60.0f;
  earlyRight_ = 0.5f + p.PositionRight / 60.0f;
  // The late field is read from the same pre-delay line, after the reflections delay as well: by
  // default 221 + 221 = 442 frames.
  lateDelay_ = first + Frames(static_cast<float>(p.ReverbDelay));
  lateDiffusion_ = 0.7f * p.LateDiffusion / 15.0f;
  // Density 100 gives a spread of 1.0. Density 0 gives 1.5, the stretch the feedback rings' 8192
  // frames are sized for (67.1 ms x 1.5).
  float spread = 1.5f - p.Density / 200.0f;
  // The default gain of 8 makes both ratios 1. lineHighKeep_ is then 1 and lineLowExtra_ is 0, so
  // the damping filters change nothing.
  float highRatio = (1.0f + p.HighEQGain) / 9.0f;
  float lowRatio = (1.0f + p.LowEQGain) / 9.0f;
  for (int i = 0; i < kLines; ++i) {
    unsigned length = Frames(kLineMs[i] * scale * spread);
    // The floor of 16 frames keeps block_, which is bounded by every line length, at least 16.
    if (length < 16) length = 16;
    lineLength_[i] = length;
    float perSecond = -3.0f * static_cast<float>(length) / kRate;
    float middle = std::pow(10.0f, perSecond / p.DecayTime);
    lineGain_[i] = middle;
    // The keep value is the ratio of the high band's per-loop gain to the middle one, and lowExtra
    // is the low band's ratio minus 1. A lower EQ gain gives a smaller ratio, so that band decays
    // faster.
    lineHighKeep_[i] = std::pow(10.0f, perSecond / (p.DecayTime * highRatio)) / middle;
    lineLowExtra_[i] = std::pow(10.0f, perSecond / (p.DecayTime * lowRatio)) / middle - 1.0f;
  }
  // The default cutoffs of 4 give 3000 Hz for the high shelf and 250 Hz for the low one.
  highA_ = OnePoleCoefficient(1000.0f + 500.0f * p.HighEQCutoff);
  lowA_ = OnePoleCoefficient(50.0f + 50.0f * p.LowEQCutoff);
  float gain = FromDecibels(p.ReverbGain) * 0.5f;
  bool positioned = p.DisableLateField == 0;
  // A nonzero DisableLateField sends the late field to both sides at the full `gain`. Otherwise
  // the default position of 27 gives 0.95.
  lateLeft_ = gain * (positioned ? 0.5f + p.PositionMatrixLeft / 60.0f : 1.0f);
  lateRight_ = gain * (positioned ? 0.5f + p.PositionMatrixRight / 60.0f : 1.0f);
  // Step reads the rear channels back this many frames through the 256-frame rear ring; the
  // default 5 ms gives 221 frames.
  rearDelay_ = Frames(static_cast<float>(p.RearDelay));
  // A block reads each diffuser and feedback line only where the frames before the block wrote it.
  unsigned block = kMaxBlock;
  for (unsigned d : kDiffuserDelay) block = std::min(block, d);
  for (unsigned length : lineLength_) block = std::min(block, length);
  // With these diffusers block_ is at most 107 frames, and less only if kMaxBlock or a line is
  // shorter.
  block_ = static_cast<int>(block);
}

// Only contents and filter states are cleared. Write positions and the configuration stay as they
// are.
void KAudioReverb::Reset() {
  for (Ring* r : {&pre_, &early_, &rear_}) std::fill(r->Data.begin(), r->Data.end(), 0.0f);
  for (Ring& r : diffusers_) std::fill(r.Data.begin(), r.Data.end(), 0.0f);
  for (Ring& r : lines_) std::fill(r.Data.begin(), r.Data.end(), 0.0f);
  roomLp_ = 0;
  for (int i = 0; i < kLines; ++i) lineLpHigh_[i] = lineLpLow_[i] = lineOut_[i] = 0;
}

// Exact comparison with zero is meaningful because every recirculating path passes through Flush.
bool KAudioReverb::IsQuiet() const {
  auto zero = [](float v) { return v == 0.0f; };
  if (roomLp_ != 0.0f) return false;
  for (int i = 0; i < kLines; ++i)
    if (lineLpHigh_[i] != 0.0f || lineLpLow_[i] != 0.0f || lineOut_[i] != 0.0f) return false;
  // The feedback lines hold a tail longest: looked at first, so that a sounding tail is found at once.
  for (const Ring& r : lines_)
    if (!std::all_of(r.Data.begin(), r.Data.end(), zero)) return false;
  for (const Ring& r : diffusers_)
    if (!std::all_of(r.Data.begin(), r.Data.end(), zero)) return false;
  for (const Ring* r : {&pre_, &early_, &rear_})
    if (!std::all_of(r->Data.begin(), r->Data.end(), zero)) return false;
  return true;
}

// The channel count is known only at run time here, so Step<0> runs its channel loops.
void KAudioReverb::ProcessFrame(float* frame, int channels) { Step<0>(frame, channels); }

// One frame; Fixed is the channel count when the caller knows it (0: `channels` says), so that a block of mono or
// stereo frames runs without the channel loops' bookkeeping. The arithmetic is the same either way.
template <int Fixed>
inline void KAudioReverb::Step(float* frame, int channelCount) {
  const int channels = Fixed != 0 ? Fixed : channelCount;
  float in = 0;
  // Channels are averaged to one input: a stereo frame of (0.4, 0.2) gives 0.3.
  for (int c = 0; c < channels; ++c) in += frame[c];
  in /= static_cast<float>(channels);
  if (!std::isfinite(in)) in = 0;  // one bad sample must not poison the tail for ever

  roomLp_ = Flush(roomLp_ + roomA_ * (in - roomLp_));
  // The room stage is a one-pole low-pass whose high part (in - roomLp_) is scaled by roomHf_, and
  // the whole is scaled by roomMain_.
  pre_.Push(roomMain_ * (roomLp_ + roomHf_ * (in - roomLp_)));

  float taps = 0;
  // The early reflections are the weighted sum of six taps on the pre-delay line.
  for (int k = 0; k < kTaps; ++k) taps += tapGain_[k] * pre_.Read(tapDelay_[k]);
  early_.Push(taps);
  // The early diffuser adds a fixed mix of past tap sums from the early ring to the current one.
  float early = taps + earlyDiffusion_ * (0.5f * early_.Read(kEarlyDiffuserDelay[0]) -
                                          0.35f * early_.Read(kEarlyDiffuserDelay[1]) +
                                          0.25f * early_.Read(kEarlyDiffuserDelay[2]));
  early *= earlyGain_;

  // Schroeder all-pass diffusers: y = -g x + x[n-D] + g y[n-D], kept as one line of v = x + g y[n-D].
  float late = pre_.Read(lateDelay_);
  for (int k = 0; k < kDiffusers; ++k) {
    float delayed = diffusers_[k].Read(kDiffuserDelay[k]);
    float v = Flush(late + lateDiffusion_ * delayed);
    diffusers_[k].Push(v);
    late = delayed - lateDiffusion_ * v;
  }

  float sum = 0;
  float damped[kLines];
  // Each line's output goes through a high shelf (keep times o plus the rest of the low-passed
  // value), then a low-band boost, then the decay gain.
  for (int i = 0; i < kLines; ++i) {
    float o = lines_[i].Read(lineLength_[i]);
    lineOut_[i] = o;
    lineLpHigh_[i] = Flush(lineLpHigh_[i] + highA_ * (o - lineLpHigh_[i]));
    float y = lineHighKeep_[i] * o + (1.0f - lineHighKeep_[i]) * lineLpHigh_[i];
    lineLpLow_[i] = Flush(lineLpLow_[i] + lowA_ * (y - lineLpLow_[i]));
    y = (y + lineLowExtra_[i] * lineLpLow_[i]) * lineGain_[i];
    damped[i] = y;
    sum += y;
  }
  // Subtracting 2/N of the sum from each line applies I - (2/N)11ᵀ, an orthogonal matrix. The
  // mixing itself neither adds nor removes energy, so decay comes from lineGain_ alone.
  float householder = sum * (2.0f / kLines);
  for (int i = 0; i < kLines; ++i) {
    // The diffused late input enters every line, with the sign alternating from line to line.
    float feed = damped[i] - householder + ((i & 1) != 0 ? -late : late);
    lines_[i].Push(Flush(feed));
  }
  // The outputs are the lines' undamped outputs: even lines go to the left, odd lines to the
  // right.
  float left = (lineOut_[0] + lineOut_[2] + lineOut_[4] + lineOut_[6]) * lateLeft_ + early * earlyLeft_;
  float right = (lineOut_[1] + lineOut_[3] + lineOut_[5] + lineOut_[7]) * lateRight_ + early * earlyRight_;

  // Six or more channels delay channels 4 and up and four channels delay 2 and 3; with fewer
  // channels firstRear equals the count, so none are delayed.
  int firstRear = channels >= 6 ? 4 : (channels == 4 ? 2 : channels);
  for (int c = 0; c < channels; ++c) {
    // A mono frame gets the mean of both sides. Otherwise even channels take the left signal and
    // odd channels the right, past the first two as well.
    float w = channels == 1 ? 0.5f * (left + right) : ((c & 1) == 0 ? left : right);
    if (c >= firstRear) {
      // One ring of interleaved rear channels, 256 frames deep.
      unsigned slot = static_cast<unsigned>(c);
      // The slot is written for the current frame, then the same slot is read from rearDelay_
      // frames earlier. The unsigned subtraction wraps cleanly under the mask.
      rear_.Data[((rear_.Write) * 8 + slot) & rear_.Mask] = w;
      w = rear_.Data[((rear_.Write - rearDelay_) * 8 + slot) & rear_.Mask];
    }
    frame[c] = frame[c] * dry_ + w * wet_;
  }
  // Advanced once per frame even with no rear channels, as Block also does, so the rear ring stays
  // in step with time.
  ++rear_.Write;
}

// The eight feedback lines over a block: each line's output read as one run, the lines' damping filters run side
// by side (four lines to a vector), their Householder mix and new input pushed as one run per line. `out` gets
// each line's outputs, frame by frame.
void KAudioReverb::FeedbackLines(const float* late, int count, float (*scratch)[kMaxBlock], const float** out) {
  // Every line is pushed the same counts, so all the lines share one Write position.
  const unsigned start = lines_[0].Write;  // every line moves on together
  // Each out[i] points into the ring or into scratch[i], whichever ReadRun returns.
  for (int i = 0; i < kLines; ++i) out[i] = lines_[i].ReadRun(start - 1 - lineLength_[i], count, scratch[i]);
  alignas(16) float feed[kLines][kMaxBlock];
#if defined(__SSE2__)
  const __m128 tiny = _mm_set1_ps(kTiny);
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  // Clearing the sign bit gives |v|. Lanes below kTiny are zeroed by andnot, matching Flush lane
  // by lane.
  auto flush = [&](__m128 v) __attribute__((always_inline)) { return _mm_andnot_ps(_mm_cmplt_ps(_mm_and_ps(v, absMask), tiny), v); };
  const __m128 highA = _mm_set1_ps(highA_);
  const __m128 lowA = _mm_set1_ps(lowA_);
  __m128 keep[2], rest[2], extra[2], gain[2], lpHigh[2], lpLow[2];
  for (int h = 0; h < 2; ++h) {
    const float* k = lineHighKeep_ + 4 * h;
    keep[h] = _mm_loadu_ps(k);
    // 1 - keep is computed once per block rather than once per frame.
    rest[h] = _mm_setr_ps(1.0f - k[0], 1.0f - k[1], 1.0f - k[2], 1.0f - k[3]);
    extra[h] = _mm_loadu_ps(lineLowExtra_ + 4 * h);
    gain[h] = _mm_loadu_ps(lineGain_ + 4 * h);
    // The filter states live in registers for the whole block and are written back after the last
    // frame.
    lpHigh[h] = _mm_loadu_ps(lineLpHigh_ + 4 * h);
    lpLow[h] = _mm_loadu_ps(lineLpLow_ + 4 * h);
  }
  // One frame: the lines' outputs in o[0] (lines 0-3) and o[1] (4-7); their new inputs replace them.
  auto frame = [&](__m128* o, float lateIn) __attribute__((always_inline)) {
    alignas(16) float damped[kLines];
    for (int h = 0; h < 2; ++h) {
      lpHigh[h] = flush(_mm_add_ps(lpHigh[h], _mm_mul_ps(highA, _mm_sub_ps(o[h], lpHigh[h]))));
      __m128 y = _mm_add_ps(_mm_mul_ps(keep[h], o[h]), _mm_mul_ps(rest[h], lpHigh[h]));
      lpLow[h] = flush(_mm_add_ps(lpLow[h], _mm_mul_ps(lowA, _mm_sub_ps(y, lpLow[h]))));
      y = _mm_mul_ps(_mm_add_ps(y, _mm_mul_ps(extra[h], lpLow[h])), gain[h]);
      _mm_store_ps(damped + 4 * h, y);
      o[h] = y;
    }
    float sum = 0;
    for (int i = 0; i < kLines; ++i) sum += damped[i];
    const __m128 householder = _mm_set1_ps(sum * (2.0f / kLines));
    // The lane signs follow the scalar rule: even lines get +late and odd lines get -late.
    const __m128 signedLate = _mm_setr_ps(lateIn, -lateIn, lateIn, -lateIn);
    for (int h = 0; h < 2; ++h) o[h] = flush(_mm_add_ps(_mm_sub_ps(o[h], householder), signedLate));
  };
  int j = 0;
  // The transposes turn four lines' runs of four frames into four frames of four lines each, and
  // back again for storing.
  for (; j + 4 <= count; j += 4) {
    // Four frames at a time, turned from rows of lines into rows of frames and back.
    __m128 rows[2][4];
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 4; ++i) rows[h][i] = _mm_loadu_ps(out[4 * h + i] + j);
      _MM_TRANSPOSE4_PS(rows[h][0], rows[h][1], rows[h][2], rows[h][3]);
    }
    for (int f = 0; f < 4; ++f) {
      __m128 o[2] = {rows[0][f], rows[1][f]};
      frame(o, late[j + f]);
      rows[0][f] = o[0];
      rows[1][f] = o[1];
    }
    for (int h = 0; h < 2; ++h) {
      _MM_TRANSPOSE4_PS(rows[h][0], rows[h][1], rows[h][2], rows[h][3]);
      for (int i = 0; i < 4; ++i) _mm_storeu_ps(feed[4 * h + i] + j, rows[h][i]);
    }
  }
  // Covers the frames left over from the groups of four; a 13-frame block runs 12 frames above and
  // 1 here.
  for (; j < count; ++j) {
    __m128 o[2] = {_mm_setr_ps(out[0][j], out[1][j], out[2][j], out[3][j]),
                   _mm_setr_ps(out[4][j], out[5][j], out[6][j], out[7][j])};
    frame(o, late[j]);
    alignas(16) float f[kLines];
    _mm_store_ps(f, o[0]);
    _mm_store_ps(f + 4, o[1]);
    for (int i = 0; i < kLines; ++i) feed[i][j] = f[i];
  }
  // Without this store the damping filters would restart from their state at the start of the
  // block.
  for (int h = 0; h < 2; ++h) {
    _mm_storeu_ps(lineLpHigh_ + 4 * h, lpHigh[h]);
    _mm_storeu_ps(lineLpLow_ + 4 * h, lpLow[h]);
  }
#else
  // Scalar path: the same per-frame arithmetic as Step.
  for (int j = 0; j < count; ++j) {
    float sum = 0;
    float damped[kLines];
    for (int i = 0; i < kLines; ++i) {
      const float o = out[i][j];
      lineLpHigh_[i] = Flush(lineLpHigh_[i] + highA_ * (o - lineLpHigh_[i]));
      float y = lineHighKeep_[i] * o + (1.0f - lineHighKeep_[i]) * lineLpHigh_[i];
      lineLpLow_[i] = Flush(lineLpLow_[i] + lowA_ * (y - lineLpLow_[i]));
      y = (y + lineLowExtra_[i] * lineLpLow_[i]) * lineGain_[i];
      damped[i] = y;
      sum += y;
    }
    const float householder = sum * (2.0f / kLines);
    for (int i = 0; i < kLines; ++i) feed[i][j] = Flush(damped[i] - householder + ((i & 1) != 0 ? -late[j] : late[j]));
  }
#endif
  for (int i = 0; i < kLines; ++i) {
    // Keeps lineOut_ as Step would leave it, for IsQuiet and for any Step that follows.
    lineOut_[i] = out[i][count - 1];
    lines_[i].PushRun(feed[i], count);  // never where this block read: a block is no longer than any line
  }
}

// A block of mono or stereo frames, stage by stage (see Step for each stage's arithmetic, which is the same).
template <int Channels>
void KAudioReverb::Block(float* frames, int count) {
  // Holds the block's pre-delay inputs first, then serves as ReadRun's scratch once they have been
  // pushed.
  float run[kMaxBlock] = {};
  const unsigned preStart = pre_.Write;
  for (int j = 0; j < count; ++j) {
    const float* f = frames + Channels * j;
    float in = 0;
    for (int c = 0; c < Channels; ++c) in += f[c];
    in /= static_cast<float>(Channels);
    if (!std::isfinite(in)) in = 0;
    roomLp_ = Flush(roomLp_ + roomA_ * (in - roomLp_));
    run[j] = roomMain_ * (roomLp_ + roomHf_ * (in - roomLp_));
  }
  pre_.PushRun(run, count);

  // The taps read the pre-delay line after the block's input went in (the first tap may be that input itself).
  float taps[kMaxBlock];
  float scratch[3][kMaxBlock];
  for (int j = 0; j < count; ++j) taps[j] = 0;
  for (int k = 0; k < kTaps; ++k) {
    // Runs all start at preStart minus the tap's delay, one value per frame of the block.
    const float* tap = pre_.ReadRun(preStart - tapDelay_[k], count, run);
    for (int j = 0; j < count; ++j) taps[j] += tapGain_[k] * tap[j];
  }
  const unsigned earlyStart = early_.Write;
  early_.PushRun(taps, count);
  float early[kMaxBlock];
  // With block_ no more than 107 and these delays at least 113, each run ends before the values
  // pushed just above.
  const float* e0 = early_.ReadRun(earlyStart - kEarlyDiffuserDelay[0], count, scratch[0]);
  const float* e1 = early_.ReadRun(earlyStart - kEarlyDiffuserDelay[1], count, scratch[1]);
  const float* e2 = early_.ReadRun(earlyStart - kEarlyDiffuserDelay[2], count, scratch[2]);
  // early[] is filled before the diffusers reuse scratch[0] and scratch[1], into which e0 to e2
  // may point.
  for (int j = 0; j < count; ++j) {
    early[j] = taps[j] + earlyDiffusion_ * (0.5f * e0[j] - 0.35f * e1[j] + 0.25f * e2[j]);
    early[j] *= earlyGain_;
  }

  float late[kMaxBlock];
  const float* lateIn = pre_.ReadRun(preStart - lateDelay_, count, run);
  // lateIn may point into `run` or into the ring, and late[] is overwritten in place, so it is
  // copied.
  std::memcpy(late, lateIn, static_cast<std::size_t>(count) * sizeof(float));
  for (int k = 0; k < kDiffusers; ++k) {
    // Read before the block's own values go in: a block is no longer than the shortest diffuser.
    const float* delayed = diffusers_[k].ReadRun(diffusers_[k].Write - 1 - kDiffuserDelay[k], count, scratch[0]);
    // v goes in scratch[1] because `delayed` may live in scratch[0].
    float* v = scratch[1];
    for (int j = 0; j < count; ++j) {
      v[j] = Flush(late[j] + lateDiffusion_ * delayed[j]);
      late[j] = delayed[j] - lateDiffusion_ * v[j];
    }
    diffusers_[k].PushRun(v, count);
  }

  alignas(16) float lineScratch[kLines][kMaxBlock];
  const float* lines[kLines];
  FeedbackLines(late, count, lineScratch, lines);

  for (int j = 0; j < count; ++j) {
    float left = (lines[0][j] + lines[2][j] + lines[4][j] + lines[6][j]) * lateLeft_ + early[j] * earlyLeft_;
    float right = (lines[1][j] + lines[3][j] + lines[5][j] + lines[7][j]) * lateRight_ + early[j] * earlyRight_;
    float* f = frames + Channels * j;
    if constexpr (Channels == 1) {
      f[0] = f[0] * dry_ + 0.5f * (left + right) * wet_;
    } else {
      f[0] = f[0] * dry_ + left * wet_;
      f[1] = f[1] * dry_ + right * wet_;
    }
  }
  // Moves the rear ring on by the block's frames, as Step does per frame.
  rear_.Write += static_cast<unsigned>(count);
}

void KAudioReverb::Process(float* frames, int count, int channels) {
  if (channels == 1 || channels == 2) {
    for (int done = 0; done < count;) {
      // For example, 441 frames with block_ at 107 run as 107, 107, 107, 107 and 13.
      const int n = std::min(block_, count - done);
      if (channels == 2) {
        Block<2>(frames + 2 * done, n);
      } else {
        Block<1>(frames + done, n);
      }
      done += n;
    }
  } else {
    // Other channel counts run frame by frame through Step<0>.
    for (int i = 0; i < count; ++i) Step<0>(frames + i * channels, channels);
  }
}

// The constructor's Configure applies these values, so a new reverb is fully wet until parameters
// arrive.
K_XAUDIO2FX_REVERB_PARAMETERS KAudioReverbDefaults() {
  K_XAUDIO2FX_REVERB_PARAMETERS p{};
  p.WetDryMix = 100;
  p.ReflectionsDelay = 5;
  p.ReverbDelay = 5;
  p.RearDelay = 5;
  p.PositionLeft = p.PositionRight = 6;
  p.PositionMatrixLeft = p.PositionMatrixRight = 27;
  p.EarlyDiffusion = p.LateDiffusion = 8;
  p.LowEQGain = 8;
  p.LowEQCutoff = 4;
  p.HighEQGain = 8;
  p.HighEQCutoff = 4;
  p.RoomFilterFreq = 5000;
  p.RoomFilterMain = 0;
  p.RoomFilterHF = 0;
  p.ReflectionsGain = 0;
  p.ReverbGain = 0;
  p.DecayTime = 1;
  p.Density = 100;
  p.RoomSize = 100;
  return p;
}

namespace {

class KReverbEffect final : public KComObject<KAudioEffect> {
 public:
  // recordBytes_ is the one parameter size SetParameters accepts, fixed by the version chosen at
  // creation.
  explicit KReverbEffect(K_UINT recordBytes) : recordBytes_(recordBytes) {}
  K_HRESULT SetParameters(const void* parameters, K_UINT bytes) override {
    if (parameters == nullptr || bytes != recordBytes_) return K_E_INVALIDARG;
    K_XAUDIO2FX_REVERB_PARAMETERS p{};  // a 2.7 record lacks the last field: 0
    std::memcpy(&p, parameters, bytes);
    if (!KAudioReverb::IsValid(p)) return K_E_INVALIDARG;
    // The record takes effect at the start of the next Process call, never partway through one.
    pending_ = p;
    hasPending_ = true;
    return K_S_OK;
  }
  void Process(float* frames, int count, int channels) override {
    if (hasPending_) {
      reverb_.Configure(pending_);
      hasPending_ = false;
    }
    reverb_.Process(frames, count, channels);
  }
  // Clears the sound but keeps any pending parameters.
  void Reset() override { reverb_.Reset(); }
  bool IsQuiet() const override { return reverb_.IsQuiet(); }

 private:
  const K_IID& OwnIid() const override { return K_IID_KAudioEffect; }
  K_UINT recordBytes_;
  KAudioReverb reverb_;
  K_XAUDIO2FX_REVERB_PARAMETERS pending_{};
  bool hasPending_ = false;
};

}  // namespace

K_HRESULT KCreateReverbEffect(int version, K_IUnknown** effect) {
  if (effect == nullptr) return K_E_POINTER;
  *effect = nullptr;
  KReverbEffect* object = nullptr;
  try {
    // Version 27 takes the 2.7 record size; any other version takes the current one.
    object = new KReverbEffect(version == 27 ? sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27)
                                             : sizeof(K_XAUDIO2FX_REVERB_PARAMETERS));
  } catch (const std::bad_alloc&) {
    return K_E_OUTOFMEMORY;
  }
  *effect = object;
  return K_S_OK;
}

K_HRESULT KCreateReverbObject27(K_IUnknown* outer, const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  K_IUnknown* effect = nullptr;
  K_HRESULT hr = KCreateReverbEffect(27, &effect);
  if (K_FAILED(hr)) return hr;
  // QueryInterface gives the caller its own reference, and Release drops the one from creation, so
  // a failed query leaves nothing behind.
  hr = effect->QueryInterface(iid, object);
  effect->Release();
  return hr;
}
