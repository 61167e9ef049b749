// kvapack: writes a KVA archive of a folder.
//   kvapack [--version N] [--codepage N] [--key TEXT | --fallback-key] [--plain] [--wrap]
//           [--cpp <output.cpp> --symbol <name>] <folder> <archive>
// --plain stores every file plain; --wrap writes the whole archive as one compressed block. With --cpp, a C++
// source defining `const unsigned char <name>[]` and `const std::size_t <name>Size` with the archive's bytes is
// written too, for programs that carry the archive in their data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/kvapack/KvaWriter.h"

namespace {

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f != nullptr && std::fwrite(data, 1, size, f) == size;
  if (f == nullptr || std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "kvapack: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string ByteArraySource(const std::string& archive, const std::string& symbol,
                            const std::vector<std::uint8_t>& bytes) {
  std::string s = "// Made by kvapack: " + archive + ".\n#include <cstddef>\n\nextern const unsigned char " + symbol +
                  "[];\nextern const std::size_t " + symbol + "Size;\nconst unsigned char " + symbol + "[] = {";
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    s += k % 16 == 0 ? "\n   " : "";
    s += " " + std::to_string(bytes[k]) + ",";
  }
  return s + "\n};\nconst std::size_t " + symbol + "Size = sizeof " + symbol + ";\n";
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvapack [--version N] [--codepage N] [--key TEXT | --fallback-key] [--plain] [--wrap] "
               "[--cpp <output.cpp> --symbol <name>] <folder> <archive>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kva::WriterOptions options;
  bool plain = false;
  bool wrap = false;
  std::string cpp, symbol;
  std::string folder;
  std::string archive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--version" && hasValue) {
      options.version = std::atoi(argv[++i]);
    } else if (a == "--codepage" && hasValue) {
      options.codePage = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--key" && hasValue) {
      options.keyKind = kva::KeyKind::kText;
      options.keyText = argv[++i];
    } else if (a == "--fallback-key") {
      options.keyKind = kva::KeyKind::kFallback;
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--wrap") {
      wrap = true;
    } else if ((a == "--cpp" || a == "--symbol") && hasValue) {
      (a == "--cpp" ? cpp : symbol) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (folder.empty()) {
      folder = a;
    } else if (archive.empty()) {
      archive = a;
    } else {
      return Usage();
    }
  }
  if (folder.empty() || archive.empty() || cpp.empty() != symbol.empty()) return Usage();
  try {
    std::vector<kva::WriterEntry> entries;
    std::string error;
    if (!kva::CollectFolder(folder, &entries, &error)) {
      std::fprintf(stderr, "kvapack: %s\n", error.c_str());
      return 1;
    }
    if (plain)
      for (kva::WriterEntry& e : entries) e.storage = kva::Storage::kPlain;
    std::vector<std::uint8_t> bytes = kva::WriteArchive(entries, options);
    if (wrap) bytes = kva::CompressBlock(bytes);
    if (!WriteFile(archive, bytes.data(), bytes.size())) return 1;
    if (!cpp.empty()) {
      const std::string source = ByteArraySource(archive, symbol, bytes);
      if (!WriteFile(cpp, source.data(), source.size())) return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvapack: %s\n", e.what());
    return 1;
  }
  return 0;
}
