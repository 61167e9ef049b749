// The memory allocator and its samples, alone and as connected pins settle on it: the pool's properties and their
// refusals, samples handed out and back on their last Release (times, flags and length cleared), a caller waiting for
// a free sample let go by a returning sample, a decommit, a stop or a flush, and exact reference counts (the pool
// outlives its samples; nothing is left once the graph goes).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseFilter.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KMemAllocator.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // the most any wait lasts: reached only by a fault
// One class id serves all three test filters in this file.
constexpr K_CLSID kPoolFilterId = {0x5EED0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// This is the only subtype that PoolSource's and PoolSink's pins accept in CheckMediaType.
// PoolType offers it, so connecting the two succeeds only on this subtype.
constexpr K_GUID kPoolSubtype = {0x90, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr K_GUID kPoolFormat = {0xF0F1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// Each test filter's constructor and destructor move this count. PoolGraph's destructor expects it
// back at 0, and AllocatorPinTest::SetUp resets it before each test.
int live = 0;  // test filters made and not yet destroyed

template <typename Object>
K_ULONG Count(Object* object) {
  object->AddRef();
  return object->Release();
}

// Waits (yielding, within the limit) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  // The deadline is fixed once, so a condition that never holds fails after kLimit and does not
  // hang the test.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Yielding instead of sleeping lets the other thread reach its wait as soon as it can.
    std::this_thread::yield();
  }
  return true;
}

// Makes a pool, sets its properties and expects them taken unchanged. The caller holds the only
// reference and must still Commit before GetBuffer works.
K_CMemAllocator* NewPool(K_LONG buffers, K_LONG bytes, K_LONG align = 1, K_LONG prefix = 0) {
  K_IMemAllocator* made = nullptr;
  EXPECT_EQ(K_S_OK, K_CMemAllocator::Create(&made));
  K_ALLOCATOR_PROPERTIES wanted{buffers, bytes, align, prefix}, actual{};
  EXPECT_EQ(K_S_OK, made->SetProperties(&wanted, &actual));
  EXPECT_EQ(buffers, actual.cBuffers);
  EXPECT_EQ(bytes, actual.cbBuffer);
  // Create hands out the concrete K_CMemAllocator, so this downcast gives the tests Outstanding
  // and Waiting.
  return static_cast<K_CMemAllocator*>(made);
}

TEST(AllocatorTest, PropertiesAreRefusedWhenTheyCannotMakeAPoolOrThePoolIsInUse) {
  struct Case {
    const char* What;
    K_ALLOCATOR_PROPERTIES Wanted;
    K_HRESULT Expected;
  };
  // Alignments 0 and 3 are not powers of two. 1024 buffers of 0x7FFFFFFF bytes add up to more than
  // a K_LONG total can hold. The last case shows that a prefix and an alignment above 1 are
  // accepted.
  const Case cases[] = {
      {"alignment 0", {1, 16, 0, 0}, K_VFW_E_BADALIGN},
      {"alignment 3", {1, 16, 3, 0}, K_VFW_E_BADALIGN},
      {"negative count", {-1, 16, 1, 0}, K_E_INVALIDARG},
      {"negative size", {1, -16, 1, 0}, K_E_INVALIDARG},
      {"negative prefix", {1, 16, 1, -4}, K_E_INVALIDARG},
      {"too many buffers", {K_CMemAllocator::kMostBuffers + 1, 1, 1, 0}, K_E_INVALIDARG},
      {"too many bytes", {1024, 0x7FFFFFFF, 1, 0}, K_E_INVALIDARG},
      {"a fair pool", {4, 100, 16, 8}, K_S_OK},
  };
  // Each case gets a fresh pool, so properties taken in one case cannot turn a refusal into a
  // success in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    K_IMemAllocator* pool = nullptr;
    ASSERT_EQ(K_S_OK, K_CMemAllocator::Create(&pool));
    K_ALLOCATOR_PROPERTIES actual{};
    EXPECT_EQ(c.Expected, pool->SetProperties(&c.Wanted, &actual));
    // A count of 0 shows that a refused SetProperties left no extra reference on the pool.
    EXPECT_EQ(0u, pool->Release());
  }

  K_IMemAllocator* pool = nullptr;
  ASSERT_EQ(K_S_OK, K_CMemAllocator::Create(&pool));
  K_IMediaSample* sample = nullptr;
  // Until properties are set, the pool refuses to commit and GetBuffer refuses to hand out
  // samples.
  EXPECT_EQ(K_VFW_E_SIZENOTSET, pool->Commit()) << "no properties yet";
  EXPECT_EQ(K_VFW_E_NOT_COMMITTED, pool->GetBuffer(&sample, nullptr, nullptr, 0));
  K_ALLOCATOR_PROPERTIES wanted{2, 64, 1, 0}, actual{};
  ASSERT_EQ(K_S_OK, pool->SetProperties(&wanted, &actual));
  ASSERT_EQ(K_S_OK, pool->Commit());
  // Once committed, the pool's shape is fixed.
  EXPECT_EQ(K_VFW_E_ALREADY_COMMITTED, pool->SetProperties(&wanted, &actual));
  ASSERT_EQ(K_S_OK, pool->GetBuffer(&sample, nullptr, nullptr, 0));
  // Decommit succeeds with a sample still out. The pool is not free again until that sample comes
  // back.
  ASSERT_EQ(K_S_OK, pool->Decommit());
  EXPECT_EQ(K_VFW_E_BUFFERS_OUTSTANDING, pool->SetProperties(&wanted, &actual)) << "a sample is still out";
  EXPECT_EQ(0u, sample->Release());
  // Once the last outstanding sample has come back, a decommitted pool takes properties again.
  EXPECT_EQ(K_S_OK, pool->SetProperties(&wanted, &actual)) << "every sample back";
  EXPECT_EQ(0u, pool->Release());
}

TEST(AllocatorTest, SamplesAreDistinctAlignedBuffersThatComeBackClearedOnTheirLastRelease) {
  // Three buffers of 100 bytes on a 32-byte alignment with an 8-byte prefix, so the alignment has
  // to hold for the data after the prefix.
  K_CMemAllocator* pool = NewPool(3, 100, 32, 8);
  ASSERT_EQ(K_S_OK, pool->Commit());
  K_IMediaSample* samples[3] = {};
  std::vector<K_BYTE*> buffers;
  // The loop variable is a reference to each array slot, so GetBuffer fills samples[] in place.
  for (K_IMediaSample*& sample : samples) {
    ASSERT_EQ(K_S_OK, pool->GetBuffer(&sample, nullptr, nullptr, 0));
    K_BYTE* data = nullptr;
    ASSERT_EQ(K_S_OK, sample->GetPointer(&data));
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(data) % 32) << "aligned";
    EXPECT_EQ(100, sample->GetSize());
    EXPECT_EQ(100, sample->GetActualDataLength()) << "a new sample's data is its whole buffer";
    // Each buffer is 100 bytes, so starts at least 100 apart mean no two buffers share a byte.
    for (K_BYTE* other : buffers) EXPECT_GE(data > other ? data - other : other - data, 100) << "overlapping buffers";
    // Writes every byte of the buffer. Under AddressSanitizer, a buffer smaller than GetSize would
    // be reported here.
    std::fill(data, data + 100, static_cast<K_BYTE>(buffers.size()));  // ASan: the whole buffer is writable
    buffers.push_back(data);
  }
  EXPECT_EQ(3, pool->Outstanding());
  K_IMediaSample* none = nullptr;
  // K_AM_GBF_NOWAIT makes GetBuffer fail at once with a timeout instead of blocking, and leaves
  // the out pointer null.
  EXPECT_EQ(K_VFW_E_TIMEOUT, pool->GetBuffer(&none, nullptr, nullptr, K_AM_GBF_NOWAIT)) << "every sample is out";
  EXPECT_EQ(nullptr, none);
  // The test's one reference plus one held by each of the three samples gives 4.
  EXPECT_EQ(4u, Count(pool)) << "each sample out holds its pool";

  // What a filter sets on a sample, read back.
  K_IMediaSample* s = samples[1];
  K_REFERENCE_TIME start = 0, end = 0;
  EXPECT_EQ(K_VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &end));
  K_REFERENCE_TIME from = 400000, to = 733333;
  EXPECT_EQ(K_S_OK, s->SetTime(&from, &to));
  EXPECT_EQ(K_S_OK, s->GetTime(&start, &end));
  EXPECT_EQ(400000, start);
  EXPECT_EQ(733333, end);
  // Setting a start with no end is allowed. GetTime then reports K_VFW_S_NO_STOP_TIME and an end
  // one unit past the start: 400000 gives 400001.
  EXPECT_EQ(K_S_OK, s->SetTime(&from, nullptr));
  EXPECT_EQ(K_VFW_S_NO_STOP_TIME, s->GetTime(&start, &end));
  EXPECT_EQ(400001, end);
  // The length must lie in 0..GetSize, so 101 and -1 are refused and 37 is taken.
  EXPECT_EQ(K_VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(101));
  EXPECT_EQ(K_VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(-1));
  EXPECT_EQ(K_S_OK, s->SetActualDataLength(37));
  EXPECT_EQ(37, s->GetActualDataLength());
  // Pointers to member functions let one loop check that each of the three flags starts false and
  // reads true once set.
  struct Flag {
    const char* What;
    K_HRESULT (K_IMediaSample::*Is)();
    K_HRESULT (K_IMediaSample::*Set)(K_BOOL);
  };
  const Flag flags[] = {{"sync point", &K_IMediaSample::IsSyncPoint, &K_IMediaSample::SetSyncPoint},
                        {"discontinuity", &K_IMediaSample::IsDiscontinuity, &K_IMediaSample::SetDiscontinuity},
                        {"preroll", &K_IMediaSample::IsPreroll, &K_IMediaSample::SetPreroll}};
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.What);
    // K_S_FALSE means the flag is clear and K_S_OK means it is set.
    EXPECT_EQ(K_S_FALSE, (s->*f.Is)());
    EXPECT_EQ(K_S_OK, (s->*f.Set)(1));
    EXPECT_EQ(K_S_OK, (s->*f.Is)());
  }

  // A reference taken by a filter keeps the sample out; the last one brings it back, cleared.
  EXPECT_EQ(2u, s->AddRef());
  // An extra reference dropped back to 1 keeps the sample out, so Outstanding stays at 3.
  EXPECT_EQ(1u, s->Release());
  EXPECT_EQ(3, pool->Outstanding());
  // The last Release returns the sample to the pool, so Outstanding falls from 3 to 2.
  EXPECT_EQ(0u, s->Release());
  EXPECT_EQ(2, pool->Outstanding());
  K_IMediaSample* again = nullptr;
  // Only one sample is free, so a non-blocking GetBuffer has to hand back s itself.
  ASSERT_EQ(K_S_OK, pool->GetBuffer(&again, nullptr, nullptr, K_AM_GBF_NOWAIT));
  EXPECT_EQ(s, again) << "the one free sample";
  // Coming back to the pool clears the sample: no times, a length back to the full 100 bytes, and
  // every flag false.
  EXPECT_EQ(K_VFW_E_SAMPLE_TIME_NOT_SET, again->GetTime(&start, &end));
  EXPECT_EQ(100, again->GetActualDataLength());
  for (const Flag& f : flags) EXPECT_EQ(K_S_FALSE, (again->*f.Is)()) << f.What;

  // Only a sample of the pool that is out comes back through ReleaseBuffer.
  K_CMemAllocator* other = NewPool(1, 8);
  ASSERT_EQ(K_S_OK, other->Commit());
  K_IMediaSample* foreign = nullptr;
  ASSERT_EQ(K_S_OK, other->GetBuffer(&foreign, nullptr, nullptr, 0));
  // The pool refuses a sample it did not hand out. The foreign sample then goes home to its own
  // pool on its last Release.
  EXPECT_EQ(K_E_INVALIDARG, pool->ReleaseBuffer(foreign));
  EXPECT_EQ(0u, foreign->Release());
  EXPECT_EQ(0u, other->Release());

  // Let go of first, the pool lives on in its samples and goes with the last one.
  EXPECT_EQ(K_S_OK, pool->Decommit());
  // After the test's reference goes, 3 remain: one each for samples[0], samples[2] and again,
  // which are still out.
  EXPECT_EQ(3u, pool->Release());
  EXPECT_EQ(0u, samples[0]->Release());
  EXPECT_EQ(0u, samples[2]->Release());
  EXPECT_EQ(0u, again->Release());  // ASan: the pool and its samples are gone now, once
}

TEST(AllocatorTest, AWaitForAFreeSampleEndsWithTheNextSampleBackOrWithADecommit) {
  // A single buffer, so once held is out, any further GetBuffer has to wait.
  K_CMemAllocator* pool = NewPool(1, 16);
  ASSERT_EQ(K_S_OK, pool->Commit());
  K_IMediaSample* held = nullptr;
  ASSERT_EQ(K_S_OK, pool->GetBuffer(&held, nullptr, nullptr, 0));

  // First a returned sample frees the blocked caller, which passes that sample on through held.
  // Then a decommit frees it while held is still out, so no sample is free.
  for (const bool decommit : {false, true}) {
    SCOPED_TRACE(decommit ? "decommitted" : "sample back");
    K_IMediaSample* got = nullptr;
    K_HRESULT result = K_E_FAIL;
    // got and result are written on the waiter thread and read only after join, which orders the
    // two threads' accesses.
    std::thread waiter([&] { result = pool->GetBuffer(&got, nullptr, nullptr, 0); });
    // Waiting counts callers blocked in GetBuffer. Seeing 1 ensures the release or decommit below
    // happens during the wait and not before the request.
    ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));
    if (decommit) {
      pool->Decommit();
    } else {
      K_IMediaSample* back = held;
      held = nullptr;
      // This is the sample's last reference, so it goes back to the pool and is handed straight to
      // the blocked caller.
      back->Release();
    }
    waiter.join();
    if (decommit) {
      // A decommit ends the wait with K_VFW_E_NOT_COMMITTED and no sample, even though the call
      // had no timeout.
      EXPECT_EQ(K_VFW_E_NOT_COMMITTED, result);
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_EQ(K_S_OK, result);
      held = got;  // the same one buffer, handed on
    }
  }
  // Both rounds ended their waits, so no caller is left blocked.
  EXPECT_EQ(0, pool->Waiting());
  // Released after the decommit, the sample still goes back and drops its hold on the pool,
  // letting the pool's own Release reach 0.
  EXPECT_EQ(0u, held->Release());
  EXPECT_EQ(0u, pool->Release());
}

// ---- Pins settling on a pool -------------------------------------------------------------------------------------

K_AM_MEDIA_TYPE PoolType() {
  // The array is static so the pointer in the returned type stays valid after PoolType returns.
  static K_BYTE format[2] = {7, 7};
  // Declares fixed-size video samples of 48 bytes. The pin test expects that size as the buffer
  // size whenever the input asks for less or for nothing.
  return {K_MEDIATYPE_Video, kPoolSubtype, 1, 0, 48, kPoolFormat, nullptr, sizeof format, format};
}

// A source whose streaming thread is the test's: it fills samples of its output's pool.
class PoolSource final : public K_CBaseFilter {
 public:
  // Counting in the constructor and destructor is what lets PoolGraph catch a filter the graph
  // never destroyed.
  PoolSource() : K_CBaseFilter(kPoolFilterId, nullptr), pin_(this) { ++live; }
  ~PoolSource() override { --live; }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IPin* Out() { return &pin_; }
  // A sample of the pool with `value` in its first byte, flags and times set, delivered; the delivery's result (or
  // the failure to get a sample).
  K_HRESULT Send(K_BYTE value, bool sync) {
    K_IMediaSample* sample = nullptr;
    // The sample comes from the pool settled on at connection. A failure, such as
    // K_VFW_E_NOT_COMMITTED while the graph is stopped, is returned before any sample is touched.
    const K_HRESULT got = pin_.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (got < 0) return got;
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    data[0] = value;
    sample->SetActualDataLength(1);
    // Times are tied to the value: value 10 gives 10000..11000, which the pin test reads back as
    // Start.
    K_REFERENCE_TIME start = value * 1000, end = start + 1000;
    sample->SetTime(&start, &end);
    sample->SetSyncPoint(sync);
    // Deliver hands the sample to the connected input's Receive. A sink that keeps it takes its
    // own reference, so the Release below returns it to the pool only if the sink did not.
    const K_HRESULT hr = pin_.Deliver(sample);
    sample->Release();
    return hr;
  }
  // These pass the flush to the downstream input, whose BeginFlush drops what PoolSink holds.
  void BeginFlush() { pin_.DeliverBeginFlush(); }
  void EndFlush() { pin_.DeliverEndFlush(); }

 private:
  class Pin final : public K_CBaseOutputPin {
   public:
    explicit Pin(K_CBaseFilter* filter) : K_CBaseOutputPin(filter, u"Out") {}
    // Only the subtype is checked, and K_S_FALSE is the refusal.
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == kPoolSubtype ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      // Offers a single type, at position 0.
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = PoolType();
      return K_S_OK;
    }
  };
  Pin pin_;
};

// A sink that asks for its pool's shape (or offers no allocator of its own), keeps every sample it gets until a flush
// or Drop, and records what it saw.
class PoolSink final : public K_CBaseFilter {
 public:
  // With ownAllocator false, the input refuses to give its own allocator, so the output has to
  // supply one. wanted is what GetAllocatorRequirements reports.
  PoolSink(bool ownAllocator, K_ALLOCATOR_PROPERTIES wanted)
      : K_CBaseFilter(kPoolFilterId, nullptr), pin_(this, ownAllocator, wanted) {
    ++live;
  }
  ~PoolSink() override {
    // The held samples go back to the pool here. notified_ is then released after them, so the
    // pool is not kept alive by this sink.
    Drop();
    if (notified_ != nullptr) notified_->Release();
    --live;
  }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IPin* In() { return &pin_; }
  K_IMemAllocator* Notified() { return notified_; }
  struct Seen {
    int Value;
    K_REFERENCE_TIME Start;
    bool Sync;
    K_LONG Length;
  };
  std::vector<Seen> SeenSamples() {
    // Receive appends on the streaming thread, so the copy is taken under the same lock.
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  void Drop() {
    std::vector<K_IMediaSample*> held;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Swapping the list out under the lock and releasing outside it keeps lock_ free while
      // samples go back to the pool and wake any caller waiting in GetBuffer.
      held.swap(held_);
    }
    for (K_IMediaSample* sample : held) sample->Release();
  }

 private:
  class Pin final : public K_CBaseInputPin {
   public:
    Pin(PoolSink* owner, bool ownAllocator, K_ALLOCATOR_PROPERTIES wanted)
        : K_CBaseInputPin(owner, u"In"), owner_(owner), ownAllocator_(ownAllocator), wanted_(wanted) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == kPoolSubtype ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetAllocator(K_IMemAllocator** allocator) override {
      // Returning K_VFW_E_NO_ALLOCATOR with a null pointer makes the output bring a pool of its
      // own. The second pin-test case still expects the connection to succeed and the sink to be
      // notified.
      if (!ownAllocator_) {
        *allocator = nullptr;
        return K_VFW_E_NO_ALLOCATOR;
      }
      return K_CBaseInputPin::GetAllocator(allocator);
    }
    K_HRESULT NotifyAllocator(K_IMemAllocator* allocator, K_BOOL readOnly) override {
      // The AddRef comes before the old pool's Release, so notifying the same pool twice cannot
      // free it in between. The pool agreed on stays readable through Notified.
      allocator->AddRef();
      if (owner_->notified_ != nullptr) owner_->notified_->Release();
      owner_->notified_ = allocator;
      return K_CBaseInputPin::NotifyAllocator(allocator, readOnly);
    }
    K_HRESULT GetAllocatorRequirements(K_ALLOCATOR_PROPERTIES* properties) override {
      *properties = wanted_;
      return K_S_OK;
    }
    K_HRESULT Receive(K_IMediaSample* sample) override {
      // The base check refuses samples in the wrong state. While flushing, Send gets K_S_FALSE
      // back through this path, and the sample is not kept.
      const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
      if (hr != K_S_OK) return hr;
      K_BYTE* data = nullptr;
      sample->GetPointer(&data);
      K_REFERENCE_TIME start = 0, end = 0;
      sample->GetTime(&start, &end);
      // The sink's own reference keeps the sample out of the pool until Drop, so Outstanding
      // equals the number of samples received.
      sample->AddRef();
      // The lock is taken only after the sample is read, so it guards the two vectors alone.
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->seen_.push_back({data[0], start, sample->IsSyncPoint() == K_S_OK, sample->GetActualDataLength()});
      owner_->held_.push_back(sample);
      return K_S_OK;
    }
    // A flush lets go of what the sink holds, as a renderer lets go of its picture.
    K_HRESULT BeginFlush() override {
      // The base call runs first and marks the pin as flushing, so a delivery racing with Drop is
      // refused and not kept. Dropping then frees a streaming thread blocked in GetBuffer.
      K_CBaseInputPin::BeginFlush();
      owner_->Drop();
      return K_S_OK;
    }

   private:
    PoolSink* owner_;
    bool ownAllocator_;
    K_ALLOCATOR_PROPERTIES wanted_;
  };
  Pin pin_;
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::vector<K_IMediaSample*> held_;
  K_IMemAllocator* notified_ = nullptr;  // referenced
};

struct PoolGraph {
  PoolGraph() {
    // The graph manager is created in-process. Its IGraphBuilder reference is the one the
    // destructor expects to be the last.
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
  }
  ~PoolGraph() {
    // IMediaControl is released first, so the builder's Release returning 0 shows the graph itself
    // is gone.
    control->Release();
    EXPECT_EQ(0u, builder->Release());
    // Filters are handed to the graph after new, so a live count above 0 means one of them was
    // never destroyed with the graph.
    EXPECT_EQ(0, live) << "a filter outlived its graph";
  }
  K_IGraphBuilder* builder = nullptr;
  K_IMediaControl* control = nullptr;
};

class AllocatorPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test clock is installed before COM starts, and TearDown undoes the two steps in reverse
    // order.
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
    // Reset so that a filter left over from an earlier failed test is not blamed on this one.
    live = 0;
  }
  void TearDown() override {
    K_CoUninitialize();
    K_TestRemoveClock();
  }
};

TEST_F(AllocatorPinTest, ConnectedPinsSettleOnAPoolOfTheInputsShapeThatTheFilterStateCommits) {
  struct Case {
    const char* What;
    bool InputOffersOne;
    K_ALLOCATOR_PROPERTIES Wanted;
    K_LONG Buffers, Bytes;  // the pool settled
  };
  // Case 2 takes the larger of the 32 bytes asked and the type's 48. Case 3 asks for nothing and
  // gets one buffer of 48. In case 1 the input's own pool keeps 3 × 64.
  const Case cases[] = {
      {"the input's own allocator, its shape", true, {3, 64, 16, 0}, 3, 64},
      {"the output's allocator, the input's shape", false, {2, 32, 1, 0}, 2, 48},  // the type's 48 bytes are more
      {"no requirements: one sample of the type's size", true, {0, 0, 0, 0}, 1, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh graph each case; its destructor at the end of the iteration checks that both filters
    // went with it.
    PoolGraph g;
    auto* source = new PoolSource;
    auto* sink = new PoolSink(c.InputOffersOne, c.Wanted);
    ASSERT_EQ(K_S_OK, g.builder->AddFilter(source, u"source"));
    ASSERT_EQ(K_S_OK, g.builder->AddFilter(sink, u"sink"));
    // With a null type, the output's offered type is used. The allocator is settled, and
    // NotifyAllocator called, during this connect.
    ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), sink->In(), nullptr));

    K_IMemAllocator* pool = sink->Notified();
    ASSERT_NE(nullptr, pool);
    K_IMemAllocator* inputs = nullptr;
    // Only when the input offers an allocator does GetAllocator hand back the very pool that was
    // notified.
    if (c.InputOffersOne) {
      K_IMemInputPin* input = nullptr;
      ASSERT_EQ(K_S_OK, sink->In()->QueryInterface(K_IID_IMemInputPin, reinterpret_cast<void**>(&input)));
      ASSERT_EQ(K_S_OK, input->GetAllocator(&inputs));
      EXPECT_EQ(pool, inputs) << "the input's own pool";
      inputs->Release();
      input->Release();
    }
    K_ALLOCATOR_PROPERTIES settled{};
    ASSERT_EQ(K_S_OK, pool->GetProperties(&settled));
    EXPECT_EQ(c.Buffers, settled.cBuffers);
    EXPECT_EQ(c.Bytes, settled.cbBuffer);

    // Connected but stopped, the pool is not yet committed, so GetDeliveryBuffer fails and Send
    // returns its error.
    EXPECT_EQ(K_VFW_E_NOT_COMMITTED, source->Send(1, true)) << "stopped: not committed";
    // Run commits the pool.
    ASSERT_EQ(K_S_OK, g.control->Run());
    // The sink keeps every sample, so exactly c.Buffers sends get a sample without waiting. One
    // more would block in GetBuffer.
    for (int i = 0; i < c.Buffers; ++i) EXPECT_EQ(K_S_OK, source->Send(static_cast<K_BYTE>(10 + i), i == 0));
    const std::vector<PoolSink::Seen> seen = sink->SeenSamples();
    ASSERT_EQ(static_cast<size_t>(c.Buffers), seen.size());
    for (int i = 0; i < c.Buffers; ++i) {
      EXPECT_EQ(10 + i, seen[i].Value);
      EXPECT_EQ((10 + i) * 1000, seen[i].Start);
      EXPECT_EQ(i == 0, seen[i].Sync);
      EXPECT_EQ(1, seen[i].Length);
    }
    EXPECT_EQ(c.Buffers, static_cast<K_CMemAllocator*>(pool)->Outstanding()) << "the sink holds them all";
    // Drop returns every held sample, bringing Outstanding back to 0 while the graph still runs.
    sink->Drop();
    EXPECT_EQ(0, static_cast<K_CMemAllocator*>(pool)->Outstanding());
    ASSERT_EQ(K_S_OK, g.control->Stop());
    // Stop decommits the pool, so sending fails again.
    EXPECT_EQ(K_VFW_E_NOT_COMMITTED, source->Send(1, true)) << "stopped: decommitted";
  }
}

TEST_F(AllocatorPinTest, AStreamingThreadWaitingForAFreeSampleIsLetGoByAFlushAndByAStop) {
  PoolGraph g;
  auto* source = new PoolSource;
  // One 8-byte buffer: while the sink holds it, the next Send has to wait for it.
  auto* sink = new PoolSink(true, {1, 8, 1, 0});
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(source, u"source"));
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(sink, u"sink"));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(source->Out(), sink->In(), nullptr));
  auto* pool = static_cast<K_CMemAllocator*>(sink->Notified());
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_EQ(K_S_OK, source->Send(1, true));  // the sink holds the one sample

  // A flush: the sink lets go of its sample, which the waiting thread gets; what it delivers while the flush lasts
  // is dropped, and its sample comes back.
  K_HRESULT second = K_E_FAIL;
  // This Send blocks in GetBuffer, because the sink holds the only sample.
  std::thread streaming([&] { second = source->Send(2, false); });
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));
  // The sink drops its sample and the waiting thread gets it. Delivery during the flush is refused
  // with K_S_FALSE, and Send's Release returns the sample, leaving none out.
  source->BeginFlush();
  streaming.join();
  EXPECT_EQ(K_S_FALSE, second) << "dropped while flushing";
  EXPECT_EQ(0, pool->Outstanding());
  source->EndFlush();
  // After EndFlush, delivery works again. The sink keeps this sample, so the pool is empty once
  // more.
  ASSERT_EQ(K_S_OK, source->Send(2, false));
  ASSERT_EQ(2u, sink->SeenSamples().size());
  EXPECT_EQ(2, sink->SeenSamples()[1].Value);

  // A stop: the pool is decommitted, and the wait fails.
  K_HRESULT third = K_S_OK;
  std::thread stopped([&] { third = source->Send(3, false); });
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));
  // Stop decommits the pool, which ends the wait with K_VFW_E_NOT_COMMITTED. Stop itself does not
  // take back the sample the sink holds.
  ASSERT_EQ(K_S_OK, g.control->Stop());
  stopped.join();
  EXPECT_EQ(K_VFW_E_NOT_COMMITTED, third);
  EXPECT_EQ(2u, sink->SeenSamples().size());
  // The sample the sink still holds keeps the pool; everything goes with the graph.
  EXPECT_EQ(1, pool->Outstanding());
}

// A renderer of RGB32 pictures that looks, while it draws, at the pool its input pin settled on.
class PoolRenderer final : public K_CBaseRenderer {
 public:
  PoolRenderer() : K_CBaseRenderer(kPoolFilterId, "pool", nullptr, nullptr) { ++live; }
  ~PoolRenderer() override { --live; }
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    // Only RGB32 is accepted, so a file's video reaches this renderer only as RGB32 pictures.
    return type->subtype == K_MEDIASUBTYPE_RGB32 ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_IMemInputPin* input = nullptr;
    GetPin(0)->QueryInterface(K_IID_IMemInputPin, reinterpret_cast<void**>(&input));
    K_IMemAllocator* pool = nullptr;
    input->GetAllocator(&pool);
    input->Release();
    // Outstanding is read while the sample is being drawn. A value of 1 means the drawn sample is
    // the only one out of this pool.
    outstanding.push_back(static_cast<K_CMemAllocator*>(pool)->Outstanding());
    K_ALLOCATOR_PROPERTIES properties{};
    pool->GetProperties(&properties);
    sampleBytes.push_back(properties.cbBuffer);
    dataBytes.push_back(sample->GetActualDataLength());
    pool->Release();
    return K_S_OK;
  }
  // Filled on the renderer's streaming thread, and read by the test only after GetState reports
  // the pause complete.
  std::vector<int> outstanding, sampleBytes, dataBytes;
};

TEST_F(AllocatorPinTest, AFileRenderedIntoARendererFilterComesInSamplesOfTheRenderersPool) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = nullptr;
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("pool.avi"), recipe));
  PoolGraph g;
  auto* renderer = new PoolRenderer;
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(renderer, u"renderer"));
  // RenderFile tries filters already in the graph, so the file's video stream is connected into
  // this renderer.
  ASSERT_EQ(K_S_OK, g.builder->RenderFile(WindowsPath("pool.avi").c_str(), nullptr));
  ASSERT_EQ(K_S_OK, g.control->Pause());  // the picture at the position, as the cue
  K_OAFilterState state = K_State_Stopped;
  // Waits up to 5000 ms for the pause to complete. A renderer completes it once it has its first
  // picture.
  ASSERT_EQ(K_S_OK, g.control->GetState(5000, &state));
  // Paused, exactly one picture is drawn.
  ASSERT_EQ(1u, renderer->outstanding.size());
  EXPECT_EQ(1, renderer->outstanding[0]) << "the sample drawn is out of the renderer's pool";
  // Four bytes per RGB32 pixel: a 320 × 240 picture would need 307200 bytes, and both the pool's
  // buffers and the sample's data must have that size.
  const int bytes = recipe.Width * recipe.Height * 4;
  EXPECT_EQ(bytes, renderer->sampleBytes[0]);
  EXPECT_EQ(bytes, renderer->dataBytes[0]);
  ASSERT_EQ(K_S_OK, g.control->Stop());
}

}  // namespace
