// MP3 decoded at once through the filter graph, the last conversion method: for each MPEG audio version the PCM
// equals libavcodec's own decode of the file; then the failures with their log texts (no MPEG audio in the data,
// the graph's or the null renderer's module absent, COM not started, the program quitting), and the guard against
// a stuck graph, which goes by the samples delivered, not by how long the whole decode takes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "AvMovieFixture.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Platform/Com/KCom.h"
#include "Platform/Kernel/KKernelTest.h"
#include "SoundConvertFixtures.h"
#include "SoundSystemFixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr int kGraphOnly = 31 & ~kSoundConvertDisableGraphMp3;

struct Decoded {
  int Rate = 0;
  int Channels = 0;
  std::vector<std::int16_t> Pcm;
};

// The reference: libavformat and libavcodec's decode of the file, floats taken to 16 bits.
Decoded DecodeWithLibraries(const std::string& path) {
  Decoded out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, format->streams[0]->codecpar);
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto take = [&] {
    while (avcodec_receive_frame(context, frame) >= 0) {
      out.Rate = frame->sample_rate;
      out.Channels = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < out.Channels; ++c) {
          float v = frame->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(frame->data[c])[i]
                    : frame->format == AV_SAMPLE_FMT_S16P ? reinterpret_cast<std::int16_t*>(frame->data[c])[i] / 32768.0f
                                                          : 0.0f;
          out.Pcm.push_back(static_cast<std::int16_t>(std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L)));
        }
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0 && avcodec_send_packet(context, packet) >= 0) take();
    av_packet_unref(packet);
  }
  avcodec_send_packet(context, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return out;
}

class GraphMp3ConvertTest : public SoundSystemFixture {
 protected:
  void TearDown() override {
    Mp3GraphIdleWaitLimitForTest = 0;
    Mp3GraphSampleHookForTest = nullptr;
    for (const std::string& file : written_) unlink(file.c_str());
    K_TestSetModuleAbsent("quartz.dll", false);
    K_TestSetModuleAbsent("qedit.dll", false);
    SoundSystemFixture::TearDown();
  }
  // An MP3 of a 440 Hz tone, a second long unless said otherwise; its path.
  std::string WriteMp3(const std::string& name, int rate, int channels, int seconds = 1) {
    char folder[PATH_MAX];
    const std::string path = std::string(getcwd(folder, sizeof folder)) + "/" + name;
    AvMovieFixtureRecipe recipe;
    recipe.Container = "mp3";
    recipe.AudioCodec = "libmp3lame";
    recipe.Video = false;
    recipe.Frames = 10 * seconds;
    recipe.SoundRate = rate;
    recipe.SoundChannels = channels;
    EXPECT_TRUE(WriteAvMovieFixture(path, recipe)) << name;
    written_.push_back(path);
    return path;
  }
  static Bytes FileBytes(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    return Bytes(text.begin(), text.end());
  }
  std::vector<std::string> written_;
};

TEST_F(GraphMp3ConvertTest, EachMpegVersionDecodesToTheLibrariesPcm) {
  const struct {
    const char* Name;
    int Rate;
    int Channels;
  } cases[] = {{"MPEG-1 stereo", 44100, 2}, {"MPEG-2 mono", 22050, 1}, {"MPEG-2.5 mono", 11025, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteMp3("tone.mp3", c.Rate, c.Channels);
    const Decoded reference = DecodeWithLibraries(path);
    ASSERT_EQ(c.Rate, reference.Rate);
    ASSERT_GT(reference.Pcm.size(), static_cast<size_t>(c.Rate * c.Channels * 9 / 10));
    MemorySource source(FileBytes(path));
    SoundConvertRecord record;
    // Every method before the graph is masked off; with mask 0 the ACM methods fail too (msacm32 is not loaded).
    for (int mask : {kGraphOnly, 0}) {
      SCOPED_TRACE(mask);
      ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), mask, 2, 0)) << ReadLog();
      EXPECT_EQ(kSoundConvertMethodMemoryPcm, record.Method);
      K_WAVEFORMATEX format{};
      GetConvertedFormat(&record, &format);
      EXPECT_EQ(1, format.wFormatTag);
      EXPECT_EQ(c.Channels, format.nChannels);
      EXPECT_EQ(static_cast<K_DWORD>(c.Rate), format.nSamplesPerSec);
      EXPECT_EQ(16, format.wBitsPerSample);
      EXPECT_EQ(format.nAvgBytesPerSec, static_cast<K_DWORD>(record.OutputBufferSize));
      K_WAVEFORMATEX whole{};
      void* block = nullptr;
      int size = 0;
      ASSERT_EQ(0, ConvertWholeSound(&record, &whole, &block, &size));
      ASSERT_EQ(reference.Pcm.size() * 2, static_cast<size_t>(size));
      const auto* pcm = static_cast<const std::int16_t*>(block);
      int worst = 0;
      for (size_t i = 0; i < reference.Pcm.size(); ++i) worst = std::max(worst, std::abs(pcm[i] - reference.Pcm[i]));
      EXPECT_LE(worst, 1) << "the same decode, rounded alike";
      // A seek past the PCM leaves nothing to read.
      EXPECT_EQ(0, SeekConversion(&record, size));
      char byte;
      EXPECT_EQ(0, ConvertSoundBytes(&record, &byte, 1));
      FreeMemory(block);
      EXPECT_EQ(0, CloseConversion(&record));
    }
  }
}

TEST_F(GraphMp3ConvertTest, FailuresLogTheirTextAndLeaveNothingAllocated) {
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  const struct {
    const char* Name;
    Bytes Data;
    const char* Absent;
    const char* Text;
  } cases[] = {
      {"no MPEG audio", Bytes(4000, 0x42), nullptr, "グラフの構築に失敗しました"},
      {"filter graph absent", mp3, "quartz.dll", "MP3変換用 IGraphBuilder の作成に失敗しました"},
      {"null renderer absent", mp3, "qedit.dll", "MP3変換用 NullRender の作成に失敗しました"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Absent != nullptr) K_TestSetModuleAbsent(c.Absent, true);
    MemorySource source(c.Data);
    const int blocks = GetAllocatedBlockCount();
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find(c.Text));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    if (c.Absent != nullptr) K_TestSetModuleAbsent(c.Absent, false);
  }
  // COM not started on this thread: the first creation fails.
  K_CoUninitialize();
  {
    MemorySource source(mp3);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
  }
  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
  // The program quitting while the graph decodes.
  WinState.Quit = 1;
  {
    MemorySource source(mp3);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find("MP3変換の途中でソフトが終了しました"));
  }
  WinState.Quit = 0;
}

}  // namespace

namespace {

// The grabber's samples as the test hook sees them (one per second of sound from the layer's decoder), and what the
// hook does with each: sleep a while before the sample is stored, or stall on one of them.
std::atomic<int> hookedSamples{0};
constexpr int kIdleWaits = 5;           // the shortened stand-still limit: half a second
constexpr int kTrickleMicroseconds = 100000;  // a fifth of that limit between samples
constexpr int kStallMicroseconds = 2000000;   // four times that limit

void TrickleSample() {
  hookedSamples.fetch_add(1);
  usleep(kTrickleMicroseconds);
}

void StallOnSecondSample() {
  if (hookedSamples.fetch_add(1) == 1) usleep(kStallMicroseconds);
}

// A decode that keeps delivering, however long it takes in all, is not a stuck graph: eight samples a tenth of a
// second apart take longer than the half-second limit and still give the PCM of an undisturbed decode.
TEST_F(GraphMp3ConvertTest, ASlowDecodeThatKeepsDeliveringSamplesSucceeds) {
  MemorySource source(FileBytes(WriteMp3("long.mp3", 11025, 1, 8)));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog();
  const Bytes normal = WholeConversion(&record);
  ASSERT_EQ(0, CloseConversion(&record));
  ASSERT_GT(normal.size(), 8u * 11025 * 2 * 9 / 10);

  Mp3GraphIdleWaitLimitForTest = kIdleWaits;
  Mp3GraphSampleHookForTest = TrickleSample;
  hookedSamples = 0;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog();
  EXPECT_EQ(std::string::npos, ReadLog().find("MP3変換の途中でエラーが発生しました"));
  // The hook's sleeps alone outlast the limit.
  EXPECT_GT(hookedSamples.load() * kTrickleMicroseconds, kIdleWaits * 100000);
  EXPECT_EQ(normal, WholeConversion(&record));
  EXPECT_EQ(0, CloseConversion(&record));
}

// A graph that stops delivering without ending fails once the limit has passed without a sample, while the stalled
// sample is still held (the failure waits for it before the PCM block goes), and nothing stays allocated.
TEST_F(GraphMp3ConvertTest, AGraphThatStopsDeliveringFailsAfterTheIdleLimit) {
  MemorySource source(FileBytes(WriteMp3("long.mp3", 11025, 1, 4)));
  Mp3GraphIdleWaitLimitForTest = kIdleWaits;
  Mp3GraphSampleHookForTest = StallOnSecondSample;
  hookedSamples = 0;
  const int blocks = GetAllocatedBlockCount();
  SoundConvertRecord record;
  EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
  EXPECT_NE(std::string::npos, ReadLog().find("MP3変換の途中でエラーが発生しました"));
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

}  // namespace
