// The async reader's asynchronous requests, read by a parser written here that pulls the stream through the output
// pin it connects to: requests handed back in order with their values, the checks of a request, and flushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/DirectShow/KAsyncReader.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KMemAllocator.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/Kernel/KKernel.h"
#include "GraphTestSupport.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // the most any wait lasts: reached only by a fault
// The same limit in milliseconds, as WaitForNext takes it.
constexpr K_DWORD kWaitMs = 60000;
constexpr K_REFERENCE_TIME kByte = 10000000;  // a request's times count bytes in this unit
// The parser's class id.
constexpr K_CLSID kParserId = {0x5EED0003, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// A byte stream. The parser's pin checks only the major type, so the subtype does not affect the
// connection.
const K_AM_MEDIA_TYPE kStreamType{K_MEDIATYPE_Stream, K_MEDIASUBTYPE_MPEG1Audio, 1, 0, 1, {}, nullptr, 0, nullptr};

// A sample over a buffer of its own, whose count the test reads; `offset` moves its data off the buffer's alignment.
class Sample final : public FixedTestSample {
 public:
  // The buffer has 16 spare bytes plus the offset, so data_ can move to the next 16-byte boundary
  // and then offset bytes further and still hold size bytes. A buffer 8 bytes past a boundary
  // moves (16 − 8) % 16 = 8 bytes. An aligned buffer does not move.
  explicit Sample(K_LONG size, int offset = 0) : buffer_(size + 16 + offset), size_(size) {
    data_ = buffer_.data() + (16 - reinterpret_cast<std::uintptr_t>(buffer_.data()) % 16) % 16 + offset;
  }
  // Samples are made with one reference. Any reference the reader took and never gave back fails
  // this check.
  ~Sample() { EXPECT_EQ(1u, references_) << "a reference left on the sample"; }
  // Asks for bytes first .. first + count; no times when count < 0.
  void Ask(K_LONGLONG first, K_LONGLONG count) {
    // Ask(16, 16) gives times 16 × kByte .. 32 × kByte. actual_ = -1 marks the sample as not yet
    // read, and Data is empty until a read sets a length.
    timed_ = count >= 0;
    start_ = first * kByte;
    end_ = (first + count) * kByte;
    actual_ = -1;
  }
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    *object = nullptr;
    // Only IUnknown and IMediaSample are answered, each with this object and a counted reference.
    if (iid != K_IID_IUnknown && iid != K_IID_IMediaSample) return K_E_NOINTERFACE;
    *object = this;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  // Only counts. The samples live on the stack or in arrays, so nothing is deleted when the count
  // falls.
  K_ULONG Release() override { return --references_; }
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    *buffer = data_;
    return K_S_OK;
  }
  K_LONG GetSize() override { return size_; }
  K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) override {
    if (!timed_) return K_VFW_E_SAMPLE_TIME_NOT_SET;
    *start = start_;
    *end = end_;
    return K_S_OK;
  }
  K_LONG GetActualDataLength() override { return actual_; }
  K_HRESULT SetActualDataLength(K_LONG bytes) override {
    if (bytes < 0 || bytes > size_) return K_VFW_E_BUFFER_OVERFLOW;
    actual_ = bytes;
    return K_S_OK;
  }
  // Copies only the bytes the last read set, or none while actual_ is -1 or 0.
  std::vector<K_BYTE> Data() const { return std::vector<K_BYTE>(data_, data_ + (actual_ > 0 ? actual_ : 0)); }
  K_ULONG References() const { return references_; }

 private:
  std::vector<K_BYTE> buffer_;
  K_BYTE* data_;
  K_LONG size_;
  bool timed_ = false;
  K_REFERENCE_TIME start_ = 0, end_ = 0;
  K_LONG actual_ = -1;
  K_ULONG references_ = 1;
};

std::vector<K_BYTE> Pattern(size_t bytes) {
  std::vector<K_BYTE> data(bytes);
  // The i / 251 term shifts the sequence by one or two every 256 bytes, so bytes 256 apart differ
  // and a read from the wrong place does not match by chance. For example, i = 1 gives 7.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<K_BYTE>(i * 7 + i / 251);
  return data;
}

// A stream of aligned reads over memory, whose reads can be held at a gate until the test opens it.
class GatedStream final : public K_CAsyncStream {
 public:
  GatedStream(std::vector<K_BYTE> data, K_DWORD alignment) : data_(std::move(data)), alignment_(alignment) {}
  // Any position is stored. K_S_FALSE only reports that it lies past the end.
  K_HRESULT SetPointer(K_LONGLONG position) override {
    position_ = position;
    return position <= static_cast<K_LONGLONG>(data_.size()) ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT Read(K_BYTE* buffer, K_DWORD bytes, K_BOOL, K_DWORD* read) override {
    {
      std::unique_lock<std::mutex> lock(gateLock_);
      // The read is counted and announced before it waits, so WaitReading sees a read that started
      // even while the gate holds it.
      ++reads_;
      gateChanged_.notify_all();
      // A closed gate holds the read for at most kLimit.
      gateChanged_.wait_for(lock, kLimit, [&] { return open_; });
    }
    // Reads are clipped to the data: with 22 bytes, position 16 and 8 asked, 6 are read. A
    // position past the end reads 0 and still returns K_S_OK.
    const K_LONGLONG left = static_cast<K_LONGLONG>(data_.size()) - position_;
    *read = left < bytes ? static_cast<K_DWORD>(left > 0 ? left : 0) : bytes;
    if (*read > 0) std::memcpy(buffer, data_.data() + position_, *read);
    return K_S_OK;
  }
  K_LONGLONG Size(K_LONGLONG* available) override {
    if (available != nullptr) *available = static_cast<K_LONGLONG>(data_.size());
    return static_cast<K_LONGLONG>(data_.size());
  }
  K_DWORD Alignment() override { return alignment_; }
  // Lock and Unlock use their own mutex, not gateLock_.
  void Lock() override { lock_.lock(); }
  void Unlock() override { lock_.unlock(); }
  // Closing the gate holds every later Read; opening it wakes the reads already held.
  void SetGate(bool open) {
    std::lock_guard<std::mutex> guard(gateLock_);
    open_ = open;
    gateChanged_.notify_all();
  }
  int Reads() {
    std::lock_guard<std::mutex> guard(gateLock_);
    return reads_;
  }
  bool WaitReading(int reads) {
    std::unique_lock<std::mutex> lock(gateLock_);
    // True once at least `reads` reads have started; false only after kLimit.
    return gateChanged_.wait_for(lock, kLimit, [&] { return reads_ >= reads; });
  }

 private:
  std::vector<K_BYTE> data_;
  K_DWORD alignment_;
  K_LONGLONG position_ = 0;
  std::mutex lock_;
  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  bool open_ = true;
  int reads_ = 0;
};

// Queues a request of 16 bytes into each sample, one after the other, while the stream holds its reads; true once the
// first is being read.
bool QueueHeld(GatedStream* stream, K_IAsyncReader* async, Sample (&samples)[3]) {
  // The gate is closed before any request, so the reader's first read stops at the gate and the
  // other two requests stay queued, unread. The requests cover bytes 0, 16 and 32, with values 0,
  // 1 and 2.
  stream->SetGate(false);
  for (int i = 0; i < 3; ++i) {
    samples[i].Ask(i * 16, 16);
    if (async->Request(&samples[i], i) != K_S_OK) return false;
  }
  return stream->WaitReading(1);
}

// A parser's input: once connected it holds the upstream pin's IAsyncReader, through which the test pulls.
class Parser final : public K_CBaseFilter {
 public:
  Parser() : K_CBaseFilter(kParserId, nullptr), pin_(this) {}
  ~Parser() override {
    // Lets go of the IAsyncReader that was taken when the pin connected.
    if (reader != nullptr) reader->Release();
  }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  // Public so tests can use it directly, or release it and clear it before a disconnection.
  K_IAsyncReader* reader = nullptr;

 private:
  // A plain K_CBasePin: the parser pulls through IAsyncReader instead of receiving samples.
  class Pin final : public K_CBasePin {
   public:
    explicit Pin(Parser* owner) : K_CBasePin(owner, u"Input", K_PINDIR_INPUT), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Stream ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT CompleteConnect(K_IPin* peer) override {
      // A peer without IAsyncReader fails the connection. On success, the reference lands in the
      // parser's reader.
      return peer->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&owner_->reader));
    }

   private:
    Parser* owner_;
  };
  Pin pin_;
};

// A reader filter of the given stream connected to a parser; both go with the fixture.
struct Connected {
  explicit Connected(K_CAsyncReader* source) : reader(source) {
    // The fixture holds one non-delegating reference on each filter.
    reader->NonDelegatingAddRef();
    parser->NonDelegatingAddRef();
    // Connects the reader's output pin to the parser's input. CompleteConnect fills
    // parser->reader, and async is read only after that.
    EXPECT_EQ(K_S_OK, reader->GetPin(0)->Connect(parser->GetPin(0), nullptr));
    async = parser->reader;
  }
  ~Connected() {
    // Both ends are disconnected before the releases.
    reader->GetPin(0)->Disconnect();
    parser->GetPin(0)->Disconnect();
    // The parser goes first: its destructor releases the IAsyncReader it holds, and the reader's
    // count can only reach 0 after that.
    parser->NonDelegatingRelease();
    EXPECT_EQ(0u, reader->NonDelegatingRelease());
  }
  K_CAsyncReader* reader;
  // Members are initialized in declaration order, so parser exists before the constructor body
  // uses it.
  Parser* parser = new Parser;
  K_IAsyncReader* async = nullptr;
};

TEST(AsyncReaderTest, TheMemoryReaderAnswersRequestsInTheirOrderWithTheirValues) {
  const std::vector<K_BYTE> data = Pattern(10000);
  K_CMemStream stream(data.data(), static_cast<K_LONGLONG>(data.size()), 0xFFFFFFFF);
  Connected c(new K_CMemReader(&stream, &kStreamType, nullptr));
  ASSERT_NE(nullptr, c.async);
  // The outputs start non-null, so the test can check that a timed-out WaitForNext clears them.
  K_IMediaSample* got = reinterpret_cast<K_IMediaSample*>(1);
  K_DWORD_PTR value = 1;
  // A zero timeout with nothing requested returns at once.
  EXPECT_EQ(K_VFW_E_TIMEOUT, c.async->WaitForNext(0, &got, &value)) << "nothing asked";
  EXPECT_EQ(nullptr, got);

  // Three chunks of 4096 bytes, the last one past the end of the data.
  Sample samples[3] = {Sample(4096), Sample(4096), Sample(4096)};
  for (int i = 0; i < 3; ++i) {
    // The values 100, 101 and 102 tell the requests apart. The third covers 8192..12288, past the
    // data's 10000 bytes.
    samples[i].Ask(i * 4096, 4096);
    ASSERT_EQ(K_S_OK, c.async->Request(&samples[i], 100 + i));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const K_HRESULT hr = c.async->WaitForNext(kWaitMs, &got, &value);
    // The third request is short (10000 − 8192 = 1808 bytes read), so it completes with K_S_FALSE.
    EXPECT_EQ(i < 2 ? K_S_OK : K_S_FALSE, hr);
    ASSERT_EQ(&samples[i], got);
    EXPECT_EQ(static_cast<K_DWORD_PTR>(100 + i), value);
    EXPECT_EQ(1u, samples[i].References()) << "the reader let go of it";
    const size_t first = static_cast<size_t>(i) * 4096;
    const size_t bytes = i < 2 ? 4096 : data.size() - first;
    EXPECT_EQ(std::vector<K_BYTE>(data.begin() + first, data.begin() + first + bytes), samples[i].Data());
  }

  // The same read at once, and a read wholly past the end.
  Sample sync(64);
  // Bytes 9990..10054 run past the end: the last 10 bytes are read, with K_S_FALSE.
  sync.Ask(9990, 64);
  EXPECT_EQ(K_S_FALSE, c.async->SyncReadAligned(&sync));
  EXPECT_EQ(std::vector<K_BYTE>(data.end() - 10, data.end()), sync.Data());
  // A request starting wholly past the end is still queued, then completes with K_S_FALSE and a
  // length of 0.
  sync.Ask(20000, 8);
  EXPECT_EQ(K_S_OK, c.async->Request(&sync, 7));
  EXPECT_EQ(K_S_FALSE, c.async->WaitForNext(kWaitMs, &got, &value));
  EXPECT_EQ(0, sync.GetActualDataLength());
  K_LONGLONG total = 0, available = 0;
  EXPECT_EQ(K_S_OK, c.async->Length(&total, &available));
  EXPECT_EQ(10000, total);
}

TEST(AsyncReaderTest, ARequestIsCheckedForItsTimesItsBufferAndTheReadersAlignment) {
  // Reads must lie on 4-byte multiples, over a 22-byte stream whose end is not on one.
  GatedStream stream(Pattern(22), 4);
  Connected c(new K_CAsyncReader("aligned", nullptr, &stream, &kStreamType, nullptr));
  struct Case {
    const char* Name;
    K_LONGLONG First, Count;  // Count < 0: no times
    K_LONG Size;
    int Offset;
    K_HRESULT Result;
  };
  // A position of 2 or a length of 6 breaks the 4-byte alignment. 16 + 6 ends exactly at byte 22,
  // so that length is accepted. An offset of 1 moves the buffer off alignment, and a 4-byte buffer
  // cannot hold 8 bytes.
  const Case cases[] = {
      {"aligned", 4, 8, 8, 0, K_S_OK},
      {"no times", 0, -1, 8, 0, K_VFW_E_SAMPLE_TIME_NOT_SET},
      {"position", 2, 8, 8, 0, K_VFW_E_BADALIGN},
      {"length", 4, 6, 8, 0, K_VFW_E_BADALIGN},
      {"length to the end", 16, 6, 8, 0, K_S_OK},
      {"buffer", 4, 8, 8, 1, K_VFW_E_BADALIGN},
      {"buffer too small", 0, 8, 4, 0, K_VFW_E_BUFFER_OVERFLOW},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Sample sample(k.Size, k.Offset);
    sample.Ask(k.First, k.Count);
    EXPECT_EQ(k.Result, c.async->SyncReadAligned(&sample));
    const K_HRESULT queued = c.async->Request(&sample, 0);
    // A refusal must match between the synchronous read and the queued request. Any success of the
    // synchronous read (K_S_OK, or K_S_FALSE for a short read) means the request is queued with
    // K_S_OK.
    EXPECT_EQ(k.Result < 0 ? k.Result : K_S_OK, queued);
    // Refused requests are not queued, so there is nothing to wait for.
    if (queued != K_S_OK) continue;
    K_IMediaSample* got = nullptr;
    K_DWORD_PTR value = 0;
    EXPECT_EQ(K_S_OK, c.async->WaitForNext(kWaitMs, &got, &value));
    const std::vector<K_BYTE> whole = Pattern(22);
    // The request for bytes First..First + Count must have read exactly those bytes of the
    // pattern.
    EXPECT_EQ(std::vector<K_BYTE>(whole.begin() + k.First, whole.begin() + k.First + k.Count), sample.Data());
  }
  // A null sample is refused before any other check.
  EXPECT_EQ(K_E_POINTER, c.async->Request(nullptr, 0));
}

TEST(AsyncReaderTest, AFlushEndsTheRequestsNotYetReadWithItsErrorInTheirTurn) {
  // Alignment 1 over 64 bytes, so every request below is valid.
  GatedStream stream(Pattern(64), 1);
  Connected c(new K_CAsyncReader("gated", nullptr, &stream, &kStreamType, nullptr));
  Sample samples[3] = {Sample(16), Sample(16), Sample(16)};
  ASSERT_TRUE(QueueHeld(&stream, c.async, samples)) << "the first is being read";
  K_IMediaSample* got = nullptr;
  K_DWORD_PTR value = 0;
  // The first read is held at the gate, so no request is finished yet.
  EXPECT_EQ(K_VFW_E_TIMEOUT, c.async->WaitForNext(0, &got, &value));
  EXPECT_EQ(K_S_OK, c.async->BeginFlush());
  Sample refused(16);
  refused.Ask(0, 16);
  // While flushing, new requests are refused.
  EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->Request(&refused, 9)) << "while flushing";
  // Lets the held read finish, so the flush can hand back the request that was being read.
  stream.SetGate(true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // All three requests come back in their order with K_VFW_E_WRONG_STATE, including the one that
    // was being read when the flush began.
    EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->WaitForNext(kWaitMs, &got, &value));
    EXPECT_EQ(&samples[i], got);
    EXPECT_EQ(static_cast<K_DWORD_PTR>(i), value);
  }
  // With nothing left to hand back during a flush, WaitForNext fails at once instead of waiting
  // out kWaitMs.
  EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->WaitForNext(kWaitMs, &got, &value)) << "nothing left, at once";
  EXPECT_EQ(nullptr, got);
  // Only the read held at the gate ever reached the stream.
  EXPECT_EQ(1, stream.Reads()) << "the two not yet read were not read";

  // After EndFlush, requests are accepted and read again.
  EXPECT_EQ(K_S_OK, c.async->EndFlush());
  Sample after(16);
  after.Ask(48, 16);
  ASSERT_EQ(K_S_OK, c.async->Request(&after, 5));
  EXPECT_EQ(K_S_OK, c.async->WaitForNext(kWaitMs, &got, &value));
  EXPECT_EQ(&after, got);
  const std::vector<K_BYTE> whole = Pattern(64);
  EXPECT_EQ(std::vector<K_BYTE>(whole.begin() + 48, whole.end()), after.Data());
}

// A caller's pool that sets an alignment and a prefix of its own (0: as asked) and says so in what it sets.
class OwnTermsAllocator final : public K_IMemAllocator {
 public:
  // The inner pool is made with one reference, which the destructor releases.
  OwnTermsAllocator(K_LONG align, K_LONG prefix) : align_(align), prefix_(prefix) { K_CMemAllocator::Create(&inner_); }
  ~OwnTermsAllocator() { inner_->Release(); }
  // No interface is given out. References are only counted, because the object lives on the stack.
  K_HRESULT QueryInterface(const K_IID&, void**) override { return K_E_NOINTERFACE; }
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override { return --references_; }
  K_HRESULT SetProperties(const K_ALLOCATOR_PROPERTIES* request, K_ALLOCATOR_PROPERTIES* actual) override {
    // A non-zero align_ or prefix_ replaces the caller's. The inner pool's answer in actual shows
    // the caller what was really set.
    K_ALLOCATOR_PROPERTIES own = *request;
    if (align_ != 0) own.cbAlign = align_;
    if (prefix_ != 0) own.cbPrefix = prefix_;
    // Counts calls, so the test can see whether the reader tried this pool's SetProperties.
    ++sets_;
    return inner_->SetProperties(&own, actual);
  }
  // Every call after SetProperties goes straight to the inner pool.
  K_HRESULT GetProperties(K_ALLOCATOR_PROPERTIES* properties) override { return inner_->GetProperties(properties); }
  K_HRESULT Commit() override { return inner_->Commit(); }
  K_HRESULT Decommit() override { return inner_->Decommit(); }
  K_HRESULT GetBuffer(K_IMediaSample** sample, K_REFERENCE_TIME* start, K_REFERENCE_TIME* end, K_DWORD flags) override {
    return inner_->GetBuffer(sample, start, end, flags);
  }
  K_HRESULT ReleaseBuffer(K_IMediaSample* sample) override { return inner_->ReleaseBuffer(sample); }
  K_ULONG references_ = 1;
  int sets_ = 0;

 private:
  K_LONG align_, prefix_;
  K_IMemAllocator* inner_ = nullptr;
};

// Reads through samples of `pool` (committed here): one request per sample over the data from the start, handed
// back in order, then the first bytes again at once; every sample goes back to the pool.
void ReadThroughPool(K_IAsyncReader* async, K_IMemAllocator* pool, const std::vector<K_BYTE>& data, K_LONG align) {
  K_ALLOCATOR_PROPERTIES got{};
  ASSERT_EQ(K_S_OK, pool->GetProperties(&got));
  ASSERT_EQ(K_S_OK, pool->Commit());
  std::vector<K_IMediaSample*> samples(static_cast<size_t>(got.cBuffers), nullptr);
  // Each request reads a whole number of aligned units: 300 bytes on a 16-byte alignment gives
  // 288.
  const K_LONG chunk = got.cbBuffer / align * align;
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(K_S_OK, pool->GetBuffer(&samples[i], nullptr, nullptr, 0));
    K_BYTE* buffer = nullptr;
    samples[i]->GetPointer(&buffer);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(buffer) % static_cast<std::uintptr_t>(align)) << "buffer " << i;
    // Request i covers i × chunk .. (i + 1) × chunk. With 1000 bytes and 400-byte chunks, the
    // third request reads only 200 bytes.
    K_REFERENCE_TIME start = static_cast<K_REFERENCE_TIME>(i) * chunk * kByte, end = start + chunk * kByte;
    samples[i]->SetTime(&start, &end);
    // The request's value is its index, so the handback order can be checked.
    ASSERT_EQ(K_S_OK, async->Request(samples[i], i));
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    K_IMediaSample* done = nullptr;
    K_DWORD_PTR value = 99;
    const size_t first = i * static_cast<size_t>(chunk);
    // The inner std::min keeps the subtraction from underflowing when a chunk starts past the end
    // of the data; such a chunk reads 0 bytes.
    const size_t bytes = std::min(static_cast<size_t>(chunk), data.size() - std::min(first, data.size()));
    // A full chunk completes with K_S_OK and a short one with K_S_FALSE.
    EXPECT_EQ(bytes == static_cast<size_t>(chunk) ? K_S_OK : K_S_FALSE, async->WaitForNext(kWaitMs, &done, &value));
    ASSERT_EQ(samples[i], done);
    EXPECT_EQ(i, value);
    K_BYTE* buffer = nullptr;
    done->GetPointer(&buffer);
    ASSERT_EQ(static_cast<K_LONG>(bytes), done->GetActualDataLength());
    EXPECT_EQ(0, std::memcmp(data.data() + first, buffer, bytes)) << "request " << i;
  }
  // One aligned unit from the start, read synchronously into a sample that has already been handed
  // back.
  K_REFERENCE_TIME start = 0, end = align * kByte;
  samples[0]->SetTime(&start, &end);
  EXPECT_EQ(K_S_OK, async->SyncReadAligned(samples[0]));
  K_BYTE* buffer = nullptr;
  samples[0]->GetPointer(&buffer);
  EXPECT_EQ(0, std::memcmp(data.data(), buffer, static_cast<size_t>(align)));
  // Every sample returns to the pool before the decommit.
  for (K_IMediaSample* sample : samples) sample->Release();
  EXPECT_EQ(K_S_OK, pool->Decommit());
}

TEST(AsyncReaderTest, WithoutAPoolOfItsOwnTheCallerGetsTheReadersAlignedForTheStream) {
  const std::vector<K_BYTE> data = Pattern(1000);
  GatedStream stream(data, 16);
  Connected c(new K_CAsyncReader("aligned", nullptr, &stream, &kStreamType, nullptr));
  struct Case {
    const char* Name;
    K_ALLOCATOR_PROPERTIES Asked;
    K_LONG Align, Prefix;  // of the pool made
  };
  // The pool made takes the larger of the asked alignment and the stream's 16. A prefix of 5 comes
  // back as 16, a multiple of that alignment.
  const Case cases[] = {
      {"no alignment asked", {2, 256, 0, 0}, 16, 0},
      {"less than the stream's", {3, 400, 4, 0}, 16, 0},
      {"more than the stream's", {2, 512, 64, 0}, 64, 0},
      {"a prefix", {2, 300, 16, 5}, 16, 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    K_IMemAllocator* pool = nullptr;
    // Without a preferred pool, the reader makes one.
    ASSERT_EQ(K_S_OK, c.async->RequestAllocator(nullptr, &k.Asked, &pool));
    ASSERT_NE(nullptr, pool);
    K_ALLOCATOR_PROPERTIES got{};
    pool->GetProperties(&got);
    EXPECT_EQ(k.Asked.cBuffers, got.cBuffers);
    EXPECT_EQ(k.Asked.cbBuffer, got.cbBuffer);
    EXPECT_EQ(k.Align, got.cbAlign);
    EXPECT_EQ(k.Prefix, got.cbPrefix);
    ReadThroughPool(c.async, pool, data, k.Align);
    EXPECT_EQ(0u, pool->Release()) << "the caller's reference is the only one";
  }
}

TEST(AsyncReaderTest, ThePreferredPoolIsTakenWhenItLiesOnTheReadersAlignmentElseTheReadersServes) {
  const std::vector<K_BYTE> data = Pattern(1000);
  GatedStream stream(data, 32);
  Connected c(new K_CAsyncReader("aligned", nullptr, &stream, &kStreamType, nullptr));
  const K_ALLOCATOR_PROPERTIES asked{2, 256, 8, 4};

  // A pool that takes what is asked is the one used, with the reader's alignment and a prefix on it.
  K_IMemAllocator* preferred = nullptr;
  ASSERT_EQ(K_S_OK, K_CMemAllocator::Create(&preferred));
  K_IMemAllocator* pool = nullptr;
  // A preferred pool that accepts the properties is handed back itself. The asked alignment of 8
  // and prefix of 4 are both raised to the stream's 32.
  ASSERT_EQ(K_S_OK, c.async->RequestAllocator(preferred, &asked, &pool));
  EXPECT_EQ(preferred, pool);
  K_ALLOCATOR_PROPERTIES got{};
  preferred->GetProperties(&got);
  EXPECT_EQ(32, got.cbAlign);
  EXPECT_EQ(32, got.cbPrefix);
  ReadThroughPool(c.async, pool, data, 32);
  // The reader's reference on the pool it handed out is dropped here, leaving the one from Create.
  EXPECT_EQ(1u, pool->Release()) << "the reader referenced what it handed out";

  // Committed, it refuses new properties: the reader's own serves and the preferred keeps its own.
  K_ALLOCATOR_PROPERTIES small{1, 64, 1, 0};
  // Committing with one 64-byte buffer makes SetProperties fail on this pool later, with
  // K_VFW_E_ALREADY_COMMITTED per the first test.
  ASSERT_EQ(K_S_OK, preferred->SetProperties(&small, &got));
  ASSERT_EQ(K_S_OK, preferred->Commit());
  pool = nullptr;
  ASSERT_EQ(K_S_OK, c.async->RequestAllocator(preferred, &asked, &pool));
  EXPECT_NE(preferred, pool);
  preferred->GetProperties(&got);
  // The preferred pool kept its 64-byte buffers: the reader's attempt on it left nothing changed.
  EXPECT_EQ(64, got.cbBuffer);
  ReadThroughPool(c.async, pool, data, 32);
  EXPECT_EQ(0u, pool->Release());
  preferred->Decommit();
  // Once decommitted, the only reference left is the one from Create.
  EXPECT_EQ(0u, preferred->Release());

  // A pool that sets terms of its own is used when they keep its buffers on the reader's alignment.
  struct Terms {
    const char* Name;
    K_LONG Align, Prefix;
    bool Used;
  };
  // An alignment of 8 is below the stream's 32. A prefix of 4 would move the data off 32. With 64
  // and 64, the data stays on a multiple of 32.
  const Terms terms[] = {
      {"a smaller alignment", 8, 0, false},
      {"a prefix off the alignment", 0, 4, false},
      {"a larger alignment and prefix", 64, 64, true},
  };
  for (const Terms& t : terms) {
    SCOPED_TRACE(t.Name);
    OwnTermsAllocator own(t.Align, t.Prefix);
    pool = nullptr;
    ASSERT_EQ(K_S_OK, c.async->RequestAllocator(&own, &asked, &pool));
    // The reader tries the preferred pool's SetProperties exactly once before judging what it set.
    EXPECT_EQ(1, own.sets_) << "asked first";
    EXPECT_EQ(t.Used, static_cast<K_IMemAllocator*>(&own) == pool);
    // A pool that is used carries the reference handed out plus its own. One that is refused keeps
    // no reference from the reader.
    EXPECT_EQ(t.Used ? 2u : 1u, own.references_);
    ReadThroughPool(c.async, pool, data, 32);
    EXPECT_EQ(t.Used ? 1u : 0u, pool->Release());
  }
}

TEST(AsyncReaderTest, APoolThatCannotBeMadeForTheReadsIsRefused) {
  // Both streams are read through the same cases: one aligned on 16 and one on 12, which is not a
  // power of two.
  GatedStream aligned(Pattern(64), 16);
  GatedStream odd(Pattern(64), 12);
  Connected c(new K_CAsyncReader("aligned", nullptr, &aligned, &kStreamType, nullptr));
  Connected d(new K_CAsyncReader("odd", nullptr, &odd, &kStreamType, nullptr));
  struct Case {
    const char* Name;
    K_IAsyncReader* Reader;
    K_ALLOCATOR_PROPERTIES Asked;
    K_HRESULT Result;
  };
  // A prefix of 0x7FFFFFF8 with a 64-byte buffer cannot be represented, so the pool is refused as
  // invalid.
  const Case cases[] = {
      {"an alignment no power of two", c.async, {1, 64, 24, 0}, K_VFW_E_BADALIGN},
      {"a stream aligned on no power of two", d.async, {1, 64, 0, 0}, K_VFW_E_BADALIGN},
      {"too many buffers", c.async, {K_CMemAllocator::kMostBuffers + 1, 64, 16, 0}, K_E_INVALIDARG},
      {"a negative size", c.async, {1, -1, 16, 0}, K_E_INVALIDARG},
      {"a prefix past the bounds", c.async, {1, 64, 16, 0x7FFFFFF8}, K_E_INVALIDARG},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // Each refusal must hold both with and without a preferred pool.
    for (bool withPreferred : {false, true}) {
      K_IMemAllocator* preferred = nullptr;
      if (withPreferred) K_CMemAllocator::Create(&preferred);
      // Preset to non-null, so the test can check that a refusal writes null.
      K_IMemAllocator* pool = reinterpret_cast<K_IMemAllocator*>(1);
      EXPECT_EQ(k.Result, k.Reader->RequestAllocator(preferred, &k.Asked, &pool));
      EXPECT_EQ(nullptr, pool);
      if (preferred != nullptr) {
        // A refused request must not keep the preferred pool.
        EXPECT_EQ(0u, preferred->Release()) << "not kept";
      }
    }
  }
  K_IMemAllocator* pool = nullptr;
  const K_ALLOCATOR_PROPERTIES asked{1, 64, 16, 0};
  // A missing properties pointer or out pointer is refused with K_E_POINTER.
  EXPECT_EQ(K_E_POINTER, c.async->RequestAllocator(nullptr, nullptr, &pool));
  EXPECT_EQ(K_E_POINTER, c.async->RequestAllocator(nullptr, &asked, nullptr));
}

TEST(AsyncReaderTest, ADisconnectionLetsGoOfTheRequestsOfTheConnectionItEnds) {
  const std::vector<K_BYTE> data = Pattern(64);
  GatedStream stream(data, 1);
  Connected c(new K_CAsyncReader("gated", nullptr, &stream, &kStreamType, nullptr));
  Sample samples[3] = {Sample(16), Sample(16), Sample(16)};
  // The first request is held at the gate mid-read; the other two are still queued.
  ASSERT_TRUE(QueueHeld(&stream, c.async, samples)) << "the first is being read";
  // The parser's IAsyncReader is dropped before the break, so only the reader's queued requests
  // can still hold the samples.
  c.parser->reader->Release();
  c.parser->reader = nullptr;
  ASSERT_EQ(K_S_OK, c.reader->GetPin(0)->Disconnect());
  ASSERT_EQ(K_S_OK, c.parser->GetPin(0)->Disconnect());
  // Requests not yet read are let go as the connection ends, so those samples are back to their
  // own single reference.
  EXPECT_EQ(1u, samples[1].References()) << "not yet read: let go at once";
  EXPECT_EQ(1u, samples[2].References());
  // Lets the read that was in progress across the break finish.
  stream.SetGate(true);

  // Connected again, the new caller gets its own requests only; the one read across the break was let go.
  ASSERT_EQ(K_S_OK, c.reader->GetPin(0)->Connect(c.parser->GetPin(0), nullptr));
  K_IAsyncReader* async = c.parser->reader;
  ASSERT_NE(nullptr, async);
  Sample next(16);
  next.Ask(48, 16);
  ASSERT_EQ(K_S_OK, async->Request(&next, 7));
  K_IMediaSample* got = nullptr;
  K_DWORD_PTR value = 0;
  // Only the new connection's request comes back. The request read across the break is not handed
  // to this caller.
  EXPECT_EQ(K_S_OK, async->WaitForNext(kWaitMs, &got, &value));
  EXPECT_EQ(&next, got);
  EXPECT_EQ(7u, value);
  EXPECT_EQ(1u, samples[0].References()) << "read across the break, then let go";
  // Nothing else is pending for the new connection.
  EXPECT_EQ(K_VFW_E_TIMEOUT, async->WaitForNext(0, &got, &value));
}

}  // namespace
