// kvapack: writes a KVA archive of a folder.
//   kvapack [--version N] [--codepage N] [--key TEXT | --fallback-key] [--plain] [--wrap] <folder> <archive>
// --plain stores every file plain; --wrap writes the whole archive as one compressed block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/kvapack/KvaWriter.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kvapack [--version N] [--codepage N] [--key TEXT | --fallback-key] [--plain] [--wrap] "
               "<folder> <archive>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kva::WriterOptions options;
  bool plain = false;
  bool wrap = false;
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
  if (folder.empty() || archive.empty()) return Usage();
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
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "kvapack: cannot write %s\n", archive.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvapack: %s\n", e.what());
    return 1;
  }
  return 0;
}
