// Archive decoding against zlib's inflate on the same data, and whole files read through the default table from
// an archive against the same files from the disk. Each case reports "ratio": the other side's time over ours,
// so a ratio of 1 or more means the archive side is at least as fast.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Library/Main/KvArchiveFormat.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvFileInternal.h"
#include "Platform/Kernel/KFile.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Text of words, like scripts and tables.
Bytes MakeText(std::size_t n) {
  std::mt19937 random(5);
  const char* words[] = {"the ",    "typing ", "game ",  "reads ", "route ", "table, ", "score ",
                         "kelvo ",  "pindro ", "stage ", "\r\n",   "12345 ", "sound ",  "picture "};
  std::string s;
  while (s.size() < n) s += words[random() % 14];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Rows of a 32-bit picture: gradients, flat areas and a little noise.
Bytes MakePictureRows(std::size_t n) {
  std::mt19937 random(6);
  Bytes b(n);
  const std::size_t width = 640 * 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = (i % width) / 4, y = i / width, channel = i % 4;
    std::uint8_t v = channel == 3 ? 255 : static_cast<std::uint8_t>((x / 16 + y / 8) * (channel + 1));
    if ((x / 64 + y / 32) % 5 == 0) v = static_cast<std::uint8_t>(v + (random() & 3));
    b[i] = v;
  }
  return b;
}

Bytes MakeNoise(std::size_t n) {
  std::mt19937 random(7);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random());
  return b;
}

Bytes Deflate(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  compress2(out.data(), &size, data.data(), data.size(), 6);
  out.resize(size);
  return out;
}

void CompareDecoders(benchmark::State& state, const Bytes& data) {
  const Bytes block = kva::CompressBlock(data);
  const Bytes deflated = Deflate(data);
  Bytes out(data.size());
  double ours = 0, zlib = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::int64_t n = DecompressArchiveBlock(block.data(), block.size(), out.data(), out.size());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(n);
    uLongf size = out.size();
    uncompress(out.data(), &size, deflated.data(), deflated.size());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(size);
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    zlib += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = zlib / ours;
  state.counters["archive_bytes"] = static_cast<double>(block.size());
  state.counters["zlib_bytes"] = static_cast<double>(deflated.size());
}

void BM_DecompressText(benchmark::State& state) { CompareDecoders(state, MakeText(1 << 20)); }
void BM_DecompressPictureRows(benchmark::State& state) { CompareDecoders(state, MakePictureRows(640 * 480 * 4)); }
BENCHMARK(BM_DecompressText)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressPictureRows)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A folder with data.KVA and a plain folder disk holding the same files.
struct WholeFileFolder {
  std::string root;
  WholeFileFolder() {
    char pattern[] = "/tmp/kelvo-bench-XXXXXX";
    root = mkdtemp(pattern);
    std::vector<kva::WriterEntry> entries;
    // Text, compressed in the archive; and noise, which the writer stores plain as it would a PNG or Ogg file.
    for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
      for (int noise = 0; noise < 2; ++noise) {
        kva::WriterEntry e;
        e.path = (noise != 0 ? "n" : "f") + std::to_string(size) + ".bin";
        e.data = noise != 0 ? MakeNoise(size) : MakeText(size);
        std::filesystem::create_directories(root + "/disk");
        FILE* f = std::fopen((root + "/disk/" + e.path).c_str(), "wb");
        std::fwrite(e.data.data(), 1, e.data.size(), f);
        std::fclose(f);
        entries.push_back(e);
      }
    }
    const Bytes archive = kva::WriteArchive(entries, {});
    FILE* f = std::fopen((root + "/data.KVA").c_str(), "wb");
    std::fwrite(archive.data(), 1, archive.size(), f);
    std::fclose(f);
    if (chdir(root.c_str()) != 0) std::abort();
    InstallFileFunctionTable(nullptr);
  }
  ~WholeFileFolder() {
    CloseUnusedArchives();
    std::filesystem::remove_all(root);
  }
};

// Reads a whole file the way the engine's loaders do: seek to the end, tell, seek back, one read, close.
std::size_t ReadWhole(const char* path, Bytes& buffer) {
  const FileValue f = OpenFileViaTable(path, 0, 1, 0);
  if (f == 0) std::abort();
  SeekFileViaTable(f, 0, 2);
  const auto size = static_cast<std::size_t>(TellFileViaTable(f));
  SeekFileViaTable(f, 0, 0);
  buffer.resize(size);
  ReadFileViaTable(buffer.data(), size, 1, f);
  CloseFileViaTable(f);
  return size;
}

void CompareWholeFiles(benchmark::State& state, std::size_t size, bool noise) {
  static WholeFileFolder folder;
  const std::string name = (noise ? "n" : "f") + std::to_string(size) + ".bin";
  const std::string inArchive = "data\\" + name;
  const std::string onDisk = "disk\\" + name;
  Bytes buffer;
  double archive = 0, disk = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ReadWhole(inArchive.c_str(), buffer));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(ReadWhole(onDisk.c_str(), buffer));
    auto t2 = Clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    archive += a;
    disk += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ratio"] = disk / archive;
}

void BM_WholeFile4KText(benchmark::State& state) { CompareWholeFiles(state, 4096, false); }
void BM_WholeFile1MText(benchmark::State& state) { CompareWholeFiles(state, 1 << 20, false); }
void BM_WholeFile4KStoredPlain(benchmark::State& state) { CompareWholeFiles(state, 4096, true); }
void BM_WholeFile1MStoredPlain(benchmark::State& state) { CompareWholeFiles(state, 1 << 20, true); }
BENCHMARK(BM_WholeFile4KText)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFile1MText)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFile4KStoredPlain)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFile1MStoredPlain)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
