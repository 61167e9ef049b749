// A 640x480 Ogg Theora movie played frame by frame into 32-bit XRGB pictures: the engine's decoder (decode thread,
// frame stock, table conversion), stepped one frame at a time as a movie handle steps it, against libtheora's own
// decode loop over the same packets followed by a plain per-pixel conversion with the same arithmetic. The engine
// side ends in the decoder's frame image, or goes on into a 32-bit graphic of the software renderer through the
// movie graphic's frame callback. Both sides make the same pictures (checked once before timing); a round is 30
// frames, and both wrap to the start of the movie at the same frames. The engine's round ends only once its decode
// thread has filled the stock again, so that all of its decoding falls inside its own turn; besides the wall-time
// ratio, cpu_ratio gives the reference's processor time over the engine's (all threads of the process, each side's
// turns).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <vector>

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "MovieFixture.h"
#include "MovieFixtureFiles.h"
#include "bench/BenchTurns.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 60;
constexpr int kRoundFrames = 30;

const std::vector<unsigned char>& Movie() {
  static const std::vector<unsigned char> movie = [] {
    MovieFixtureRecipe recipe;
    recipe.Width = kWidth;
    recipe.Height = kHeight;
    recipe.Frames = kFrames;
    recipe.KeyframeInterval = 30;
    recipe.Quality = 40;
    return EncodeTheoraMovieFixture(recipe);
  }();
  return movie;
}

// The reference: the data packets taken out once, decoded in order by libtheora, each picture converted by a plain
// loop.
class PlainTheoraPlayer {
 public:
  PlainTheoraPlayer() {
    theora_info_init(&info_);
    theora_comment_init(&comment_);
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    const std::vector<unsigned char>& movie = Movie();
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(movie.size()));
    std::memcpy(buffer, movie.data(), movie.size());
    ogg_sync_wrote(&sync, static_cast<long>(movie.size()));
    ogg_stream_state stream;
    ogg_page page;
    bool streamOpen = false;
    int headers = 0;
    while (ogg_sync_pageout(&sync, &page) == 1) {
      if (!streamOpen) {
        ogg_stream_init(&stream, ogg_page_serialno(&page));
        streamOpen = true;
      }
      ogg_stream_pagein(&stream, &page);
      ogg_packet packet;
      while (ogg_stream_packetout(&stream, &packet) == 1) {
        if (headers < 3) {
          theora_decode_header(&info_, &comment_, &packet);
          ++headers;
          continue;
        }
        packets_.push_back(std::vector<unsigned char>(packet.packet, packet.packet + packet.bytes));
        granules_.push_back(packet.granulepos);
      }
    }
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    theora_decode_init(&decoder_, &info_);
    picture_.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
  }
  ~PlainTheoraPlayer() {
    theora_clear(&decoder_);
    theora_comment_clear(&comment_);
    theora_info_clear(&info_);
  }
  // Decodes the next frame (from the start after the last) and converts it.
  void Next() {
    ogg_packet packet{};
    packet.packet = packets_[next_].data();
    packet.bytes = static_cast<long>(packets_[next_].size());
    packet.granulepos = granules_[next_];
    packet.packetno = next_ + 3;
    theora_decode_packetin(&decoder_, &packet);
    next_ = (next_ + 1) % static_cast<int>(packets_.size());
    yuv_buffer yuv;
    theora_decode_YUVout(&decoder_, &yuv);
    for (int y = 0; y < kHeight; ++y) {
      const unsigned char* luma = yuv.y + y * yuv.y_stride;
      const unsigned char* cb = yuv.u + (y / 2) * yuv.uv_stride;
      const unsigned char* cr = yuv.v + (y / 2) * yuv.uv_stride;
      unsigned char* out = picture_.data() + static_cast<std::size_t>(y) * kWidth * 4;
      for (int x = 0; x < kWidth; ++x) {
        const int t = 19070 * (luma[x] - 16), u = cb[x / 2] - 128, v = cr[x / 2] - 128;
        out[4 * x] = Clamp((t + 33062 * u) / 16384);
        out[4 * x + 1] = Clamp((t - 6406 * u - 13320 * v) / 16384);
        out[4 * x + 2] = Clamp((t + 26148 * v) / 16384);
        out[4 * x + 3] = 255;
      }
    }
  }
  const std::vector<unsigned char>& Picture() const { return picture_; }

 private:
  static unsigned char Clamp(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }
  theora_info info_;
  theora_comment comment_;
  theora_state decoder_;
  std::vector<std::vector<unsigned char>> packets_;
  std::vector<ogg_int64_t> granules_;
  int next_ = 0;
  std::vector<unsigned char> picture_;
};

class EngineTheoraPlayer {
 public:
  EngineTheoraPlayer() : file_{Movie().data(), static_cast<std::int64_t>(Movie().size()), 0} {
    BuildYuvConversionTables();
    decoder_ = OpenTheoraDecoder(MovieMemoryFileTable(), file_.Value(), kMovieFrameStock, nullptr);
  }
  ~EngineTheoraPlayer() {
    if (decoder_ != nullptr) CloseTheoraDecoder(decoder_);
  }
  bool Ok() const { return decoder_ != nullptr; }
  void Next() {
    AdvanceTheoraFrame(decoder_, 1);
    ConvertTheoraFrameToImage(decoder_, 1, 0, nullptr);
  }
  // Waits until the decode thread is idle, its stock full again.
  void Settle() const {
    for (;;) {
      KV_ENTER_LOCK(&decoder_->Lock);
      const int state = decoder_->State;
      LeaveLock(&decoder_->Lock);
      if (state == kTheoraIdle || state == kTheoraEnded) return;
      const timespec pause = {0, 20000};
      nanosleep(&pause, nullptr);
    }
  }
  bool SameAs(const std::vector<unsigned char>& picture) const {
    const BaseImage* image = GetTheoraFrameImage(decoder_);
    return SameRows(image->Pixels, image->Pitch, picture);
  }
  static bool SameRows(const std::uint8_t* pixels, int pitch, const std::vector<unsigned char>& picture) {
    for (int y = 0; y < kHeight; ++y)
      if (std::memcmp(pixels + static_cast<std::ptrdiff_t>(y) * pitch,
                      picture.data() + static_cast<std::size_t>(y) * kWidth * 4, kWidth * 4) != 0)
        return false;
    return true;
  }
  TheoraDecoder* Decoder() const { return decoder_; }

 private:
  MovieMemoryFile file_;
  TheoraDecoder* decoder_ = nullptr;
};

// The software renderer's graphics on a bare 32-bit memory screen, with one 640x480 graphic that a movie record
// (the decoder's, as a movie handle holds it) uploads its frames into.
class EngineMovieGraphic {
 public:
  EngineMovieGraphic() {
    RegisterHandleType(kGraphicHandleType, GraphicRecordSize(kGraphicInlineDrawPieces), kGraphicHandleLimit,
                       InitializeGraphicRecord, TerminateGraphicRecord, "graphic");
    std::memset(&Screen, 0, sizeof(Screen));
    Screen.ScreenWidth = kWidth;
    Screen.ScreenHeight = kHeight;
    Screen.ColorBitDepth = 32;
    Screen.GraphicsInitialised = 1;
    EngineStatus.Initialised = 1;
    BuildMemImgBlendTables();
    CreateMemImgScreen(&SoftwarePrimaryScreen, kWidth, kHeight, MEMIMG_COLOR_X8R8G8B8);
    ResetGraphicsBaseState();
    GraphicCreateParams create;
    InitializeGraphicCreateParams(&create, 32, 0, 0);
    graphic_ = CreateEmptyGraphic(&create, kWidth, kHeight, 0, 0, 0);
    record_.TheoraFlag = 1;
    record_.Theora = player_.Decoder();
    record_.FrameImage = player_.Ok() ? GetTheoraFrameImage(player_.Decoder()) : nullptr;
    record_.PlayType = 3;
  }
  ~EngineMovieGraphic() {
    UnregisterHandleType(kGraphicHandleType);
    ReleaseMemImg(&SoftwarePrimaryScreen);
    std::memset(&SoftwarePrimaryScreen, 0, sizeof(SoftwarePrimaryScreen));
    std::memset(&Screen, 0, sizeof(Screen));
    SoftwareDrawTarget = nullptr;
    EngineStatus.Initialised = 0;
  }
  bool Ok() const { return player_.Ok() && graphic_ > 0; }
  void Next() {
    AdvanceTheoraFrame(player_.Decoder(), 1);
    UploadMovieFrameToGraphic(&record_, graphic_);
  }
  void Upload() { UploadMovieFrameToGraphic(&record_, graphic_); }
  void Settle() const { player_.Settle(); }
  bool SameAs(const std::vector<unsigned char>& picture) const {
    const GraphicHandleRecord* graphic = LookUpGraphicHandle(graphic_, 0);
    if (graphic == nullptr) return false;
    // The graphic's pixels carry no alpha: the unused byte is compared as the reference writes it.
    std::vector<unsigned char> opaque(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = graphic->SoftImage.Pixels + y * graphic->SoftImage.Store->Pitch + x * 4;
        std::memcpy(&opaque[(static_cast<std::size_t>(y) * kWidth + x) * 4], p, 3);
        opaque[(static_cast<std::size_t>(y) * kWidth + x) * 4 + 3] = 255;
      }
    return EngineTheoraPlayer::SameRows(opaque.data(), kWidth * 4, picture);
  }

 private:
  EngineTheoraPlayer player_;
  MovieHandleRecord record_{};
  int graphic_ = -1;
};

// Checks frame 0 and the frames of more than a round after it on both sides, stepping them in lockstep.
template <class Engine>
bool SameFramesOnBothSides(Engine& engine, PlainTheoraPlayer& reference) {
  engine.Settle();
  reference.Next();
  if (!engine.SameAs(reference.Picture())) return false;
  for (int i = 1; i < kFrames + 3; ++i) {
    engine.Next();
    reference.Next();
    if (!engine.SameAs(reference.Picture())) return false;
  }
  return true;
}

double ProcessSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rounds of 30 frames on each side in turns; the processor time of each side's turns is summed.
template <class Engine>
void TimeRounds(benchmark::State& state, Engine& engine, PlainTheoraPlayer& reference) {
  double engineCpu = 0, referenceCpu = 0;
  benchturns::TakeTurns(
      state, kRoundFrames,
      [&] {
        const double t0 = ProcessSeconds();
        for (int i = 0; i < kRoundFrames; ++i) engine.Next();
        engine.Settle();
        engineCpu += ProcessSeconds() - t0;
      },
      [&] {
        const double t0 = ProcessSeconds();
        for (int i = 0; i < kRoundFrames; ++i) reference.Next();
        referenceCpu += ProcessSeconds() - t0;
      });
  state.counters["cpu_ratio"] = engineCpu > 0 ? referenceCpu / engineCpu : 0;
}

void BM_TheoraFramesIntoAGraphic(benchmark::State& state) {
  EngineMovieGraphic engine;
  PlainTheoraPlayer reference;
  if (!engine.Ok()) {
    state.SkipWithError("the engine's decoder or graphic could not be made");
    return;
  }
  engine.Upload();
  if (!SameFramesOnBothSides(engine, reference)) {
    state.SkipWithError("the two sides made different pictures");
    return;
  }
  TimeRounds(state, engine, reference);
}
BENCHMARK(BM_TheoraFramesIntoAGraphic)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TheoraFramesIntoPictures(benchmark::State& state) {
  EngineTheoraPlayer engine;
  PlainTheoraPlayer reference;
  if (!engine.Ok()) {
    state.SkipWithError("the engine's decoder refused the movie");
    return;
  }
  // The engine stands on frame 0, converted; the reference decodes frame 0, then both step in lockstep.
  if (!SameFramesOnBothSides(engine, reference)) {
    state.SkipWithError("the two sides made different pictures");
    return;
  }
  TimeRounds(state, engine, reference);
}
BENCHMARK(BM_TheoraFramesIntoPictures)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
