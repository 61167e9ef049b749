// Filters of a program connected to one another in the layer's filter graph, written here on the base classes: a
// source the test drives (it is the streaming thread), a converter, a transform-in-place filter and renderers.
// Enumeration and removal, connection by media type (directly and through the graph's filters), the states in
// order, the end event once every renderer has ended, pause cueing, the memory reader's async reads, and exact
// reference counts: nothing is left alive once the graph goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AvMovieFixture.h"
#include "MovieFixture.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/DirectShow/KTransInPlace.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KText.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(5);  // the most any wait of these tests lasts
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
class TestSample final : public K_IMediaSample {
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
    std::lock_guard<std::mutex> guard(lock_);
    drawn_.push_back(data[0]);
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

std::string HerePath(const std::string& name) {
  char folder[PATH_MAX];
  return std::string(getcwd(folder, sizeof folder)) + "/" + name;
}

std::u16string WindowsPath(const std::string& name) {
  std::string windows;
  if (!KMakeWindowsPath(HerePath(name), &windows)) return u"";
  std::u16string wide(windows.size() + 1, u'\0');
  const int units = K_MultiByteToWideChar(K_CP_ACP, 0, windows.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(units > 0 ? units - 1 : 0);
  return wide;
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

}  // namespace
