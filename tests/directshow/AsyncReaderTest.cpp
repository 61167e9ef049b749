// The async reader's asynchronous requests, read by a parser written here that pulls the stream through the output
// pin it connects to: requests handed back in order with their values, the checks of a request, and flushes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/DirectShow/KAsyncReader.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/Kernel/KKernel.h"
#include "GraphTestSupport.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(5);  // the most any wait of these tests lasts
constexpr K_DWORD kWaitMs = 5000;
constexpr K_REFERENCE_TIME kByte = 10000000;  // a request's times count bytes in this unit
constexpr K_CLSID kParserId = {0x5EED0003, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const K_AM_MEDIA_TYPE kStreamType{K_MEDIATYPE_Stream, K_MEDIASUBTYPE_MPEG1Audio, 1, 0, 1, {}, nullptr, 0, nullptr};

// A sample over a buffer of its own, whose count the test reads; `offset` moves its data off the buffer's alignment.
class Sample final : public FixedTestSample {
 public:
  explicit Sample(K_LONG size, int offset = 0) : buffer_(size + 16 + offset), size_(size) {
    data_ = buffer_.data() + (16 - reinterpret_cast<std::uintptr_t>(buffer_.data()) % 16) % 16 + offset;
  }
  ~Sample() { EXPECT_EQ(1u, references_) << "a reference left on the sample"; }
  // Asks for bytes first .. first + count; no times when count < 0.
  void Ask(K_LONGLONG first, K_LONGLONG count) {
    timed_ = count >= 0;
    start_ = first * kByte;
    end_ = (first + count) * kByte;
    actual_ = -1;
  }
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
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<K_BYTE>(i * 7 + i / 251);
  return data;
}

// A stream of aligned reads over memory, whose reads can be held at a gate until the test opens it.
class GatedStream final : public K_CAsyncStream {
 public:
  GatedStream(std::vector<K_BYTE> data, K_DWORD alignment) : data_(std::move(data)), alignment_(alignment) {}
  K_HRESULT SetPointer(K_LONGLONG position) override {
    position_ = position;
    return position <= static_cast<K_LONGLONG>(data_.size()) ? K_S_OK : K_S_FALSE;
  }
  K_HRESULT Read(K_BYTE* buffer, K_DWORD bytes, K_BOOL, K_DWORD* read) override {
    {
      std::unique_lock<std::mutex> lock(gateLock_);
      ++reads_;
      gateChanged_.notify_all();
      gateChanged_.wait_for(lock, kLimit, [&] { return open_; });
    }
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
  void Lock() override { lock_.lock(); }
  void Unlock() override { lock_.unlock(); }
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

// A parser's input: once connected it holds the upstream pin's IAsyncReader, through which the test pulls.
class Parser final : public K_CBaseFilter {
 public:
  Parser() : K_CBaseFilter(kParserId, nullptr), pin_(this) {}
  ~Parser() override {
    if (reader != nullptr) reader->Release();
  }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IAsyncReader* reader = nullptr;

 private:
  class Pin final : public K_CBasePin {
   public:
    explicit Pin(Parser* owner) : K_CBasePin(owner, u"Input", K_PINDIR_INPUT), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Stream ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT CompleteConnect(K_IPin* peer) override {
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
    reader->NonDelegatingAddRef();
    parser->NonDelegatingAddRef();
    EXPECT_EQ(K_S_OK, reader->GetPin(0)->Connect(parser->GetPin(0), nullptr));
    async = parser->reader;
  }
  ~Connected() {
    reader->GetPin(0)->Disconnect();
    parser->GetPin(0)->Disconnect();
    parser->NonDelegatingRelease();
    EXPECT_EQ(0u, reader->NonDelegatingRelease());
  }
  K_CAsyncReader* reader;
  Parser* parser = new Parser;
  K_IAsyncReader* async = nullptr;
};

TEST(AsyncReaderTest, TheMemoryReaderAnswersRequestsInTheirOrderWithTheirValues) {
  const std::vector<K_BYTE> data = Pattern(10000);
  K_CMemStream stream(data.data(), static_cast<K_LONGLONG>(data.size()), 0xFFFFFFFF);
  Connected c(new K_CMemReader(&stream, &kStreamType, nullptr));
  ASSERT_NE(nullptr, c.async);
  K_IMediaSample* got = reinterpret_cast<K_IMediaSample*>(1);
  K_DWORD_PTR value = 1;
  EXPECT_EQ(K_VFW_E_TIMEOUT, c.async->WaitForNext(0, &got, &value)) << "nothing asked";
  EXPECT_EQ(nullptr, got);

  // Three chunks of 4096 bytes, the last one past the end of the data.
  Sample samples[3] = {Sample(4096), Sample(4096), Sample(4096)};
  for (int i = 0; i < 3; ++i) {
    samples[i].Ask(i * 4096, 4096);
    ASSERT_EQ(K_S_OK, c.async->Request(&samples[i], 100 + i));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const K_HRESULT hr = c.async->WaitForNext(kWaitMs, &got, &value);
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
  sync.Ask(9990, 64);
  EXPECT_EQ(K_S_FALSE, c.async->SyncReadAligned(&sync));
  EXPECT_EQ(std::vector<K_BYTE>(data.end() - 10, data.end()), sync.Data());
  sync.Ask(20000, 8);
  EXPECT_EQ(K_S_OK, c.async->Request(&sync, 7));
  EXPECT_EQ(K_S_FALSE, c.async->WaitForNext(kWaitMs, &got, &value));
  EXPECT_EQ(0, sync.GetActualDataLength());
  K_LONGLONG total = 0, available = 0;
  EXPECT_EQ(K_S_OK, c.async->Length(&total, &available));
  EXPECT_EQ(10000, total);
}

TEST(AsyncReaderTest, ARequestIsCheckedForItsTimesItsBufferAndTheReadersAlignment) {
  GatedStream stream(Pattern(22), 4);
  Connected c(new K_CAsyncReader("aligned", nullptr, &stream, &kStreamType, nullptr));
  struct Case {
    const char* Name;
    K_LONGLONG First, Count;  // Count < 0: no times
    K_LONG Size;
    int Offset;
    K_HRESULT Result;
  };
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
    EXPECT_EQ(k.Result < 0 ? k.Result : K_S_OK, queued);
    if (queued != K_S_OK) continue;
    K_IMediaSample* got = nullptr;
    K_DWORD_PTR value = 0;
    EXPECT_EQ(K_S_OK, c.async->WaitForNext(kWaitMs, &got, &value));
    const std::vector<K_BYTE> whole = Pattern(22);
    EXPECT_EQ(std::vector<K_BYTE>(whole.begin() + k.First, whole.begin() + k.First + k.Count), sample.Data());
  }
  EXPECT_EQ(K_E_POINTER, c.async->Request(nullptr, 0));
}

TEST(AsyncReaderTest, AFlushEndsTheRequestsNotYetReadWithItsErrorInTheirTurn) {
  GatedStream stream(Pattern(64), 1);
  Connected c(new K_CAsyncReader("gated", nullptr, &stream, &kStreamType, nullptr));
  Sample samples[3] = {Sample(16), Sample(16), Sample(16)};
  stream.SetGate(false);
  for (int i = 0; i < 3; ++i) {
    samples[i].Ask(i * 16, 16);
    ASSERT_EQ(K_S_OK, c.async->Request(&samples[i], i));
  }
  ASSERT_TRUE(stream.WaitReading(1)) << "the first is being read";
  K_IMediaSample* got = nullptr;
  K_DWORD_PTR value = 0;
  EXPECT_EQ(K_VFW_E_TIMEOUT, c.async->WaitForNext(0, &got, &value));
  EXPECT_EQ(K_S_OK, c.async->BeginFlush());
  Sample refused(16);
  refused.Ask(0, 16);
  EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->Request(&refused, 9)) << "while flushing";
  stream.SetGate(true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->WaitForNext(kWaitMs, &got, &value));
    EXPECT_EQ(&samples[i], got);
    EXPECT_EQ(static_cast<K_DWORD_PTR>(i), value);
  }
  EXPECT_EQ(K_VFW_E_WRONG_STATE, c.async->WaitForNext(kWaitMs, &got, &value)) << "nothing left, at once";
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(1, stream.Reads()) << "the two not yet read were not read";

  EXPECT_EQ(K_S_OK, c.async->EndFlush());
  Sample after(16);
  after.Ask(48, 16);
  ASSERT_EQ(K_S_OK, c.async->Request(&after, 5));
  EXPECT_EQ(K_S_OK, c.async->WaitForNext(kWaitMs, &got, &value));
  EXPECT_EQ(&after, got);
  const std::vector<K_BYTE> whole = Pattern(64);
  EXPECT_EQ(std::vector<K_BYTE>(whole.begin() + 48, whole.end()), after.Data());
}

}  // namespace
