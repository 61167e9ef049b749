// The memory allocator and its samples (KMemAllocator.h).
#include "Platform/DirectShow/KMemAllocator.h"

#include <algorithm>
#include <new>

namespace {

// True for 1, 2, 4, 8 and so on: a power of two has one bit set, and subtracting one clears that
// bit and sets only lower ones, so the AND is zero. Zero and negative values fail, so
// SetProperties turns away an alignment of 0 as readily as 3 or 6.
bool PowerOfTwo(K_LONG value) { return value > 0 && (value & (value - 1)) == 0; }

// The next multiple of alignment at or above value; for example, 10 with alignment 8 gives 17 / 8
// * 8 = 16, while 16 stays 16. It works in 64 bits so that a slot size times a buffer count can be
// checked against kMostBytes.
std::int64_t RoundUp(std::int64_t value, K_LONG alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// --- K_CMediaSample ---

K_HRESULT K_CMediaSample::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  // Only IUnknown and IMediaSample are answered; for any other interface the out pointer is
  // already cleared when the call fails.
  if (iid != K_IID_IUnknown && iid != K_IID_IMediaSample) return K_E_NOINTERFACE;
  *object = static_cast<K_IMediaSample*>(this);
  AddRef();
  return K_S_OK;
}

K_ULONG K_CMediaSample::Release() {
  // At zero the sample is not deleted but handed back to its allocator's free list; the pool owns
  // every sample object.
  const K_ULONG left = --references_;
  // Nothing of the sample is touched once it is back: its pool may go with the reference the sample held on it.
  if (left == 0) allocator_->ReleaseBuffer(this);
  return left;
}

K_HRESULT K_CMediaSample::GetPointer(K_BYTE** buffer) {
  if (buffer == nullptr) return K_E_POINTER;
  *buffer = buffer_;
  return K_S_OK;
}

K_HRESULT K_CMediaSample::GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) {
  if (start == nullptr || end == nullptr) return K_E_POINTER;
  // Without a start time nothing is written out. Without a stop time the end reported is start
  // plus one (start 500 gives end 501), with VFW_S_NO_STOP_TIME, a success code.
  if (!timeSet_) return K_VFW_E_SAMPLE_TIME_NOT_SET;
  *start = start_;
  *end = stopSet_ ? end_ : start_ + 1;
  return stopSet_ ? K_S_OK : K_VFW_S_NO_STOP_TIME;
}

K_HRESULT K_CMediaSample::SetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) {
  // A null start clears both times, and a null end after a start keeps only the start; cleared
  // values are zeroed so that no earlier time remains.
  timeSet_ = start != nullptr;
  stopSet_ = timeSet_ && end != nullptr;
  start_ = timeSet_ ? *start : 0;
  end_ = stopSet_ ? *end : 0;
  return K_S_OK;
}

K_HRESULT K_CMediaSample::SetActualDataLength(K_LONG bytes) {
  // The length may run from zero up to the buffer size given at Commit; a refused length leaves
  // the old one in place.
  if (bytes < 0 || bytes > size_) return K_VFW_E_BUFFER_OVERFLOW;
  actual_ = bytes;
  return K_S_OK;
}

K_HRESULT K_CMediaSample::SetSyncPoint(K_BOOL isSyncPoint) {
  syncPoint_ = isSyncPoint != 0;
  return K_S_OK;
}
K_HRESULT K_CMediaSample::SetDiscontinuity(K_BOOL isDiscontinuity) {
  discontinuity_ = isDiscontinuity != 0;
  return K_S_OK;
}
K_HRESULT K_CMediaSample::SetPreroll(K_BOOL isPreroll) {
  preroll_ = isPreroll != 0;
  return K_S_OK;
}

void K_CMediaSample::Clear() {
  // GetBuffer runs this on every sample it hands out, so the data length covers the whole buffer
  // again and no time or flag of the previous use reaches the next taker.
  actual_ = size_;
  timeSet_ = stopSet_ = false;
  start_ = end_ = 0;
  syncPoint_ = discontinuity_ = preroll_ = false;
}

// --- K_CMemAllocator ---

K_HRESULT K_CMemAllocator::Create(K_IMemAllocator** allocator) {
  if (allocator == nullptr) return K_E_POINTER;
  *allocator = new (std::nothrow) K_CMemAllocator;
  // nothrow new turns a failed allocation into E_OUTOFMEMORY instead of an exception; the one
  // reference the allocator starts with is the caller's.
  return *allocator != nullptr ? K_S_OK : K_E_OUTOFMEMORY;
}

K_HRESULT K_CMemAllocator::QueryInterface(const K_IID& iid, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (iid != K_IID_IUnknown && iid != K_IID_IMemAllocator) return K_E_NOINTERFACE;
  *object = static_cast<K_IMemAllocator*>(this);
  AddRef();
  return K_S_OK;
}

K_ULONG K_CMemAllocator::Release() {
  const K_ULONG left = --references_;
  // Samples that are out each hold a reference, so the allocator is deleted only after the last of
  // them has come back.
  if (left == 0) delete this;
  return left;
}

K_HRESULT K_CMemAllocator::SetProperties(const K_ALLOCATOR_PROPERTIES* request, K_ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  if (committed_) return K_VFW_E_ALREADY_COMMITTED;
  // Properties change only while decommitted and with every sample back in the free list, because
  // the old pool is dropped below.
  if (free_.size() != samples_.size()) return K_VFW_E_BUFFERS_OUTSTANDING;
  if (!PowerOfTwo(request->cbAlign)) return K_VFW_E_BADALIGN;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0 || request->cBuffers > kMostBuffers)
    return K_E_INVALIDARG;
  // Each slot is the prefix and the buffer, each rounded up to the alignment; prefix 4, buffer 100
  // and alignment 16 give 16 + 112 = 128 bytes, and that times cBuffers must stay within
  // kMostBytes.
  const std::int64_t slot =
      RoundUp(request->cbPrefix, request->cbAlign) + RoundUp(request->cbBuffer, request->cbAlign);
  if (slot * request->cBuffers > kMostBytes) return K_E_INVALIDARG;
  // A new size makes a new pool at the next Commit.
  samples_.clear();
  free_.clear();
  memory_.reset();
  // The request is stored unchanged, so actual always comes back equal to it.
  properties_ = *request;
  propertiesSet_ = true;
  *actual = properties_;
  return K_S_OK;
}

K_HRESULT K_CMemAllocator::GetProperties(K_ALLOCATOR_PROPERTIES* properties) {
  if (properties == nullptr) return K_E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *properties = properties_;
  return K_S_OK;
}

K_HRESULT K_CMemAllocator::Commit() {
  std::lock_guard<std::mutex> guard(lock_);
  // A second Commit is a no-op success.
  if (committed_) return K_S_OK;
  // Zero buffers or a zero buffer size leaves nothing to hand out, so Commit is refused as if no
  // size had been set.
  if (!propertiesSet_ || properties_.cBuffers == 0 || properties_.cbBuffer == 0) return K_VFW_E_SIZENOTSET;
  // Decommitted with samples still out: the pool they belong to serves again.
  if (memory_ == nullptr) {
    const K_LONG align = properties_.cbAlign;
    const std::int64_t prefix = RoundUp(properties_.cbPrefix, align);
    const std::int64_t slot = prefix + RoundUp(properties_.cbBuffer, align);
    // One extra alignment's worth of bytes lets the first slot start on an aligned address
    // wherever the block lands; a block at address 1003 with alignment 16 is 11 past a boundary,
    // so the first slot starts 5 bytes in, at 1008.
    const std::int64_t bytes = slot * properties_.cBuffers + align;
    std::unique_ptr<K_BYTE[]> memory(new (std::nothrow) K_BYTE[static_cast<size_t>(bytes)]);
    if (memory == nullptr) return K_E_OUTOFMEMORY;
    const auto base = reinterpret_cast<std::uintptr_t>(memory.get());
    const K_LONG misaligned = static_cast<K_LONG>(base % static_cast<std::uintptr_t>(align));
    K_BYTE* first = memory.get() + (misaligned == 0 ? 0 : align - misaligned);
    // Both vectors are reserved to cBuffers here, which is what lets ReleaseBuffer push back
    // without allocating. If a sample cannot be made, the partial pool is dropped, and the block
    // goes with the local unique_ptr.
    try {
      samples_.reserve(static_cast<size_t>(properties_.cBuffers));
      free_.reserve(static_cast<size_t>(properties_.cBuffers));
      for (K_LONG i = 0; i < properties_.cBuffers; ++i) {
        // The data of slot i begins prefix bytes into the slot, so the prefix room lies just
        // before the pointer the sample hands out.
        samples_.push_back(std::make_unique<K_CMediaSample>(this, first + i * slot + prefix, properties_.cbBuffer));
        free_.push_back(samples_.back().get());
      }
    } catch (const std::bad_alloc&) {
      samples_.clear();
      free_.clear();
      return K_E_OUTOFMEMORY;
    }
    memory_ = std::move(memory);
  }
  committed_ = true;
  return K_S_OK;
}

K_HRESULT K_CMemAllocator::Decommit() {
  std::lock_guard<std::mutex> guard(lock_);
  // This succeeds even when already decommitted. The memory goes now only if every sample is back;
  // otherwise the last ReleaseBuffer frees it, unless a Commit came first.
  committed_ = false;
  returned_.notify_all();  // a caller waiting in GetBuffer fails now
  FreeUnlessOut();
  return K_S_OK;
}

void K_CMemAllocator::FreeUnlessOut() {
  // The pool stays while committed or while any sample is out, since an outstanding sample points
  // into memory_.
  if (committed_ || free_.size() != samples_.size()) return;
  samples_.clear();
  free_.clear();
  memory_.reset();
}

K_HRESULT K_CMemAllocator::GetBuffer(K_IMediaSample** sample, K_REFERENCE_TIME*, K_REFERENCE_TIME*, K_DWORD flags) {
  if (sample == nullptr) return K_E_POINTER;
  *sample = nullptr;
  std::unique_lock<std::mutex> lock(lock_);
  // The loop rechecks after every wakeup: another waiter may have taken the returned sample, and a
  // Decommit while waiting sends the caller out with VFW_E_NOT_COMMITTED.
  for (;;) {
    if (!committed_) return K_VFW_E_NOT_COMMITTED;
    if (!free_.empty()) break;
    // AM_GBF_NOWAIT turns an empty pool into an immediate VFW_E_TIMEOUT; the time arguments are
    // ignored.
    if (flags & K_AM_GBF_NOWAIT) return K_VFW_E_TIMEOUT;
    ++waiting_;
    returned_.wait(lock);
    --waiting_;
  }
  K_CMediaSample* taken = free_.back();
  free_.pop_back();
  taken->Clear();
  // The count starts at one, and that reference belongs to the caller.
  taken->references_ = 1;
  ++references_;  // the sample's hold on its pool
  *sample = taken;
  return K_S_OK;
}

K_HRESULT K_CMemAllocator::ReleaseBuffer(K_IMediaSample* sample) {
  if (sample == nullptr) return K_E_POINTER;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a sample of this pool that is out comes back.
    const auto ours = std::find_if(samples_.begin(), samples_.end(),
                                   [&](const std::unique_ptr<K_CMediaSample>& own) { return own.get() == sample; });
    // A pointer from another pool, or one already in the free list, is refused, so the same sample
    // cannot enter the list twice.
    if (ours == samples_.end() || std::find(free_.begin(), free_.end(), sample) != free_.end()) return K_E_INVALIDARG;
    free_.push_back(ours->get());  // room reserved at Commit: never allocates
    returned_.notify_one();
    FreeUnlessOut();
  }
  // The pool reference the sample held is dropped only after the lock is released, because this
  // Release may delete the allocator together with its mutex.
  Release();
  return K_S_OK;
}

int K_CMemAllocator::Waiting() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

int K_CMemAllocator::Outstanding() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(samples_.size() - free_.size());
}
