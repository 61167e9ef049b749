// The Ogg Theora movie reader on outside data: the open (header search, indexing pass, tables), then seeks and
// steps that the input chooses, each followed by the conversion of the frame that stands there, and the close.
// Nothing may hang, overrun or leak an engine block.
#include <cstring>

#include "FuzzSupport.h"
#include "Library/Main/KvMovieInternal.h"
#include "MovieFixtureFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  std::uint8_t moves[6];
  for (std::uint8_t& move : moves) move = in.TakeByte();
  if (in.size > (1u << 20)) return 0;
  static bool tables = false;
  if (!tables) BuildYuvConversionTables(), tables = true;
  FuzzBlockCheck blocks;
  MovieMemoryFile file{in.data, static_cast<std::int64_t>(in.size), 0};
  TheoraDecoder* decoder = OpenTheoraDecoder(MovieMemoryFileTable(), file.Value(), 4, nullptr);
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
