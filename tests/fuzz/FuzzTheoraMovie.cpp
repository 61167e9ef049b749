// The Ogg Theora movie reader on outside data: the open (header search, indexing pass, tables), then seeks and
// steps that the input chooses, each followed by the conversion of the frame that stands there, and the close.
// Nothing may hang, overrun or leak an engine block.
#include <cstring>

#include "FuzzSupport.h"
#include "Library/Main/KvMovieInternal.h"

namespace {

// The input as a file behind the file function table.
struct FuzzFile {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t position;
};

FileValue OpenNothing(const char*, int, int, int) { return 0; }
int CloseNothing(FileValue) { return 0; }
std::int64_t TellFile(FileValue f) { return reinterpret_cast<FuzzFile*>(f)->position; }
int SeekFile(FileValue f, std::int64_t offset, int origin) {
  FuzzFile* file = reinterpret_cast<FuzzFile*>(f);
  const std::int64_t base = origin == 0 ? 0 : origin == 1 ? file->position : file->size;
  if (base + offset < 0) return -1;
  file->position = base + offset;
  return 0;
}
std::size_t ReadFile(void* buffer, std::size_t elementSize, std::size_t count, FileValue f) {
  FuzzFile* file = reinterpret_cast<FuzzFile*>(f);
  if (elementSize == 0 || file->position >= file->size) return 0;
  const std::size_t left = static_cast<std::size_t>(file->size - file->position);
  const std::size_t n = std::min(count, left / elementSize);
  std::memcpy(buffer, file->data + file->position, n * elementSize);
  file->position += static_cast<std::int64_t>(n * elementSize);
  return n;
}
int EofFile(FileValue f) { return reinterpret_cast<FuzzFile*>(f)->position >= reinterpret_cast<FuzzFile*>(f)->size; }
int IdleFile(FileValue) { return 1; }
int ChangeNothing(const char*) { return -1; }
int GetNothing(char* buffer) {
  buffer[0] = '\0';
  return 0;
}
FindValue FindNothing(const char*, FileFindResult*) { return -1; }
int FindNextNothing(FindValue, FileFindResult*) { return -1; }
int FindCloseNothing(FindValue) { return 0; }

const FileFunctionTable kFuzzFiles = {OpenNothing,   CloseNothing, TellFile,    SeekFile,        ReadFile,
                                      EofFile,       IdleFile,     ChangeNothing, GetNothing,    FindNothing,
                                      FindNextNothing, FindCloseNothing};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  std::uint8_t moves[6];
  for (std::uint8_t& move : moves) move = in.TakeByte();
  if (in.size > (1u << 20)) return 0;
  static bool tables = false;
  if (!tables) BuildYuvConversionTables(), tables = true;
  FuzzBlockCheck blocks;
  FuzzFile file{in.data, static_cast<std::int64_t>(in.size), 0};
  TheoraDecoder* decoder = OpenTheoraDecoder(&kFuzzFiles, reinterpret_cast<FileValue>(&file), 4, nullptr);
  if (decoder == nullptr) return 0;
  TheoraMovieInfo info;
  GetTheoraMovieInfo(decoder, &info);
  FUZZ_CHECK(info.FrameCount > 0 && info.Width > 0 && info.Height > 0);
  for (std::uint8_t move : moves) {
    if (move & 0x80) SeekTheoraFrame(decoder, (move & 0x7F) * info.FrameCount / 127);
    else AdvanceTheoraFrame(decoder, move % info.FrameCount);
    FUZZ_CHECK(GetTheoraCurrentFrame(decoder) >= 0 && GetTheoraCurrentFrame(decoder) < info.FrameCount);
    ConvertTheoraFrameToImage(decoder, 1, 0, nullptr);
  }
  CloseTheoraDecoder(decoder);
  return 0;
}
