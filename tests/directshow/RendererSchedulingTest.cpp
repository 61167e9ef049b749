// A renderer written on the renderer bases, fed by a source the test drives on a streaming thread of its own, in the
// layer's filter graph on the settable clock: samples wait for their time, stops, flushes and a lost clock let them
// go, pauses hold them, late ones are drawn or dropped by the base's rule, and the end of stream follows the last.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "GraphTestSupport.h"

namespace {

constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

constexpr auto kLimit = std::chrono::seconds(60);  // the most any wait lasts: reached only by a fault
// One class id for both test filters: the source here and every renderer built on either base.
constexpr K_CLSID kFilterId = {0x5EED0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// The test's own media subtype: the source pin offers only this, and the renderer accepts it
// alongside RGB32.
constexpr K_GUID kSubtype = {0x5C, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr K_REFERENCE_TIME kMs = 10000;  // 100 ns units in a millisecond
// Marks a sample with no time: Sample::GetTime then fails and leaves its outputs alone, so the
// renderer records its own kNoTime default as the start.
constexpr K_REFERENCE_TIME kNoTime = -1;

// The one media type the source pin offers, at position 0, carrying kSubtype so both ends of
// ConnectDirect accept it.
K_AM_MEDIA_TYPE TestType() { return {K_MEDIATYPE_Video, kSubtype, 1, 0, 1, {}, nullptr, 0, nullptr}; }

// A one-byte sample spanning start .. end (kNoTime: it has no time).
class Sample final : public FixedTestSample {
 public:
  Sample(K_BYTE value, K_REFERENCE_TIME start, K_REFERENCE_TIME end) : value_(value), start_(start), end_(end) {}
  // Answers only IUnknown and IMediaSample; the out pointer is cleared first, so a refusal leaves
  // it null.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    *object = nullptr;
    if (iid != K_IID_IUnknown && iid != K_IID_IMediaSample) return K_E_NOINTERFACE;
    *object = this;
    return K_S_OK;
  }
  // AddRef and Release return fixed counts and never delete, so a Sample built on Send's stack can
  // be handed downstream; it is destroyed when Send returns.
  K_ULONG AddRef() override { return 2; }
  K_ULONG Release() override { return 1; }
  // Points at the single byte; the renderer records data[0] as the value drawn.
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    *buffer = &value_;
    return K_S_OK;
  }
  K_LONG GetSize() override { return 1; }
  // With no start, returns the not-set error before touching the outputs, so callers keep whatever
  // defaults they passed in.
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override {
    if (start_ == kNoTime) return K_VFW_E_SAMPLE_TIME_NOT_SET;
    *start = start_;
    *end = end_;
    return K_S_OK;
  }
  K_LONG GetActualDataLength() override { return 1; }

 private:
  K_BYTE value_;
  K_REFERENCE_TIME start_, end_;
};

class Source final : public K_CBaseFilter {
 public:
  Source() : K_CBaseFilter(kFilterId, nullptr), pin_(this) {}
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  // Delivers synchronously on the calling thread and returns the renderer's answer: the tests see
  // S_OK when it is drawn and S_FALSE when a stop or flush drops it while it waits.
  K_HRESULT Send(K_BYTE value, K_REFERENCE_TIME start, K_REFERENCE_TIME end) {
    Sample sample(value, start, end);
    return pin_.Deliver(&sample);
  }
  K_HRESULT End() { return pin_.DeliverEndOfStream(); }
  // Begin and end back to back; the begin is what lets a sample blocked in the renderer go.
  void Flush() {
    pin_.DeliverBeginFlush();
    pin_.DeliverEndFlush();
  }
  K_IPin* Out() { return &pin_; }

 private:
  class Pin final : public K_CBaseOutputPin {
   public:
    explicit Pin(K_CBaseFilter* filter) : K_CBaseOutputPin(filter, u"Out") {}
    // Accepts only kSubtype; any other type gets S_FALSE, a refusal.
    K_HRESULT CheckMediaType(const K_CMediaType* type) override { return type->subtype == kSubtype ? K_S_OK : K_S_FALSE; }
    // One type only: every position past 0 ends the enumeration.
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = TestType();
      return K_S_OK;
    }
  };
  Pin pin_;
};

// What a renderer of either base saw: the values drawn, and its waits.
struct Seen {
  // Guards every field below: the renderer writes them on the streaming thread while the test
  // thread reads them.
  std::mutex lock;
  // Notified on each draw and each wait start, waking DrawnAtLeast and WaitsAtLeast.
  std::condition_variable changed;
  std::vector<int> drawn;
  std::vector<K_REFERENCE_TIME> starts;  // of the samples drawn
  // How many times the renderer began waiting for a sample's time; the tests wait on it to know
  // the streaming thread is blocked before they move the clock, stop or flush.
  int waits = 0;
  // Waits (within the limit) until `n` samples were drawn, or `n` waits began.
  bool DrawnAtLeast(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    // False only when kLimit runs out; the tests assert on it so a hang becomes a failure.
    return changed.wait_for(guard, kLimit, [&] { return drawn.size() >= n; });
  }
  bool WaitsAtLeast(int n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kLimit, [&] { return waits >= n; });
  }
  // Returns a copy taken under the lock, so callers compare it with no lock held.
  std::vector<int> Drawn() {
    std::lock_guard<std::mutex> guard(lock);
    return drawn;
  }
};

// Base is K_CBaseRenderer or K_CBaseVideoRenderer; the tests run the same renderer on each to
// compare their rules.
template <typename Base>
class Renderer final : public Base {
 public:
  // seen is not owned; in Graph it is declared before the renderer, so it is built first and its
  // address is valid here.
  explicit Renderer(Seen* seen) : Base(kFilterId, "test", nullptr, nullptr), seen_(seen) {}
  // The test's type, and the pictures of a file in 32-bit RGB.
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    return type->subtype == kSubtype || type->subtype == K_MEDIASUBTYPE_RGB32 ? K_S_OK : K_E_FAIL;
  }
  // Records the sample's byte and start under the lock and wakes any waiter; a sample with no time
  // leaves start at kNoTime.
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    K_REFERENCE_TIME start = kNoTime, end = kNoTime;
    sample->GetTime(&start, &end);
    std::lock_guard<std::mutex> guard(seen_->lock);
    seen_->drawn.push_back(data[0]);
    seen_->starts.push_back(start);
    seen_->changed.notify_all();
    return K_S_OK;
  }
  // Counts each wait start so the test thread can tell the sample is held and not yet drawn.
  void OnWaitStart() override {
    std::lock_guard<std::mutex> guard(seen_->lock);
    ++seen_->waits;
    seen_->changed.notify_all();
  }
  // Pin 0 of the base is its input pin, which the source or a decoder connects to.
  K_IPin* In() { return this->GetPin(0); }

 private:
  Seen* seen_;
};

// Counts the quality messages a renderer sends, by type.
class QualitySink final : public K_IQualityControl {
 public:
  // Refuses every interface, clearing the out pointer.
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = nullptr;
    return K_E_NOINTERFACE;
  }
  K_ULONG AddRef() override { return 2; }
  K_ULONG Release() override { return 1; }
  // Called from the streaming thread; each message is stored under the lock for the test thread to
  // read after the run.
  K_HRESULT Notify(K_IBaseFilter*, K_Quality quality) override {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(quality);
    return K_S_OK;
  }
  K_HRESULT SetSink(K_IQualityControl*) override { return K_E_NOTIMPL; }
  std::mutex lock;
  std::vector<K_Quality> messages;
};

// A graph holding a source connected to a renderer of the given base.
template <typename Base>
struct Graph {
  // With the test's source connected to the renderer, or the renderer alone.
  explicit Graph(bool withSource = true) {
    // The graph object also serves as the reference clock: SetClock hands the builder itself to
    // SetSyncSource.
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
    builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events));
    // The renderer, built by the default member initializer before this body runs, goes in first,
    // so a graph made without a source still has it.
    EXPECT_EQ(K_S_OK, builder->AddFilter(renderer, u"renderer"));
    // Without a source, the caller adds and connects its own upstream filters.
    if (!withSource) return;
    source = new Source;
    EXPECT_EQ(K_S_OK, builder->AddFilter(source, u"source"));
    // A null type lets the pins negotiate: the source offers TestType and both pins accept
    // kSubtype.
    EXPECT_EQ(K_S_OK, builder->ConnectDirect(source->Out(), renderer->In(), nullptr));
  }
  ~Graph() {
    // Stop first, so a sample blocked in the renderer is let go before the interfaces are
    // released.
    control->Stop();
    events->Release();
    control->Release();
    // Zero means nothing else still holds the graph once the test is done.
    EXPECT_EQ(0u, builder->Release());
  }
  void SetClock(bool clock) {
    K_IMediaFilter* filter = nullptr;
    builder->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&filter));
    // true makes the graph's own clock the sync source; false removes it, so HasClock turns false
    // and a waiting sample is drawn at once.
    filter->SetSyncSource(clock ? builder : nullptr);
    filter->Release();
  }
  // The result carries no reference of its own: callers must not Release it, and it stays valid
  // only while the graph holds the renderer.
  template <typename Interface>
  Interface* Of(const K_IID& iid) {
    Interface* object = nullptr;
    EXPECT_EQ(K_S_OK, renderer->QueryInterface(iid, reinterpret_cast<void**>(&object)));
    object->Release();  // the renderer's own, alive with the graph
    return object;
  }
  Seen seen;
  Source* source = nullptr;
  Renderer<Base>* renderer = new Renderer<Base>(&seen);
  K_IGraphBuilder* builder = nullptr;
  K_IMediaControl* control = nullptr;
  K_IMediaEvent* events = nullptr;
};

class RendererSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settable clock goes in before COM starts and comes out after COM ends, so the graph only
    // ever reads the test's time.
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
  }
  void TearDown() override {
    K_CoUninitialize();
    K_TestRemoveClock();
  }
};

TEST_F(RendererSchedulingTest, ATimedSampleWaitsForTheClockToReachItsStart) {
  // Stream time starts at the clock reading when Run is called: here 1000 ms, so stream time
  // equals clock minus 1000.
  Graph<K_CBaseRenderer> g;
  EXPECT_TRUE(g.renderer->HasClock()) << "the graph gave its clock";
  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, g.control->Run());
  std::vector<K_HRESULT> results;
  // Runs on a thread of its own, so the test thread can move the clock while Send is blocked.
  Streaming streaming([&] {
    results.push_back(g.source->Send(1, 0, 100 * kMs));                  // due at once
    // Starts at 100.5 ms. At a clock of 1099 the stream is at 99 ms, not yet due; at 1100 it is at
    // 100 ms and the sample is released, since its start lies in that millisecond.
    results.push_back(g.source->Send(2, 100 * kMs + 5000, 200 * kMs));  // in the millisecond at 100 ms
  });
  // Sample 1 was due at once and drawn without waiting, so the first wait belongs to sample 2.
  ASSERT_TRUE(g.seen.WaitsAtLeast(1));
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn());
  K_TestSetClockMilliseconds(1099);
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn()) << "a millisecond early";
  K_TestSetClockMilliseconds(1100);
  ASSERT_TRUE(g.seen.DrawnAtLeast(2)) << "woken by the clock";
  ASSERT_TRUE(streaming.Join(g.control));
  EXPECT_EQ((std::vector<K_HRESULT>{K_S_OK, K_S_OK}), results);
  // Only sample 2 waited.
  EXPECT_EQ(1, g.seen.waits);
  int late = -1;
  EXPECT_EQ(K_S_OK, g.template Of<K_IQualProp>(K_IID_IQualProp)->get_AvgSyncOffset(&late));
  EXPECT_EQ(0, late) << "each drawn on time";
}

TEST_F(RendererSchedulingTest, OnTheRealClockAWaitingSampleIsLetGoByTheClockItself) {
  // Without the test clock, the real time must carry the stream 20 ms forward to the sample's
  // start.
  K_TestRemoveClock();
  Graph<K_CBaseRenderer> g;
  ASSERT_EQ(K_S_OK, g.control->Run());
  K_HRESULT result = K_E_FAIL;
  Streaming streaming([&] { result = g.source->Send(3, 20 * kMs, 40 * kMs); });
  ASSERT_TRUE(streaming.Join(g.control)) << "nothing else wakes it";
  EXPECT_EQ(K_S_OK, result);
  EXPECT_EQ((std::vector<int>{3}), g.seen.Drawn());
}

TEST_F(RendererSchedulingTest, SamplesWithoutATimeOrWithoutAClockAreDrawnAtOnce) {
  struct Case {
    const char* Name;
    bool Clock;
    K_REFERENCE_TIME Start;
  };
  // "no time" keeps a clock but sends an untimed sample; "no clock" sends a sample 500 ms ahead
  // with no clock to wait on.
  for (const Case& c : {Case{"no time", true, kNoTime}, Case{"no clock", false, 500 * kMs}}) {
    SCOPED_TRACE(c.Name);
    Graph<K_CBaseVideoRenderer> g;
    g.SetClock(c.Clock);
    EXPECT_EQ(c.Clock, g.renderer->HasClock());
    ASSERT_EQ(K_S_OK, g.control->Run());
    // Sent on the test thread itself: a wait here would block the test, which is why zero waits is
    // also checked.
    EXPECT_EQ(K_S_OK, g.source->Send(7, c.Start, c.Start + kMs));
    EXPECT_EQ((std::vector<int>{7}), g.seen.Drawn());
    EXPECT_EQ(0, g.seen.waits);
  }
}

TEST_F(RendererSchedulingTest, AStopAFlushOrALostClockLetsAWaitingSampleGoAtOnce) {
  enum class Release { Stop, Flush, NoClock };
  struct Case {
    const char* Name;
    Release How;
    K_HRESULT Result;
    std::vector<int> Drawn;
  };
  // A stop or flush drops the waiting sample and Send gets S_FALSE; losing the clock draws it and
  // Send gets S_OK.
  for (const Case& c : {Case{"stop", Release::Stop, K_S_FALSE, {}}, Case{"flush", Release::Flush, K_S_FALSE, {}},
                        Case{"clock gone", Release::NoClock, K_S_OK, {9}}}) {
    SCOPED_TRACE(c.Name);
    Graph<K_CBaseRenderer> g;
    ASSERT_EQ(K_S_OK, g.control->Run());
    K_HRESULT result = K_E_FAIL;
    // Due 10 s into the stream, with the clock never moved, so only the release under test can end
    // the wait.
    Streaming streaming([&] { result = g.source->Send(9, 10000 * kMs, 10001 * kMs); });
    ASSERT_TRUE(g.seen.WaitsAtLeast(1));
    if (c.How == Release::Stop) g.control->Stop();
    if (c.How == Release::Flush) g.source->Flush();
    if (c.How == Release::NoClock) g.SetClock(false);
    ASSERT_TRUE(streaming.Join(g.control)) << "without the clock moving";
    EXPECT_EQ(c.Result, result);
    EXPECT_EQ(c.Drawn, g.seen.Drawn());
  }
}

TEST_F(RendererSchedulingTest, PausedWhileASampleWaitsTheRendererHoldsItAndTheRunKeepsTheStreamTime) {
  Graph<K_CBaseRenderer> g;
  // Run at 1000, so sample 2, at 200 ms, is due at a clock of 1200.
  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, g.control->Run());
  Streaming streaming([&] {
    g.source->Send(1, 0, kMs);
    g.source->Send(2, 200 * kMs, 201 * kMs);
  });
  ASSERT_TRUE(g.seen.WaitsAtLeast(1));
  K_TestSetClockMilliseconds(1100);  // 100 ms into the stream
  ASSERT_EQ(K_S_OK, g.control->Pause());
  K_OAFilterState state = -1;
  EXPECT_EQ(K_S_OK, g.control->GetState(0, &state)) << "cued on the picture it drew";
  // The stream stays at 100 ms, so after Run at 5000 sample 2 is due at 5100, and 5099 is 1 ms
  // early.
  K_TestSetClockMilliseconds(5000);  // paused: the stream time stands
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn()) << "held while paused";
  ASSERT_EQ(K_S_OK, g.control->Run());
  K_TestSetClockMilliseconds(5099);
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn()) << "still 1 ms before its time";
  K_TestSetClockMilliseconds(5100);
  ASSERT_TRUE(streaming.Join(g.control));
  EXPECT_EQ((std::vector<int>{1, 2}), g.seen.Drawn());
}

TEST_F(RendererSchedulingTest, LateSamplesAreDrawnOrDroppedByTheBasesRuleAndEachIsToldToTheSink) {
  // Frames of 100 ms; the stream is 500 ms late when they begin to come.
  struct Send {
    K_DWORD Clock;
    K_REFERENCE_TIME Start;
  };
  // Stream time is the clock minus 1000. For example, the second send arrives at stream 500 ms for
  // a frame of 100–200 ms: 400 ms late.
  const Send sends[] = {{1500, 0},           // late, but nothing drawn yet
                        {1500, 100 * kMs},   // late past its end, a picture drawn 0 ms ago
                        {1550, 200 * kMs},   // likewise, 50 ms ago
                        {1600, 300 * kMs},   // late past its end, but no picture for 100 ms
                        {1650, 600 * kMs},   // late 50 ms, within its own time
                        {1650, 700 * kMs}};  // early: waits, then on time
  struct Case {
    const char* Name;
    bool Video;
    std::vector<int> Drawn;
  };
  // The plain renderer draws all six. The video renderer drops samples 1 and 2, whose ends are
  // already past while a picture was drawn within the last 100 ms; it draws 3 after 100 ms without
  // one, and 4 because it is late by less than its own length.
  for (const Case& c : {Case{"renderer", false, {0, 1, 2, 3, 4, 5}}, Case{"video renderer", true, {0, 3, 4, 5}}}) {
    SCOPED_TRACE(c.Name);
    // Reset per case, since the previous case left the clock at 1700.
    K_TestSetClockMilliseconds(1000);
    // Generic so the same run serves both graph types.
    const auto play = [&](auto& g) {
      // Lives only in this lambda, so the sink is unset from the renderer before the lambda ends.
      QualitySink sink;
      g.template Of<K_IQualityControl>(K_IID_IQualityControl)->SetSink(&sink);
      ASSERT_EQ(K_S_OK, g.control->Run());
      for (size_t i = 0; i < 6; ++i) {
        K_TestSetClockMilliseconds(sends[i].Clock);
        // The first five are late and never wait, so they are sent on the test thread; the sixth,
        // 50 ms early, goes on a streaming thread.
        if (i < 5) {
          EXPECT_EQ(K_S_OK, g.source->Send(static_cast<K_BYTE>(i), sends[i].Start, sends[i].Start + 100 * kMs));
          continue;
        }
        Streaming streaming([&] { g.source->Send(5, sends[i].Start, sends[i].Start + 100 * kMs); });
        ASSERT_TRUE(g.seen.WaitsAtLeast(1));
        // Stream 700 ms: the sixth sample's start, so it is drawn with zero lateness.
        K_TestSetClockMilliseconds(1700);
        ASSERT_TRUE(streaming.Join(g.control));
      }
      EXPECT_EQ(c.Drawn, g.seen.Drawn());
      K_IQualProp* figures = g.template Of<K_IQualProp>(K_IID_IQualProp);
      int drawn = -1, dropped = -1;
      figures->get_FramesDrawn(&drawn);
      figures->get_FramesDroppedInRenderer(&dropped);
      EXPECT_EQ(static_cast<int>(c.Drawn.size()), drawn);
      // Every sample is counted as drawn or dropped: for the video renderer that is 4 drawn and 2
      // dropped.
      EXPECT_EQ(6 - drawn, dropped);
      std::lock_guard<std::mutex> guard(sink.lock);
      ASSERT_EQ(6u, sink.messages.size()) << "one for each sample, drawn or dropped";
      for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(K_Flood, sink.messages[i].Type);
        EXPECT_EQ(sends[i].Start, sink.messages[i].TimeStamp);
        // Lateness is stream time minus start: for sample 1, (1500 − 1000) ms − 100 ms = 400 ms,
        // in 100 ns units.
        EXPECT_EQ((sends[i].Clock - 1000) * kMs - sends[i].Start, sink.messages[i].Late);
      }
      EXPECT_EQ(K_Famine, sink.messages[5].Type) << "drawn on time";
      EXPECT_EQ(0, sink.messages[5].Late);
      g.template Of<K_IQualityControl>(K_IID_IQualityControl)->SetSink(nullptr);
    };
    if (c.Video) {
      Graph<K_CBaseVideoRenderer> g;
      play(g);
    } else {
      Graph<K_CBaseRenderer> g;
      play(g);
    }
  }
}

TEST_F(RendererSchedulingTest, TheEndOfStreamComesAfterTheLastScheduledSampleIsShown) {
  Graph<K_CBaseRenderer> g;
  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, g.control->Run());
  // Due at 300 ms, a clock of 1300.
  Streaming streaming([&] { g.source->Send(1, 300 * kMs, 400 * kMs); });
  ASSERT_TRUE(g.seen.WaitsAtLeast(1));
  // The end comes on another thread while the sample waits: it is taken, and told once the sample is drawn.
  EXPECT_EQ(K_S_OK, g.source->End());
  EXPECT_FALSE(g.renderer->HasEndOfStream());
  K_LONG code = 0;
  K_LONG_PTR p1 = 0, p2 = 0;
  // A zero timeout with no event queued gives E_ABORT: the end is held until the sample is drawn.
  EXPECT_EQ(K_E_ABORT, g.events->GetEvent(&code, &p1, &p2, 0));
  K_TestSetClockMilliseconds(1300);
  ASSERT_TRUE(streaming.Join(g.control));
  EXPECT_TRUE(g.renderer->HasEndOfStream());
  ASSERT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
  EXPECT_EQ(K_EC_COMPLETE, code);
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn());

  // A stop drops a waiting sample and the end that came behind it.
  ASSERT_EQ(K_S_OK, g.control->Stop());
  // The clock still reads 1300 here; sample 2 is due 900 ms after this Run, so it waits, making
  // the second wait in all.
  ASSERT_EQ(K_S_OK, g.control->Run());
  Streaming dropped([&] { g.source->Send(2, 900 * kMs, 901 * kMs); });
  ASSERT_TRUE(g.seen.WaitsAtLeast(2));
  EXPECT_EQ(K_S_OK, g.source->End());
  // Stopping drops both the held sample and the end queued behind it: no end of stream and no new
  // picture.
  ASSERT_EQ(K_S_OK, g.control->Stop());
  ASSERT_TRUE(dropped.Join(g.control));
  EXPECT_FALSE(g.renderer->HasEndOfStream());
  EXPECT_EQ((std::vector<int>{1}), g.seen.Drawn());
}

TEST_F(RendererSchedulingTest, AFilePlayedThroughTheLayersFiltersIsDrawnFrameByFrameAsTheClockMakesEachDue) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = nullptr;
  recipe.Frames = 5;  // 10 a second
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("scheduled.avi"), recipe));
  {
    // Without the test source: the file's source filter and the decoder that Connect adds feed the
    // renderer.
    Graph<K_CBaseVideoRenderer> g(false);
    K_IBaseFilter* file = nullptr;
    ASSERT_EQ(K_S_OK, g.builder->AddSourceFilter(WindowsPath("scheduled.avi").c_str(), u"file", &file));
    K_IPin* video = nullptr;
    ASSERT_EQ(K_S_OK, file->FindPin(u"Video", &video));
    ASSERT_EQ(K_S_OK, g.builder->Connect(video, g.renderer->In())) << "through the layer's video decoder";
    video->Release();
    file->Release();
    K_TestSetClockMilliseconds(1000);
    ASSERT_EQ(K_S_OK, g.control->Run());
    // Frame n is due at 1000 + 100·n ms. After each is drawn, the test checks that the next one is
    // waiting and not yet drawn; the last frame has no next one.
    for (int frame = 0; frame < recipe.Frames; ++frame) {
      SCOPED_TRACE(frame);
      K_TestSetClockMilliseconds(1000 + frame * 100);
      ASSERT_TRUE(g.seen.DrawnAtLeast(static_cast<size_t>(frame) + 1));
      if (frame + 1 == recipe.Frames) break;
      ASSERT_TRUE(g.seen.WaitsAtLeast(frame + 1)) << "the next frame waits for its time";
      EXPECT_EQ(static_cast<size_t>(frame) + 1, g.seen.Drawn().size());
    }
    K_LONG code = 0;
    ASSERT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code)) << "the end after the last frame";
    EXPECT_EQ(K_EC_COMPLETE, code);
    std::lock_guard<std::mutex> guard(g.seen.lock);
    ASSERT_EQ(static_cast<size_t>(recipe.Frames), g.seen.starts.size());
    // Each start must lie within 1 ms of n × 100 ms.
    for (int frame = 0; frame < recipe.Frames; ++frame)
      EXPECT_NEAR(frame * 100.0 * kMs, static_cast<double>(g.seen.starts[frame]), kMs) << frame;
  }
  // Removed after the block has released the graph and its source filter.
  unlink(HerePath("scheduled.avi").c_str());
}

}  // namespace
