// The software mixer behind both XAudio2 facades (see KAudioMixer.h for routing and resampling).
//
// A pass runs in three steps, each voice callback made without the mixer's lock so that a callback may Stop its
// voice or submit chunks:
//   1. chunks dropped by FlushSourceBuffers since the last pass report their end;
//   2. the voices started at this moment are the ones this pass plays; each gets OnVoiceProcessingPassStart with
//      the bytes still missing for the pass;
//   3. those voices are mixed into their sends; every chunk used up reports its end; then the submix voices run
//      their effects and mix into their own sends.
// A voice started between passes plays from the next pass on; a Stop made in step 2 lets the pass play what is
// queued. DestroyVoice waits for a pass under way on another thread, so no callback follows it.
#include "Platform/Audio/KAudioMixer.h"

#include "Platform/Audio/KAudioReverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Positions within a voice's data are 32.32 fixed point: the high 32 bits are the frame index and
// the low 32 bits the fraction. kOne is a step of exactly one frame, so half a frame is kOne / 2,
// which is 0x80000000.
constexpr std::uint64_t kOne = std::uint64_t{1} << 32;  // one frame in the 32.32 position
// The weight that the centre channel and each extra channel get when they are folded into one side
// of the stereo output.
constexpr float kFoldGain = 0.70710678f;

// Reads channel `c` of a frame as a float in [-1, 1).
template <int Bytes>
inline float ReadSample(const K_BYTE* frame, int c) {
  // Samples are interleaved, so channel c of a frame starts c * Bytes bytes into it.
  const K_BYTE* s = frame + c * Bytes;
  if constexpr (Bytes == 1) {
    // 8-bit PCM is unsigned with 128 as zero. Byte 0 gives -1.0, 128 gives 0.0 and 255 gives
    // 127/128.
    return (static_cast<int>(s[0]) - 128) * (1.0f / 128.0f);
  } else if constexpr (Bytes == 2) {
    // The sample is signed 16-bit little-endian. For example, bytes 0x00, 0x80 give -32768, which
    // scales to exactly -1.0.
    return static_cast<std::int16_t>(s[0] | (s[1] << 8)) * (1.0f / 32768.0f);
  } else if constexpr (Bytes == 3) {
    // The three bytes are packed into the top of a 32-bit word, so the 24-bit sample's sign bit
    // lands in bit 31. The shift right by 8 then brings the value back with its sign.
    std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(s[0]) << 8) |
                                               (static_cast<std::uint32_t>(s[1]) << 16) |
                                               (static_cast<std::uint32_t>(s[2]) << 24));
    // 8388608 is 2^23, the full scale of a 24-bit sample.
    return static_cast<float>(v >> 8) * (1.0f / 8388608.0f);
  } else {
    std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0]) |
                                               (static_cast<std::uint32_t>(s[1]) << 8) |
                                               (static_cast<std::uint32_t>(s[2]) << 16) |
                                               (static_cast<std::uint32_t>(s[3]) << 24));
    // The sample is scaled by 2^-31 in double precision and rounded to float only once, at the
    // end.
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  }
}

// Left and right weights of each input channel for a voice of `channels` channels (the fold-down rule).
void RoutingFor(int channels, float* left, float* right) {
  // All eight slots are cleared, so callers must pass arrays of at least eight. Slots past the
  // voice's channel count, and the dropped low-frequency slot 3, keep weight 0.
  for (int c = 0; c < 8; ++c) left[c] = right[c] = 0.0f;
  // Mono plays at full weight on both sides.
  if (channels == 1) {
    left[0] = right[0] = 1.0f;
    return;
  }
  // Front left goes only left and front right goes only right. Stereo (and any two-channel voice)
  // stops here with an identity routing.
  left[0] = 1.0f;
  right[1] = 1.0f;
  if (channels <= 2) return;
  left[2] = right[2] = kFoldGain;  // centre
  // channel 3, low frequency, is dropped
  for (int c = 4; c < channels; ++c) (c % 2 == 0 ? left : right)[c] = kFoldGain;
}

// Only integer PCM of 8, 16, 24 or 32 bits is accepted, with packed frames and a rate from 1000 to
// 200000 Hz. CreateSourceVoice refuses anything else, and MixVoice relies on this when it picks a
// sample width.
bool IsSupportedFormat(const K_WAVEFORMATEX* f) {
  if (f == nullptr || f->wFormatTag != K_WAVE_FORMAT_PCM) return false;
  if (f->nChannels < 1 || f->nChannels > K_XAUDIO2_MAX_CHANNELS) return false;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 24 && f->wBitsPerSample != 32)
    return false;
  // Frames must be exactly channels × bytes, because ResampleFrames steps by that stride. For
  // example, stereo 24-bit needs nBlockAlign 6, so a padded 8-byte layout is refused.
  if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return false;
  return f->nSamplesPerSec >= 1000 && f->nSamplesPerSec <= 200000;
}

// Gives how far the source position moves per output frame, in 32.32 form. With ratio 1 and a
// source rate equal to the output rate the step is exactly kOne, which selects ResampleFrames'
// copy path. Ratio 2 at that rate gives 2 × kOne, so every other frame is read.
std::uint64_t StepFor(float ratio, K_UINT rate) {
  double step = static_cast<double>(ratio) * rate / K_AUDIO_OUTPUT_RATE;
  // The step is rounded to the nearest unit, so a step meant to be whole frames comes out exact
  // and is not one unit short from floating error.
  return static_cast<std::uint64_t>(std::llround(step * static_cast<double>(kOne)));
}

// Resamples the queued chunks into `out` (frames x channels floats) until the pass is full or the chunks run out;
// returns the frames written.
template <int Bytes>
K_UINT ResampleFrames(const K_BYTE* const* chunkData, const K_UINT* chunkFrames, int chunkCount, int channels,
                      K_UINT& frame, std::uint32_t& fraction, std::uint64_t step, float* out, int& chunksDone) {
  // Bytes per interleaved frame.
  const int stride = channels * Bytes;
  int ci = 0;
  K_UINT i = 0;
  // Only a step of exactly one frame from a frame boundary can copy frames straight through. Any
  // fraction, or any other rate, needs interpolation below.
  if (step == kOne && fraction == 0) {
    // At the data's own rate every frame passes as it is: whole runs of each chunk, no position arithmetic.
    while (i < K_AUDIO_PASS_FRAMES && ci < chunkCount) {
      // These are the frames left in the current chunk from the position, capped at the room left
      // in the pass. For example, a 100-frame chunk at frame 30 with 40 slots free gives a run of
      // 40.
      K_UINT run = chunkFrames[ci] - frame;
      if (run > K_AUDIO_PASS_FRAMES - i) run = K_AUDIO_PASS_FRAMES - i;
      const K_BYTE* f = chunkData[ci] + static_cast<K_SIZE_T>(frame) * stride;
      float* o = out + static_cast<K_SIZE_T>(i) * channels;
      const K_UINT samples = run * static_cast<K_UINT>(channels);
      if constexpr (Bytes == 2) {
        // Little-endian 16-bit samples as they lie, so that the conversion runs over whole vectors.
        for (K_UINT k = 0; k < samples; ++k) {
          std::int16_t v;
          std::memcpy(&v, f + 2 * static_cast<K_SIZE_T>(k), 2);
          o[k] = v * (1.0f / 32768.0f);
        }
      } else {
        for (K_UINT k = 0; k < samples; ++k) o[k] = ReadSample<Bytes>(f, static_cast<int>(k));
      }
      i += run;
      frame += run;
      // When the position reaches a chunk's end it carries into the next chunk. A chunk of zero
      // frames always satisfies frame >= 0 and is passed over here, and each chunk passed counts
      // as finished.
      while (ci < chunkCount && frame >= chunkFrames[ci]) {
        frame -= chunkFrames[ci];
        ++ci;
      }
    }
    // The count of chunks fully used up. MixVoice pops that many from the front of the queue and
    // reports their ends.
    chunksDone = ci;
    return i;
  }
  // This is the general path: one output frame per iteration, until the pass is full or no chunk
  // is left. Fewer frames than a pass means the voice is starving.
  for (; i < K_AUDIO_PASS_FRAMES && ci < chunkCount; ++i) {
    const K_BYTE* f0 = chunkData[ci] + static_cast<K_SIZE_T>(frame) * stride;
    float* o = out + static_cast<K_SIZE_T>(i) * channels;
    // On an exact frame no neighbour is needed, so the last frame of the last chunk can still be
    // read without a following frame.
    if (fraction == 0) {
      for (int c = 0; c < channels; ++c) o[c] = ReadSample<Bytes>(f0, c);
    } else {
      // The next frame may sit in a later chunk (one without a frame has nothing to read); with none queued the
      // last frame is held.
      const K_BYTE* f1 = f0;
      // The neighbour is the next frame of this chunk if there is one. Otherwise it is the first
      // frame of the next non-empty chunk, or f0 itself when none exists.
      if (frame + 1 < chunkFrames[ci]) {
        f1 = f0 + stride;
      } else {
        for (int next = ci + 1; next < chunkCount; ++next) {
          if (chunkFrames[next] != 0) {
            f1 = chunkData[next];
            break;
          }
        }
      }
      // t is the fraction as a float in [0, 1). For example, fraction 0x80000000 gives t = 0.5,
      // halfway between the two frames.
      float t = static_cast<float>(fraction * (1.0 / 4294967296.0));
      for (int c = 0; c < channels; ++c) {
        float a = ReadSample<Bytes>(f0, c);
        float b = ReadSample<Bytes>(f1, c);
        o[c] = a + (b - a) * t;
      }
    }
    // The position advances as one 64-bit sum. For example, frame 10 with fraction 0xC0000000
    // (10.75) plus a step of 0x80000000 (0.5) gives frame 11 with fraction 0x40000000 (11.25).
    std::uint64_t pos = (static_cast<std::uint64_t>(frame) << 32 | fraction) + step;
    frame = static_cast<K_UINT>(pos >> 32);
    fraction = static_cast<std::uint32_t>(pos);
    // frame becomes an offset into a later chunk. A step longer than a short chunk can pass
    // several chunks at once, each of them counted as done.
    while (ci < chunkCount && frame >= chunkFrames[ci]) {
      frame -= chunkFrames[ci];
      ++ci;
    }
  }
  chunksDone = ci;
  return i;
}

// The matrix a send starts with (see KAudioMixer.h).
void DefaultMatrix(K_UINT sourceChannels, bool toMaster, K_UINT destinationChannels, float* matrix) {
  // The whole maximum-size matrix is zeroed, so entries outside the used rows and columns read as
  // 0.
  std::fill(matrix, matrix + K_XAUDIO2_MAX_CHANNELS * K_XAUDIO2_MAX_CHANNELS, 0.0f);
  // Sends to the mastering voice fold down to stereo with the routing rule. The matrix is
  // destination-major: the entry for source channel c into destination channel d sits at d *
  // sourceChannels + c.
  if (toMaster) {
    float left[8];
    float right[8];
    RoutingFor(static_cast<int>(sourceChannels), left, right);
    for (K_UINT c = 0; c < sourceChannels; ++c) {
      // Row 0 is left and row 1 is right. A stereo voice gets {1, 0, 0, 1}; a mono voice gets {1,
      // 1}.
      matrix[0 * sourceChannels + c] = left[c];
      matrix[1 * sourceChannels + c] = right[c];
    }
    return;
  }
  // Sends to a submix copy mono into every destination channel and otherwise map channel d to
  // channel d. For example, 2 source channels into 4 destination channels set entries 0 and 3,
  // leaving destinations 2 and 3 silent; source channels beyond the destination count are dropped.
  for (K_UINT d = 0; d < destinationChannels; ++d) {
    if (sourceChannels == 1) {
      matrix[d] = 1.0f;
    } else if (d < sourceChannels) {
      matrix[d * sourceChannels + d] = 1.0f;
    }
  }
}

// Adds `frames` frames of `channels` channels, weighted per destination channel, into `out`; a filtered send runs
// through its low-pass for the whole pass so that its state rings on after the source ends.
// The unfiltered sum with the channel counts known to the compiler: the common mono and stereo sends.
template <K_UINT C, K_UINT D>
void AddFixed(const float* in, K_UINT produced, const float (*w)[K_XAUDIO2_MAX_CHANNELS], float* out) {
  // The frames are summed into `out`, not written over it, so every voice and submix sending to
  // the same buffer adds up. Only the `produced` frames are touched.
  for (K_UINT i = 0; i < produced; ++i) {
    const float* f = in + static_cast<K_SIZE_T>(i) * C;
    float* o = out + static_cast<K_SIZE_T>(i) * D;
    for (K_UINT d = 0; d < D; ++d) {
      float acc = 0.0f;
      for (K_UINT c = 0; c < C; ++c) acc += f[c] * w[d][c];
      o[d] += acc;
    }
  }
}

// The filtered sum with known channel counts; the low-pass runs over the whole pass (silence past `produced`).
template <K_UINT C, K_UINT D>
void AddFiltered(const float* in, K_UINT produced, const float (*w)[K_XAUDIO2_MAX_CHANNELS], KMixerSend& send,
                 float* out) {
  // A state-variable low-pass. Frequency and OneOverQ are used as coefficients just as stored, and
  // the per-destination-channel states Low and Band carry from pass to pass in the send.
  const float fc = send.Filter.Frequency;
  const float q = send.Filter.OneOverQ;
  // The states are copied into locals for the loop and written back after it.
  float low[D];
  float band[D];
  for (K_UINT d = 0; d < D; ++d) {
    low[d] = send.Low[d];
    band[d] = send.Band[d];
  }
  // The loop covers the whole pass, not only the produced frames. Past `produced` the input is
  // zero, so the filter's state decays instead of stopping.
  for (K_UINT i = 0; i < K_AUDIO_PASS_FRAMES; ++i) {
    const float* f = in + static_cast<K_SIZE_T>(i) * C;
    float* o = out + static_cast<K_SIZE_T>(i) * D;
    for (K_UINT d = 0; d < D; ++d) {
      float acc = 0.0f;
      if (i < produced)
        for (K_UINT c = 0; c < C; ++c) acc += f[c] * w[d][c];
      // One filter step: low integrates band, high is the input minus low minus the damped band,
      // and band integrates high. The low output l is what is mixed.
      float l = low[d] + fc * band[d];
      float h = acc - l - q * band[d];
      float b = band[d] + fc * h;
      // States below 1e-20 become 0, so a fading tail ends in exact zeros instead of denormals.
      low[d] = std::fabs(l) < 1e-20f ? 0.0f : l;
      band[d] = std::fabs(b) < 1e-20f ? 0.0f : b;
      o[d] += l;
    }
  }
  // The state is written back so that the next pass continues the same filter.
  for (K_UINT d = 0; d < D; ++d) {
    send.Low[d] = low[d];
    send.Band[d] = band[d];
  }
}

// The send's weights: channel gain times matrix entry, destination-major.
void SendWeights(K_UINT channels, const float* channelGains, const KMixerSend& send,
                 float (*w)[K_XAUDIO2_MAX_CHANNELS]) {
  // Each weight is the channel's gain times its matrix entry. For example, gains {0.5, 1} with
  // matrix {1, 0, 0, 1} give w[0][0] = 0.5 and w[1][1] = 1, and the cross terms are 0. Only rows
  // below send.Channels and columns below `channels` are written.
  for (K_UINT c = 0; c < channels; ++c)
    for (K_UINT d = 0; d < send.Channels; ++d) w[d][c] = channelGains[c] * send.Matrix[d * channels + c];
}

// Frequency 1.0 counts as no filter even on a send made with USEFILTER. BuildSends starts every
// send there, so filtering begins only once SetOutputFilterParameters lowers it.
bool IsFiltered(const KMixerSend& send) { return send.UseFilter && send.Filter.Frequency < 1.0f; }

#if defined(__SSE2__)
// Two filtered stereo sends of one stereo voice at once, their four low-passes side by side in one vector (first
// send's left and right, then the second's): each low-pass is a chain of dependent steps frame after frame, and four
// chains in one vector cost what one does. The arithmetic is AddFiltered<2, 2>'s, lane by lane.
void AddFilteredPair(const float* in, K_UINT produced, const float* channelGains, KMixerSend& first,
                     float* firstOut, KMixerSend& second, float* secondOut) {
  // Only the rows and columns 0 and 1 that SendWeights writes for a stereo pair are read below.
  float w1[K_XAUDIO2_MAX_CHANNELS][K_XAUDIO2_MAX_CHANNELS];
  float w2[K_XAUDIO2_MAX_CHANNELS][K_XAUDIO2_MAX_CHANNELS];
  SendWeights(2, channelGains, first, w1);
  SendWeights(2, channelGains, second, w2);
  // Lane order is first send left, first send right, second send left, second send right. fromLeft
  // holds the voice's left-channel weight into each of those four outputs, and fromRight the right
  // channel's.
  const __m128 fromLeft = _mm_setr_ps(w1[0][0], w1[1][0], w2[0][0], w2[1][0]);
  const __m128 fromRight = _mm_setr_ps(w1[0][1], w1[1][1], w2[0][1], w2[1][1]);
  const float f1 = first.Filter.Frequency, f2 = second.Filter.Frequency;
  const float q1 = first.Filter.OneOverQ, q2 = second.Filter.OneOverQ;
  // Each send's coefficients fill both of its lanes.
  const __m128 fc = _mm_setr_ps(f1, f1, f2, f2);
  const __m128 q = _mm_setr_ps(q1, q1, q2, q2);
  __m128 low = _mm_setr_ps(first.Low[0], first.Low[1], second.Low[0], second.Low[1]);
  __m128 band = _mm_setr_ps(first.Band[0], first.Band[1], second.Band[0], second.Band[1]);
  const __m128 tiny = _mm_set1_ps(1e-20f);
  // Clearing the sign bit gives the absolute value. andnot with the below-threshold mask zeroes
  // those lanes, the same test as AddFiltered's fabs.
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 zero = _mm_setzero_ps();
  // One frame of all four filters. The low output is added into frame i of both interleaved stereo
  // buffers.
  auto step = [&](__m128 acc, K_UINT i) __attribute__((always_inline)) {
    const __m128 l = _mm_add_ps(low, _mm_mul_ps(fc, band));
    const __m128 h = _mm_sub_ps(_mm_sub_ps(acc, l), _mm_mul_ps(q, band));
    const __m128 b = _mm_add_ps(band, _mm_mul_ps(fc, h));
    low = _mm_andnot_ps(_mm_cmplt_ps(_mm_and_ps(l, absMask), tiny), l);
    band = _mm_andnot_ps(_mm_cmplt_ps(_mm_and_ps(b, absMask), tiny), b);
    float* o1 = firstOut + 2 * static_cast<K_SIZE_T>(i);
    float* o2 = secondOut + 2 * static_cast<K_SIZE_T>(i);
    // The two outputs are separate buffers, so their four values are gathered into one vector,
    // summed with the filter output, then scattered back.
    const __m128 sums = _mm_add_ps(_mm_setr_ps(o1[0], o1[1], o2[0], o2[1]), l);
    alignas(16) float r[4];
    _mm_store_ps(r, sums);
    o1[0] = r[0];
    o1[1] = r[1];
    o2[0] = r[2];
    o2[1] = r[3];
  };
  // For the produced frames, the input weighted by each lane's two channel weights feeds the
  // filters.
  for (K_UINT i = 0; i < produced; ++i) {
    const __m128 left = _mm_set1_ps(in[2 * static_cast<K_SIZE_T>(i)]);
    const __m128 right = _mm_set1_ps(in[2 * static_cast<K_SIZE_T>(i) + 1]);
    step(_mm_add_ps(_mm_add_ps(zero, _mm_mul_ps(left, fromLeft)), _mm_mul_ps(right, fromRight)), i);
  }
  // The rest of the pass feeds zero, so the four tails ring on as in AddFiltered.
  for (K_UINT i = produced; i < K_AUDIO_PASS_FRAMES; ++i) step(zero, i);
  alignas(16) float l[4], b[4];
  // The four lanes' states are stored back into their sends for the next pass.
  _mm_store_ps(l, low);
  _mm_store_ps(b, band);
  first.Low[0] = l[0];
  first.Low[1] = l[1];
  second.Low[0] = l[2];
  second.Low[1] = l[3];
  first.Band[0] = b[0];
  first.Band[1] = b[1];
  second.Band[0] = b[2];
  second.Band[1] = b[3];
}
#endif

// Adds one voice's frames into one send's buffer. Unfiltered or filtered, it uses the fixed-size
// routines for mono or stereo into stereo and general loops for every other channel count.
void AddThroughSend(const float* in, K_UINT produced, K_UINT channels, const float* channelGains, KMixerSend& send,
                    float* out) {
  const K_UINT dc = send.Channels;
  float w[K_XAUDIO2_MAX_CHANNELS][K_XAUDIO2_MAX_CHANNELS];
  SendWeights(channels, channelGains, send, w);
  bool filtered = IsFiltered(send);
  if (!filtered && dc == 2 && channels == 2) return AddFixed<2, 2>(in, produced, w, out);
  if (!filtered && dc == 2 && channels == 1) return AddFixed<1, 2>(in, produced, w, out);
  // Unfiltered sends with other channel counts: the same weighted sum as AddFixed, with counts
  // known only at run time.
  if (!filtered) {
    for (K_UINT i = 0; i < produced; ++i) {
      const float* f = in + static_cast<K_SIZE_T>(i) * channels;
      float* o = out + static_cast<K_SIZE_T>(i) * dc;
      for (K_UINT d = 0; d < dc; ++d) {
        float acc = 0.0f;
        for (K_UINT c = 0; c < channels; ++c) acc += f[c] * w[d][c];
        o[d] += acc;
      }
    }
    return;
  }
  if (dc == 2 && channels == 2) return AddFiltered<2, 2>(in, produced, w, send, out);
  if (dc == 2 && channels == 1) return AddFiltered<1, 2>(in, produced, w, send, out);
  // Filtered sends with other channel counts. The same state-variable step updates send.Low and
  // send.Band in place, over the whole pass.
  const float fc = send.Filter.Frequency;
  const float q = send.Filter.OneOverQ;
  for (K_UINT i = 0; i < K_AUDIO_PASS_FRAMES; ++i) {
    const float* f = in + static_cast<K_SIZE_T>(i) * channels;
    float* o = out + static_cast<K_SIZE_T>(i) * dc;
    for (K_UINT d = 0; d < dc; ++d) {
      float acc = 0.0f;
      if (i < produced)
        for (K_UINT c = 0; c < channels; ++c) acc += f[c] * w[d][c];
      float low = send.Low[d] + fc * send.Band[d];
      float high = acc - low - q * send.Band[d];
      float band = send.Band[d] + fc * high;
      // Tiny states go to 0 so that a silent send costs no denormal arithmetic.
      send.Low[d] = std::fabs(low) < 1e-20f ? 0.0f : low;
      send.Band[d] = std::fabs(band) < 1e-20f ? 0.0f : band;
      // As in AddFiltered, the low output is the send's signal.
      o[d] += low;
    }
  }
}

// Only a low-pass with Frequency in [0, 1] and OneOverQ in (0, maximum] passes. NaN fails every
// comparison, so it is refused.
bool IsValidFilter(const K_XAUDIO2_FILTER_PARAMETERS* p) {
  return p != nullptr && p->Type == K_LowPassFilter && p->Frequency >= 0.0f && p->Frequency <= 1.0f &&
         p->OneOverQ > 0.0f && p->OneOverQ <= K_XAUDIO2_MAX_FILTER_ONEOVERQ;
}

}  // namespace

// Exposes the fold-down rule that sends to the mastering voice start with.
void KAudioDefaultRouting(int channels, float* left, float* right) { RoutingFor(channels, left, right); }

// ---- Sends --------------------------------------------------------------------------------------------------------

K_HRESULT KMixerOutputs::SetSendMatrix(KAudioMixer* mixer, K_IXAudio2Voice* destination, K_UINT sourceChannels,
                                       K_UINT destinationChannels, const float* matrix) {
  // The source channel count must be this voice's own count. This is checked before taking the
  // lock.
  if (matrix == nullptr || sourceChannels != channels_) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(mixer->lock_);
  // The mastering voice maps to Submix == nullptr, the value BuildSends gives sends to it.
  KMixerSubmixVoice* target = destination == mixer->master_ ? nullptr : mixer->FindSubmix(destination);
  // A null destination, or one that is neither the mastering voice nor a live submix, is refused.
  if (target == nullptr && (destination == nullptr || destination != mixer->master_)) return K_XAUDIO2_E_INVALID_CALL;
  for (KMixerSend& s : sends_) {
    if (s.Submix != target) continue;
    if (destinationChannels != s.Channels) return K_XAUDIO2_E_INVALID_CALL;
    // Every entry is checked before any is copied, so a refused call leaves the old matrix whole.
    for (K_UINT i = 0; i < sourceChannels * destinationChannels; ++i)
      if (!std::isfinite(matrix[i])) return K_XAUDIO2_E_INVALID_CALL;
    std::copy(matrix, matrix + sourceChannels * destinationChannels, s.Matrix);
    return K_S_OK;
  }
  return K_XAUDIO2_E_INVALID_CALL;  // not a voice this one sends to
}

K_HRESULT KMixerOutputs::SetSendFilter(KAudioMixer* mixer, K_IXAudio2Voice* destination,
                                       const K_XAUDIO2_FILTER_PARAMETERS* parameters) {
  // The parameters are checked before taking the lock.
  if (!IsValidFilter(parameters)) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(mixer->lock_);
  KMixerSubmixVoice* target = destination == mixer->master_ ? nullptr : mixer->FindSubmix(destination);
  if (target == nullptr && (destination == nullptr || destination != mixer->master_)) return K_XAUDIO2_E_INVALID_CALL;
  for (KMixerSend& s : sends_) {
    if (s.Submix != target) continue;
    // Only sends created with XAUDIO2_SEND_USEFILTER accept filter parameters.
    if (!s.UseFilter) return K_XAUDIO2_E_INVALID_CALL;
    s.Filter = *parameters;
    return K_S_OK;
  }
  return K_XAUDIO2_E_INVALID_CALL;
}

namespace {

// The count must equal the voice's channel count. The values themselves are stored unchecked and
// scale each channel in MixSends.
K_HRESULT SetGains(std::mutex& lock, K_UINT own, float* gains, K_UINT channels, const float* volumes) {
  if (volumes == nullptr || channels != own) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(lock);
  for (K_UINT c = 0; c < channels; ++c) gains[c] = volumes[c];
  return K_S_OK;
}

}  // namespace

// ---- Source voices ------------------------------------------------------------------------------------------------

K_HRESULT KMixerSourceVoice::SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT) {
  return SetGains(mixer_->lock_, format_.nChannels, gains_, channels, volumes);
}

K_HRESULT KMixerSourceVoice::SetVolume(float volume, K_UINT) {
  // Volume is read during passes, so it is written under the mixer's lock.
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  volume_ = volume;
  return K_S_OK;
}

// Source voices carry no effects; these three calls are always refused.
K_HRESULT KMixerSourceVoice::EnableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerSourceVoice::DisableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerSourceVoice::SetEffectParameters(K_UINT, const void*, K_UINT, K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;
}

K_HRESULT KMixerSourceVoice::SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels,
                                             K_UINT destinationChannels, const float* matrix, K_UINT) {
  return SetSendMatrix(mixer_, destination, sourceChannels, destinationChannels, matrix);
}

K_HRESULT KMixerSourceVoice::SetOutputFilterParameters(K_IXAudio2Voice* destination,
                                                       const K_XAUDIO2_FILTER_PARAMETERS* parameters, K_UINT) {
  return SetSendFilter(mixer_, destination, parameters);
}

// This may block until a pass under way on another thread finishes. Called from a callback on the
// pass's own thread, it returns at once.
void KMixerSourceVoice::DestroyVoice() { mixer_->DestroySourceVoice(this); }

// started_ is set under the lock. NoteWork's result decides whether the output is woken, which
// happens after the lock is released so the hook never runs under the mixer's lock.
K_HRESULT KMixerSourceVoice::Start(K_UINT, K_UINT) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mixer_->lock_);
    started_ = true;
    wake = mixer_->NoteWork();
  }
  if (wake) mixer_->WakeOutput();
  return K_S_OK;
}

// The pass that has already chosen its voices in step 2 still mixes this voice. Later passes skip
// it.
K_HRESULT KMixerSourceVoice::Stop(K_UINT, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  started_ = false;
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::SubmitSourceBuffer(const K_XAUDIO2_BUFFER* buffer, const void*) {
  // Frames are counted as AudioBytes divided by nBlockAlign, rounded down. For example, AudioBytes
  // 1000 with nBlockAlign 4 gives 250 frames; PlayBegin 50 with PlayLength 0 plays 200, while
  // PlayLength 250 is refused.
  if (buffer == nullptr || (buffer->AudioBytes > 0 && buffer->pAudioData == nullptr)) return K_XAUDIO2_E_INVALID_CALL;
  K_UINT total = buffer->AudioBytes / format_.nBlockAlign;
  if (buffer->PlayBegin > total) return K_XAUDIO2_E_INVALID_CALL;
  K_UINT frames = buffer->PlayLength == 0 ? total - buffer->PlayBegin : buffer->PlayLength;
  if (frames > total - buffer->PlayBegin) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  // The queue cap is also the size of MixVoice's per-pass chunk arrays.
  if (queue_.size() >= K_XAUDIO2_MAX_QUEUED_BUFFERS) return K_XAUDIO2_E_INVALID_CALL;
  // The chunk keeps the caller's pointer, advanced by PlayBegin frames. Its bytes are read from
  // the caller's memory during later passes.
  Chunk chunk{buffer->pAudioData + static_cast<K_SIZE_T>(buffer->PlayBegin) * format_.nBlockAlign, frames,
              buffer->pContext};
  // A failed allocation becomes K_E_OUTOFMEMORY instead of escaping through the interface.
  try {
    queue_.push_back(chunk);
  } catch (const std::bad_alloc&) {
    return K_E_OUTOFMEMORY;
  }
  return K_S_OK;
}

// Contexts move to flushed_, and step 1 of the next pass reports them as ended. The position
// resets so the next submitted chunk starts at its first frame.
K_HRESULT KMixerSourceVoice::FlushSourceBuffers() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mixer_->lock_);
    try {
      for (const Chunk& c : queue_) flushed_.push_back(c.Context);
    } catch (const std::bad_alloc&) {
      return K_E_OUTOFMEMORY;
    }
    queue_.clear();
    frame_ = 0;
    fraction_ = 0;
    // The next pass reports the flushed chunks' ends.
    if (!flushed_.empty()) wake = mixer_->NoteWork();
  }
  if (wake) mixer_->WakeOutput();
  return K_S_OK;
}

K_HRESULT KMixerSourceVoice::SetFrequencyRatio(float ratio, K_UINT) {
  // NaN is the only value not equal to itself.
  if (!(ratio == ratio)) return K_XAUDIO2_E_INVALID_CALL;  // NaN
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  // The ratio is clamped to the voice's range, with maxRatio_ at most 1024. The new value takes
  // effect at the next pass's StepFor.
  ratio_ = std::clamp(ratio, K_XAUDIO2_MIN_FREQ_RATIO, maxRatio_);
  return K_S_OK;
}

void KMixerSourceVoice::GetFrequencyRatio(float* ratio) {
  if (ratio == nullptr) return;
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  *ratio = ratio_;
}

// ---- Submix voices ------------------------------------------------------------------------------------------------

K_HRESULT KMixerSubmixVoice::SetChannelVolumes(K_UINT channels, const float* volumes, K_UINT) {
  // A submix's channel count is channels_, the count it was created with.
  return SetGains(mixer_->lock_, channels_, gains_, channels, volumes);
}

K_HRESULT KMixerSubmixVoice::SetVolume(float volume, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  volume_ = volume;
  return K_S_OK;
}

// Only effect index 0 exists, and only on a submix created with an effect.
K_HRESULT KMixerSubmixVoice::EnableEffect(K_UINT effectIndex, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  if (effectIndex != 0 || effect_ == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  effectEnabled_ = true;
  return K_S_OK;
}

K_HRESULT KMixerSubmixVoice::DisableEffect(K_UINT effectIndex, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  if (effectIndex != 0 || effect_ == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  effectEnabled_ = false;
  return K_S_OK;
}

K_HRESULT KMixerSubmixVoice::SetEffectParameters(K_UINT effectIndex, const void* parameters, K_UINT bytes, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  if (effectIndex != 0 || effect_ == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  // Checking the parameter bytes is left to the effect's SetParameters.
  return effect_->SetParameters(parameters, bytes);
}

K_HRESULT KMixerSubmixVoice::SetOutputMatrix(K_IXAudio2Voice* destination, K_UINT sourceChannels,
                                             K_UINT destinationChannels, const float* matrix, K_UINT) {
  return SetSendMatrix(mixer_, destination, sourceChannels, destinationChannels, matrix);
}

K_HRESULT KMixerSubmixVoice::SetOutputFilterParameters(K_IXAudio2Voice* destination,
                                                       const K_XAUDIO2_FILTER_PARAMETERS* parameters, K_UINT) {
  return SetSendFilter(mixer_, destination, parameters);
}

void KMixerSubmixVoice::DestroyVoice() { mixer_->DestroySubmixVoice(this); }

// ---- Mastering voice ----------------------------------------------------------------------------------------------

K_HRESULT KMixerMasteringVoice::SetChannelVolumes(K_UINT channels, const float*, K_UINT) {
  // Only the output's own channel count is accepted. The volumes are not stored.
  return channels == K_AUDIO_OUTPUT_CHANNELS ? K_S_OK : K_XAUDIO2_E_INVALID_CALL;
}

K_HRESULT KMixerMasteringVoice::SetVolume(float volume, K_UINT) {
  std::lock_guard<std::mutex> guard(mixer_->lock_);
  // RenderPass applies the mastering volume after all mixing, then clamps the result.
  mixer_->masterVolume_ = volume;
  return K_S_OK;
}

K_HRESULT KMixerMasteringVoice::EnableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerMasteringVoice::DisableEffect(K_UINT, K_UINT) { return K_XAUDIO2_E_INVALID_CALL; }
K_HRESULT KMixerMasteringVoice::SetEffectParameters(K_UINT, const void*, K_UINT, K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;
}
K_HRESULT KMixerMasteringVoice::SetOutputMatrix(K_IXAudio2Voice*, K_UINT, K_UINT, const float*, K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;  // the end of every route: it sends nowhere
}
K_HRESULT KMixerMasteringVoice::SetOutputFilterParameters(K_IXAudio2Voice*, const K_XAUDIO2_FILTER_PARAMETERS*,
                                                          K_UINT) {
  return K_XAUDIO2_E_INVALID_CALL;
}

void KMixerMasteringVoice::DestroyVoice() { mixer_->DestroyMasteringVoice(); }

// The output is always reported as stereo: front left and front right.
K_HRESULT KMixerMasteringVoice::GetChannelMask(K_DWORD* channelMask) {
  if (channelMask == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *channelMask = K_SPEAKER_FRONT_LEFT | K_SPEAKER_FRONT_RIGHT;
  return K_S_OK;
}

// ---- The mixer ----------------------------------------------------------------------------------------------------

KAudioMixer::~KAudioMixer() {
  // The mixer is withdrawn first. The voice lists are copied under the lock because each Destroy
  // call takes the lock itself and erases from those lists.
  KAudioWithdrawMixer(this);
  std::vector<KMixerSourceVoice*> left;
  std::vector<KMixerSubmixVoice*> submixes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left = voices_;
    submixes = submixes_;
  }
  for (KMixerSourceVoice* v : left) DestroySourceVoice(v);
  // submixes_ is sorted by stage, so this destroys the highest stage first.
  for (auto it = submixes.rbegin(); it != submixes.rend(); ++it) DestroySubmixVoice(*it);
  if (master_ != nullptr) DestroyMasteringVoice();
}

// Linear search over the live submixes. Callers hold lock_.
KMixerSubmixVoice* KAudioMixer::FindSubmix(K_IXAudio2Voice* voice) const {
  for (KMixerSubmixVoice* s : submixes_)
    if (static_cast<K_IXAudio2Voice*>(s) == voice) return s;
  return nullptr;
}

// Fills `out` with one send per destination and returns false to refuse. No send list means one
// send to the mastering voice; every send starts with the default matrix and its filter at
// Frequency 1.0, which is off.
bool KAudioMixer::BuildSends(const K_XAUDIO2_VOICE_SENDS* sends, K_UINT sourceChannels, bool fromSubmix,
                             K_UINT stage, std::vector<KMixerSend>& out) {
  auto add = [&](KMixerSubmixVoice* target, bool filter) {
    KMixerSend s{};
    s.Submix = target;
    s.Channels = target == nullptr ? K_AUDIO_OUTPUT_CHANNELS : target->channels_;
    s.UseFilter = filter;
    s.Filter = {K_LowPassFilter, 1.0f, 1.0f};
    DefaultMatrix(sourceChannels, target == nullptr, s.Channels, s.Matrix);
    out.push_back(s);
  };
  out.clear();
  if (sends == nullptr) {
    add(nullptr, false);
    return true;
  }
  // A nonzero count needs a descriptor array.
  if (sends->SendCount > 0 && sends->pSends == nullptr) return false;
  for (K_UINT i = 0; i < sends->SendCount; ++i) {
    const K_XAUDIO2_SEND_DESCRIPTOR& d = sends->pSends[i];
    KMixerSubmixVoice* target = nullptr;
    if (d.pOutputVoice == nullptr) return false;
    if (d.pOutputVoice != master_) {
      target = FindSubmix(d.pOutputVoice);
      // A submix may send only to a strictly later stage, so running submixes in stage order
      // finishes each input before it is read. For example, a stage-1 submix sending to another
      // stage-1 submix is refused; source voices may send to any live submix.
      if (target == nullptr || target->destroyed_ || (fromSubmix && target->stage_ <= stage)) return false;
    }
    for (const KMixerSend& s : out)
      if (s.Submix == target) return false;  // one send per destination
    add(target, (d.Flags & K_XAUDIO2_SEND_USEFILTER) != 0);
  }
  return true;
}

K_HRESULT KAudioMixer::CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT,
                                         float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                                         const K_XAUDIO2_VOICE_SENDS* sends, const K_XAUDIO2_EFFECT_CHAIN* effects) {
  if (voice == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *voice = nullptr;
  // Effects live on submix voices only.
  if (effects != nullptr && effects->EffectCount != 0) return K_XAUDIO2_E_INVALID_CALL;
  if (!IsSupportedFormat(format)) return K_XAUDIO2_E_INVALID_CALL;
  // Written as a negated comparison so that NaN is refused too.
  if (!(maxFrequencyRatio >= K_XAUDIO2_MIN_FREQ_RATIO)) return K_XAUDIO2_E_INVALID_CALL;
  std::lock_guard<std::mutex> guard(lock_);
  // Source voices require the mastering voice.
  if (master_ == nullptr) return K_XAUDIO2_E_INVALID_CALL;  // a source voice needs the mastering voice
  auto* v = new (std::nothrow) KMixerSourceVoice;
  if (v == nullptr) return K_E_OUTOFMEMORY;
  v->mixer_ = this;
  v->format_ = *format;
  v->channels_ = format->nChannels;
  v->callback_ = callback;
  // The cap keeps later ratio clamps, and with them StepFor, bounded.
  v->maxRatio_ = std::min(maxFrequencyRatio, 1024.0f);
  for (float& g : v->gains_) g = 1.0f;
  // Both BuildSends and push_back can throw. The voice is freed on either path before it becomes
  // visible.
  try {
    if (!BuildSends(sends, v->channels_, false, 0, v->sends_)) {
      delete v;
      return K_XAUDIO2_E_INVALID_CALL;
    }
    voices_.push_back(v);
  } catch (const std::bad_alloc&) {
    delete v;
    return K_E_OUTOFMEMORY;
  }
  KAudioCountVoice(1);
  *voice = v;
  return K_S_OK;
}

K_HRESULT KAudioMixer::CreateSubmixVoice(K_IXAudio2SubmixVoice** voice, K_UINT inputChannels,
                                         K_UINT inputSampleRate, K_UINT, K_UINT processingStage,
                                         const K_XAUDIO2_VOICE_SENDS* sends, const K_XAUDIO2_EFFECT_CHAIN* effects) {
  if (voice == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *voice = nullptr;
  // The submix needs between 1 and the maximum submix channel count.
  if (inputChannels < 1 || inputChannels > K_XAUDIO2_MAX_SUBMIX_CHANNELS) return K_XAUDIO2_E_INVALID_CALL;
  if (inputSampleRate != K_XAUDIO2_DEFAULT_SAMPLERATE && inputSampleRate != K_AUDIO_OUTPUT_RATE)
    return K_XAUDIO2_E_INVALID_CALL;
  KAudioEffect* effect = nullptr;
  bool enabled = false;
  if (effects != nullptr && effects->EffectCount != 0) {
    if (effects->EffectCount != 1 || effects->pEffectDescriptors == nullptr) return K_XAUDIO2_E_INVALID_CALL;
    const K_XAUDIO2_EFFECT_DESCRIPTOR& d = effects->pEffectDescriptors[0];
    if (d.pEffect == nullptr || d.OutputChannels != inputChannels) return K_XAUDIO2_E_INVALID_CALL;
    // QueryInterface gives a reference that the submix keeps as effect_. It is released by `fail`
    // on any later refusal, or when the voice is destroyed.
    if (K_FAILED(d.pEffect->QueryInterface(K_IID_KAudioEffect, reinterpret_cast<void**>(&effect))))
      return K_XAUDIO2_E_INVALID_CALL;
    enabled = d.InitialState != 0;
  }
  // Releases the effect reference taken above on every refusal from here on.
  auto fail = [effect](K_HRESULT hr) {
    if (effect != nullptr) effect->Release();
    return hr;
  };
  std::lock_guard<std::mutex> guard(lock_);
  if (master_ == nullptr) return fail(K_XAUDIO2_E_INVALID_CALL);
  auto* v = new (std::nothrow) KMixerSubmixVoice;
  if (v == nullptr) return fail(K_E_OUTOFMEMORY);
  v->mixer_ = this;
  v->channels_ = inputChannels;
  v->stage_ = processingStage;
  // Each submix gets the next value of a counter that only grows.
  v->serial_ = submixSerial_++;
  v->effect_ = effect;
  v->effectEnabled_ = enabled;
  for (float& g : v->gains_) g = 1.0f;
  try {
    // One pass of frames at the submix's channel count. The sends into it sum here each pass.
    v->input_.assign(static_cast<K_SIZE_T>(K_AUDIO_PASS_FRAMES) * inputChannels, 0.0f);
    if (!BuildSends(sends, inputChannels, true, processingStage, v->sends_)) {
      delete v;
      return fail(K_XAUDIO2_E_INVALID_CALL);
    }
    // upper_bound keeps submixes_ sorted by stage, with a new voice after any of equal stage. This
    // order is what RenderPass runs submixes in and what BuildSends' stage rule depends on.
    auto at = std::upper_bound(submixes_.begin(), submixes_.end(), v, [](const KMixerSubmixVoice* a,
                                                                         const KMixerSubmixVoice* b) {
      return a->stage_ < b->stage_;
    });
    submixes_.insert(at, v);
  } catch (const std::bad_alloc&) {
    delete v;
    return fail(K_E_OUTOFMEMORY);
  }
  KAudioCountVoice(1);
  *voice = v;
  return K_S_OK;
}

K_HRESULT KAudioMixer::CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels,
                                            K_UINT inputSampleRate, bool injectable) {
  if (voice == nullptr) return K_XAUDIO2_E_INVALID_CALL;
  *voice = nullptr;
  // In test builds a failure result can be injected before any check runs.
  K_HRESULT injected = injectable ? KAudioTestCallResult(K_TestAudioCall::CreateMasteringVoice) : K_S_OK;
  if (K_FAILED(injected)) return injected;
  if (inputChannels != K_XAUDIO2_DEFAULT_CHANNELS && inputChannels != K_AUDIO_OUTPUT_CHANNELS)
    return K_XAUDIO2_E_INVALID_CALL;
  if (inputSampleRate != K_XAUDIO2_DEFAULT_SAMPLERATE && inputSampleRate != K_AUDIO_OUTPUT_RATE)
    return K_XAUDIO2_E_INVALID_CALL;
  // Only one mastering voice may exist.
  if (master_ != nullptr) return K_XAUDIO2_E_INVALID_CALL;
  auto* m = new (std::nothrow) KMixerMasteringVoice;
  if (m == nullptr) return K_E_OUTOFMEMORY;
  m->mixer_ = this;
  try {
    // mix_ is the stereo output of one pass. scratch_ holds one pass of a resampled source voice
    // at up to the maximum channel count.
    mix_.assign(K_AUDIO_PASS_FRAMES * K_AUDIO_OUTPUT_CHANNELS, 0.0f);
    scratch_.assign(static_cast<K_SIZE_T>(K_AUDIO_PASS_FRAMES) * K_XAUDIO2_MAX_CHANNELS, 0.0f);
    // Reserving room lets passes queue callbacks without reallocating in most cases.
    calls_.reserve(64);
  } catch (const std::bad_alloc&) {
    delete m;
    return K_E_OUTOFMEMORY;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    master_ = m;
    masterVolume_ = 1.0f;
  }
  // In manual render mode no device is opened and the mixer is registered for passes driven from
  // elsewhere.
  manual_ = KAudioManualRender();
  if (manual_) {
    KAudioSetManualMixer(this);
  } else {
    output_ = KSdlOpenAudioOutput(this);
    // If the device fails to open, the mastering voice is removed again, so no other voice can be
    // created on it.
    if (output_ == nullptr) {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = nullptr;
      delete m;
      return K_XAUDIO2_E_DEVICE_INVALIDATED;
    }
  }
  KAudioCountVoice(1);
  KAudioPublishMixer(this);
  *voice = m;
  return K_S_OK;
}

void KAudioMixer::DestroyMasteringVoice() {
  // The mixer is withdrawn first, so the published mixer is gone before the voice is.
  KAudioWithdrawMixer(this);
  // The output stops first, so no pass runs on the mixing thread afterwards.
  if (output_ != nullptr) {
    KSdlCloseAudioOutput(output_);
    output_ = nullptr;
  }
  if (manual_) KAudioSetManualMixer(nullptr);
  // This waits for a pass under way on another thread. On the pass's own thread, waiting would
  // never end, so it does not wait.
  std::unique_lock<std::mutex> lock(lock_);
  std::uint64_t serial = passSerial_;
  passDone_.wait(lock, [this, serial] {
    // A changed serial means the pass seen running has ended, even if a newer pass has already
    // begun.
    return !passRunning_ || passSerial_ != serial || passThread_ == std::this_thread::get_id();
  });
  delete master_;
  master_ = nullptr;
  KAudioCountVoice(-1);
}

// Returns once no pass uses the voice any more: at once on a pass's own thread (the voice then waits in a graveyard
// until the pass's end; true), else after a pass under way on another thread has finished (false).
void KAudioMixer::WaitForPassOrDefer(std::unique_lock<std::mutex>& lock, void* voice, bool submix) {
  // On the pass's own thread, meaning from inside a callback, the pass still holds the voice, so
  // it is freed only at the pass's end.
  if (passRunning_ && passThread_ == std::this_thread::get_id()) {
    if (submix) {
      submixGraveyard_.push_back(static_cast<KMixerSubmixVoice*>(voice));
    } else {
      graveyard_.push_back(static_cast<KMixerSourceVoice*>(voice));
    }
    return;
  }
  std::uint64_t serial = passSerial_;
  // The wait releases the lock, so the pass can finish and notify passDone_.
  passDone_.wait(lock, [this, serial] { return !passRunning_ || passSerial_ != serial; });
  if (submix) {
    auto* s = static_cast<KMixerSubmixVoice*>(voice);
    // The submix gives back its reference to its effect.
    if (s->effect_ != nullptr) s->effect_->Release();
    delete s;
  } else {
    delete static_cast<KMixerSourceVoice*>(voice);
  }
}

void KAudioMixer::DestroySourceVoice(KMixerSourceVoice* voice) {
  std::unique_lock<std::mutex> lock(lock_);
  // destroyed_ makes a second destroy a no-op. It also makes RunCallbacks and step 3 skip a voice
  // destroyed during the current pass.
  if (voice->destroyed_) return;
  voice->destroyed_ = true;
  // Removed from voices_, so no later pass picks the voice.
  voices_.erase(std::remove(voices_.begin(), voices_.end(), voice), voices_.end());
  KAudioCountVoice(-1);
  WaitForPassOrDefer(lock, voice, false);
}

void KAudioMixer::DestroySubmixVoice(KMixerSubmixVoice* voice) {
  std::unique_lock<std::mutex> lock(lock_);
  if (voice->destroyed_) return;
  voice->destroyed_ = true;
  submixes_.erase(std::remove(submixes_.begin(), submixes_.end(), voice), submixes_.end());
  // Sends into it go with it.
  auto drop = [voice](std::vector<KMixerSend>& sends) {
    sends.erase(std::remove_if(sends.begin(), sends.end(), [voice](const KMixerSend& s) { return s.Submix == voice; }),
                sends.end());
  };
  for (KMixerSourceVoice* v : voices_) drop(v->sends_);
  for (KMixerSubmixVoice* s : submixes_) drop(s->sends_);
  KAudioCountVoice(-1);
  WaitForPassOrDefer(lock, voice, true);
}

// Returns the bytes still missing for the coming pass, which are reported in
// OnVoiceProcessingPassStart. A voice with enough queued reports 0.
K_UINT KAudioMixer::MissingBytes(const KMixerSourceVoice& v) const {
  std::uint64_t step = StepFor(v.ratio_, v.format_.nSamplesPerSec);
  // The frames the pass reads (the last position, and the frame after it when it falls between two frames), or
  // the frames it moves past, whichever is more, so that the next pass starts on queued data.
  std::uint64_t last = static_cast<std::uint64_t>(v.fraction_) + step * (K_AUDIO_PASS_FRAMES - 1);
  std::uint64_t read = (last >> 32) + 1 + ((last & 0xFFFFFFFFu) != 0 ? 1 : 0);
  std::uint64_t passed = (static_cast<std::uint64_t>(v.fraction_) + step * K_AUDIO_PASS_FRAMES) >> 32;
  std::uint64_t needed = (read > passed ? read : passed) + v.frame_;
  std::uint64_t queued = 0;
  // All queued frames are summed, including those before frame_ in the first chunk. That is why
  // frame_ was added to needed.
  for (const auto& c : v.queue_) queued += c.Frames;
  if (queued >= needed) return 0;
  std::uint64_t bytes = (needed - queued) * v.format_.nBlockAlign;
  // The result is capped at the largest 32-bit count.
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<K_UINT>(bytes);
}

// Each callback runs with the lock released, so it may Stop, submit or destroy. A voice destroyed
// by an earlier call waits in the graveyard until the pass ends, so its destroyed_ can still be
// read here.
void KAudioMixer::RunCallbacks(std::unique_lock<std::mutex>& lock, std::vector<PendingCall>& calls) {
  for (const PendingCall& call : calls) {
    KMixerSourceVoice* v = call.Voice;
    if (v->destroyed_ || v->callback_ == nullptr) continue;
    K_IXAudio2VoiceCallback* cb = v->callback_;
    lock.unlock();
    // Kind 0 is a pass start carrying a byte count; any other kind is a buffer end carrying the
    // chunk's context.
    if (call.Kind == 0) {
      cb->OnVoiceProcessingPassStart(call.Bytes);
    } else {
      cb->OnBufferEnd(call.Context);
    }
    lock.lock();
  }
  // Clearing keeps the vector's capacity for the next pass.
  calls.clear();
}

void KAudioMixer::MixSends(const float* frames, K_UINT produced, KMixerOutputs& from) {
  float channelGains[K_XAUDIO2_MAX_CHANNELS];
  // Each channel's gain is combined with the voice's volume once per pass.
  for (K_UINT c = 0; c < from.channels_; ++c) channelGains[c] = from.gains_[c] * from.volume_;
  std::vector<KMixerSend>& sends = from.sends_;
  auto target = [this](const KMixerSend& send) {
    // Sends to the mastering voice add into mix_, and sends to a submix add into its input_.
    return send.Submix == nullptr ? mix_.data() : send.Submix->input_.data();
  };
  for (K_SIZE_T k = 0; k < sends.size(); ++k) {
#if defined(__SSE2__)
    // A stereo voice's two filtered stereo sends (a 3D sound's direct and reverb sends) run together.
    if (k + 1 < sends.size() && from.channels_ == 2 && sends[k].Channels == 2 && sends[k + 1].Channels == 2 &&
        IsFiltered(sends[k]) && IsFiltered(sends[k + 1])) {
      // Both sends are handled here, so the loop skips the second one.
      AddFilteredPair(frames, produced, channelGains, sends[k], target(sends[k]), sends[k + 1], target(sends[k + 1]));
      ++k;
      continue;
    }
#endif
    AddThroughSend(frames, produced, from.channels_, channelGains, sends[k], target(sends[k]));
  }
}

void KAudioMixer::MixVoice(KMixerSourceVoice& v, std::vector<PendingCall>& ended) {
  // Chunks of no frame end before anything is read.
  while (!v.queue_.empty() && v.queue_.front().Frames == 0) {
    ended.push_back({&v, 1, 0, v.queue_.front().Context});
    v.queue_.pop_front();
  }
  K_UINT produced = 0;
  if (!v.queue_.empty()) {
    // At most the queue cap of chunks are handed to the resampler per pass.
    const K_BYTE* data[K_XAUDIO2_MAX_QUEUED_BUFFERS];
    K_UINT frames[K_XAUDIO2_MAX_QUEUED_BUFFERS];
    int count = 0;
    for (const auto& c : v.queue_) {
      if (count == static_cast<int>(K_XAUDIO2_MAX_QUEUED_BUFFERS)) break;
      data[count] = c.Data;
      frames[count] = c.Frames;
      ++count;
    }
    // The step is recomputed each pass, so a ratio change applies from the next pass.
    std::uint64_t step = StepFor(v.ratio_, v.format_.nSamplesPerSec);
    int done = 0;
    int channels = v.format_.nChannels;
    float* out = scratch_.data();
    // IsSupportedFormat allows only 8, 16, 24 or 32 bits, so the default case is 32-bit.
    switch (v.format_.wBitsPerSample) {
      case 8: produced = ResampleFrames<1>(data, frames, count, channels, v.frame_, v.fraction_, step, out, done); break;
      case 16: produced = ResampleFrames<2>(data, frames, count, channels, v.frame_, v.fraction_, step, out, done); break;
      case 24: produced = ResampleFrames<3>(data, frames, count, channels, v.frame_, v.fraction_, step, out, done); break;
      default: produced = ResampleFrames<4>(data, frames, count, channels, v.frame_, v.fraction_, step, out, done); break;
    }
    // Finished chunks leave the front in order. Their ends go into `ended` and are reported by
    // step 3's RunCallbacks after the mix.
    for (int i = 0; i < done; ++i) {
      ended.push_back({&v, 1, 0, v.queue_.front().Context});
      v.queue_.pop_front();
    }
    // When the queue runs dry, any leftover position is dropped, so a chunk submitted later starts
    // at its first frame.
    if (v.queue_.empty()) {
      // Starved: the next chunk starts at its first frame.
      v.frame_ = 0;
      v.fraction_ = 0;
    }
  }
  // A voice with nothing queued still runs its filtered sends, whose low-pass rings on.
  bool filtered = false;
  // This is the same test as IsFiltered.
  for (const KMixerSend& s : v.sends_) filtered = filtered || (s.UseFilter && s.Filter.Frequency < 1.0f);
  // With no frames and no filter there is nothing to add; filtered sends still run so their tails
  // decay.
  if (produced > 0 || filtered) MixSends(scratch_.data(), produced, v);
}

// The hook is called with its own lock held, so that clearing it (an output closing) waits for a call under way.
void KAudioMixer::SetWakeHook(void (*hook)(void*), void* context) {
  // Taking hookLock_ makes a clear wait until a hook call under way has returned.
  std::lock_guard<std::mutex> guard(hookLock_);
  wakeHook_ = hook;
  wakeContext_ = context;
}

void KAudioMixer::WakeOutput() {
  std::lock_guard<std::mutex> guard(hookLock_);
  if (wakeHook_ != nullptr) wakeHook_(wakeContext_);
}

void KAudioMixer::RenderPass(float* frames) {
  // passLock_ lets only one pass run at a time, whichever thread drives it.
  std::lock_guard<std::mutex> passGuard(passLock_);
  std::unique_lock<std::mutex> lock(lock_);
  // Destroy calls use these two fields to decide between waiting for the pass and deferring the
  // delete.
  passRunning_ = true;
  passThread_ = std::this_thread::get_id();

  // 1. Ends of flushed chunks.
  for (KMixerSourceVoice* v : voices_) {
    // Step 1: every context flushed since the last pass is reported as a buffer end.
    for (void* context : v->flushed_) calls_.push_back({v, 1, 0, context});
    v->flushed_.clear();
  }
  RunCallbacks(lock, calls_);

  // 2. The voices of this pass, and their pass-start callbacks.
  std::vector<KMixerSourceVoice*>& playing = playing_;
  // The member vector is reused to keep its capacity.
  playing.clear();
  for (KMixerSourceVoice* v : voices_)
    if (v->started_) playing.push_back(v);
  // Missing bytes are measured under the lock, before any callback can submit.
  for (KMixerSourceVoice* v : playing) calls_.push_back({v, 0, MissingBytes(*v), nullptr});
  // Callbacks here may Start, Stop or submit; the playing list is already fixed for this pass.
  RunCallbacks(lock, calls_);

  // 3. Mixing: source voices into their sends, then the submixes in stage order.
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  for (KMixerSubmixVoice* s : submixes_) std::fill(s->input_.begin(), s->input_.end(), 0.0f);
  for (KMixerSourceVoice* v : playing)
    if (!v->destroyed_) MixVoice(*v, calls_);
  for (KMixerSubmixVoice* s : submixes_) {
    if (s->effect_ != nullptr && s->effectEnabled_) {
      // Silence into an effect whose tail has died away gives silence: skipped, so that an enabled effect with
      // nothing to do lets the mixer sleep. It starts again from a reset state, which is the state it died to.
      const bool silent = std::all_of(s->input_.begin(), s->input_.end(), [](float v) { return v == 0.0f; });
      // An effect is skipped when its input is all zero and it either did not run last pass or
      // reports itself quiet. effectRan_ false then makes the next run start from Reset.
      if (silent && (!s->effectRan_ || s->effect_->IsQuiet())) {
        s->effectRan_ = false;
      } else {
        if (!s->effectRan_) s->effect_->Reset();
        s->effect_->Process(s->input_.data(), static_cast<int>(K_AUDIO_PASS_FRAMES), static_cast<int>(s->channels_));
        s->effectRan_ = true;
      }
    } else {
      s->effectRan_ = false;
    }
    // Every submix mixes a full pass into its sends, even when silent, so the filters on its sends
    // keep decaying.
    MixSends(s->input_.data(), K_AUDIO_PASS_FRAMES, *s);
  }
  // The mastering volume applies after all mixing, then the output is clamped to [-1, 1]. For
  // example, two voices at 0.8 sum to 1.6, which at volume 1 is clamped to 1.0.
  float master = masterVolume_;
  for (K_SIZE_T i = 0; i < mix_.size(); ++i) {
    float s = mix_[i] * master;
    mix_[i] = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
  }
  // A null `frames` still runs the pass without copying out its output.
  if (frames != nullptr) std::memcpy(frames, mix_.data(), mix_.size() * sizeof(float));
  // Step 3's buffer ends are reported after the output is complete.
  RunCallbacks(lock, calls_);

  passRunning_ = false;
  // The changed serial is what waiting Destroy calls watch for.
  ++passSerial_;
  // Work for the next pass: what Start and FlushSourceBuffers mark, and the tails of effects that ran.
  bool work = false;
  // More work is due if any voice is started or has flushed chunks, or any effect ran and may
  // still have a tail.
  for (const KMixerSourceVoice* v : voices_) work = work || v->started_ || !v->flushed_.empty();
  for (const KMixerSubmixVoice* s : submixes_) work = work || s->effectRan_;
  // The release store publishes the flag read outside the lock.
  work_.store(work, std::memory_order_release);
  std::vector<KMixerSourceVoice*> dead;
  dead.swap(graveyard_);
  std::vector<KMixerSubmixVoice*> deadSubmixes;
  deadSubmixes.swap(submixGraveyard_);
  // The lock is released before waking waiters and before freeing the deferred voices, so
  // destructors and effect Release run without the mixer's lock.
  lock.unlock();
  passDone_.notify_all();
  for (KMixerSourceVoice* v : dead) delete v;
  for (KMixerSubmixVoice* s : deadSubmixes) {
    if (s->effect_ != nullptr) s->effect_->Release();
    delete s;
  }
}
