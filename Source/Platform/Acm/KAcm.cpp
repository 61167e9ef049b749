// The layer's Audio Compression Manager. Each stream holds one codec; the block codecs (PCM, the two ADPCMs and
// G.711) decode whole source blocks, MPEG audio decodes whole frames through libmpg123 in feed mode.
#include "Platform/Acm/KAcm.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Size that K_acmMetrics reports as the largest format block: 18 header bytes, 4 bytes of sample
// and coefficient counts, and 256 coefficient pairs of 4 bytes each. That is the most the MS ADPCM
// check in MakeCodec accepts (numCoef up to 256).
constexpr K_DWORD kMaxFormatBytes = 18 + 4 + 4 * 256;  // MS ADPCM with the largest coefficient table
// IsPlausibleLayout rejects more channels than this. MsAdpcmCodec sizes its per-channel stack
// arrays by it, so that check keeps their indexes in range.
constexpr int kMaxChannels = 8;
// Sample-rate bounds in Hz, enforced by IsPlausibleLayout before any codec is built.
constexpr K_DWORD kMinRate = 1000;
constexpr K_DWORD kMaxRate = 384000;

// Reads little-endian. p[1] is promoted to int before the shift, so the result fits in 16 bits
// before the cast.
K_WORD ReadU16(const unsigned char* p) { return static_cast<K_WORD>(p[0] | (p[1] << 8)); }
// Reinterprets the 16 bits as two's complement, e.g. bytes FF FF give 0xFFFF and then -1.
short ReadS16(const unsigned char* p) { return static_cast<short>(ReadU16(p)); }
// Writes low byte first and drops bits above 16, e.g. v = -2 writes FE FF; callers pass values
// already within 16-bit range.
void WriteS16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
// Saturates to the signed 16-bit range, so overshooting predictions or rounding give 32767 or
// -32768 instead of wrapping.
int Clamp16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// One decoder. Block codecs have fixed source and output block sizes; MPEG audio works frame by frame.
class Codec {
 public:
  // Virtual so that the unique_ptr<Codec> held by each stream runs the derived destructor, which
  // is how MpegCodec releases its library handle.
  virtual ~Codec() = default;
  // Starts at 1 so the divisions in Convert, OutputFor and SourceFor never divide by zero.
  // MakeCodec sets both sizes for the block codecs; MpegCodec keeps the defaults and overrides
  // every method that uses them.
  K_DWORD SourceBlock = 1;  // source bytes per block
  K_DWORD OutputBlock = 1;  // output bytes per block
  // Decodes one whole block of SourceBlock bytes into OutputBlock bytes.
  virtual void DecodeBlock(const unsigned char* src, unsigned char* dst) = 0;
  // Whole-frame codecs override this: decode what fits, report bytes used and produced.
  virtual void Convert(const unsigned char* src, K_DWORD srcLen, unsigned char* dst, K_DWORD dstLen,
                       K_DWORD* used, K_DWORD* produced) {
    // Only whole blocks that fit both buffers are decoded; a trailing partial source block is left
    // out of used for the caller to resubmit. Example: SourceBlock 4, OutputBlock 8, srcLen 10,
    // dstLen 20 gives min(2, 2) = 2 blocks, used 8, produced 16.
    const K_DWORD blocks = std::min(srcLen / SourceBlock, dstLen / OutputBlock);
    for (K_DWORD i = 0; i < blocks; ++i) DecodeBlock(src + i * SourceBlock, dst + i * OutputBlock);
    *used = blocks * SourceBlock;
    *produced = blocks * OutputBlock;
  }
  // A partial trailing source block yields nothing, and the product is formed in 64 bits and
  // capped at 0xFFFFFFFF. Example with 256-byte blocks decoding to 1010 bytes: 600 source bytes
  // are 2 blocks, giving 2020.
  virtual K_DWORD OutputFor(K_DWORD sourceBytes) const {
    return static_cast<K_DWORD>(std::min<unsigned long long>(
        0xFFFFFFFFull, static_cast<unsigned long long>(sourceBytes / SourceBlock) * OutputBlock));
  }
  // Rounds the wanted output up to whole blocks. Example: OutputBlock 1010, SourceBlock 256, 1011
  // output bytes need 2 blocks, so 512 source bytes.
  virtual K_DWORD SourceFor(K_DWORD outputBytes) const {
    return static_cast<K_DWORD>(std::min<unsigned long long>(
        0xFFFFFFFFull, static_cast<unsigned long long>((outputBytes + OutputBlock - 1) / OutputBlock) * SourceBlock));
  }
};

// Pass-through for 8- or 16-bit PCM; MakeCodec sets SourceBlock and OutputBlock both to
// nBlockAlign, one frame per block.
class PcmCodec : public Codec {
 public:
  // Copies SourceBlock bytes, which is correct only because OutputBlock equals it.
  void DecodeBlock(const unsigned char* src, unsigned char* dst) override { std::memcpy(dst, src, SourceBlock); }
};

class G711Codec : public Codec {
 public:
  // Decodes all 256 code bytes once, so DecodeBlock is one table lookup per byte.
  explicit G711Codec(bool alaw) {
    for (int i = 0; i < 256; ++i) table_[i] = static_cast<short>(alaw ? ALaw(i) : MuLaw(i));
  }
  // SourceBlock is the channel count, so one block is one frame of one byte per channel, each
  // becoming a 16-bit sample.
  void DecodeBlock(const unsigned char* src, unsigned char* dst) override {
    for (K_DWORD i = 0; i < SourceBlock; ++i) WriteS16(dst + 2 * i, table_[src[i]]);
  }

 private:
  // Inverts the byte, takes the low four bits times 8 plus 0x84, shifts by the three exponent bits
  // and removes the 0x84 again; a set top bit of u gives the negative value. Example 0x00: u =
  // 0xFF, t = 120 + 132 = 252, shifted by 7 is 32256, result 132 - 32256 = -32124. Example 0xFF: u
  // = 0, result 0.
  static int MuLaw(int byte) {
    const int u = ~byte & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? 0x84 - t : t - 0x84;
  }
  // Segment 0 adds 8 to the mantissa, segment 1 adds 0x108, higher segments add 0x108 and shift by
  // seg - 1. Here a set top bit gives the positive value. Example 0xD5: a = 0x80, t = 0, seg 0
  // gives 8, returned as +8.
  static int ALaw(int byte) {
    const int a = byte ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
  }
  // Decoded sample for each code byte, filled by the constructor for the law chosen there.
  short table_[256];
};

// WAVE_FORMAT_EXTENSIBLE PCM (samples left-justified in 1 to 4 byte containers) or 32-bit float, to 16 bits.
// Integer samples are rounded to the nearest 16-bit value and clamped; float samples follow the engine's float
// rule (times 32768, truncated toward zero, clamped; NaN gives 0).
class ExtensibleCodec : public Codec {
 public:
  // samples_ is the channel count, so one block is one interleaved frame.
  ExtensibleCodec(int channels, int containerBytes, bool isFloat)
      : samples_(channels), bytes_(containerBytes), float_(isFloat) {}
  void DecodeBlock(const unsigned char* src, unsigned char* dst) override {
    for (int i = 0; i < samples_; ++i) {
      const unsigned char* p = src + i * bytes_;
      int v;
      if (float_) {
        // Assembles the little-endian bits; memcpy then gives the float without a pointer cast.
        const K_DWORD bits = static_cast<K_DWORD>(p[0]) | (static_cast<K_DWORD>(p[1]) << 8) |
                             (static_cast<K_DWORD>(p[2]) << 16) | (static_cast<K_DWORD>(p[3]) << 24);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        const float scaled = f * 32768.0f;
        // scaled == scaled is false only for NaN. Examples: 0.5 gives 16384; 1.0 gives 32768,
        // clamped to 32767; -1.0 gives -32768.
        v = !(scaled == scaled) ? 0 : scaled >= 32767.0f ? 32767 : scaled <= -32768.0f ? -32768 : static_cast<int>(scaled);
      } else if (bytes_ == 1) {
        // 8-bit samples are unsigned around 128, so 0 gives -32768 and 255 gives 32512.
        v = (p[0] - 128) * 256;
      } else {
        // The top 16 bits, rounded by the next bit below them.
        long long x = static_cast<signed char>(p[bytes_ - 1]);
        for (int b = bytes_ - 2; b >= 0; --b) x = x * 256 + p[b];
        const int shift = 8 * bytes_ - 16;
        // Adds half of the dropped range before shifting, which can carry past 32767 and is why
        // Clamp16 follows. Example with 3-byte containers: shift 8, x = 0x7FFF80, (x + 0x80) >> 8
        // = 32768, clamped to 32767.
        v = Clamp16(static_cast<int>(shift == 0 ? x : (x + (1LL << (shift - 1))) >> shift));
      }
      WriteS16(dst + 2 * i, v);
    }
  }

 private:
  int samples_;
  // Container width in bytes; MakeCodec passes 1 to 4, and 4 for float.
  int bytes_;
  bool float_;
};

// Change of step index for each nibble. The sign bit does not matter, as the second eight entries
// repeat the first.
const int kImaIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// DecodeBlock keeps the step index within this table's 89 entries, 0 to 88.
const int kImaStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// IMA ADPCM: per channel a 4-byte header (first sample, step index), then per channel 4-byte groups of eight
// nibbles, low nibble first.
class ImaCodec : public Codec {
 public:
  // samplesPerBlock counts the header sample too, so each channel decodes samplesPerBlock - 1
  // nibbles.
  ImaCodec(int channels, int samplesPerBlock) : channels_(channels), samples_(samplesPerBlock) {}
  void DecodeBlock(const unsigned char* src, unsigned char* dst) override {
    for (int c = 0; c < channels_; ++c) {
      const unsigned char* h = src + 4 * c;
      int predictor = ReadS16(h);
      // A step index past the table is taken as 0 rather than read out of range.
      int index = h[2] > 88 ? 0 : h[2];
      // The header sample is output frame 0 for this channel.
      WriteS16(dst + 2 * c, predictor);
      const unsigned char* data = src + 4 * channels_ + 4 * c;
      for (int s = 1; s < samples_; ++s) {
        const int k = s - 1;  // nibble number within the channel
        // Nibble k is in group k / 8, and each group holds 4 bytes per channel, channels in turn.
        // Example, stereo, channel 1, k = 9: data starts at src + 12, group 1 adds 8, byte (9 % 8)
        // / 2 = 0, so byte src + 20, high nibble because k is odd.
        const unsigned char byte = data[(k / 8) * 4 * channels_ + (k % 8) / 2];
        const int nibble = (k & 1) ? (byte >> 4) : (byte & 0x0F);
        int step = kImaStepTable[index];
        // The difference is step / 8 plus step, step / 2 and step / 4 for bits 2, 1 and 0; bit 3
        // gives the sign. Example: step 7, nibble 5 gives 0 + 7 + 1 = 8.
        int diff = step >> 3;
        if (nibble & 4) diff += step;
        if (nibble & 2) diff += step >> 1;
        if (nibble & 1) diff += step >> 2;
        predictor = Clamp16((nibble & 8) ? predictor - diff : predictor + diff);
        index = std::clamp(index + kImaIndexTable[nibble], 0, 88);
        // Interleaved output: sample s of channel c goes to frame s.
        WriteS16(dst + 2 * (s * channels_ + c), predictor);
      }
    }
  }

 private:
  int channels_;
  int samples_;
};

// Factors out of 256 for adapting delta, indexed by the unsigned nibble.
const int kMsAdaptTable[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

// MS ADPCM: per channel a predictor number, then per channel the delta, the second and the first sample; then
// nibbles, high first, channels interleaved.
class MsAdpcmCodec : public Codec {
 public:
  // Coefficients are flattened pairs: entries 2p and 2p + 1 belong to predictor p.
  MsAdpcmCodec(int channels, int samplesPerBlock, std::vector<int> coefficients)
      : channels_(channels), samples_(samplesPerBlock), coef_(std::move(coefficients)) {}
  void DecodeBlock(const unsigned char* src, unsigned char* dst) override {
    // Sized by kMaxChannels; MakeCodec allows at most 2 channels.
    int c1[kMaxChannels], c2[kMaxChannels], delta[kMaxChannels], s1[kMaxChannels], s2[kMaxChannels];
    const int pairs = static_cast<int>(coef_.size() / 2);
    for (int c = 0; c < channels_; ++c) {
      // A predictor number past the table is taken as the first one rather than read past it.
      const int p = src[c] < pairs ? src[c] : 0;
      c1[c] = coef_[2 * p];
      c2[c] = coef_[2 * p + 1];
      delta[c] = ReadS16(src + channels_ + 2 * c);
      s1[c] = ReadS16(src + 3 * channels_ + 2 * c);
      s2[c] = ReadS16(src + 5 * channels_ + 2 * c);
      // s2 is output as frame 0 and s1 as frame 1, which is also the order the prediction treats
      // them in (s1 the most recent).
      WriteS16(dst + 2 * c, s2[c]);
      WriteS16(dst + 2 * (channels_ + c), s1[c]);
    }
    const unsigned char* data = src + 7 * channels_;
    // One nibble per channel for each sample after the two header samples, interleaved, so n %
    // channels_ picks the channel.
    const int nibbles = (samples_ - 2) * channels_;
    for (int n = 0; n < nibbles; ++n) {
      const int c = n % channels_;
      // Even n takes the high nibble. Example, stereo: n = 0 is channel 0 from byte 0's high
      // nibble, n = 1 is channel 1 from its low nibble.
      const int nibble = (n & 1) ? (data[n / 2] & 0x0F) : (data[n / 2] >> 4);
      // Two's complement nibble, e.g. 0xF gives -1 and 0x8 gives -8.
      const int signedNibble = nibble >= 8 ? nibble - 16 : nibble;
      // Coefficients are scaled by 256, hence the shift by 8.
      const int predicted = (s1[c] * c1[c] + s2[c] * c2[c]) >> 8;
      const int sample = Clamp16(predicted + signedNibble * delta[c]);
      s2[c] = s1[c];
      s1[c] = sample;
      // delta is floored at 16. Example: delta 16 with nibble 0 gives 230 * 16 >> 8 = 14, raised
      // to 16.
      delta[c] = std::max(16, (kMsAdaptTable[nibble] * delta[c]) >> 8);
      // Written after the two header frames; n already runs in interleaved order.
      WriteS16(dst + 2 * (2 * channels_ + n), sample);
    }
  }

 private:
  int channels_;
  int samples_;
  std::vector<int> coef_;
};

// MPEG audio frame header: length and samples of the frame, or false when the four bytes are not a header.
bool ParseFrame(const unsigned char* h, K_DWORD* length, K_DWORD* samples) {
  // Indexed as [lsf][layer][bitrateIndex]; entries 0 and 15 are never used because those indexes
  // are rejected below.
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int kRates[3] = {44100, 48000, 32000};
  // Requires the eleven set sync bits across the first two bytes.
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layerBits = (h[1] >> 1) & 3;
  const int bitrateIndex = h[2] >> 4;
  const int rateIndex = (h[2] >> 2) & 3;
  // Version 1, layer bits 0, bitrate index 0 or 15 and rate index 3 all make this return false.
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  const int layer = 3 - layerBits;  // 0 Layer I, 1 Layer II, 2 Layer III
  const int lsf = version == 3 ? 0 : 1;
  // Halved for MPEG-2 and quartered for MPEG-2.5. Example: rate index 1 with version 2 gives 48000
  // >> 1 = 24000.
  const int rate = kRates[rateIndex] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
  const int bitrate = kBitrates[lsf][layer][bitrateIndex];
  const int padding = (h[2] >> 1) & 1;
  // Example, MPEG-1 Layer III at bitrate entry 128 and 44100 Hz: 128 * 144000 / 44100 = 417, plus
  // padding. Example, MPEG-2 Layer III at entry 8 and 24000 Hz: 8 * 72000 / 24000 = 24.
  if (layer == 0) {
    *length = static_cast<K_DWORD>((bitrate * 12000 / rate + padding) * 4);
    *samples = 384;
  } else if (layer == 1 || !lsf) {
    *length = static_cast<K_DWORD>(bitrate * 144000 / rate + padding);
    *samples = 1152;
  } else {
    *length = static_cast<K_DWORD>(bitrate * 72000 / rate + padding);
    *samples = 576;
  }
  return true;
}

// MPEG audio through libmpg123 in feed mode, gapless off, no read-ahead and the info frame decoded as a frame, so every
// frame gives its samples-per-frame of output. Frames are fed whole, one at a time, and each is drained before
// the next: the library never holds a frame back waiting for the next header.
class MpegCodec : public Codec {
 public:
  // A failed setup only leaves ok_ false or handle_ null; MakeCodec checks Ok() and drops the
  // codec.
  MpegCodec(int channels, long rate) : channels_(channels) {
    handle_ = mpg123_new(nullptr, nullptr);
    if (handle_ == nullptr) return;
    mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_IGNORE_INFOFRAME | MPG123_NO_READAHEAD | MPG123_QUIET, 0.0);
    // format_none clears every output format before the one allowed: the stream's rate, mono or
    // stereo, signed 16-bit, matching the PCM output MakeCodec reports.
    mpg123_format_none(handle_);
    ok_ = mpg123_format(handle_, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16) ==
              MPG123_OK &&
          mpg123_open_feed(handle_) == MPG123_OK;
  }
  ~MpegCodec() override {
    if (handle_ != nullptr) mpg123_delete(handle_);
  }
  bool Ok() const { return handle_ != nullptr && ok_; }
  // Never reached, because Convert is overridden and does not call it.
  void DecodeBlock(const unsigned char*, unsigned char*) override {}
  void Convert(const unsigned char* src, K_DWORD srcLen, unsigned char* dst, K_DWORD dstLen, K_DWORD* used,
               K_DWORD* produced) override {
    *used = 0;
    *produced = 0;
    K_DWORD pos = 0;
    // A header needs four bytes; a shorter tail stays outside used for the next call.
    while (srcLen - pos >= 4) {
      K_DWORD length = 0, samples = 0;
      // A length under 4 is handled like a non-header, so pos always advances and the loop ends.
      if (!ParseFrame(src + pos, &length, &samples) || length < 4) {
        // Not a frame here: the byte is passed to the library, which resynchronises as it does.
        if (!Feed(src + pos, 1)) break;
        pos += 1;
        *used = pos;
        continue;
      }
      // Output of one whole frame, e.g. stereo with 1152 samples gives 4608 bytes.
      const K_DWORD frameOutput = samples * static_cast<K_DWORD>(channels_) * 2;
      // A frame not wholly in the source, or whose full output would not fit, stops the call
      // before it, so used ends at the frame start and the caller resubmits it.
      if (length > srcLen - pos || frameOutput > dstLen - *produced) break;
      if (!Feed(src + pos, length)) break;
      pos += length;
      *used = pos;
      *produced += Drain(dst + *produced, dstLen - *produced);
    }
  }
  // Example: 48 source bytes, mono, give (2 + 1) * 1152 * 2 = 6912 bytes.
  K_DWORD OutputFor(K_DWORD sourceBytes) const override {
    // The shortest frame (8 kbit/s MPEG-2 Layer III at 24000 Hz: 24 bytes) gives 576 samples.
    return static_cast<K_DWORD>(std::min<unsigned long long>(
        0xFFFFFFFFull, (static_cast<unsigned long long>(sourceBytes) / 24 + 1) * 1152 * channels_ * 2));
  }
  // Example: 1536 output bytes, stereo, give (1536 / 1536 + 1) * 1441 = 2882 source bytes.
  K_DWORD SourceFor(K_DWORD outputBytes) const override {
    return static_cast<K_DWORD>(std::min<unsigned long long>(
        0xFFFFFFFFull, (static_cast<unsigned long long>(outputBytes) / (384 * channels_ * 2) + 1) * 1441));
  }

 private:
  // A library error makes Convert stop at the current position.
  bool Feed(const unsigned char* p, K_DWORD n) { return mpg123_feed(handle_, p, n) == MPG123_OK; }
  // Reads until the library has nothing more or room is full. A format-change notice with no data
  // is retried, since the constructor allowed a single output format.
  K_DWORD Drain(unsigned char* dst, K_DWORD room) {
    K_DWORD total = 0;
    for (;;) {
      size_t done = 0;
      const int rc = mpg123_read(handle_, dst + total, room - total, &done);
      total += static_cast<K_DWORD>(done);
      if (rc == MPG123_NEW_FORMAT && done == 0) continue;
      // Any status other than MPG123_OK ends the loop, including the one for needing more input.
      if (rc != MPG123_OK || done == 0 || total == room) break;
    }
    return total;
  }
  mpg123_handle* handle_ = nullptr;
  bool ok_ = false;
  int channels_;
};

// Checked before any codec is sized; nBlockAlign of at least 1 keeps the block sizes nonzero.
bool IsPlausibleLayout(const K_WAVEFORMATEX& f) {
  return f.nChannels >= 1 && f.nChannels <= kMaxChannels && f.nSamplesPerSec >= kMinRate &&
         f.nSamplesPerSec <= kMaxRate && f.nBlockAlign >= 1;
}

// The codec for a source format, or null when the format is malformed or not decodable. The output format is
// filled when out is given.
std::unique_ptr<Codec> MakeCodec(const K_WAVEFORMATEX* src, K_WAVEFORMATEX* out) {
  if (src == nullptr || !IsPlausibleLayout(*src)) return nullptr;
  const int ch = src->nChannels;
  // Bytes after the base structure. Each case that reads them checks cbSize first.
  const auto* extra = reinterpret_cast<const unsigned char*>(src) + sizeof(K_WAVEFORMATEX);
  // Default output: 16-bit PCM with the source's channels and rate. Example: stereo 44100 Hz gives
  // block 4 and 176400 bytes per second.
  K_WAVEFORMATEX pcm{K_WAVE_FORMAT_PCM, src->nChannels, src->nSamplesPerSec, 0,
                     static_cast<K_WORD>(2 * ch), 16, 0};
  pcm.nAvgBytesPerSec = pcm.nBlockAlign * pcm.nSamplesPerSec;
  std::unique_ptr<Codec> codec;
  switch (src->wFormatTag) {
    case K_WAVE_FORMAT_PCM: {
      const int bits = src->wBitsPerSample;
      // PCM is passed through, so its output format is the source's own, with cbSize cleared and
      // the average rate recomputed.
      if ((bits != 8 && bits != 16) || src->nBlockAlign != ch * bits / 8) return nullptr;
      codec = std::make_unique<PcmCodec>();
      codec->SourceBlock = codec->OutputBlock = src->nBlockAlign;
      pcm = *src;
      pcm.nAvgBytesPerSec = pcm.nBlockAlign * pcm.nSamplesPerSec;
      pcm.cbSize = 0;
      break;
    }
    case K_WAVE_FORMAT_ALAW:
    case K_WAVE_FORMAT_MULAW:
      if (src->wBitsPerSample != 8 || src->nBlockAlign != ch) return nullptr;
      codec = std::make_unique<G711Codec>(src->wFormatTag == K_WAVE_FORMAT_ALAW);
      codec->SourceBlock = static_cast<K_DWORD>(ch);
      codec->OutputBlock = static_cast<K_DWORD>(2 * ch);
      break;
    case K_WAVE_FORMAT_IMA_ADPCM: {
      // Data comes in 4-byte groups per channel after the 4-byte channel headers.
      const int align = src->nBlockAlign;
      // Example: mono with align 256 gives 252 * 2 / 1 + 1 = 505 samples; stereo with align 512
      // gives 504 * 2 / 2 + 1 = 505.
      if (src->wBitsPerSample != 4 || src->cbSize < 2 || align <= 4 * ch || (align - 4 * ch) % (4 * ch) != 0)
        return nullptr;
      const int samples = (align - 4 * ch) * 2 / ch + 1;
      // The samples per block stored after the header must equal the count computed from the block
      // size.
      if (ReadU16(extra) != samples) return nullptr;
      codec = std::make_unique<ImaCodec>(ch, samples);
      codec->SourceBlock = static_cast<K_DWORD>(align);
      codec->OutputBlock = static_cast<K_DWORD>(samples * ch * 2);
      break;
    }
    case K_WAVE_FORMAT_ADPCM: {
      const int align = src->nBlockAlign;
      if (src->wBitsPerSample != 4 || ch > 2 || src->cbSize < 4 || align < 7 * ch) return nullptr;
      const int samples = ReadU16(extra);
      const int numCoef = ReadU16(extra + 2);
      // The block holds the two header samples and then one nibble per sample and channel.
      const int maxSamples = (align - 7 * ch) * 2 / ch + 2;
      // cbSize must cover the 4 count bytes and 4 bytes per coefficient pair read below.
      if (samples < 2 || samples > maxSamples || numCoef < 1 || numCoef > 256 || src->cbSize < 4 + 4 * numCoef)
        return nullptr;
      std::vector<int> coef(2 * numCoef);
      for (int i = 0; i < 2 * numCoef; ++i) coef[i] = ReadS16(extra + 4 + 2 * i);
      codec = std::make_unique<MsAdpcmCodec>(ch, samples, std::move(coef));
      codec->SourceBlock = static_cast<K_DWORD>(align);
      codec->OutputBlock = static_cast<K_DWORD>(samples * ch * 2);
      break;
    }
    case K_WAVE_FORMAT_EXTENSIBLE: {
      // Valid bits, channel mask and the sub-format: 22 extra bytes. The GUID's other 12 bytes are the usual tail.
      static const unsigned char kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                  0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      // The memcmp reads extra bytes 10 to 21, which cbSize 22 covers; the first four sub-format
      // bytes at extra + 6 hold the format tag read next.
      if (src->cbSize < 22 || std::memcmp(extra + 10, kGuidTail, sizeof kGuidTail) != 0) return nullptr;
      const K_DWORD subFormat = static_cast<K_DWORD>(ReadU16(extra + 6)) | (static_cast<K_DWORD>(ReadU16(extra + 8)) << 16);
      const int container = src->wBitsPerSample;
      // A valid-bits count of 0 is taken as the full container width.
      const int valid = ReadU16(extra) == 0 ? container : ReadU16(extra);
      const bool isFloat = subFormat == K_WAVE_FORMAT_IEEE_FLOAT;
      if (subFormat != K_WAVE_FORMAT_PCM && !isFloat) return nullptr;
      // Float needs 32-bit containers with 32 valid bits; integer containers must be 8, 16, 24 or
      // 32 bits with no more valid bits than that.
      if (isFloat ? container != 32 || valid != 32 : container % 8 != 0 || container < 8 || container > 32 || valid > container)
        return nullptr;
      if (src->nBlockAlign != ch * container / 8) return nullptr;
      codec = std::make_unique<ExtensibleCodec>(ch, container / 8, isFloat);
      codec->SourceBlock = src->nBlockAlign;
      codec->OutputBlock = static_cast<K_DWORD>(2 * ch);
      break;
    }
    case K_WAVE_FORMAT_MPEGLAYER3: {
      // Only mono and stereo, matching the two output layouts MpegCodec can request.
      if (ch > 2) return nullptr;
      auto mpeg = std::make_unique<MpegCodec>(ch, static_cast<long>(src->nSamplesPerSec));
      if (!mpeg->Ok()) return nullptr;
      codec = std::move(mpeg);
      break;
    }
    default:
      return nullptr;
  }
  // out is written only on success, so a failed call leaves it untouched.
  if (out != nullptr) *out = pcm;
  return codec;
}

// The opaque stream handle is a pointer to this.
struct AcmStream {
  std::unique_ptr<Codec> codec;
};

AcmStream* FromHandle(K_HACMSTREAM has) { return reinterpret_cast<AcmStream*>(has); }

// cbStruct must cover the whole header before any of its other fields are read.
bool IsUsableHeader(const K_ACMSTREAMHEADER* pash) {
  return pash != nullptr && pash->cbStruct >= sizeof(K_ACMSTREAMHEADER);
}

}  // namespace

K_MMRESULT K_acmFormatSuggest(K_HACMDRIVER, K_WAVEFORMATEX* pwfxSrc, K_WAVEFORMATEX* pwfxDst, K_DWORD cbwfxDst,
                              K_DWORD fdwSuggest) {
  // cbwfxDst must hold at least the 16 bytes before cbSize.
  if (pwfxSrc == nullptr || pwfxDst == nullptr || cbwfxDst < 16) return K_MMSYSERR_INVALPARAM;
  // WFORMATTAG is the only flag accepted; when it is set, the caller's requested tag must be PCM.
  if ((fdwSuggest & ~K_ACM_FORMATSUGGESTF_WFORMATTAG) != 0) return K_MMSYSERR_INVALFLAG;
  if ((fdwSuggest & K_ACM_FORMATSUGGESTF_WFORMATTAG) && pwfxDst->wFormatTag != K_WAVE_FORMAT_PCM)
    return K_ACMERR_NOTPOSSIBLE;
  K_WAVEFORMATEX out{};
  // The codec is built only to validate the source and get its output format, then discarded.
  if (MakeCodec(pwfxSrc, &out) == nullptr) return K_ACMERR_NOTPOSSIBLE;
  // Copies at most cbwfxDst bytes, so a 16-byte buffer receives everything but cbSize.
  std::memcpy(pwfxDst, &out, std::min<K_DWORD>(cbwfxDst, sizeof out));
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamOpen(K_HACMSTREAM* phas, K_HACMDRIVER, K_WAVEFORMATEX* pwfxSrc, K_WAVEFORMATEX* pwfxDst,
                           void* pwfltr, K_DWORD_PTR, K_DWORD_PTR, K_DWORD fdwOpen) {
  // Cleared first so every failure leaves *phas null.
  if (phas != nullptr) *phas = nullptr;
  // A filter argument is not accepted.
  if (phas == nullptr || pwfxSrc == nullptr || pwfxDst == nullptr || pwfltr != nullptr) return K_MMSYSERR_INVALPARAM;
  if ((fdwOpen & ~K_ACM_STREAMOPENF_NONREALTIME) != 0) return K_MMSYSERR_INVALFLAG;
  K_WAVEFORMATEX out{};
  std::unique_ptr<Codec> codec = MakeCodec(pwfxSrc, &out);
  if (codec == nullptr) return K_ACMERR_NOTPOSSIBLE;
  // The destination must be the PCM this codec makes (its average rate is not relied on).
  if (pwfxDst->wFormatTag != out.wFormatTag || pwfxDst->nChannels != out.nChannels ||
      pwfxDst->nSamplesPerSec != out.nSamplesPerSec || pwfxDst->nBlockAlign != out.nBlockAlign ||
      pwfxDst->wBitsPerSample != out.wBitsPerSample)
    return K_ACMERR_NOTPOSSIBLE;
  // nothrow new turns allocation failure into K_MMSYSERR_NOMEM; on every early return the codec is
  // freed by its unique_ptr.
  auto* stream = new (std::nothrow) AcmStream;
  if (stream == nullptr) return K_MMSYSERR_NOMEM;
  stream->codec = std::move(codec);
  *phas = reinterpret_cast<K_HACMSTREAM>(stream);
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamClose(K_HACMSTREAM has, K_DWORD fdwClose) {
  if (has == nullptr) return K_MMSYSERR_INVALHANDLE;
  if (fdwClose != 0) return K_MMSYSERR_INVALFLAG;
  // Deleting the stream also destroys its codec, and with it any library handle.
  delete FromHandle(has);
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmMetrics(K_HACMOBJ, K_UINT uMetric, void* pMetric) {
  if (pMetric == nullptr) return K_MMSYSERR_INVALPARAM;
  // Only the largest-format-size metric is answered.
  if (uMetric != K_ACM_METRIC_MAX_SIZE_FORMAT) return K_ACMERR_NOTPOSSIBLE;
  const K_DWORD size = kMaxFormatBytes;
  std::memcpy(pMetric, &size, sizeof size);
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamSize(K_HACMSTREAM has, K_DWORD cbInput, K_DWORD* pdwOutputBytes, K_DWORD fdwSize) {
  if (has == nullptr) return K_MMSYSERR_INVALHANDLE;
  if (pdwOutputBytes == nullptr) return K_MMSYSERR_INVALPARAM;
  const Codec& codec = *FromHandle(has)->codec;
  // SOURCE converts input bytes to output bytes; DESTINATION goes from output bytes back to source
  // bytes.
  if (fdwSize == K_ACM_STREAMSIZEF_SOURCE) {
    *pdwOutputBytes = codec.OutputFor(cbInput);
  } else if (fdwSize == K_ACM_STREAMSIZEF_DESTINATION) {
    *pdwOutputBytes = codec.SourceFor(cbInput);
  } else {
    return K_MMSYSERR_INVALFLAG;
  }
  // A zero answer for nonzero input is an error. Example: 100 bytes of a 256-byte-block format
  // give 0 output, so K_ACMERR_NOTPOSSIBLE.
  return *pdwOutputBytes == 0 && cbInput != 0 ? K_ACMERR_NOTPOSSIBLE : K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamPrepareHeader(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwPrepare) {
  if (has == nullptr) return K_MMSYSERR_INVALHANDLE;
  if (!IsUsableHeader(pash) || fdwPrepare != 0) return K_MMSYSERR_INVALPARAM;
  if ((pash->pbSrc == nullptr && pash->cbSrcLength != 0) || (pash->pbDst == nullptr && pash->cbDstLength != 0))
    return K_MMSYSERR_INVALPARAM;
  // Preparing only checks the buffers and sets the flag; conversion and unpreparing need the flag.
  pash->fdwStatus = K_ACMSTREAMHEADER_STATUSF_PREPARED;
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamUnprepareHeader(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwUnprepare) {
  if (has == nullptr) return K_MMSYSERR_INVALHANDLE;
  if (!IsUsableHeader(pash) || fdwUnprepare != 0) return K_MMSYSERR_INVALPARAM;
  if (!(pash->fdwStatus & K_ACMSTREAMHEADER_STATUSF_PREPARED)) return K_ACMERR_UNPREPARED;
  pash->fdwStatus &= ~K_ACMSTREAMHEADER_STATUSF_PREPARED;
  return K_MMSYSERR_NOERROR;
}

K_MMRESULT K_acmStreamConvert(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwConvert) {
  if (has == nullptr) return K_MMSYSERR_INVALHANDLE;
  if (!IsUsableHeader(pash)) return K_MMSYSERR_INVALPARAM;
  if ((fdwConvert & ~(K_ACM_STREAMCONVERTF_BLOCKALIGN | K_ACM_STREAMCONVERTF_START | K_ACM_STREAMCONVERTF_END)) !=
      0)
    return K_MMSYSERR_INVALFLAG;
  if (!(pash->fdwStatus & K_ACMSTREAMHEADER_STATUSF_PREPARED)) return K_ACMERR_UNPREPARED;
  // DONE is cleared before the conversion and set again after it.
  pash->fdwStatus &= ~K_ACMSTREAMHEADER_STATUSF_DONE;
  K_DWORD used = 0, produced = 0;
  // Only whole blocks or frames are consumed. The caller learns from cbSrcLengthUsed where to
  // resume with the rest.
  FromHandle(has)->codec->Convert(pash->pbSrc, pash->cbSrcLength, pash->pbDst, pash->cbDstLength, &used, &produced);
  pash->cbSrcLengthUsed = used;
  pash->cbDstLengthUsed = produced;
  pash->fdwStatus |= K_ACMSTREAMHEADER_STATUSF_DONE;
  return K_MMSYSERR_NOERROR;
}
