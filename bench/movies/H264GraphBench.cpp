// A 640x480 H.264 movie in MP4 (two seconds at 30 frames a second, a keyframe a second, no sound) played through the
// layer's filter graph with no sync source into the engine's renderer filter, which takes the pictures as YV12 (the
// first type the graph offers) and keeps each as 32-bit XRGB; against libavformat and libavcodec's own decode loop
// over the same file, each picture converted by libswscale into the same YV12 layout (same flags, so the same bytes)
// and then by the renderer's own YV12 conversion, so that both sides make the same frames. A round plays the movie
// from its start to its end; both sides count 60 frames and end on the same last frame (checked once before timing).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AvMovieFixture.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMovieRenderer.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KText.h"
#include "bench/BenchTurns.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 60;

// The movie, written once to a file of its own that goes at exit.
const std::string& MoviePath() {
  static const std::string path = [] {
    char name[] = "/tmp/kelvo-h264-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::string();
    close(fd);
    const std::string withSuffix = std::string(name) + ".mp4";
    std::rename(name, withSuffix.c_str());
    AvMovieFixtureRecipe recipe;
    recipe.Container = "mp4";
    recipe.VideoCodec = "libx264";
    recipe.AudioCodec = nullptr;
    recipe.Width = kWidth;
    recipe.Height = kHeight;
    recipe.FpsNumerator = 30;
    recipe.Frames = kFrames;
    recipe.KeyframeInterval = 30;
    if (!WriteAvMovieFixture(withSuffix, recipe)) return std::string();
    static struct Remover {
      std::string Path;
      ~Remover() { unlink(Path.c_str()); }
    } remover{withSuffix};
    return withSuffix;
  }();
  return path;
}

// The reference: the file opened once; a round seeks to the start and decodes every packet in order.
class PlainH264Player {
 public:
  PlainH264Player() {
    if (avformat_open_input(&format_, MoviePath().c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(format_, nullptr) < 0) return;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return;
    const AVCodecParameters* parameters = format_->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr || avcodec_parameters_to_context(decoder_, parameters) < 0 ||
        avcodec_open2(decoder_, codec, nullptr) < 0)
      return;
    yv12_.resize(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
    ok_ = CreateXRGB8BaseImage(kWidth, kHeight, &picture_) == 0;
  }
  ~PlainH264Player() {
    ReleaseBaseImage(&picture_);
    sws_freeContext(scaler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }
  bool Ok() const { return ok_; }

  // Plays the movie from its start; the frames made.
  int Play() {
    av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder_);
    int made = 0;
    while (av_read_frame(format_, packet_) >= 0) {
      if (packet_->stream_index == stream_ && avcodec_send_packet(decoder_, packet_) >= 0) made += Receive();
      av_packet_unref(packet_);
    }
    avcodec_send_packet(decoder_, nullptr);
    made += Receive();
    return made;
  }
  const BaseImage& Picture() const { return picture_; }

 private:
  int Receive() {
    int made = 0;
    while (avcodec_receive_frame(decoder_, frame_) >= 0) {
      scaler_ = sws_getCachedContext(scaler_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                     kWidth, kHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      // YV12: the Y plane, then V, then U.
      const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight, chroma = luma / 4;
      std::uint8_t* planes[4] = {yv12_.data(), yv12_.data() + luma + chroma, yv12_.data() + luma, nullptr};
      int pitches[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
      sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, planes, pitches);
      DecodeYV12Frame(yv12_.data(), kWidth, kHeight, &picture_);
      av_frame_unref(frame_);
      ++made;
    }
    return made;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = av_packet_alloc();
  AVFrame* frame_ = av_frame_alloc();
  SwsContext* scaler_ = nullptr;
  int stream_ = -1;
  std::vector<std::uint8_t> yv12_;
  BaseImage picture_{};
  bool ok_ = false;
};

// The engine's side: the graph with the renderer filter, opened once; a round stops it (back to the start), runs it
// and waits for its completion.
class GraphH264Player {
 public:
  GraphH264Player() {
    K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED);
    if (K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                           reinterpret_cast<void**>(&graph_)) < 0)
      return;
    renderer_ = CreateMovieRendererFilter(nullptr, nullptr);
    std::string windows;
    if (renderer_ == nullptr || graph_->AddFilter(renderer_, u"MovieRenderer") < 0 ||
        !KMakeWindowsPath(MoviePath(), &windows))
      return;
    std::u16string wide(windows.size() + 1, u'\0');
    K_MultiByteToWideChar(K_CP_ACP, 0, windows.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    K_IMediaFilter* filter = nullptr;
    ok_ = graph_->RenderFile(wide.c_str(), nullptr) == K_S_OK && renderer_->IsConnected() &&
          graph_->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control_)) == K_S_OK &&
          graph_->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events_)) == K_S_OK &&
          graph_->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&filter)) == K_S_OK &&
          filter->SetSyncSource(nullptr) == K_S_OK;
    if (filter != nullptr) filter->Release();
  }
  ~GraphH264Player() {
    if (events_ != nullptr) events_->Release();
    if (control_ != nullptr) control_->Release();
    if (graph_ != nullptr) graph_->Release();
    K_CoUninitialize();
  }
  bool Ok() const { return ok_; }

  // Plays the movie from its start; true once it completed.
  bool Play() {
    K_LONG code = 0;
    return control_->Stop() == K_S_OK && control_->Run() == K_S_OK &&
           events_->WaitForCompletion(K_INFINITE_WAIT, &code) == K_S_OK && code == K_EC_COMPLETE;
  }
  int FramesDrawn() const {
    K_IQualProp* figures = nullptr;
    int drawn = -1;
    if (renderer_->QueryInterface(K_IID_IQualProp, reinterpret_cast<void**>(&figures)) == K_S_OK) {
      figures->get_FramesDrawn(&drawn);
      figures->Release();
    }
    return drawn;
  }
  // The last frame, top-down XRGB rows.
  bool Shows(const BaseImage& picture) {
    if (renderer_->TakeNewFrame() == 0 || renderer_->Width != kWidth || renderer_->Height != kHeight) return false;
    for (int y = 0; y < kHeight; ++y)
      if (std::memcmp(renderer_->FrameBuffer + static_cast<std::ptrdiff_t>(y) * renderer_->Pitch,
                      picture.Pixels + static_cast<std::ptrdiff_t>(y) * picture.Pitch, kWidth * 4) != 0)
        return false;
    return true;
  }

 private:
  K_IGraphBuilder* graph_ = nullptr;
  MovieRendererFilter* renderer_ = nullptr;  // the graph's
  K_IMediaControl* control_ = nullptr;
  K_IMediaEvent* events_ = nullptr;
  bool ok_ = false;
};

void BM_H264ThroughTheGraphIntoTheRenderer(benchmark::State& state) {
  if (MoviePath().empty()) {
    state.SkipWithError("the H.264 fixture could not be written");
    return;
  }
  GraphH264Player graph;
  PlainH264Player reference;
  if (!graph.Ok() || !reference.Ok()) {
    state.SkipWithError("a side could not open the movie");
    return;
  }
  if (!graph.Play() || graph.FramesDrawn() != kFrames || reference.Play() != kFrames ||
      !graph.Shows(reference.Picture())) {
    state.SkipWithError("the two sides made different frames");
    return;
  }
  benchturns::TakeTurns(state, kFrames, [&] { graph.Play(); }, [&] { reference.Play(); });
}
BENCHMARK(BM_H264ThroughTheGraphIntoTheRenderer)->UseManualTime()->MinTime(3.0);

}  // namespace
