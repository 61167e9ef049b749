// Renderer filters of a program in the layer's filter graph: the video stream is offered to the graph's filters in
// the decoder's order of media types and the pictures come in the layout of the type taken, delivered by the
// streaming thread when the clock makes them due; a filter that takes no type is left out; the graph holds its
// filters for its life; the null renderer takes anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "MovieFixture.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KText.h"

namespace {

constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

// The class id every OneTypeRenderer hands to its base class; nothing in these tests looks it up.
constexpr K_CLSID kTestRendererId = {0x1234ABCD, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Counts OneTypeRenderer destructions. SetUp resets it and each test checks it at 0 and then 1,
// which shows exactly when the graph or the outer object let go of the filter.
int destroyed = 0;

// Takes video of one subtype only and keeps the last sample.
class OneTypeRenderer final : public K_CBaseVideoRenderer {
 public:
  // A non-null outer is handed to the base class as the aggregating object, as Aggregate does with
  // itself; with null the renderer stands alone.
  explicit OneTypeRenderer(const K_GUID& wanted, K_IUnknown* outer = nullptr)
      : K_CBaseVideoRenderer(kTestRendererId, "test", outer, nullptr), wanted_(wanted) {}
  ~OneTypeRenderer() override { ++destroyed; }
  // Every call is counted, including the second check the connection makes on the type it
  // accepted. Only video described by a VIDEOINFOHEADER block and of the one wanted subtype is
  // accepted; anything else, audio included, gets K_E_FAIL.
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    ++offers;
    return type->majortype == K_MEDIATYPE_Video && type->formattype == K_FORMAT_VideoInfo && type->subtype == wanted_
               ? K_S_OK
               : K_E_FAIL;
  }
  // The tests expect this only for a type CheckMediaType accepted, so the format block is read as
  // a VIDEOINFOHEADER. Its bitmap header is kept for the width, height and bit-count checks.
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    const auto* info = reinterpret_cast<const K_VIDEOINFOHEADER*>(type->pbFormat);
    header = info->bmiHeader;
    return K_S_OK;
  }
  // Setting failNext makes exactly one draw fail and then clears itself; the quality test uses it
  // to drop one frame, which ends the run with K_EC_ERRORABORT. A successful draw copies the
  // sample's bytes, bumps the count and records the start time in 100 ns units. With 100 ms
  // frames, start / 1000000 is the frame index.
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    if (failNext) {
      failNext = false;
      return K_E_FAIL;
    }
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    last.assign(data, data + sample->GetActualDataLength());
    ++samples;
    K_REFERENCE_TIME start = 0, end = 0;
    sample->GetTime(&start, &end);
    times.push_back(start);
    return K_S_OK;
  }
  // Calls to CheckMediaType, not types accepted.
  int offers = 0;
  // Successful draws only; the failed draw is not counted.
  int samples = 0;
  bool failNext = false;
  std::vector<K_REFERENCE_TIME> times;  // of the samples drawn
  K_BITMAPINFOHEADER header{};
  // Bytes of the last sample drawn, so its size follows the layout: 64 * 48 * 4 = 12288 for RGB32.
  std::vector<std::uint8_t> last;

 private:
  K_GUID wanted_;
};

// The picture of a sample as 32-bit XRGB, top row first, for the index reader: RGB as it is (rows bottom-up), YUV
// through the studio-range conversion of its luma and red-difference samples.
std::vector<std::uint8_t> AsXrgb(const std::vector<std::uint8_t>& data, const K_GUID& subtype, int w, int h) {
  // Zero-filled. The YUV paths write only byte 2 (red), so for them blue, green and the fourth
  // byte stay 0.
  std::vector<std::uint8_t> out(static_cast<size_t>(w) * h * 4);
  // Size of the full-resolution luma plane of the planar formats; the chroma data follows it. For
  // 64 x 48 that is 3072.
  const size_t luma = static_cast<size_t>(w) * h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 4];
      if (subtype == K_MEDIASUBTYPE_RGB32 || subtype == K_MEDIASUBTYPE_RGB24) {
        const int bytes = subtype == K_MEDIASUBTYPE_RGB32 ? 4 : 3;
        // RGB rows are padded to a multiple of 4 bytes. At width 64 RGB24 gives 192, already
        // aligned; a width of 5 would give 15, rounded up to 16.
        const int pitch = (w * bytes + 3) & ~3;
        // RGB rows are stored bottom-up, so output row 0 reads the last stored row.
        const std::uint8_t* s = &data[static_cast<size_t>(h - 1 - y) * pitch + x * bytes];
        // Bytes are copied in their stored blue, green, red order, the same order the output uses.
        p[0] = s[0];
        p[1] = s[1];
        p[2] = s[2];
        continue;
      }
      int Y = 0, V = 128;
      // Packed 4:2:2 keeps two pixels in 4 bytes, so x / 2 * 4 picks the pixel pair. For x = 5
      // that is byte 8 of the row, shared with x = 4.
      const size_t pair = static_cast<size_t>(y) * w * 2 + (x / 2) * 4;
      // YUY2 pairs are Y0 U Y1 V: luma at x * 2 and V at byte 3 of the pair.
      if (subtype == K_MEDIASUBTYPE_YUY2) {
        Y = data[static_cast<size_t>(y) * w * 2 + x * 2];
        V = data[pair + 3];
      } else if (subtype == K_MEDIASUBTYPE_UYVY) {
        Y = data[static_cast<size_t>(y) * w * 2 + x * 2 + 1];
        V = data[pair + 2];
      } else {
        // The planar formats keep one luma byte per pixel in a plane of w bytes per row.
        Y = data[static_cast<size_t>(y) * w + x];
        // For YV12 the V plane comes straight after luma, one byte per 2 x 2 block. NV12 has one
        // interleaved chroma plane of w bytes per row, with V at the odd byte of each pair. At x =
        // 5, y = 3, width 64: at = 1 * 32 + 2 = 34; the NV12 offset is 1 * 64 + 4 + 1 = 69.
        const size_t at = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
        V = subtype == K_MEDIASUBTYPE_YV12 ? data[luma + at] : data[luma + static_cast<size_t>(y / 2) * w + (x / 2) * 2 + 1];
      }
      // Studio-range luma 16..235 is stretched to 0..255 and V adds red. Y = 235, V = 128 gives
      // 1.164 * 219 = 254.9, truncated to 254. Y = 16, V = 240 gives 1.596 * 112 = 178.7, so 178.
      const int red = static_cast<int>(1.164 * (Y - 16) + 1.596 * (V - 128));
      // Clamps results outside 0..255, such as Y = 235 with V = 240.
      p[2] = static_cast<std::uint8_t>(red < 0 ? 0 : red > 255 ? 255 : red);
    }
  return out;
}

class RendererFilterTest : public ::testing::Test {
 protected:
  // The settable clock is installed before COM starts, so the graph's clock reads it. A video-only
  // AVI (no audio codec) is written for every test, so RenderFile sees one stream.
  void SetUp() override {
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
    destroyed = 0;
    AvMovieFixtureRecipe recipe;
    recipe.AudioCodec = nullptr;
    ASSERT_TRUE(WriteAvMovieFixture(HerePath("renderer.avi"), recipe));
  }
  // Undoes SetUp in reverse order.
  void TearDown() override {
    unlink(HerePath("renderer.avi").c_str());
    K_CoUninitialize();
    K_TestRemoveClock();
  }
  // Uses EXPECT because ASSERT cannot return a value; if creation fails, callers get a null graph.
  static K_IGraphBuilder* NewGraph() {
    K_IGraphBuilder* graph = nullptr;
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&graph)));
    return graph;
  }
};

TEST_F(RendererFilterTest, EachOfferedTypeDeliversTheDueFrameInItsLayout) {
  const struct {
    const char* Name;
    K_GUID Subtype;
    int Offers;  // types offered until this one: YV12, NV12, YUY2, UYVY, RGB32, RGB24
    // Size of one picture in that layout, e.g. YV12 64 * 48 * 3 / 2 = 4608.
    size_t Bytes;
    int BitCount;
  } cases[] = {
      {"YV12", K_MEDIASUBTYPE_YV12, 1, 64 * 48 * 3 / 2, 12}, {"NV12", K_MEDIASUBTYPE_NV12, 2, 64 * 48 * 3 / 2, 12},
      {"YUY2", K_MEDIASUBTYPE_YUY2, 3, 64 * 48 * 2, 16},     {"UYVY", K_MEDIASUBTYPE_UYVY, 4, 64 * 48 * 2, 16},
      {"RGB32", K_MEDIASUBTYPE_RGB32, 5, 64 * 48 * 4, 32},   {"RGB24", K_MEDIASUBTYPE_RGB24, 6, 64 * 48 * 3, 24},
  };
  // Each subtype gets a new graph and renderer, so offers and samples start at 0 and the decoder's
  // offer order is seen afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    K_IGraphBuilder* graph = NewGraph();
    // The test keeps no reference of its own; from AddFilter on, only the graph's references keep
    // the renderer alive.
    auto* renderer = new OneTypeRenderer(c.Subtype);
    ASSERT_EQ(K_S_OK, graph->AddFilter(renderer, u"test"));
    // The renderer is already in the graph, so RenderFile connects the decoder's output to it
    // rather than to a new renderer.
    ASSERT_EQ(K_S_OK, graph->RenderFile(WindowsPath("renderer.avi").c_str(), nullptr));
    EXPECT_TRUE(renderer->IsConnected());
    // Offered in the decoder's order, the accepted type checked once more as it connects.
    EXPECT_EQ(c.Offers + 1, renderer->offers);
    EXPECT_EQ(64, renderer->header.biWidth);
    EXPECT_EQ(48, renderer->header.biHeight);
    EXPECT_EQ(c.BitCount, renderer->header.biBitCount);
    EXPECT_EQ(0, renderer->samples) << "nothing while stopped";

    K_IMediaControl* control = nullptr;
    ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control)));
    // Frames are 100 ms apart, so start + frame * 100 + 50 lands mid-frame: frame 4 is due by
    // start + 400 and the clock is set to start + 450.
    const K_DWORD start = K_timeGetTime();
    ASSERT_EQ(K_S_OK, control->Run());
    // The clock jumps ahead, skipping frames; each step checks that the picture shown is the one
    // due then.
    for (int frame : {0, 4, 11}) {
      SCOPED_TRACE(frame);
      K_TestSetClockMilliseconds(start + frame * 100 + 50);
      ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
      ASSERT_EQ(c.Bytes, renderer->last.size());
      const std::vector<std::uint8_t> xrgb = AsXrgb(renderer->last, c.Subtype, 64, 48);
      EXPECT_EQ(frame, ReadMovieFixtureFrameIndex(xrgb.data(), 64 * 4, 64, 48));
    }
    // Settling again without moving the clock must not draw anything more.
    const int samples = renderer->samples;
    ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
    EXPECT_EQ(samples, renderer->samples) << "a picture is delivered once";
    // The end: each picture when due up to the last, then the renderer's end of stream.
    for (int frame = 12; frame < 20; ++frame) {
      K_TestSetClockMilliseconds(start + frame * 100 + 50);
      ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
    }
    // Frames run 0 to 19, so start + 5000 is well past the last one's time and leaves room for the
    // end of stream.
    K_TestSetClockMilliseconds(start + 5000);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
    EXPECT_TRUE(renderer->HasEndOfStream());
    const std::vector<std::uint8_t> xrgb = AsXrgb(renderer->last, c.Subtype, 64, 48);
    EXPECT_EQ(19, ReadMovieFixtureFrameIndex(xrgb.data(), 64 * 4, 64, 48));
    control->Release();
    // Releasing the control interface alone does not free the renderer.
    EXPECT_EQ(0, destroyed);
    // The graph held the last reference, so releasing it must destroy the renderer.
    EXPECT_EQ(0u, graph->Release());
    EXPECT_EQ(1, destroyed) << "the graph let go of its filter";
    destroyed = 0;
  }
}

// Keeps the quality messages a renderer sends.
struct QualitySink final : K_IQualityControl {
  // Not reference counted, since AddRef and Release always return 1. The sink lives on the stack
  // and must be unset before it goes out of scope.
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return 1; }
  K_ULONG Release() override { return 1; }
  // Only the last sender is kept; every message is appended.
  K_HRESULT Notify(K_IBaseFilter* self, K_Quality quality) override {
    from = self;
    messages.push_back(quality);
    return K_S_OK;
  }
  K_HRESULT SetSink(K_IQualityControl*) override { return K_E_NOTIMPL; }
  K_IBaseFilter* from = nullptr;
  std::vector<K_Quality> messages;
};

TEST_F(RendererFilterTest, TheRendererAnswersForItsQualityAndSetupOnItsOneCount) {
  auto* renderer = new OneTypeRenderer(K_MEDIASUBTYPE_RGB32);
  K_IBaseFilter* filter = renderer;
  // Gives the test its one reference.
  filter->AddRef();
  for (const K_IID* iid : {&K_IID_IQualityControl, &K_IID_IQualProp, &K_IID_IAMovieSetup}) {
    K_IUnknown* unknown = nullptr;
    ASSERT_EQ(K_S_OK, filter->QueryInterface(*iid, reinterpret_cast<void**>(&unknown)));
    K_IUnknown* identity = nullptr;
    ASSERT_EQ(K_S_OK, unknown->QueryInterface(K_IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(static_cast<K_IUnknown*>(filter), identity);
    // The test's reference, unknown and identity make 3, so AddRef returns 4. All interfaces share
    // the filter's one count.
    EXPECT_EQ(4u, filter->AddRef());
    EXPECT_EQ(3u, filter->Release());
    identity->Release();
    unknown->Release();
  }
  K_IAMovieSetup* setup = nullptr;
  ASSERT_EQ(K_S_OK, filter->QueryInterface(K_IID_IAMovieSetup, reinterpret_cast<void**>(&setup)));
  EXPECT_EQ(K_S_FALSE, setup->Register()) << "the layer keeps no list of filters";
  EXPECT_EQ(K_S_FALSE, setup->Unregister());
  setup->Release();
  K_IQualityControl* control = nullptr;
  ASSERT_EQ(K_S_OK, filter->QueryInterface(K_IID_IQualityControl, reinterpret_cast<void**>(&control)));
  // Only Proportion is read back; the message goes through the sink unchanged.
  const K_Quality word{K_Famine, 900, -10, 20};
  // With no sink set, the renderer has nowhere to pass the message.
  EXPECT_EQ(K_E_FAIL, control->Notify(filter, word)) << "no sink";
  QualitySink sink;
  EXPECT_EQ(K_S_OK, control->SetSink(&sink));
  EXPECT_EQ(K_S_OK, control->Notify(filter, word));
  ASSERT_EQ(1u, sink.messages.size());
  EXPECT_EQ(900, sink.messages[0].Proportion);
  // Clears the sink, which lives on the stack, before the filter's last release.
  EXPECT_EQ(K_S_OK, control->SetSink(nullptr));
  control->Release();
  // The filter's last reference, so the renderer is destroyed.
  EXPECT_EQ(0u, filter->Release());
  EXPECT_EQ(1, destroyed);
}

TEST_F(RendererFilterTest, TheRendererCountsItsFramesAndTellsItsSinkHowLateEachWasDrawn) {
  K_IGraphBuilder* graph = NewGraph();
  auto* renderer = new OneTypeRenderer(K_MEDIASUBTYPE_RGB32);
  ASSERT_EQ(K_S_OK, graph->AddFilter(renderer, u"test"));
  ASSERT_EQ(K_S_OK, graph->RenderFile(WindowsPath("renderer.avi").c_str(), nullptr));
  K_IQualProp* figures = nullptr;
  K_IQualityControl* quality = nullptr;
  ASSERT_EQ(K_S_OK, renderer->QueryInterface(K_IID_IQualProp, reinterpret_cast<void**>(&figures)));
  ASSERT_EQ(K_S_OK, renderer->QueryInterface(K_IID_IQualityControl, reinterpret_cast<void**>(&quality)));
  QualitySink sink;
  ASSERT_EQ(K_S_OK, quality->SetSink(&sink));
  K_IMediaControl* control = nullptr;
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control)));
  // The clock is set before Pause so the run's frames can be placed at 1000 + n * 100 ms.
  K_TestSetClockMilliseconds(1000);
  // The first picture is the pause's cue, which counts in no figure.
  ASSERT_EQ(K_S_OK, control->Pause());
  K_OAFilterState state = -1;
  // Waits up to 5 s for the pause to finish, i.e. for the cue picture to arrive.
  ASSERT_EQ(K_S_OK, control->GetState(5000, &state));
  ASSERT_EQ(K_S_OK, control->Run());
  // Each next picture drawn 50 ms into its frame of 100 ms; the one at 700 ms fails to draw, which ends the stream.
  for (int frame = 1; frame < 7; ++frame) {
    K_TestSetClockMilliseconds(1000 + frame * 100 + 50);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
  }
  // Makes the draw of frame 7 fail. That counts as the one dropped frame, and the graph reports
  // K_EC_ERRORABORT.
  renderer->failNext = true;
  K_TestSetClockMilliseconds(1000 + 7 * 100 + 50);
  K_IMediaEvent* events = nullptr;
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events)));
  K_LONG code = 0;
  ASSERT_EQ(K_S_OK, events->WaitForCompletion(kCompletionLimitMs, &code));
  EXPECT_EQ(K_EC_ERRORABORT, code);
  events->Release();
  struct Figure {
    const char* Name;
    // A pointer to the figure's getter, so one loop reads each figure and checks it rejects a null
    // out pointer.
    K_HRESULT (K_IQualProp::*Read)(int*);
    int Expected;
  };
  const Figure expected[] = {
      {"drawn", &K_IQualProp::get_FramesDrawn, 6},
      {"dropped", &K_IQualProp::get_FramesDroppedInRenderer, 1},
      {"rate", &K_IQualProp::get_AvgFrameRate, 1000},  // five gaps of 100 ms: 10 a second
      {"jitter", &K_IQualProp::get_Jitter, 0},
      {"sync offset", &K_IQualProp::get_AvgSyncOffset, 50},
      {"sync deviation", &K_IQualProp::get_DevSyncOffset, 0},
  };
  for (const Figure& f : expected) {
    SCOPED_TRACE(f.Name);
    int value = -1;
    ASSERT_EQ(K_S_OK, (figures->*f.Read)(&value));
    EXPECT_EQ(f.Expected, value);
    EXPECT_EQ(K_E_POINTER, (figures->*f.Read)(nullptr));
  }
  // One message per drawn frame after the cue. Each was drawn 50 ms late, which is 500000 in 100
  // ns units, and frame i + 1 is stamped (i + 1) * 1000000.
  ASSERT_EQ(6u, sink.messages.size());
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<K_IBaseFilter*>(renderer), sink.from);
    EXPECT_EQ(K_Flood, sink.messages[i].Type);
    EXPECT_EQ(500000, sink.messages[i].Late);
    EXPECT_EQ(static_cast<K_REFERENCE_TIME>(i + 1) * 1000000, sink.messages[i].TimeStamp);
    EXPECT_EQ(1000, sink.messages[i].Proportion);
  }

  // From stopped the figures start again; a picture drawn on time is not late.
  ASSERT_EQ(K_S_OK, control->Stop());
  ASSERT_EQ(K_S_OK, control->Run());
  ASSERT_TRUE(KDirectShowTest_WaitSettled(graph));
  int drawn = -1, offset = -1, dropped = -1;
  EXPECT_EQ(K_S_OK, figures->get_FramesDrawn(&drawn));
  EXPECT_EQ(K_S_OK, figures->get_AvgSyncOffset(&offset));
  EXPECT_EQ(K_S_OK, figures->get_FramesDroppedInRenderer(&dropped));
  // After Stop and Run, only the new run's first picture counts: drawn on time, offset 0, nothing
  // dropped. The last message switches from K_Flood to K_Famine.
  EXPECT_EQ(1, drawn);
  EXPECT_EQ(0, offset);
  EXPECT_EQ(0, dropped);
  EXPECT_EQ(K_Famine, sink.messages.back().Type);
  // Clears the sink before the stack object goes away.
  quality->SetSink(nullptr);
  quality->Release();
  figures->Release();
  control->Release();
  EXPECT_EQ(0u, graph->Release());
  EXPECT_EQ(1, destroyed);
}

// An object that aggregates a renderer filter: its own IUnknown, the filter's interfaces for the rest.
class Aggregate final : public K_IUnknown {
 public:
  // The inner renderer gets this object as its outer, so its delegating IUnknown forwards here.
  // The non-delegating AddRef is the Aggregate's own hold on the inner object. references_ starts
  // at 1 for the creator.
  Aggregate() : inner_(new OneTypeRenderer(K_MEDIASUBTYPE_RGB32, this)) { inner_->NonDelegatingAddRef(); }
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    // IUnknown is answered by the outer object to keep one identity; every other interface comes
    // from the inner renderer, whose delegating counts land on the outer.
    if (iid != K_IID_IUnknown) return inner_->NonDelegatingQueryInterface(iid, object);
    *object = static_cast<K_IUnknown*>(this);
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  // At zero, the inner object's own reference is dropped before the outer deletes itself, so the
  // renderer goes with it.
  K_ULONG Release() override {
    const K_ULONG left = --references_;
    if (left == 0) {
      inner_->NonDelegatingRelease();
      delete this;
    }
    return left;
  }
  OneTypeRenderer* Inner() const { return inner_; }

 private:
  OneTypeRenderer* inner_;
  K_ULONG references_ = 1;
};

TEST_F(RendererFilterTest, AnAggregatedRendererAnswersThroughItsOuterObjectAndGoesWithIt) {
  auto* outer = new Aggregate;
  K_IBaseFilter* filter = nullptr;
  // The filter's AddRef goes to the outer object, taking its count from 1 to 2.
  ASSERT_EQ(K_S_OK, outer->QueryInterface(K_IID_IBaseFilter, reinterpret_cast<void**>(&filter)));
  EXPECT_EQ(static_cast<K_IBaseFilter*>(outer->Inner()), filter);
  // The creator and the filter interface make 2, so this AddRef returns 3.
  EXPECT_EQ(3u, outer->AddRef()) << "the filter's reference is the outer object's";
  outer->Release();
  for (const K_IID* iid : {&K_IID_IUnknown, &K_IID_IBaseFilter, &K_IID_IQualProp}) {
    K_IUnknown* asked = nullptr;
    ASSERT_EQ(K_S_OK, filter->QueryInterface(*iid, reinterpret_cast<void**>(&asked)));
    K_IUnknown* identity = nullptr;
    ASSERT_EQ(K_S_OK, asked->QueryInterface(K_IID_IUnknown, reinterpret_cast<void**>(&identity)));
    // Every interface, including the filter's own IUnknown, reports the outer object as its
    // identity.
    EXPECT_EQ(static_cast<K_IUnknown*>(outer), identity);
    identity->Release();
    asked->Release();
  }
  // In a graph, the graph's reference keeps the whole object alive.
  K_IGraphBuilder* graph = NewGraph();
  ASSERT_EQ(K_S_OK, graph->AddFilter(filter, u"aggregated"));
  ASSERT_EQ(K_S_OK, graph->RenderFile(WindowsPath("renderer.avi").c_str(), nullptr));
  EXPECT_TRUE(outer->Inner()->IsConnected());
  filter->Release();
  // After the filter pointer is released, the outer count is the creator's 1 plus the graph's 3,
  // so this Release returns 3.
  EXPECT_EQ(3u, outer->Release()) << "the graph's: on the filter, and twice on its connected pin";
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0u, graph->Release());
  EXPECT_EQ(1, destroyed) << "the last reference took the outer object and the filter with it";
}

TEST_F(RendererFilterTest, WithoutAClockEveryPictureIsDeliveredInTurnFromThePositionToTheEnd) {
  K_IGraphBuilder* graph = NewGraph();
  auto* renderer = new OneTypeRenderer(K_MEDIASUBTYPE_RGB32);
  ASSERT_EQ(K_S_OK, graph->AddFilter(renderer, u"test"));
  ASSERT_EQ(K_S_OK, graph->RenderFile(WindowsPath("renderer.avi").c_str(), nullptr));
  K_IMediaFilter* filter = nullptr;
  K_IMediaControl* control = nullptr;
  K_IMediaEvent* events = nullptr;
  K_IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&filter)));
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control)));
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events)));
  ASSERT_EQ(K_S_OK, graph->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)));
  // Without a sync source the renderer does not wait for due times, so pictures come as fast as
  // the stream supplies them.
  ASSERT_EQ(K_S_OK, filter->SetSyncSource(nullptr));
  struct Run {
    const char* Name;
    K_LONGLONG From;  // 100 ns
    int FirstFrame;
  };
  // From the start, then from the middle of frame 12 (the stream restarting at the key frame at or before it).
  for (const Run& run : {Run{"from the start", 0, 0}, Run{"from a position", 12500000, 12}}) {
    SCOPED_TRACE(run.Name);
    renderer->times.clear();
    // Stopping before each seek makes every run start from the stopped state, with times cleared.
    ASSERT_EQ(K_S_OK, control->Stop());
    K_LONGLONG from = run.From;
    ASSERT_EQ(K_S_OK, seeking->SetPositions(&from, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
    ASSERT_EQ(K_S_OK, control->Run());
    // The settable clock stands still the whole time.
    K_LONG code = 0;
    ASSERT_EQ(K_S_OK, events->WaitForCompletion(kCompletionLimitMs, &code));
    EXPECT_EQ(K_EC_COMPLETE, code);
    ASSERT_FALSE(renderer->times.empty());
    // 100 ms frames in 100 ns units, so dividing by 1000000 gives the frame index.
    const K_LONGLONG first = renderer->times.front() / 1000000;
    EXPECT_LE(first, run.FirstFrame);
    if (run.From == 0) {
      EXPECT_EQ(0, first);
    }
    // Frames run from first through 19 with none skipped: a first frame of 10 gives 10 samples.
    ASSERT_EQ(static_cast<size_t>(20 - first), renderer->times.size());
    for (size_t i = 0; i < renderer->times.size(); ++i)
      EXPECT_EQ((first + static_cast<K_LONGLONG>(i)) * 1000000, renderer->times[i]) << i;
    const std::vector<std::uint8_t> xrgb = AsXrgb(renderer->last, K_MEDIASUBTYPE_RGB32, 64, 48);
    EXPECT_EQ(19, ReadMovieFixtureFrameIndex(xrgb.data(), 64 * 4, 64, 48));
    EXPECT_TRUE(renderer->HasEndOfStream());
    K_LONGLONG position = 0, stop = 0;
    EXPECT_EQ(K_S_OK, seeking->GetCurrentPosition(&position));
    EXPECT_EQ(K_S_OK, seeking->GetStopPosition(&stop));
    // Once the run completes, the current position has reached the stop position.
    EXPECT_EQ(stop, position);
  }
  seeking->Release();
  events->Release();
  control->Release();
  filter->Release();
  EXPECT_EQ(0u, graph->Release());
}

TEST_F(RendererFilterTest, AFilterThatTakesNoTypeIsLeftOutAndTheNullRendererTakesAnything) {
  K_IGraphBuilder* graph = NewGraph();
  // The subtype the refusing renderer waits for; the test expects no offered type to match it.
  const K_GUID nothing = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  auto* refusing = new OneTypeRenderer(nothing);
  // A null filter is rejected and nothing is added.
  EXPECT_EQ(K_E_POINTER, graph->AddFilter(nullptr, u"none"));
  ASSERT_EQ(K_S_OK, graph->AddFilter(refusing, u"refusing"));
  // The file's one stream finds no renderer: nothing is rendered and the graph is left as it was.
  EXPECT_EQ(K_VFW_E_CANNOT_RENDER, graph->RenderFile(WindowsPath("renderer.avi").c_str(), nullptr));
  EXPECT_FALSE(refusing->IsConnected());
  EXPECT_EQ(7, refusing->offers) << "the stream's packets, then the decoder's six types";
  K_IEnumFilters* list = nullptr;
  ASSERT_EQ(K_S_OK, graph->EnumFilters(&list));
  K_IBaseFilter* held[2] = {};
  K_ULONG count = 0;
  // Asked for two filters, the enumerator returns K_S_FALSE with one. Only the refusing filter
  // remains, so the failed RenderFile left nothing else in the graph.
  EXPECT_EQ(K_S_FALSE, list->Next(2, held, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(refusing), held[0]);
  // Next added a reference to the filter, which is released here.
  held[0]->Release();
  list->Release();
  EXPECT_EQ(0u, graph->Release());
  EXPECT_EQ(1, destroyed);

  K_IBaseFilter* null = nullptr;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_NullRenderer, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IBaseFilter,
                                       reinterpret_cast<void**>(&null)));
  K_IPin* pin = nullptr;
  ASSERT_EQ(K_S_OK, null->FindPin(u"In", &pin));
  // A type made of the same unmatched GUIDs and no format block; the null renderer's input pin
  // still accepts it.
  const K_AM_MEDIA_TYPE any{nothing, nothing, 0, 0, 0, nothing, nullptr, 0, nullptr};
  EXPECT_EQ(K_S_OK, pin->QueryAccept(&any));
  K_PIN_DIRECTION direction = K_PINDIR_OUTPUT;
  EXPECT_EQ(K_S_OK, pin->QueryDirection(&direction));
  EXPECT_EQ(K_PINDIR_INPUT, direction);
  pin->Release();
  EXPECT_EQ(0u, null->Release());
  // While qedit.dll is listed as absent, creating the null renderer fails as an unregistered
  // class.
  K_TestApplyAbsentModulesText("qedit.dll");
  void* object = nullptr;
  EXPECT_EQ(K_REGDB_E_CLASSNOTREG, K_CoCreateInstance(K_CLSID_NullRenderer, nullptr, K_CLSCTX_INPROC_SERVER,
                                                      K_IID_IBaseFilter, &object));
  K_TestApplyAbsentModulesText("");
}

}  // namespace
