// Fixtures of the ACM tests: PCM made here, encoded by sox or lame at test time, and the decoding libraries'
// own output to compare with.
#pragma once

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace acm_fixtures {

using Bytes = std::vector<unsigned char>;

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/kelvo-acm-XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const char* file) const { return path + "/" + file; }
};

inline void PutU16(Bytes& b, unsigned v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
inline void PutU32(Bytes& b, unsigned v) { PutU16(b, v & 0xFFFF), PutU16(b, v >> 16); }

// A 16-bit PCM WAVE file of a tone with a sweep, different per channel.
inline Bytes MakePcmWave(int channels, int rate, int frames) {
  Bytes b;
  const unsigned dataBytes = static_cast<unsigned>(frames * channels * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  PutU32(b, 36 + dataBytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutU32(b, 16);
  PutU16(b, 1), PutU16(b, channels), PutU32(b, rate), PutU32(b, rate * channels * 2), PutU16(b, channels * 2),
      PutU16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutU32(b, dataBytes);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i) / rate;
      const double v = 0.6 * std::sin(2 * M_PI * (300 + 200 * c) * t + 900 * t * t) + 0.2 * std::sin(i * 0.37 * (c + 1));
      PutU16(b, static_cast<unsigned>(static_cast<int>(v * 30000)) & 0xFFFF);
    }
  }
  return b;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline bool RunTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test tone of `frames` frames written as dir/in.wav, coded by sox with `encoding` into dir/coded.wav, and sox's
// own decode of that file as 16-bit PCM in dir/<decodedName>: the coded file and the PCM it must give.
inline bool EncodeAndDecodeWithSox(const TempDir& dir, const std::string& encoding, int channels, int rate,
                                   int frames, const char* decodedName) {
  WriteFile(dir / "in.wav", MakePcmWave(channels, rate, frames));
  return RunTool("sox " + (dir / "in.wav") + " -e " + encoding + " " + (dir / "coded.wav")) &&
         RunTool("sox -D " + (dir / "coded.wav") + " -e signed-integer -b 16 -t raw " + (dir / decodedName));
}

// The fmt chunk (with its extra bytes) and the data of a RIFF WAVE file.
inline bool SplitWave(const Bytes& file, Bytes* fmt, Bytes* data) {
  for (size_t pos = 12; pos + 8 <= file.size();) {
    const unsigned size = file[pos + 4] | (file[pos + 5] << 8) | (file[pos + 6] << 16) | (file[pos + 7] << 24);
    const size_t end = std::min(file.size(), pos + 8 + size);
    if (!std::memcmp(&file[pos], "fmt ", 4)) fmt->assign(file.begin() + pos + 8, file.begin() + end);
    if (!std::memcmp(&file[pos], "data", 4)) {
      data->assign(file.begin() + pos + 8, file.begin() + end);
      return fmt->size() >= 16;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

// libmpg123 driven directly over the whole file, with the codec's settings.
inline Bytes DecodeWithLibrary(const Bytes& mp3, int channels, long rate) {
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_IGNORE_INFOFRAME | MPG123_NO_READAHEAD | MPG123_QUIET, 0.0);
  mpg123_format_none(h);
  mpg123_format(h, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
  mpg123_open_feed(h);
  mpg123_feed(h, mp3.data(), mp3.size());
  Bytes out, buf(1 << 16);
  for (;;) {
    size_t done = 0;
    const int rc = mpg123_read(h, buf.data(), buf.size(), &done);
    out.insert(out.end(), buf.begin(), buf.begin() + done);
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) break;
  }
  mpg123_delete(h);
  return out;
}

// Length of the Layer III frame whose header is at h, 0 when it is not one (lame writes no other kind).
inline size_t Layer3FrameLength(const unsigned char* h) {
  static const int kMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRates[3] = {44100, 48000, 32000};
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF2 || (h[2] >> 4) == 15 || ((h[2] >> 2) & 3) == 3) return 0;
  const bool mpeg1 = (h[1] & 8) != 0;
  const int bitrate = (mpeg1 ? kMpeg1 : kMpeg2)[h[2] >> 4];
  const int rate = kRates[(h[2] >> 2) & 3] / (mpeg1 ? 1 : 2);
  return static_cast<size_t>((mpeg1 ? 144000 : 72000) * bitrate / rate + ((h[2] >> 1) & 1));
}

}  // namespace acm_fixtures
