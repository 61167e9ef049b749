// Filters of a program connected to one another in the layer's filter graph, written here on the base classes: a
// source the test drives (it is the streaming thread), a converter, a transform-in-place filter and renderers.
// Enumeration and removal, connection by media type (directly and through the graph's filters), the states in
// order, the end event once every renderer has ended, pause cueing, the memory reader's async reads, and exact
// reference counts: nothing is left alive once the graph goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "MovieFixture.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/DirectShow/KTransInPlace.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KText.h"
#include "../support/WholeFile.h"
#include "GraphTestSupport.h"

namespace {

constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

constexpr auto kLimit = std::chrono::seconds(60);  // the most any wait lasts: reached only by a fault
constexpr K_CLSID kTestFilterId = {0x5EED0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_GUID kSubtypeA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr K_GUID kSubtypeB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr K_GUID kSubtypeC = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr K_GUID kTestFormat = {0xF0F0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

int live = 0;  // test filters made and not yet destroyed

K_BYTE formatBlock[4] = {1, 2, 3, 4};

K_AM_MEDIA_TYPE TypeOf(const K_GUID& subtype) {
  return {K_MEDIATYPE_Video, subtype, 1, 0, 1, kTestFormat, nullptr, sizeof formatBlock, formatBlock};
}

// The count of an object's references, read without changing it.
template <typename Object>
K_ULONG Count(Object* object) {
  object->AddRef();
  return object->Release();
}

// A one-byte sample on the stack; its count must be back at 1 when the call that takes it returns.
class TestSample final : public FixedTestSample {
 public:
  TestSample(K_BYTE value, K_REFERENCE_TIME start) : value_(value), start_(start) {}
  ~TestSample() { EXPECT_EQ(1u, references_); }
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    *object = nullptr;
    if (iid != K_IID_IUnknown && iid != K_IID_IMediaSample) return K_E_NOINTERFACE;
    *object = this;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override { return --references_; }
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    *buffer = &value_;
    return K_S_OK;
  }
  K_LONG GetSize() override { return 1; }
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override {
    *start = start_;
    *end = start_ + 1;
    return K_S_OK;
  }
  K_LONG GetActualDataLength() override { return 1; }

 private:
  K_BYTE value_;
  K_REFERENCE_TIME start_;
  K_ULONG references_ = 1;
};

// Who changed state, in order, across the filters of a test.
std::mutex logLock;
std::vector<std::string> stateLog;
void LogState(const std::string& entry) {
  std::lock_guard<std::mutex> guard(logLock);
  stateLog.push_back(entry);
}

// A source of the given types, in order of preference; the test delivers its samples and its end of stream.
class TestSource final : public K_CBaseFilter {
 public:
  TestSource(std::string name, std::vector<K_GUID> subtypes)
      : K_CBaseFilter(kTestFilterId, nullptr), name_(std::move(name)), pin_(this, std::move(subtypes)) {
    ++live;
  }
  ~TestSource() override { --live; }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_HRESULT Run(K_REFERENCE_TIME start) override {
    LogState(name_ + " run");
    return K_CBaseFilter::Run(start);
  }
  K_HRESULT Send(K_BYTE value) {
    TestSample sample(value, value);
    return pin_.Deliver(&sample);
  }
  K_HRESULT End() { return pin_.DeliverEndOfStream(); }
  K_HRESULT Flush() {
    pin_.DeliverBeginFlush();
    return pin_.DeliverEndFlush();
  }
  K_IPin* Out() { return &pin_; }

 private:
  class Pin final : public K_CBaseOutputPin {
   public:
    Pin(K_CBaseFilter* filter, std::vector<K_GUID> subtypes)
        : K_CBaseOutputPin(filter, u"Out"), subtypes_(std::move(subtypes)) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      for (const K_GUID& subtype : subtypes_)
        if (type->subtype == subtype) return K_S_OK;
      return K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position < 0 || position >= static_cast<int>(subtypes_.size())) return K_VFW_S_NO_MORE_ITEMS;
      *type = TypeOf(subtypes_[position]);
      return K_S_OK;
    }

   private:
    std::vector<K_GUID> subtypes_;
  };
  std::string name_;
  Pin pin_;
};

// Takes one subtype and keeps the value of each sample it draws; tells when it holds a sample while cued.
class TestRenderer final : public K_CBaseRenderer {
 public:
  TestRenderer(std::string name, const K_GUID& subtype)
      : K_CBaseRenderer(kTestFilterId, "test", nullptr, nullptr), name_(std::move(name)), subtype_(subtype) {
    ++live;
  }
  ~TestRenderer() override { --live; }
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    return type->majortype == K_MEDIATYPE_Video && type->subtype == subtype_ ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    K_REFERENCE_TIME start = 0, end = 0;
    sample->GetTime(&start, &end);
    std::lock_guard<std::mutex> guard(lock_);
    drawn_.push_back(data[0]);
    times_.push_back(start);
    return K_S_OK;
  }
  void OnWaitStart() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++holds_;
    changed_.notify_all();
  }
  K_HRESULT Run(K_REFERENCE_TIME start) override {
    LogState(name_ + " run");
    return K_CBaseRenderer::Run(start);
  }
  std::vector<int> Drawn() {
    std::lock_guard<std::mutex> guard(lock_);
    return drawn_;
  }
  std::vector<K_REFERENCE_TIME> Times() {  // the start of each sample drawn
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }
  // Waits (within the limit) until the renderer holds its `n`th sample.
  bool WaitHolding(int n) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kLimit, [&] { return holds_ >= n; });
  }
  K_IPin* In() {
    K_IPin* pin = nullptr;
    FindPin(u"In", &pin);
    pin->Release();  // the filter's own, alive with it
    return pin;
  }

 private:
  std::string name_;
  K_GUID subtype_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> drawn_;
  std::vector<K_REFERENCE_TIME> times_;
  int holds_ = 0;
};

// Turns subtype A into subtype B, passing each sample on unchanged.
class Converter final : public K_CBaseFilter {
 public:
  Converter() : K_CBaseFilter(kTestFilterId, nullptr), in_(this), out_(this) { ++live; }
  ~Converter() override { --live; }
  int GetPinCount() override { return 2; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? static_cast<K_CBasePin*>(&in_) : n == 1 ? &out_ : nullptr; }

 private:
  class In final : public K_CBaseInputPin {
   public:
    explicit In(Converter* owner) : K_CBaseInputPin(owner, u"In"), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == kSubtypeA ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT Receive(K_IMediaSample* sample) override {
      const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
      return hr != K_S_OK ? hr : owner_->out_.Deliver(sample);
    }
    K_HRESULT EndOfStream() override { return owner_->out_.DeliverEndOfStream(); }

   private:
    Converter* owner_;
  };
  class Out final : public K_CBaseOutputPin {
   public:
    explicit Out(Converter* owner) : K_CBaseOutputPin(owner, u"Out") {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == kSubtypeB ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = TypeOf(kSubtypeB);
      return K_S_OK;
    }
  };
  In in_;
  Out out_;
};

// Adds one to each sample of subtype A; drops a sample of 0x7F, fails on one of 0x6F.
class AddOne final : public K_CTransInPlaceFilter {
 public:
  AddOne() : K_CTransInPlaceFilter("add one", nullptr, kTestFilterId, nullptr) { ++live; }
  ~AddOne() override { --live; }
  K_HRESULT CheckInputType(const K_CMediaType* type) override {
    return type->subtype == kSubtypeA ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT Transform(K_IMediaSample* sample) override {
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (data[0] == 0x7F) return K_S_FALSE;
    if (data[0] == 0x6F) return K_E_FAIL;
    ++data[0];
    return K_S_OK;
  }
};

// Inputs that take subtype A and outputs that offer one subtype each: a filter that forks a stream or joins streams
// (connected, never run). Its pins are In0, In1, ... and Out0, Out1, ...
class Junction final : public K_CBaseFilter {
 public:
  Junction(int inputs, const std::vector<K_GUID>& outputs) : K_CBaseFilter(kTestFilterId, nullptr) {
    static const char16_t* const kIn[] = {u"In0", u"In1", u"In2"};
    static const char16_t* const kOut[] = {u"Out0", u"Out1", u"Out2"};
    for (int n = 0; n < inputs; ++n) pins_.push_back(std::make_unique<In>(this, kIn[n]));
    for (size_t n = 0; n < outputs.size(); ++n) pins_.push_back(std::make_unique<Out>(this, kOut[n], outputs[n]));
    ++live;
  }
  ~Junction() override { --live; }
  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  K_CBasePin* GetPin(int n) override {
    return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[static_cast<size_t>(n)].get() : nullptr;
  }

 private:
  class In final : public K_CBaseInputPin {
   public:
    In(Junction* owner, const char16_t* name) : K_CBaseInputPin(owner, name) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == kSubtypeA ? K_S_OK : K_S_FALSE;
    }
  };
  class Out final : public K_CBaseOutputPin {
   public:
    Out(Junction* owner, const char16_t* name, const K_GUID& subtype) : K_CBaseOutputPin(owner, name), subtype_(subtype) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == subtype_ ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = TypeOf(subtype_);
      return K_S_OK;
    }

   private:
    K_GUID subtype_;
  };
  std::vector<std::unique_ptr<K_CBasePin>> pins_;
};

K_IPin* PinOf(K_IBaseFilter* filter, const char16_t* name) {
  K_IPin* pin = nullptr;
  EXPECT_EQ(K_S_OK, filter->FindPin(name, &pin));
  pin->Release();  // the filter's own, alive with it
  return pin;
}

K_IPin* PeerOf(K_IPin* pin) {
  K_IPin* peer = nullptr;
  if (pin->ConnectedTo(&peer) != K_S_OK) return nullptr;
  peer->Release();
  return peer;
}

// The graph with the interfaces the tests drive; its release must be the last and leave no test filter alive.
struct Graph {
  Graph() {
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
    builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events));
  }
  ~Graph() {
    events->Release();
    control->Release();
    EXPECT_EQ(0u, builder->Release());
    EXPECT_EQ(0, live) << "a filter outlived its graph";
  }
  // Adds a filter of the test's, which the graph alone then holds.
  template <typename Filter>
  Filter* Add(Filter* filter, const char16_t* name) {
    EXPECT_EQ(K_S_OK, builder->AddFilter(filter, name));
    return filter;
  }
  K_HRESULT Event(K_LONG* code, K_LONG_PTR* param1 = nullptr) {
    K_LONG_PTR p1 = 0, p2 = 0;
    const K_HRESULT hr = events->GetEvent(code, &p1, &p2, 0);
    if (param1 != nullptr) *param1 = p1;
    return hr;
  }
  K_IGraphBuilder* builder = nullptr;
  K_IMediaControl* control = nullptr;
  K_IMediaEvent* events = nullptr;
};

class FilterConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
    live = 0;
    stateLog.clear();
  }
  void TearDown() override {
    K_CoUninitialize();
    K_TestRemoveClock();
  }
};

TEST_F(FilterConnectionTest, EnumerationFollowsTheOrderOfAdditionAndGoesOutOfSyncWhenAFilterIsRemoved) {
  Graph g;
  TestSource* a = g.Add(new TestSource("a", {kSubtypeA}), u"a");
  TestRenderer* b = g.Add(new TestRenderer("b", kSubtypeA), u"b");
  AddOne* c = g.Add(new AddOne, u"c");
  EXPECT_EQ(1u, Count(a)) << "the graph's reference only";

  K_IEnumFilters* list = nullptr;
  ASSERT_EQ(K_S_OK, g.builder->EnumFilters(&list));
  EXPECT_EQ(4u, Count(g.builder)) << "the enumerator holds the graph, besides the two interfaces of the test";
  K_IBaseFilter* got[3] = {};
  K_ULONG fetched = 0;
  EXPECT_EQ(K_E_INVALIDARG, list->Next(2, got, nullptr));
  ASSERT_EQ(K_S_OK, list->Next(2, got, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(a), got[0]);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(b), got[1]);
  EXPECT_EQ(2u, Count(a)) << "each filter handed out is referenced";
  got[0]->Release();
  got[1]->Release();
  K_IEnumFilters* copy = nullptr;
  ASSERT_EQ(K_S_OK, list->Clone(&copy));
  ASSERT_EQ(K_S_FALSE, list->Next(3, got, &fetched));  // one left
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(c), got[0]);
  got[0]->Release();
  EXPECT_EQ(K_S_OK, copy->Next(1, got, nullptr)) << "the clone goes on from where it was made";
  EXPECT_EQ(static_cast<K_IBaseFilter*>(c), got[0]);
  got[0]->Release();
  EXPECT_EQ(K_S_FALSE, copy->Skip(1));
  ASSERT_EQ(K_S_OK, copy->Reset());
  EXPECT_EQ(K_S_OK, copy->Skip(2));
  EXPECT_EQ(K_S_OK, copy->Next(1, got, nullptr));
  EXPECT_EQ(static_cast<K_IBaseFilter*>(c), got[0]);
  got[0]->Release();

  // Removal: an enumerator made before it is out of step until reset, and then lists what is left.
  b->AddRef();
  ASSERT_EQ(K_S_OK, g.builder->RemoveFilter(b));
  EXPECT_EQ(1u, Count(b)) << "the graph let go of it";
  EXPECT_EQ(K_VFW_E_NOT_FOUND, g.builder->RemoveFilter(b));
  EXPECT_EQ(K_VFW_E_ENUM_OUT_OF_SYNC, copy->Next(1, got, nullptr));
  EXPECT_EQ(K_VFW_E_ENUM_OUT_OF_SYNC, list->Skip(1));
  ASSERT_EQ(K_S_OK, list->Reset());
  ASSERT_EQ(K_S_FALSE, list->Next(3, got, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(a), got[0]);
  EXPECT_EQ(static_cast<K_IBaseFilter*>(c), got[1]);
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(0u, b->Release());
  EXPECT_EQ(2, live);
  EXPECT_EQ(K_E_POINTER, g.builder->RemoveFilter(nullptr));
  EXPECT_EQ(0u, copy->Release());
  EXPECT_EQ(0u, list->Release());
  EXPECT_EQ(3u, Count(g.builder));
}

TEST_F(FilterConnectionTest, ADirectConnectionTakesTheFirstTypeBothSidesAcceptAndRefusesWhatCannotBe) {
  Graph g;
  TestSource* source = g.Add(new TestSource("source", {kSubtypeC, kSubtypeA}), u"source");
  TestRenderer* renderer = g.Add(new TestRenderer("renderer", kSubtypeA), u"renderer");
  TestRenderer* other = g.Add(new TestRenderer("other", kSubtypeA), u"other");
  auto* outside = new TestRenderer("outside", kSubtypeA);
  outside->AddRef();
  const K_AM_MEDIA_TYPE typeC = TypeOf(kSubtypeC);
  struct Case {
    const char* name;
    K_IPin* output;
    K_IPin* input;
    const K_AM_MEDIA_TYPE* type;
    K_HRESULT result;
  };
  for (const Case& c : {Case{"a type the renderer refuses", source->Out(), renderer->In(), &typeC,
                             K_VFW_E_TYPE_NOT_ACCEPTED},
                        Case{"a filter outside the graph", source->Out(), outside->In(), nullptr, K_VFW_E_NOT_IN_GRAPH},
                        Case{"two inputs", other->In(), renderer->In(), nullptr, K_VFW_E_INVALID_DIRECTION},
                        Case{"a null pin", nullptr, renderer->In(), nullptr, K_E_POINTER}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, g.builder->ConnectDirect(c.output, c.input, c.type));
    EXPECT_EQ(nullptr, PeerOf(source->Out()));
    EXPECT_FALSE(renderer->IsConnected());
  }
  EXPECT_EQ(1u, Count(source)) << "no failed try left a reference behind";
  EXPECT_EQ(1u, Count(renderer));

  // Without a type: the source's first that the renderer takes.
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), renderer->In(), nullptr));
  EXPECT_EQ(renderer->In(), PeerOf(source->Out()));
  EXPECT_EQ(source->Out(), PeerOf(renderer->In()));
  K_AM_MEDIA_TYPE connected{};
  ASSERT_EQ(K_S_OK, renderer->In()->ConnectionMediaType(&connected));
  EXPECT_EQ(kSubtypeA, connected.subtype);
  ASSERT_EQ(sizeof formatBlock, connected.cbFormat);
  EXPECT_NE(formatBlock, connected.pbFormat) << "a copy of its own";
  EXPECT_EQ(0, std::memcmp(formatBlock, connected.pbFormat, sizeof formatBlock));
  K_FreeMediaType(&connected);
  EXPECT_EQ(2u, Count(source)) << "the graph's and the renderer's pin's";
  EXPECT_EQ(3u, Count(renderer)) << "the graph's, the source's pin's and its sample input's";
  EXPECT_EQ(K_VFW_E_ALREADY_CONNECTED, g.builder->ConnectDirect(source->Out(), other->In(), nullptr));
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(K_VFW_E_NOT_STOPPED, g.builder->Disconnect(source->Out()));
  EXPECT_EQ(K_VFW_E_NOT_STOPPED, g.builder->ConnectDirect(other->In(), renderer->In(), nullptr));
  EXPECT_EQ(K_VFW_E_NOT_STOPPED, g.builder->RemoveFilter(renderer));
  ASSERT_EQ(K_S_OK, g.control->Stop());

  // Each side lets go of its own.
  ASSERT_EQ(K_S_OK, g.builder->Disconnect(source->Out()));
  EXPECT_EQ(1u, Count(renderer));
  EXPECT_TRUE(renderer->IsConnected()) << "until its own side is disconnected";
  ASSERT_EQ(K_S_OK, g.builder->Disconnect(renderer->In()));
  EXPECT_EQ(1u, Count(source));
  EXPECT_EQ(K_S_FALSE, g.builder->Disconnect(renderer->In()));
  EXPECT_EQ(K_VFW_E_NOT_CONNECTED, renderer->In()->ConnectionMediaType(&connected));

  // A type naming its major type only lets the source choose within it; the graph disconnects what is left.
  const K_AM_MEDIA_TYPE video{K_MEDIATYPE_Video, {}, 0, 0, 0, {}, nullptr, 0, nullptr};
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), other->In(), &video));
  EXPECT_EQ(K_S_OK, other->In()->ConnectionMediaType(&connected));
  EXPECT_EQ(kSubtypeA, connected.subtype);
  K_FreeMediaType(&connected);
  EXPECT_EQ(0u, outside->Release());
}

TEST_F(FilterConnectionTest, AFilterGoingWithItsSideOfAConnectionLeftLetsGoOfItsPeer) {
  auto* source = new TestSource("source", {kSubtypeA});
  auto* renderer = new TestRenderer("renderer", kSubtypeA);
  source->AddRef();
  renderer->AddRef();
  ASSERT_EQ(K_S_OK, source->Out()->Connect(renderer->In(), nullptr));
  ASSERT_EQ(K_S_OK, renderer->In()->Disconnect());  // the source's side stays connected
  EXPECT_EQ(1u, Count(source));
  EXPECT_EQ(3u, Count(renderer));
  EXPECT_EQ(2u, renderer->Release());
  EXPECT_EQ(0u, source->Release());
  EXPECT_EQ(0, live) << "the source took its references on the renderer with it";
}

TEST_F(FilterConnectionTest, ConnectPutsTheGraphsOwnFiltersBetweenPinsThatDoNotTakeEachOther) {
  Graph g;
  TestSource* source = g.Add(new TestSource("source", {kSubtypeA}), u"source");
  TestRenderer* renderer = g.Add(new TestRenderer("renderer", kSubtypeB), u"renderer");
  EXPECT_EQ(K_VFW_E_CANNOT_CONNECT, g.builder->Connect(source->Out(), renderer->In()));
  EXPECT_EQ(nullptr, PeerOf(source->Out()));

  // A filter that takes A but gives A too leads nowhere on its own: what the try connected is let go.
  AddOne* addOne = g.Add(new AddOne, u"add one");
  EXPECT_EQ(K_VFW_E_CANNOT_CONNECT, g.builder->Connect(source->Out(), renderer->In()));
  EXPECT_EQ(nullptr, PeerOf(source->Out()));
  EXPECT_EQ(nullptr, PeerOf(PinOf(addOne, u"Input")));
  EXPECT_EQ(1u, Count(addOne));
  EXPECT_EQ(1u, Count(source));

  // With the converter the graph's filters, tried in the order they were added, make a chain of two.
  Converter* converter = g.Add(new Converter, u"converter");
  ASSERT_EQ(K_S_OK, g.builder->Connect(source->Out(), renderer->In()));
  EXPECT_EQ(PinOf(addOne, u"Input"), PeerOf(source->Out()));
  EXPECT_EQ(PinOf(converter, u"In"), PeerOf(PinOf(addOne, u"Output")));
  EXPECT_EQ(renderer->In(), PeerOf(PinOf(converter, u"Out")));

  // Streaming through it: the in-place change, a sample the transform drops, one it fails (an abort event).
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(K_S_OK, source->Send(1));
  EXPECT_EQ(K_S_OK, source->Send(0x7F));
  EXPECT_EQ(K_E_FAIL, source->Send(0x6F));
  EXPECT_EQ((std::vector<int>{2}), renderer->Drawn());
  K_LONG code = 0;
  K_LONG_PTR param1 = 0;
  ASSERT_EQ(K_S_OK, g.Event(&code, &param1));
  EXPECT_EQ(K_EC_ERRORABORT, code);
  EXPECT_EQ(K_E_FAIL, static_cast<K_HRESULT>(param1));
  EXPECT_EQ(K_E_ABORT, g.Event(&code));
  ASSERT_EQ(K_S_OK, g.control->Stop());
  EXPECT_EQ(K_VFW_E_WRONG_STATE, source->Send(5)) << "stopped, the chain takes nothing";
}

// Every connection in the graph, "filter/pin>filter/pin" from the output's side, the filters named as the test named
// them ("added" for those the graph added itself); and how many filters the graph holds.
std::set<std::string> LinksOf(K_IGraphBuilder* graph, const std::vector<std::pair<K_IBaseFilter*, std::string>>& names,
                              int* filters) {
  const auto nameOf = [&](K_IPin* pin) {
    K_PIN_INFO info{};
    pin->QueryPinInfo(&info);
    std::string name = "added";
    for (const auto& named : names)
      if (named.first == info.pFilter) name = named.second;
    if (info.pFilter != nullptr) info.pFilter->Release();
    name += "/";
    for (const K_WCHAR* c = info.achName; *c != 0; ++c) name += static_cast<char>(*c);
    return name;
  };
  std::set<std::string> links;
  *filters = 0;
  K_IEnumFilters* list = nullptr;
  if (graph->EnumFilters(&list) != K_S_OK) return links;
  K_IBaseFilter* filter = nullptr;
  while (list->Next(1, &filter, nullptr) == K_S_OK) {
    ++*filters;
    K_IEnumPins* pins = nullptr;
    filter->EnumPins(&pins);
    K_IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == K_S_OK) {
      K_PIN_DIRECTION direction = K_PINDIR_INPUT;
      pin->QueryDirection(&direction);
      K_IPin* peer = nullptr;
      if (direction == K_PINDIR_OUTPUT && pin->ConnectedTo(&peer) == K_S_OK) {
        links.insert(nameOf(pin) + ">" + nameOf(peer));
        peer->Release();
      }
      pin->Release();
    }
    pins->Release();
    filter->Release();
  }
  list->Release();
  return links;
}

// Render takes a stream to its ends: into a filter that was in the graph already as into one the graph adds, and
// then each output left free on the filters it reached, in turn, down to renderers. A filter whose stream reaches no
// renderer is taken back and the next one tried (the graph added nothing for it); an output that goes nowhere while
// others reach a renderer makes a partial render, which the renders above it pass on; a stream that reaches no
// renderer at all, or that nothing takes, leaves the graph as it was. Streams that fork and join again, and a loop
// back into a filter the render passed through, are rendered from once. The filters are added in the order listed,
// which is the order the graph tries them in.
TEST_F(FilterConnectionTest, RenderGoesOnThroughTheFiltersItReachesDownToRenderers) {
  struct Case {
    const char* Name;
    std::vector<std::string> Filters;  // "add one", "converter", "renderer A", "renderer B", "fork A C" (Out0 gives A,
                                       // Out1 C), "fork A A", "join" (two inputs, Out0 gives A), "join A A"
    K_HRESULT Result;
    std::set<std::string> Links;
  };
  const Case cases[] = {
      {"on through a filter in the graph", {"add one", "renderer A"}, K_S_OK,
       {"source/Out>add one/Input", "add one/Output>renderer A/In"}},
      {"through a converter in the graph", {"converter", "renderer B"}, K_S_OK,
       {"source/Out>converter/In", "converter/Out>renderer B/In"}},
      {"a filter whose output goes nowhere is taken back", {"converter", "renderer A"}, K_S_OK,
       {"source/Out>renderer A/In"}},
      {"nothing renders the filter's output", {"add one"}, K_VFW_E_CANNOT_RENDER, {}},
      {"nothing takes the pin", {"renderer B"}, K_VFW_E_CANNOT_CONNECT, {}},
      {"one output of two goes nowhere", {"fork A C", "renderer A"}, K_VFW_S_PARTIAL_RENDER,
       {"source/Out>fork A C/In0", "fork A C/Out0>renderer A/In"}},
      {"a partial render further on", {"add one", "fork A C", "renderer A"}, K_VFW_S_PARTIAL_RENDER,
       {"source/Out>add one/Input", "add one/Output>fork A C/In0", "fork A C/Out0>renderer A/In"}},
      {"a fork joined again", {"fork A A", "join", "renderer A"}, K_S_OK,
       {"source/Out>fork A A/In0", "fork A A/Out0>join/In0", "fork A A/Out1>join/In1", "join/Out0>renderer A/In"}},
      {"a loop back into the join", {"join", "fork A A", "renderer A"}, K_S_OK,
       {"source/Out>join/In0", "join/Out0>fork A A/In0", "fork A A/Out0>join/In1", "fork A A/Out1>renderer A/In"}},
      // Coming back to the join does not render its outputs again from there: its second output waits its turn
      // and finds the one renderer taken.
      {"a loop back into a join of two outputs", {"join A A", "fork A A", "renderer A"}, K_VFW_S_PARTIAL_RENDER,
       {"source/Out>join A A/In0", "join A A/Out0>fork A A/In0", "fork A A/Out0>join A A/In1",
        "fork A A/Out1>renderer A/In"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Graph g;
    TestSource* source = g.Add(new TestSource("source", {kSubtypeA}), u"source");
    std::vector<std::pair<K_IBaseFilter*, std::string>> names = {{source, "source"}};
    for (const std::string& name : c.Filters) {
      K_IBaseFilter* filter = nullptr;
      if (name == "add one") filter = new AddOne;
      if (name == "converter") filter = new Converter;
      if (name == "renderer A") filter = new TestRenderer(name, kSubtypeA);
      if (name == "renderer B") filter = new TestRenderer(name, kSubtypeB);
      if (name == "fork A C") filter = new Junction(1, {kSubtypeA, kSubtypeC});
      if (name == "fork A A") filter = new Junction(1, {kSubtypeA, kSubtypeA});
      if (name == "join") filter = new Junction(2, {kSubtypeA});
      if (name == "join A A") filter = new Junction(2, {kSubtypeA, kSubtypeA});
      ASSERT_NE(nullptr, filter) << name;
      g.Add(filter, u"filter");
      names.emplace_back(filter, name);
    }
    EXPECT_EQ(c.Result, g.builder->Render(source->Out()));
    int filters = 0;
    EXPECT_EQ(c.Links, LinksOf(g.builder, names, &filters));
    EXPECT_EQ(static_cast<int>(names.size()), filters) << "the graph added none of its own";
  }
}

TEST_F(FilterConnectionTest, RemovingAConnectedFilterDisconnectsBothSidesOfEachOfItsPins) {
  Graph g;
  TestSource* source = g.Add(new TestSource("source", {kSubtypeA}), u"source");
  AddOne* addOne = g.Add(new AddOne, u"add one");
  TestRenderer* renderer = g.Add(new TestRenderer("renderer", kSubtypeA), u"renderer");
  EXPECT_EQ(K_VFW_E_NO_ACCEPTABLE_TYPES, PinOf(addOne, u"Output")->Connect(renderer->In(), nullptr))
      << "the output offers the input's type, once there is one";
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), PinOf(addOne, u"Input"), nullptr));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(PinOf(addOne, u"Output"), renderer->In(), nullptr));
  EXPECT_EQ(4u, Count(addOne)) << "the graph's, the source pin's two (its peer, its sample input), the renderer pin's";
  addOne->AddRef();
  ASSERT_EQ(K_S_OK, g.builder->RemoveFilter(addOne));
  EXPECT_EQ(1u, Count(addOne)) << "ours alone";
  EXPECT_EQ(1u, Count(source));
  EXPECT_EQ(1u, Count(renderer));
  EXPECT_EQ(nullptr, PeerOf(source->Out()));
  EXPECT_FALSE(renderer->IsConnected());
  EXPECT_FALSE(static_cast<K_CBasePin*>(PinOf(addOne, u"Input"))->IsConnected());
  EXPECT_EQ(0u, addOne->Release());
}

TEST_F(FilterConnectionTest, StatesGoDownstreamFirstAndTheEndComesOnceEveryRendererHasItsEndOfStream) {
  Graph g;
  TestSource* first = g.Add(new TestSource("first source", {kSubtypeA}), u"first source");
  TestSource* second = g.Add(new TestSource("second source", {kSubtypeA}), u"second source");
  AddOne* addOne = g.Add(new AddOne, u"add one");
  TestRenderer* one = g.Add(new TestRenderer("first renderer", kSubtypeA), u"first renderer");
  TestRenderer* two = g.Add(new TestRenderer("second renderer", kSubtypeA), u"second renderer");
  g.Add(new TestRenderer("idle renderer", kSubtypeA), u"idle renderer");  // connected to nothing: not waited for
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(first->Out(), PinOf(addOne, u"Input"), nullptr));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(PinOf(addOne, u"Output"), one->In(), nullptr));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(second->Out(), two->In(), nullptr));

  ASSERT_EQ(K_S_OK, g.control->Run());
  // Each filter runs after those downstream of it, so that nothing streams into a filter still stopped.
  const auto at = [&](const char* entry) {
    return std::find(stateLog.begin(), stateLog.end(), entry) - stateLog.begin();
  };
  ASSERT_EQ(5u, stateLog.size());
  EXPECT_LT(at("first renderer run"), at("first source run"));
  EXPECT_LT(at("second renderer run"), at("second source run"));
  for (K_IBaseFilter* filter : {static_cast<K_IBaseFilter*>(first), static_cast<K_IBaseFilter*>(addOne),
                                static_cast<K_IBaseFilter*>(one)}) {
    K_OAFilterState state = -1;
    EXPECT_EQ(K_S_OK, filter->GetState(0, &state));
    EXPECT_EQ(K_State_Running, state);
  }
  K_LONG code = 0;
  EXPECT_EQ(K_S_OK, first->Send(10));
  EXPECT_EQ(K_S_OK, first->End());
  EXPECT_TRUE(one->HasEndOfStream()) << "passed on by the in-place filter";
  EXPECT_EQ(K_E_ABORT, g.Event(&code)) << "one renderer of two";
  EXPECT_EQ(K_E_ABORT, g.events->WaitForCompletion(0, &code));
  EXPECT_EQ(K_S_OK, first->End());  // a second end of the same renderer does not count twice
  EXPECT_EQ(K_E_ABORT, g.Event(&code));

  // The other renderer's end comes from its own streaming thread while the program waits.
  Streaming streaming([&] { second->End(); });
  K_LONG waited = 0;
  EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &waited));
  EXPECT_TRUE(streaming.Join(g.control));
  EXPECT_EQ(K_EC_COMPLETE, waited);
  EXPECT_EQ(K_E_ABORT, g.Event(&code)) << "the wait took the completion";
  EXPECT_EQ((std::vector<int>{11}), one->Drawn());

  // Stopped and run again, the ends are counted afresh, and the event comes once.
  ASSERT_EQ(K_S_OK, g.control->Stop());
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(K_E_ABORT, g.Event(&code));
  EXPECT_EQ(K_S_OK, second->End());
  EXPECT_EQ(K_S_OK, first->End());
  ASSERT_EQ(K_S_OK, g.Event(&code));
  EXPECT_EQ(K_EC_COMPLETE, code);
  EXPECT_EQ(K_E_ABORT, g.Event(&code));
}

TEST_F(FilterConnectionTest, APausedRendererShowsItsFirstSampleAndHoldsTheNextUntilTheGraphRunsOrStops) {
  Graph g;
  TestSource* source = g.Add(new TestSource("source", {kSubtypeA}), u"source");
  TestRenderer* renderer = g.Add(new TestRenderer("renderer", kSubtypeA), u"renderer");
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), renderer->In(), nullptr));
  K_OAFilterState state = -1;
  ASSERT_EQ(K_S_OK, g.control->Pause());
  EXPECT_EQ(K_VFW_S_STATE_INTERMEDIATE, g.control->GetState(0, &state)) << "no picture yet";
  EXPECT_EQ(K_State_Paused, state);

  // The streaming thread: the first sample is drawn at once, the second waits in the renderer.
  std::vector<K_HRESULT> results;
  Streaming streaming([&] {
    for (K_BYTE value : {1, 2, 3}) results.push_back(source->Send(value));
  });
  ASSERT_TRUE(renderer->WaitHolding(1));
  EXPECT_EQ(K_S_OK, g.control->GetState(1000, &state)) << "cued";
  EXPECT_EQ((std::vector<int>{1}), renderer->Drawn());
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_TRUE(streaming.Join(g.control)) << "the run let the held sample go";
  EXPECT_EQ((std::vector<int>{1, 2, 3}), renderer->Drawn()) << "running on from the picture it showed";
  EXPECT_EQ((std::vector<K_HRESULT>{K_S_OK, K_S_OK, K_S_OK}), results);

  // Paused from running, it is cued on the picture it shows; the next sample waits, and a stop drops it.
  ASSERT_EQ(K_S_OK, g.control->Pause());
  EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
  K_HRESULT dropped = K_E_FAIL;
  Streaming held([&] { dropped = source->Send(4); });
  ASSERT_TRUE(renderer->WaitHolding(2));
  ASSERT_EQ(K_S_OK, g.control->Stop());
  ASSERT_TRUE(held.Join(g.control));
  EXPECT_EQ(K_S_FALSE, dropped);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), renderer->Drawn());

  // A flush passed on through an in-place filter lets go of a held sample and of the cue.
  ASSERT_EQ(K_S_OK, g.builder->Disconnect(source->Out()));
  ASSERT_EQ(K_S_OK, g.builder->Disconnect(renderer->In()));
  AddOne* addOne = g.Add(new AddOne, u"add one");
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), PinOf(addOne, u"Input"), nullptr));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(PinOf(addOne, u"Output"), renderer->In(), nullptr));
  ASSERT_EQ(K_S_OK, g.control->Pause());
  EXPECT_EQ(K_S_OK, source->Send(10));
  K_HRESULT flushed = K_E_FAIL;
  Streaming flushedThread([&] { flushed = source->Send(20); });
  ASSERT_TRUE(renderer->WaitHolding(3));
  EXPECT_EQ(K_S_OK, source->Flush());
  ASSERT_TRUE(flushedThread.Join(g.control)) << "the flush let the held sample go";
  EXPECT_EQ(K_S_FALSE, flushed);
  EXPECT_EQ(K_VFW_S_STATE_INTERMEDIATE, g.control->GetState(0, &state)) << "the cue went with the flush";
  EXPECT_EQ(K_S_OK, source->Send(30));
  EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 11, 31}), renderer->Drawn());
  ASSERT_EQ(K_S_OK, g.control->Stop());

  // An end of stream while paused cues the renderer; the end event waits for the run.
  ASSERT_EQ(K_S_OK, g.control->Pause());
  EXPECT_EQ(K_VFW_S_STATE_INTERMEDIATE, g.control->GetState(0, &state));
  EXPECT_EQ(K_S_OK, source->End());
  EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
  K_LONG code = 0;
  EXPECT_EQ(K_E_ABORT, g.Event(&code));
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_EQ(K_S_OK, g.Event(&code));
  EXPECT_EQ(K_EC_COMPLETE, code);
}

TEST_F(FilterConnectionTest, PausingAGraphThatPlaysAFileCuesItsRendererOnThePictureAtThePosition) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = nullptr;
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("cue.avi"), recipe));
  {
    Graph g;
    TestRenderer* renderer = g.Add(new TestRenderer("renderer", K_MEDIASUBTYPE_RGB32), u"renderer");
    ASSERT_EQ(K_S_OK, g.builder->RenderFile(WindowsPath("cue.avi").c_str(), nullptr));
    K_TestSetClockMilliseconds(1000);
    ASSERT_EQ(K_S_OK, g.control->Pause());
    K_OAFilterState state = -1;
    // The cue comes on the streaming threads: the state is intermediate until it has.
    EXPECT_EQ(K_S_OK, g.control->GetState(5000, &state));
    EXPECT_EQ(K_State_Paused, state);
    EXPECT_EQ(1u, renderer->Drawn().size()) << "the first picture, before the graph runs";
    ASSERT_EQ(K_S_OK, g.control->Run());
    for (K_DWORD at : {1100u, 1250u}) {  // frames 1, then 2 are due
      K_TestSetClockMilliseconds(at);
      ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
    }
    EXPECT_EQ(3u, renderer->Drawn().size()) << "on from the cued picture, which is not drawn again";
    ASSERT_EQ(K_S_OK, g.control->Pause());
    EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
    EXPECT_EQ(3u, renderer->Drawn().size()) << "paused from running on the picture it shows";
    // Sought while paused: flushed, and cued again on a picture of the new stream, which starts at the key frame
    // at or before the position.
    K_IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)));
    K_LONGLONG to = 15500000;
    ASSERT_EQ(K_S_OK, seeking->SetPositions(&to, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
    seeking->Release();
    EXPECT_EQ(K_S_OK, g.control->GetState(5000, &state));
    const std::vector<K_REFERENCE_TIME> times = renderer->Times();
    ASSERT_EQ(4u, times.size());
    EXPECT_EQ((std::vector<K_REFERENCE_TIME>{0, 1000000, 2000000}), std::vector<K_REFERENCE_TIME>(times.begin(), times.begin() + 3));
    EXPECT_GT(times[3], 2000000);
    EXPECT_LE(times[3], to);
  }
  unlink(HerePath("cue.avi").c_str());
}

// Reads its upstream pin whole through IAsyncReader as soon as it is connected.
class TestParser final : public K_CBaseFilter {
 public:
  TestParser() : K_CBaseFilter(kTestFilterId, nullptr), pin_(this) { ++live; }
  ~TestParser() override { --live; }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  std::vector<K_BYTE> read;

 private:
  class Pin final : public K_CBasePin {
   public:
    explicit Pin(TestParser* owner) : K_CBasePin(owner, u"Input", K_PINDIR_INPUT), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Stream ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT CompleteConnect(K_IPin* peer) override {
      K_IAsyncReader* reader = nullptr;
      if (peer->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&reader)) != K_S_OK) return K_E_NOINTERFACE;
      K_LONGLONG total = 0, available = 0;
      reader->Length(&total, &available);
      owner_->read.assign(static_cast<size_t>(total), 0);
      const K_HRESULT hr = reader->SyncRead(0, static_cast<K_LONG>(total), owner_->read.data());
      reader->Release();
      return hr;
    }

   private:
    TestParser* owner_;
  };
  Pin pin_;
};

TEST_F(FilterConnectionTest, TheMemoryReaderIsAnAsyncReaderThatAParserConnectedToItReads) {
  const K_BYTE data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  K_CMemStream stream(data, sizeof data, 0xFFFFFFFF);
  const K_AM_MEDIA_TYPE streamType{K_MEDIATYPE_Stream, K_MEDIASUBTYPE_MPEG1Audio, 1, 0, 1, {}, nullptr, 0, nullptr};
  Graph g;
  auto* reader = new K_CMemReader(&stream, &streamType, nullptr);
  reader->AddRef();
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(reader, u"reader"));
  K_IPin* output = PinOf(reader, u"Output");
  K_IAsyncReader* async = nullptr;
  ASSERT_EQ(K_S_OK, output->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&async)));
  struct Read {
    K_LONGLONG Position;
    K_LONG Length;
    K_HRESULT Result;
    int Copied;
  };
  for (const Read& r : {Read{0, 10, K_S_OK, 10}, Read{3, 4, K_S_OK, 4}, Read{8, 4, K_S_FALSE, 2},
                        Read{10, 1, K_S_FALSE, 0}, Read{20, 1, K_S_FALSE, 0}, Read{-1, 1, K_E_INVALIDARG, 0}}) {
    SCOPED_TRACE(r.Position);
    K_BYTE buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(r.Result, async->SyncRead(r.Position, r.Length, buffer));
    for (int i = 0; i < r.Copied; ++i) EXPECT_EQ(r.Position + i, buffer[i]) << i;
    EXPECT_EQ(0xEE, buffer[r.Copied]) << "nothing past what the stream holds";
  }
  K_LONGLONG total = 0, available = 0;
  EXPECT_EQ(K_S_OK, async->Length(&total, &available));
  EXPECT_EQ(10, total);
  EXPECT_EQ(10, available);
  async->Release();

  TestParser* parser = g.Add(new TestParser, u"parser");
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(output, PinOf(parser, u"Input"), nullptr));
  EXPECT_EQ(std::vector<K_BYTE>(data, data + 10), parser->read);
  K_AM_MEDIA_TYPE connected{};
  ASSERT_EQ(K_S_OK, PinOf(parser, u"Input")->ConnectionMediaType(&connected));
  EXPECT_EQ(K_MEDIASUBTYPE_MPEG1Audio, connected.subtype);
  K_FreeMediaType(&connected);
  EXPECT_EQ(3u, Count(reader)) << "ours, the graph's and the parser's pin's";
  ASSERT_EQ(K_S_OK, g.builder->RemoveFilter(parser));
  EXPECT_EQ(0u, reader->Release() - 1) << "the graph's alone";
}

// Appends the PCM of every sample a grabber gets.
K_HRESULT AppendPcm(K_IMediaSample* sample, K_REFERENCE_TIME, K_REFERENCE_TIME, K_BOOL, void* user) {
  K_BYTE* data = nullptr;
  sample->GetPointer(&data);
  auto* pcm = static_cast<std::vector<K_BYTE>*>(user);
  pcm->insert(pcm->end(), data, data + sample->GetActualDataLength());
  return K_S_OK;
}

// A memory reader over `file`, a grabber of PCM and the null renderer, in a graph without a clock; what reaches the
// grabber when the reader's pin is rendered (the graph's own decoding) or connected to the grabber, itself connected
// to the null renderer (`connect`). Empty on a failure.
std::vector<K_BYTE> DecodeMp3(const std::string& file, bool connect, int* filters) {
  std::vector<K_BYTE> pcm;
  K_CMemStream stream(reinterpret_cast<const K_BYTE*>(file.data()), static_cast<K_LONGLONG>(file.size()), 0xFFFFFFFF);
  const K_AM_MEDIA_TYPE streamType{K_MEDIATYPE_Stream, K_MEDIASUBTYPE_MPEG1Audio, 1, 0, 1, {}, nullptr, 0, nullptr};
  auto* reader = new K_CMemReader(&stream, &streamType, nullptr);
  reader->AddRef();
  auto* grabber = new K_CSampleGrabber(nullptr);
  const K_AM_MEDIA_TYPE pcmType{K_MEDIATYPE_Audio, K_MEDIASUBTYPE_PCM, 1, 0, 1, {}, nullptr, 0, nullptr};
  grabber->SetAcceptedMediaType(&pcmType);
  grabber->SetCallback(AppendPcm, &pcm);
  {
    Graph g;
    EXPECT_EQ(K_S_OK, g.builder->AddFilter(reader, u"reader"));
    EXPECT_EQ(K_S_OK, g.builder->AddFilter(grabber, u"grabber"));
    K_IBaseFilter* null = nullptr;
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_NullRenderer, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IBaseFilter,
                                         reinterpret_cast<void**>(&null)));
    EXPECT_EQ(K_S_OK, g.builder->AddFilter(null, u"null"));
    null->Release();
    K_HRESULT made = connect ? g.builder->Connect(PinOf(reader, u"Output"), PinOf(grabber, u"Input"))
                             : g.builder->Render(PinOf(reader, u"Output"));
    if (connect && made == K_S_OK)
      made = g.builder->ConnectDirect(PinOf(grabber, u"Output"), PinOf(null, u"In"), nullptr);
    if (!connect && made == K_S_OK) {
      EXPECT_EQ(PinOf(null, u"In"), PeerOf(PinOf(grabber, u"Output"))) << "rendered on into the null renderer";
    }
    K_IEnumFilters* list = nullptr;
    EXPECT_EQ(K_S_OK, g.builder->EnumFilters(&list));
    K_IBaseFilter* got[5] = {};
    K_ULONG fetched = 0;
    list->Next(5, got, &fetched);
    for (K_ULONG i = 0; i < fetched; ++i) got[i]->Release();
    list->Release();
    *filters = static_cast<int>(fetched);
    if (made != K_S_OK) {
      EXPECT_EQ(K_VFW_E_CANNOT_CONNECT, made);
      EXPECT_EQ(2u, Count(reader)) << "ours and the graph's: the decoder tried let go of its pin";
    } else {
      K_IMediaFilter* clock = nullptr;
      g.builder->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&clock));
      clock->SetSyncSource(nullptr);
      clock->Release();
      EXPECT_EQ(K_S_OK, g.control->Run());
      K_LONG code = 0;
      EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
      EXPECT_EQ(K_EC_COMPLETE, code);
      EXPECT_EQ(K_S_OK, g.control->Stop());
      grabber->SetCallback(nullptr, nullptr);
    }
  }
  EXPECT_EQ(0u, reader->Release()) << "the graph let go of the reader, and the decoder of its pin";
  return pcm;
}

TEST_F(FilterConnectionTest, ConnectPutsTheLayersDecoderBetweenAnMpegAudioReaderAndAPcmSink) {
  AvMovieFixtureRecipe recipe;
  recipe.Container = "mp3";
  recipe.AudioCodec = "libmp3lame";
  recipe.Video = false;
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("connect.mp3"), recipe));
  const std::string file = ReadWholeFile(HerePath("connect.mp3"));
  unlink(HerePath("connect.mp3").c_str());
  int filters = 0;
  const std::vector<K_BYTE> rendered = DecodeMp3(file, false, &filters);
  ASSERT_GT(rendered.size(), 10000u);
  const std::vector<K_BYTE> connected = DecodeMp3(file, true, &filters);
  EXPECT_EQ(4, filters) << "the decoder joined the graph";
  EXPECT_TRUE(connected == rendered) << connected.size() << " bytes against " << rendered.size();
  const std::vector<K_BYTE> nothing = DecodeMp3(std::string(4000, 'x'), true, &filters);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(3, filters) << "a stream the decoder cannot read leaves it out";
}

}  // namespace
