// Fixtures of the sound conversion tests: RIFF WAVE files built in memory, memory and file streams over them, a
// stream that records the calls made on it, and a check that every engine block is given back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/WholeFile.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"

using Bytes = std::vector<std::uint8_t>;

inline void PutU16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

inline void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// One chunk of a RIFF file. The size written is the body's unless `size` is given; a pad byte follows an odd body
// when `pad` is set.
struct RiffChunk {
  std::string id;
  Bytes body;
  long long size = -1;
  bool pad = true;
};

// A fmt chunk body: 16 bytes, or 18 and more when `extraSize` is given (extra bytes zero).
inline Bytes FmtBody(unsigned tag, unsigned channels, std::uint32_t rate, std::uint32_t avg, unsigned blockAlign,
                     unsigned bits, int extraSize = -1) {
  Bytes b;
  PutU16(b, tag);
  PutU16(b, channels);
  PutU32(b, rate);
  PutU32(b, avg);
  PutU16(b, blockAlign);
  PutU16(b, bits);
  if (extraSize >= 0) {
    PutU16(b, static_cast<unsigned>(extraSize));
    b.insert(b.end(), static_cast<std::size_t>(extraSize), 0);
  }
  return b;
}

inline RiffChunk PcmFmt(unsigned channels, std::uint32_t rate, unsigned bits) {
  const unsigned align = channels * bits / 8;
  return {"fmt ", FmtBody(1, channels, rate, align * rate, align, bits)};
}

inline Bytes BuildRiff(const std::vector<RiffChunk>& chunks, const char* form = "WAVE") {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
  b.insert(b.end(), form, form + 4);
  for (const RiffChunk& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    PutU32(b, static_cast<std::uint32_t>(c.size >= 0 ? c.size : static_cast<long long>(c.body.size())));
    b.insert(b.end(), c.body.begin(), c.body.end());
    if (c.pad && (c.body.size() & 1)) b.push_back(0);
  }
  const std::uint32_t riffSize = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  return b;
}

// Sample bytes that differ from frame to frame and from byte to byte.
inline Bytes PatternBytes(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(s >> 16);
  }
  return b;
}

inline Bytes FloatBytes(const std::vector<float>& samples) {
  Bytes b;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    PutU32(b, bits);
  }
  return b;
}

// A memory stream over its own copy of the bytes.
class MemorySource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {
    memory_ = CreateMemoryStream(bytes_.data(), static_cast<int>(bytes_.size()));
    stream_.functions = *GetMemoryStreamFunctions();
    stream_.data = memory_;
  }
  ~MemorySource() { CloseMemoryStream(memory_); }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  const DataStream* Stream() const { return &stream_; }
  MemoryStream* Memory() const { return memory_; }

 private:
  Bytes bytes_;
  MemoryStream* memory_;
  DataStream stream_{};
};

// Wraps a stream and records each call: "tell", "seek <offset> <origin>", "read <bytes asked>", "eof", "close".
class RecordingStream {
 public:
  explicit RecordingStream(const DataStream* inner) : inner_(*inner) {
    stream_.functions = {Tell, Seek, Read, Eof, Idle, Close};
    stream_.data = this;
  }
  const DataStream* Stream() const { return &stream_; }
  const std::vector<std::string>& Calls() const { return calls_; }
  int CloseCount() const { return closes_; }
  std::vector<std::string> Rewinds() const {
    std::vector<std::string> r;
    for (const std::string& c : calls_)
      if (c == "seek 0 0") r.push_back(c);
    return r;
  }

 private:
  static RecordingStream* Self(void* data) { return static_cast<RecordingStream*>(data); }
  static std::int64_t Tell(void* data) {
    Self(data)->calls_.push_back("tell");
    return Self(data)->inner_.functions.Tell(Self(data)->inner_.data);
  }
  static int Seek(void* data, std::int64_t offset, int origin) {
    Self(data)->calls_.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
    return Self(data)->inner_.functions.Seek(Self(data)->inner_.data, offset, origin);
  }
  static std::size_t Read(void* buffer, std::size_t size, std::size_t count, void* data) {
    Self(data)->calls_.push_back("read " + std::to_string(size * count));
    return Self(data)->inner_.functions.Read(buffer, size, count, Self(data)->inner_.data);
  }
  static int Eof(void* data) {
    Self(data)->calls_.push_back("eof");
    return Self(data)->inner_.functions.Eof(Self(data)->inner_.data);
  }
  static int Idle(void*) { return 1; }
  static int Close(void* data) {
    ++Self(data)->closes_;
    return 0;
  }

  DataStream inner_;
  DataStream stream_{};
  std::vector<std::string> calls_;
  int closes_ = 0;
};

// A file function table over stdio, as a game may install one, so that conversions also run over file streams.
namespace stdio_files {
inline FILE* F(FileValue f) { return reinterpret_cast<FILE*>(f); }
inline FileValue Open(const char* path, int, int, int) { return reinterpret_cast<FileValue>(std::fopen(path, "rb")); }
inline int Close(FileValue f) { return std::fclose(F(f)) == 0 ? 0 : -1; }
inline std::int64_t Tell(FileValue f) { return std::ftell(F(f)); }
inline int Seek(FileValue f, std::int64_t offset, int origin) {
  return std::fseek(F(f), static_cast<long>(offset), origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END) == 0
             ? 0
             : -1;
}
inline std::size_t Read(void* buffer, std::size_t size, std::size_t count, FileValue f) {
  return std::fread(buffer, size, count, F(f));
}
inline int Eof(FileValue f) { return std::feof(F(f)); }
inline int Idle(FileValue) { return 1; }
}  // namespace stdio_files

// The bytes written to a file in the test's folder, opened through the file function table as a file stream.
class FileSource {
 public:
  FileSource(const std::string& name, const Bytes& bytes) {
    EXPECT_TRUE(WriteWholeFile(name, bytes.data(), bytes.size())) << name;
    FileFunctionTable table{};
    table.Open = stdio_files::Open;
    table.Close = stdio_files::Close;
    table.Tell = stdio_files::Tell;
    table.Seek = stdio_files::Seek;
    table.Read = stdio_files::Read;
    table.Eof = stdio_files::Eof;
    table.IdleCheck = stdio_files::Idle;
    InstallFileFunctionTable(&table);
    file_ = OpenFileViaTable(name.c_str(), 0, 1, 0);
    stream_.functions = *GetFileStreamFunctions();
    stream_.data = reinterpret_cast<void*>(file_);
  }
  ~FileSource() {
    if (file_ != 0) stream_.functions.Close(stream_.data);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool IsOpen() const { return file_ != 0; }
  const DataStream* Stream() const { return &stream_; }

 private:
  FileValue file_ = 0;
  DataStream stream_{};
};

// Every test starts and ends with the same set of engine blocks, failure paths included.
class SoundConvertLeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { blocksBefore_ = GetAllocatedBlockCount(); }
  void TearDown() override { EXPECT_EQ(blocksBefore_, GetAllocatedBlockCount()) << "engine blocks leaked"; }

 private:
  int blocksBefore_ = 0;
};

// Converts everything from the current position with ConvertSoundBytes in pieces of `piece` bytes.
inline Bytes DrainConversion(SoundConvertRecord* record, int piece) {
  Bytes out;
  Bytes buffer(static_cast<std::size_t>(piece));
  for (;;) {
    const int n = ConvertSoundBytes(record, buffer.data(), piece);
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (n < piece) break;
  }
  return out;
}

// The whole conversion, freed again; `ok` tells whether it succeeded.
inline Bytes WholeConversion(SoundConvertRecord* record, bool* ok = nullptr) {
  K_WAVEFORMATEX format{};
  void* block = nullptr;
  int size = -1;
  const int result = ConvertWholeSound(record, &format, &block, &size);
  if (ok != nullptr) *ok = result == 0;
  Bytes out;
  if (result == 0) {
    out.assign(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + size);
    FreeMemory(block);
  }
  return out;
}
