// The engine's movie renderer filter fed by a filter's output pin in a graph on the settable clock: it draws each
// picture when the clock makes it due and drops pictures whose time has passed, as every video renderer does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Library/Main/KvMovieRenderer.h"
#include "MovieTestFixture.h"
#include "Platform/Kernel/KKernelTest.h"
#include "../directshow/GraphTestSupport.h"

namespace {

// One millisecond in reference time: a picture stamped 100 * kMs falls due when the clock reads
// 1100, since the graph runs from 1000.
constexpr K_REFERENCE_TIME kMs = 10000;
constexpr K_CLSID kSourceId = {0x5EED0004, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr int kSide = 4;  // 4 x 4 pixels of 32-bit RGB, top-down

// A picture of one value in every byte.
class Picture final : public FixedTestSample {
 public:
  // Every one of the kSide * kSide * 4 = 64 bytes holds `value`, so the renderer's FrameBuffer[0]
  // tells which picture it drew.
  Picture(K_BYTE value, K_REFERENCE_TIME start) : data_(kSide * kSide * 4, value), start_(start) {}
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  // The counts are fixed because the picture lives on Send's stack and ends when Send returns, not
  // when a count drops to zero.
  K_ULONG AddRef() override { return 2; }
  K_ULONG Release() override { return 1; }
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    *buffer = data_.data();
    return K_S_OK;
  }
  K_LONG GetSize() override { return static_cast<K_LONG>(data_.size()); }
  // Each picture claims 100 ms of the stream from its start.
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override {
    *start = start_;
    *end = start_ + 100 * kMs;
    return K_S_OK;
  }
  K_LONG GetActualDataLength() override { return static_cast<K_LONG>(data_.size()); }

 private:
  std::vector<K_BYTE> data_;
  K_REFERENCE_TIME start_;
};

class PictureSource final : public K_CBaseFilter {
 public:
  PictureSource() : K_CBaseFilter(kSourceId, nullptr), pin_(this) {}
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  // Deliver must not return before the renderer has drawn or dropped the picture; the first send
  // shows this by blocking its thread until the clock makes it due.
  K_HRESULT Send(K_BYTE value, K_REFERENCE_TIME start) {
    Picture picture(value, start);
    return pin_.Deliver(&picture);
  }

 private:
  class Pin final : public K_CBaseOutputPin {
   public:
    explicit Pin(K_CBaseFilter* filter) : K_CBaseOutputPin(filter, u"Out") {
      info_.bmiHeader.biSize = sizeof(K_BITMAPINFOHEADER);
      info_.bmiHeader.biWidth = kSide;
      // A negative height marks the rows as top-down.
      info_.bmiHeader.biHeight = -kSide;
      info_.bmiHeader.biPlanes = 1;
      info_.bmiHeader.biBitCount = 32;
    }
    // Only 32-bit RGB is accepted; any other subtype is refused with S_FALSE.
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == K_MEDIASUBTYPE_RGB32 ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      // A single type is offered, so the connection can only settle on RGB32.
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = {K_MEDIATYPE_Video, K_MEDIASUBTYPE_RGB32, 1, 0, kSide * kSide * 4, K_FORMAT_VideoInfo, nullptr,
               sizeof info_, reinterpret_cast<K_BYTE*>(&info_)};
      return K_S_OK;
    }

   private:
    K_VIDEOINFOHEADER info_{};
  };
  Pin pin_;
};

class MovieRendererClockTest : public MovieTestFixture {};

TEST_F(MovieRendererClockTest, TheRendererDrawsWhenThePictureIsDueAndDropsPicturesWhoseTimeHasPassed) {
  K_IGraphBuilder* graph = nullptr;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&graph)));
  auto* source = new PictureSource;
  MovieRendererFilter* renderer = CreateMovieRendererFilter(nullptr, nullptr);
  ASSERT_EQ(K_S_OK, graph->AddFilter(source, u"source"));
  ASSERT_EQ(K_S_OK, graph->AddFilter(renderer, u"MovieRenderer"));
  // With no media type given, the connection takes the one type the source pin offers.
  ASSERT_EQ(K_S_OK, graph->ConnectDirect(source->GetPin(0), renderer->GetPin(0), nullptr));
  K_IMediaControl* control = nullptr;
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control)));
  // The clock reads 1000 when Run starts, so stream time 0 is 1000 ms on the clock.
  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, control->Run());

  // The streaming thread sends a picture due 100 ms into the stream.
  std::mutex lock;
  std::condition_variable sent;
  bool done = false;
  // The send runs on its own thread because the renderer holds it until the picture is due.
  std::thread streaming([&] {
    source->Send(1, 100 * kMs);
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    sent.notify_all();
  });
  K_TestSetClockMilliseconds(1099);
  // At 1099 the picture is still one millisecond early.
  EXPECT_EQ(0, renderer->TakeNewFrame()) << "not yet due";
  K_TestSetClockMilliseconds(1100);
  bool came;
  {
    std::unique_lock<std::mutex> guard(lock);
    // Waits up to five seconds; if the picture is never let go, Stop below frees the thread so
    // join does not hang.
    came = sent.wait_for(guard, std::chrono::seconds(5), [&] { return done; });
  }
  if (!came) control->Stop();
  streaming.join();
  ASSERT_TRUE(came) << "the clock let the picture go";
  ASSERT_EQ(1, renderer->TakeNewFrame());
  EXPECT_EQ(1, renderer->FrameBuffer[0]);

  // Late past their own time: drawn when no picture came for 100 ms, dropped when one came just now.
  K_TestSetClockMilliseconds(1500);
  // Stream time is 500 ms, so this picture is 150 ms late; the last drawing was 400 ms ago, so it
  // is still drawn.
  EXPECT_EQ(K_S_OK, source->Send(2, 350 * kMs));
  ASSERT_EQ(1, renderer->TakeNewFrame());
  EXPECT_EQ(2, renderer->FrameBuffer[0]);
  // This picture is 100 ms late and one was drawn just now, so it is dropped.
  EXPECT_EQ(K_S_OK, source->Send(3, 400 * kMs));
  EXPECT_EQ(0, renderer->TakeNewFrame());
  K_TestSetClockMilliseconds(1600);
  // Stream time is 600 ms, so this picture is 150 ms late; 100 ms have passed since the last
  // drawing, so it is drawn.
  EXPECT_EQ(K_S_OK, source->Send(4, 450 * kMs));
  ASSERT_EQ(1, renderer->TakeNewFrame());
  EXPECT_EQ(4, renderer->FrameBuffer[0]);
  K_IQualProp* figures = nullptr;
  ASSERT_EQ(K_S_OK, renderer->QueryInterface(K_IID_IQualProp, reinterpret_cast<void**>(&figures)));
  int dropped = -1;
  EXPECT_EQ(K_S_OK, figures->get_FramesDroppedInRenderer(&dropped));
  // Only the picture stamped 400 ms was dropped.
  EXPECT_EQ(1, dropped);
  figures->Release();
  control->Stop();
  control->Release();
  // The graph's last reference goes here, after the stop and the control's release.
  EXPECT_EQ(0u, graph->Release());
}

}  // namespace
