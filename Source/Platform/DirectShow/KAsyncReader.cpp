// The async-reader base (KAsyncReader.h).
#include "Platform/DirectShow/KAsyncReader.h"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "Platform/DirectShow/KMemAllocator.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// The class id this filter reports through K_CBaseFilter.
constexpr K_CLSID kAsyncReaderClassId = {0x6E9E8C50, 0x0B5A, 0x4C31, {0x8F, 0x2D, 0x4B, 0x56, 0x41, 0x4D, 0x52, 0x00}};
// A sample's start and end times, divided by this, give byte offsets: a start of 40,960,000,000 is
// byte 4096.
constexpr K_REFERENCE_TIME kUnitsPerByte = 10000000;  // a request's times are byte offsets in the unit of a second

// Zero and negative values are false; 8 & 7 is 0, so 8 passes, while 12 & 11 is 8, so 12 fails.
bool PowerOfTwo(K_LONG value) { return value > 0 && (value & (value - 1)) == 0; }

}  // namespace

// The filter's only pin; it answers IAsyncReader with its nested Async object, whose calls all go
// to the filter.
class K_CAsyncReader::OutputPin final : public K_CBasePin {
 public:
  explicit OutputPin(K_CAsyncReader* filter) : K_CBasePin(filter, u"Output", K_PINDIR_OUTPUT), reader_(filter), async_(this) {}

  // Async forwards its counts to the pin, so handing out Async takes a reference on the pin
  // itself.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    if (iid != K_IID_IAsyncReader) return K_CBasePin::QueryInterface(iid, object);
    *object = static_cast<K_IAsyncReader*>(&async_);
    AddRef();
    return K_S_OK;
  }

  // The one type of the filter; the peer pulls, so it needs no sample input.
  K_HRESULT CheckMediaType(const K_CMediaType* mediaType) override {
    // Only the major type and subtype are compared; the copy kept by the constructor has its
    // format block cleared.
    return mediaType->majortype == reader_->mediaType_.majortype && mediaType->subtype == reader_->mediaType_.subtype
               ? K_S_OK
               : K_S_FALSE;
  }
  K_HRESULT GetMediaType(int position, K_CMediaType* mediaType) override {
    // The filter offers a single type, so only position 0 exists.
    if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
    *mediaType = reader_->mediaType_;
    return K_S_OK;
  }
  // Forget drops every queued and finished request, and it advances the connection count so that a
  // read still running is released instead of handed back.
  K_HRESULT BreakConnect() override {
    reader_->Forget();
    return K_S_OK;
  }

 private:
  // The pin's IAsyncReader, an interface of the pin's object of its own (its flush is not the pin's).
  class Async final : public K_IAsyncReader {
   public:
    explicit Async(OutputPin* pin) : pin_(pin) {}
    K_HRESULT QueryInterface(const K_IID& iid, void** object) override { return pin_->QueryInterface(iid, object); }
    K_ULONG AddRef() override { return pin_->AddRef(); }
    K_ULONG Release() override { return pin_->Release(); }

    K_HRESULT RequestAllocator(K_IMemAllocator* preferred, const K_ALLOCATOR_PROPERTIES* properties,
                               K_IMemAllocator** actual) override {
      return pin_->reader_->Allocator(preferred, properties, actual);
    }
    // The pointer move and the read run under the stream's lock, so another read cannot move the
    // pointer between them; a short read, such as at the end of the stream, gives S_FALSE.
    K_HRESULT SyncRead(K_LONGLONG position, K_LONG length, K_BYTE* buffer) override {
      if (buffer == nullptr) return K_E_POINTER;
      if (length < 0 || position < 0) return K_E_INVALIDARG;
      K_CAsyncStream* stream = pin_->reader_->stream_;
      K_DWORD read = 0;
      stream->Lock();
      K_HRESULT hr = stream->SetPointer(position);
      if (hr == K_S_OK) hr = stream->Read(buffer, static_cast<K_DWORD>(length), 0, &read);
      stream->Unlock();
      if (hr < 0) return hr;
      return read == static_cast<K_DWORD>(length) ? K_S_OK : K_S_FALSE;
    }
    // Size gives the total length and also fills in how much is available.
    K_HRESULT Length(K_LONGLONG* total, K_LONGLONG* available) override {
      if (total == nullptr || available == nullptr) return K_E_POINTER;
      *total = pin_->reader_->stream_->Size(available);
      return K_S_OK;
    }
    K_HRESULT Request(K_IMediaSample* sample, K_DWORD_PTR user) override { return pin_->reader_->Queue(sample, user); }
    K_HRESULT WaitForNext(K_DWORD timeoutMilliseconds, K_IMediaSample** sample, K_DWORD_PTR* user) override {
      return pin_->reader_->Next(timeoutMilliseconds, sample, user);
    }
    // ReadOf's result only decides whether to read; its outputs are dropped, because Read works
    // them out again from the sample.
    K_HRESULT SyncReadAligned(K_IMediaSample* sample) override {
      K_LONGLONG position = 0;
      K_LONG length = 0;
      K_BYTE* buffer = nullptr;
      const K_HRESULT hr = pin_->reader_->ReadOf(sample, &position, &length, &buffer);
      return hr < 0 ? hr : pin_->reader_->Read(sample);
    }
    // The flush acts on the filter's request queue, not on the pin.
    K_HRESULT BeginFlush() override {
      pin_->reader_->Flush(true);
      return K_S_OK;
    }
    K_HRESULT EndFlush() override {
      pin_->reader_->Flush(false);
      return K_S_OK;
    }

   private:
    OutputPin* pin_;
  };

  K_CAsyncReader* reader_;
  Async async_;
};

// The caller's media type is copied without its format block or pUnk, so the filter keeps no
// pointer into it. The name is ignored and *result is always S_OK. The pin is created here and
// deleted by the destructor.
K_CAsyncReader::K_CAsyncReader(const char*, K_IUnknown* outer, K_CAsyncStream* stream,
                               const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* result)
    : K_CBaseFilter(kAsyncReaderClassId, outer), stream_(stream), mediaType_(*mediaType), pin_(new OutputPin(this)) {
  mediaType_.pUnk = nullptr;
  mediaType_.cbFormat = 0;
  mediaType_.pbFormat = nullptr;
  mediaType_.formattype = K_GUID{};
  if (result != nullptr) *result = K_S_OK;
}

// quit_ is set under the lock so that Serve sees it when it wakes. The join waits for any read in
// progress, and Serve leaves the queued requests unread.
K_CAsyncReader::~K_CAsyncReader() {
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    quit_ = true;
  }
  requestsChanged_.notify_all();
  if (reader_.joinable()) reader_.join();
  // Requests never handed back go with the filter.
  for (const auto* list : {&pending_, &done_})
    for (const Request& request : *list) request.Sample->Release();
  // The pin goes last, after the reader thread can no longer reach the filter.
  delete pin_;
}

K_CBasePin* K_CAsyncReader::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

// Maps a sample's times to a byte range in its buffer and checks alignment. Example with alignment
// 512: a start of 0 and an end of 20,480,000,000 give position 0 and length 2048, which is
// accepted. A sample with no stop time counts as untimed.
K_HRESULT K_CAsyncReader::ReadOf(K_IMediaSample* sample, K_LONGLONG* position, K_LONG* length, K_BYTE** buffer) {
  if (sample == nullptr) return K_E_POINTER;
  K_REFERENCE_TIME start = 0, end = 0;
  const K_HRESULT timed = sample->GetTime(&start, &end);
  if (timed < 0 || timed == K_VFW_S_NO_STOP_TIME) return K_VFW_E_SAMPLE_TIME_NOT_SET;
  if (start < 0 || end < start) return K_E_INVALIDARG;
  // Integer division rounds times below a whole byte down.
  const K_LONGLONG first = start / kUnitsPerByte;
  const K_LONGLONG bytes = end / kUnitsPerByte - first;
  if (bytes > sample->GetSize()) return K_VFW_E_BUFFER_OVERFLOW;
  K_BYTE* data = nullptr;
  if (sample->GetPointer(&data) < 0 || data == nullptr) return K_E_POINTER;
  // A stream alignment of zero or less means no alignment, treated as 1.
  const K_LONGLONG align = stream_->Alignment() > 0 ? stream_->Alignment() : 1;
  // Only the range that reaches the end may have an odd length: with alignment 512 and a 1000-byte
  // stream, first 512 and 488 bytes is accepted because 1000 >= 1000.
  const bool toTheEnd = first + bytes >= stream_->Size();
  if (first % align != 0 || static_cast<K_LONGLONG>(reinterpret_cast<std::uintptr_t>(data) % align) != 0 ||
      (bytes % align != 0 && !toTheEnd))
    return K_VFW_E_BADALIGN;
  *position = first;
  *length = static_cast<K_LONG>(bytes);
  *buffer = data;
  return K_S_OK;
}

// Picks the pool the reads will use: the caller's when it complies, else a new one of the reader's
// own, returned with a reference for the caller.
K_HRESULT K_CAsyncReader::Allocator(K_IMemAllocator* preferred, const K_ALLOCATOR_PROPERTIES* properties,
                                     K_IMemAllocator** actual) {
  if (actual == nullptr) return K_E_POINTER;
  *actual = nullptr;
  if (properties == nullptr) return K_E_POINTER;
  const K_LONG own = stream_->Alignment() > 0 ? static_cast<K_LONG>(stream_->Alignment()) : 1;
  // A cbAlign of 0 means the caller asks for no alignment of its own.
  if (!PowerOfTwo(own) || (properties->cbAlign != 0 && !PowerOfTwo(properties->cbAlign))) return K_VFW_E_BADALIGN;
  // Both alignments are powers of two: the larger one is a multiple of the other. The prefix before each buffer
  // is rounded up so that a pool laying its buffers out from aligned slots puts their data on the alignment too.
  K_ALLOCATOR_PROPERTIES wanted = *properties;
  // Example: own 512, asked cbAlign 16 and cbPrefix 10 give cbAlign 512 and prefix (10 + 511) /
  // 512 * 512 = 512. The arithmetic is 64-bit so a large prefix cannot overflow.
  wanted.cbAlign = properties->cbAlign > own ? properties->cbAlign : own;
  const std::int64_t prefix =
      (std::int64_t{wanted.cbPrefix} + wanted.cbAlign - 1) / wanted.cbAlign * std::int64_t{wanted.cbAlign};
  if (wanted.cbPrefix < 0 || prefix > K_CMemAllocator::kMostBytes) return K_E_INVALIDARG;
  wanted.cbPrefix = static_cast<K_LONG>(prefix);
  // A pool suits when its alignment and prefix are multiples of the stream's alignment and it
  // gives at least the buffers and sizes asked for.
  const auto suits = [&](const K_ALLOCATOR_PROPERTIES& got) {
    return got.cbAlign > 0 && got.cbAlign % own == 0 && got.cbPrefix % own == 0 && got.cBuffers >= wanted.cBuffers &&
           got.cbBuffer >= wanted.cbBuffer;
  };
  K_ALLOCATOR_PROPERTIES got{};
  // The caller's pool when it takes the properties as asked; when it refuses them, or makes a pool otherwise than
  // the reads need, the reader's own serves.
  if (preferred != nullptr && preferred->SetProperties(&wanted, &got) >= 0 && suits(got)) {
    // The caller gets its own reference to the pool it passed in.
    preferred->AddRef();
    *actual = preferred;
    return K_S_OK;
  }
  K_IMemAllocator* pool = nullptr;
  K_HRESULT hr = K_CMemAllocator::Create(&pool);
  if (hr < 0) return hr;
  hr = pool->SetProperties(&wanted, &got);
  // A new pool that still does not suit is refused and released.
  if (hr >= 0 && !suits(got)) hr = K_VFW_E_BADALIGN;
  if (hr < 0) {
    pool->Release();
    return hr;
  }
  *actual = pool;
  return K_S_OK;
}

// SetActualDataLength runs even when the read fails, so the sample always shows the bytes actually
// read.
K_HRESULT K_CAsyncReader::Read(K_IMediaSample* sample) {
  K_LONGLONG position = 0;
  K_LONG length = 0;
  K_BYTE* buffer = nullptr;
  K_HRESULT hr = ReadOf(sample, &position, &length, &buffer);
  if (hr < 0) return hr;
  K_DWORD read = 0;
  stream_->Lock();
  hr = stream_->SetPointer(position);
  if (hr == K_S_OK) hr = stream_->Read(buffer, static_cast<K_DWORD>(length), 1, &read);
  stream_->Unlock();
  sample->SetActualDataLength(static_cast<K_LONG>(read));
  if (hr < 0) return hr;
  return read == static_cast<K_DWORD>(length) ? K_S_OK : K_S_FALSE;
}

// The request is checked before it is queued, so Next only ever returns requests with a valid
// range. The reader thread starts with the first request. The reference taken here is dropped by
// Next, Forget or the destructor. flushes_ is stored with the request so that a later flush marks
// it stale.
K_HRESULT K_CAsyncReader::Queue(K_IMediaSample* sample, K_DWORD_PTR user) {
  K_LONGLONG position = 0;
  K_LONG length = 0;
  K_BYTE* buffer = nullptr;
  const K_HRESULT hr = ReadOf(sample, &position, &length, &buffer);
  if (hr < 0) return hr;
  std::lock_guard<std::mutex> guard(requestLock_);
  if (flushing_) return K_VFW_E_WRONG_STATE;
  if (!reader_.joinable()) {
    try {
      reader_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      return K_E_OUTOFMEMORY;
    }
  }
  sample->AddRef();
  pending_.push_back({sample, user, K_S_OK, flushes_});
  requestsChanged_.notify_all();
  return K_S_OK;
}

// Requests are read one at a time in queue order. Each read runs without the lock, so Queue, Next
// and Flush still proceed, and reading_ tells Next that a read is still running.
void K_CAsyncReader::Serve() {
  std::unique_lock<std::mutex> lock(requestLock_);
  for (;;) {
    requestsChanged_.wait(lock, [&] { return quit_ || !pending_.empty(); });
    if (quit_) return;
    Request request = pending_.front();
    pending_.pop_front();
    // Taken before the read, so that a disconnect during the read is seen afterwards.
    const unsigned connection = connections_;
    // Requests a flush ended are handed back unread, in their turn.
    if (request.Flushes == flushes_) {
      reading_ = true;
      lock.unlock();
      request.Result = Read(request.Sample);
      lock.lock();
      reading_ = false;
    }
    // A flush begun before or during the read marks it WRONG_STATE; the request is still handed
    // back in its turn.
    if (request.Flushes != flushes_) request.Result = K_VFW_E_WRONG_STATE;
    if (connection != connections_) {
      // Its caller went with the connection it was read across. Let go outside the lock, as a sample's last
      // reference gives it back to its pool.
      lock.unlock();
      request.Sample->Release();
      lock.lock();
      continue;
    }
    done_.push_back(request);
    requestsChanged_.notify_all();
  }
}

K_HRESULT K_CAsyncReader::Next(K_DWORD timeoutMilliseconds, K_IMediaSample** sample, K_DWORD_PTR* user) {
  if (sample == nullptr || user == nullptr) return K_E_POINTER;
  *sample = nullptr;
  *user = 0;
  Request request{};
  {
    std::unique_lock<std::mutex> lock(requestLock_);
    // Drained means flushing with nothing queued and nothing being read; then Next fails at once,
    // which ends a caller's wait loop during a flush.
    const auto drained = [&] { return flushing_ && pending_.empty() && !reading_; };
    const auto ready = [&] { return !done_.empty() || drained(); };
    if (timeoutMilliseconds == K_INFINITE)
      requestsChanged_.wait(lock, ready);
    else
      requestsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), ready);
    // Finished requests are still handed out during a flush, before the drained result.
    if (done_.empty()) return drained() ? K_VFW_E_WRONG_STATE : K_VFW_E_TIMEOUT;
    request = done_.front();
    done_.pop_front();
  }
  *sample = request.Sample;
  *user = request.User;
  request.Sample->Release();  // the reader's reference; the caller holds its own
  return request.Result;
}

// Called when the connection breaks. A read still running is not waited for; Serve releases its
// sample when it sees the new connection count.
void K_CAsyncReader::Forget() {
  std::deque<Request> gone;
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    gone.swap(pending_);
    for (const Request& request : done_) gone.push_back(request);
    done_.clear();
    ++connections_;
    // A new connection starts with no flush in progress.
    flushing_ = false;
  }
  requestsChanged_.notify_all();
  // Outside the lock: the last reference on a sample gives it back to its pool.
  for (const Request& request : gone) request.Sample->Release();
}

// Beginning a flush advances flushes_, which makes every request queued before it stale, and makes
// Queue refuse new requests until the flush ends. Ending a flush keeps the count, so the stale
// requests stay stale.
void K_CAsyncReader::Flush(bool begin) {
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    flushing_ = begin;
    if (begin) ++flushes_;
  }
  requestsChanged_.notify_all();
}
