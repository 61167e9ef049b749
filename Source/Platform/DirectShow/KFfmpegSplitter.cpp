// The FFmpeg source and splitter filter (KFfmpegFilters.h).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/DirectShow/KFfmpegCommon.h"
#include "Platform/DirectShow/KFfmpegFilters.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr K_CLSID kSplitterClassId = {0x4B465033, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x03}};
constexpr AVRational kHundredNanoseconds = {1, 10000000};
constexpr int kMostPins = 4;
constexpr K_LONG kPacketsInFlight = 4;  // samples of a stream's pool
// Packets a stream may have read ahead of what its filters downstream took: plenty for a stream held by its
// renderer (waiting for its time) not to hold the other back in a file interleaved by time, bounded in bytes too.
constexpr size_t kMostQueuedPackets = 512;
constexpr size_t kMostQueuedBytes = 32 * 1024 * 1024;
constexpr K_LONG kSoundPacketBytes = 256 * 1024;
constexpr K_LONG kMostPacketBytes = 16 * 1024 * 1024;
constexpr int kMostSeekTries = 6;       // going back 1, 2, 4... seconds from the time sought
constexpr int kMostSeekPackets = 4096;  // read looking for the key picture a seek lands on

// A packet's time in the stream (100 ns from the stream's start).
K_REFERENCE_TIME StreamTimeOf(const AVStream* stream, std::int64_t pts) {
  if (stream->start_time != AV_NOPTS_VALUE) pts -= stream->start_time;
  return av_rescale_q(pts, stream->time_base, kHundredNanoseconds);
}

// One stream's pin: its media type is the stream's, made once at opening.
class StreamPin final : public K_CBaseOutputPin {
 public:
  // `stop` is the filter's stop position (-1: none), which the pin reads as it delivers; `reached` the latest start
  // of a sample the filter's pins delivered, which the pin moves on.
  StreamPin(K_CBaseFilter* filter, const K_WCHAR* name, const AVStream* stream, std::vector<K_BYTE> format,
            bool video, K_LONG packetBytes, const std::atomic<K_LONGLONG>* stop, std::atomic<K_LONGLONG>* reached)
      : K_CBaseOutputPin(filter, name), index_(stream->index), stream_(stream), format_(std::move(format)),
        video_(video), packetBytes_(packetBytes), stop_(stop), reached_(reached) {}
  ~StreamPin() override { EndDelivery(); }
  int Index() const { return index_; }

  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    K_CMediaType own{};
    GetMediaType(0, &own);
    return type->majortype == own.majortype && type->subtype == own.subtype && type->formattype == own.formattype
               ? K_S_OK
               : K_S_FALSE;
  }
  K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
    if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
    *type = {video_ ? K_MEDIATYPE_Video : K_MEDIATYPE_Audio,
             K_MEDIASUBTYPE_KFfmpegPackets,
             0,
             1,
             0,
             K_FORMAT_KFfmpegStream,
             nullptr,
             static_cast<K_ULONG>(format_.size()),
             format_.data()};
    return K_S_OK;
  }
  K_HRESULT DecideBufferSize(K_IMemAllocator* allocator, K_ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = std::max(request->cBuffers, kPacketsInFlight);
    request->cbBuffer = std::max(request->cbBuffer, packetBytes_);
    return K_CBaseOutputPin::DecideBufferSize(allocator, request);
  }

  // The stream's own delivery thread: the reading thread queues the packets (waiting while the queue is full) and
  // the end, this thread hands them on in order, each in a sample of the pin's pool. A sample at or past the stop position ends the stream there (a stop
  // moved while samples were queued). A sample refused downstream ends the stream's delivery (the filter that
  // failed tells the graph); the samples queued after it are let go.
  bool StartDelivery() {
    if (deliverer_.joinable()) return true;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      quit_ = ended_ = failed_ = finished_ = false;
    }
    try {
      deliverer_ = std::thread([this] { Deliveries(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Lets go of the reading thread waiting to queue; the delivery thread ends too.
  void Abort() {
    std::lock_guard<std::mutex> guard(queueLock_);
    quit_ = true;
    changed_.notify_all();
  }
  bool Aborted() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return quit_;
  }
  void EndDelivery() {
    Abort();
    if (deliverer_.joinable()) deliverer_.join();
    std::lock_guard<std::mutex> guard(queueLock_);
    for (AVPacket*& packet : queue_) av_packet_free(&packet);
    queue_.clear();
    queuedBytes_ = 0;
    ended_ = false;
  }
  // Queues the packet, taking its data (the caller's packet is left blank, so that only the delivery thread ever
  // releases what it sends); false once the delivery is told to end.
  bool Queue(AVPacket* packet) {
    std::unique_lock<std::mutex> lock(queueLock_);
    changed_.wait(lock, [&] {
      return quit_ || queue_.empty() || (queue_.size() < kMostQueuedPackets && queuedBytes_ < kMostQueuedBytes);
    });
    if (quit_) return false;
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr) return true;  // out of memory: the packet is lost, as damage would lose it
    av_packet_move_ref(copy, packet);
    try {
      queue_.push_back(copy);
    } catch (const std::bad_alloc&) {
      av_packet_free(&copy);
      return true;
    }
    queuedBytes_ += static_cast<size_t>(copy->size);
    changed_.notify_all();
    return true;
  }
  void QueueEnd() {
    std::lock_guard<std::mutex> guard(queueLock_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  void Deliveries() {
    std::unique_lock<std::mutex> lock(queueLock_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || ended_ || !queue_.empty(); });
      if (quit_) return;
      if (queue_.empty()) {
        ended_ = false;
        const bool quiet = failed_ || finished_;
        finished_ = true;
        lock.unlock();
        if (!quiet && !Aborted()) DeliverEndOfStream();
        return;
      }
      AVPacket* packet = queue_.front();
      queue_.pop_front();
      queuedBytes_ -= static_cast<size_t>(packet->size);
      changed_.notify_all();
      const K_LONGLONG stop = stop_->load();
      const bool pastStop = stop >= 0 && packet->pts != AV_NOPTS_VALUE && StreamTimeOf(stream_, packet->pts) >= stop;
      const bool quiet = failed_ || finished_;
      finished_ = finished_ || pastStop;
      lock.unlock();
      K_HRESULT hr = K_S_OK;
      if (pastStop && !quiet && !Aborted())
        DeliverEndOfStream();
      else if (!quiet && !pastStop && !Aborted())
        hr = Send(packet);
      av_packet_free(&packet);
      lock.lock();
      if (hr < 0) failed_ = true;
    }
  }

  // One packet in a sample of the pin's pool, to the input; S_FALSE once the pool is decommitted (stopping).
  K_HRESULT Send(const AVPacket* packet) {
    K_IMediaSample* sample = nullptr;
    if (GetDeliveryBuffer(&sample, nullptr, nullptr, 0) < 0) return K_S_FALSE;
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (packet->size > sample->GetSize()) {  // larger than the stream can be: damage, skipped
      sample->Release();
      return K_S_OK;
    }
    std::memcpy(data, packet->data, static_cast<size_t>(packet->size));
    sample->SetActualDataLength(packet->size);
    std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    // A key picture without a time of its own, in a stream that holds pictures back to reorder them, is shown that
    // many pictures after it is decoded.
    if (packet->pts == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE && (packet->flags & AV_PKT_FLAG_KEY) != 0 &&
        stream_->codecpar->video_delay > 0 && packet->duration > 0)
      pts += stream_->codecpar->video_delay * packet->duration;
    if (pts != AV_NOPTS_VALUE) {
      K_REFERENCE_TIME start = StreamTimeOf(stream_, pts);
      K_REFERENCE_TIME end = start + av_rescale_q(packet->duration, stream_->time_base, kHundredNanoseconds);
      sample->SetTime(&start, end > start ? &end : nullptr);
    }
    sample->SetSyncPoint((packet->flags & AV_PKT_FLAG_KEY) != 0);
    const K_HRESULT hr = Deliver(sample);
    K_REFERENCE_TIME start = 0, end = 0;
    if (hr == K_S_OK && sample->GetTime(&start, &end) >= 0) {
      K_LONGLONG reached = reached_->load();
      while (start > reached && !reached_->compare_exchange_weak(reached, start)) {
      }
    }
    sample->Release();
    return hr;
  }

  int index_;
  const AVStream* stream_;  // the demuxer's, which outlives the pin's threads
  std::vector<K_BYTE> format_;
  bool video_;
  K_LONG packetBytes_;
  std::mutex queueLock_;
  std::condition_variable changed_;  // a packet or the end queued, a packet taken, or the delivery told to end
  std::deque<AVPacket*> queue_;
  size_t queuedBytes_ = 0;
  const std::atomic<K_LONGLONG>* stop_;
  std::atomic<K_LONGLONG>* reached_;
  bool ended_ = false;     // the end queued behind the samples
  bool quit_ = false;
  bool failed_ = false;
  bool finished_ = false;  // the end delivered
  std::thread deliverer_;
};

class KFfmpegSplitter final : public K_CBaseFilter, public K_IMediaSeeking {
 public:
  // `parser`: the filter reads through an upstream IAsyncReader connected to its input pin, not a file.
  explicit KFfmpegSplitter(bool parser) : K_CBaseFilter(kSplitterClassId, nullptr) {
    if (parser) input_ = std::make_unique<ReaderPin>(this);
  }

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    return K_CBaseFilter::QueryInterface(iid, object);
  }
  K_ULONG AddRef() override { return K_CBaseFilter::AddRef(); }
  K_ULONG Release() override { return K_CBaseFilter::Release(); }
  K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    if (iid != K_IID_IMediaSeeking) return K_CBaseFilter::NonDelegatingQueryInterface(iid, object);
    *object = static_cast<K_IMediaSeeking*>(this);
    AddRef();
    return K_S_OK;
  }

  // IMediaSeeking: the file's length, and a new position, from which the streams start again after a flush
  // downstream (at the key frame at or before it; the samples keep the file's times). The stop position ends the
  // streams at the first packet at or past it.
  K_HRESULT GetDuration(K_LONGLONG* duration) override {
    if (duration == nullptr) return K_E_POINTER;
    *duration = Duration();
    return K_S_OK;
  }
  K_HRESULT GetStopPosition(K_LONGLONG* stop) override {
    if (stop == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> guard(readLock_);
    const K_LONGLONG set = stop_.load();
    *stop = set >= 0 ? set : Duration();
    return K_S_OK;
  }
  K_HRESULT GetCurrentPosition(K_LONGLONG* current) override {
    if (current == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> guard(readLock_);
    *current = std::max(sought_, reached_.load());  // as far as the streams went
    return K_S_OK;
  }
  K_HRESULT SetPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) override {
    const K_DWORD currentHow = currentFlags & K_AM_SEEKING_PositioningBitsMask;
    const K_DWORD stopHow = stopFlags & K_AM_SEEKING_PositioningBitsMask;
    if ((currentHow != K_AM_SEEKING_NoPositioning && current == nullptr) ||
        (stopHow != K_AM_SEEKING_NoPositioning && stop == nullptr))
      return K_E_POINTER;
    if (currentHow > K_AM_SEEKING_RelativePositioning || stopHow > K_AM_SEEKING_RelativePositioning)
      return K_E_INVALIDARG;
    const K_LONGLONG length = Duration();
    const auto clamp = [&](K_LONGLONG at) { return at < 0 ? 0 : length > 0 && at > length ? length : at; };
    if (stopHow != K_AM_SEEKING_NoPositioning) {
      std::lock_guard<std::mutex> guard(readLock_);
      const K_LONGLONG set = stop_.load();
      const K_LONGLONG base = set >= 0 ? set : length;
      stop_ = clamp(stopHow == K_AM_SEEKING_RelativePositioning ? base + *stop : *stop);
    }
    if (currentHow == K_AM_SEEKING_NoPositioning) return K_S_OK;
    K_LONGLONG target;
    {
      std::lock_guard<std::mutex> guard(readLock_);
      target = clamp(currentHow == K_AM_SEEKING_RelativePositioning ? sought_ + *current : *current);
    }
    // The delivery threads deliver nothing more (no end of stream into the flush); downstream drops what it holds,
    // which lets go of a thread held there, as the decommit lets go of one waiting for a free sample; the threads
    // end, the demuxer moves, and the streams start again unless stopped.
    for (const auto& pin : pins_) pin->Abort();
    for (const auto& pin : pins_)
      if (pin->IsConnected()) pin->DeliverBeginFlush();
    SetPinsActive(false);
    EndStreaming();
    {
      std::lock_guard<std::mutex> guard(readLock_);
      SeekTo(target);
    }
    for (const auto& pin : pins_)
      if (pin->IsConnected()) pin->DeliverEndFlush();
    if (State() != K_State_Stopped) {
      SetPinsActive(true);
      StartStreaming();
    }
    return K_S_OK;
  }
  ~KFfmpegSplitter() override {
    SetPinsActive(false);
    EndStreaming();
    CloseFormat();
  }

  K_HRESULT Open(const std::string& path) {
    KFfmpegRouteLog();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFfmpegFormats, 0);
    const int opened = avformat_open_input(&format_, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    // No such file: a member of an archive (a path through a file) included, which only the engine's file table reads.
    if (opened == AVERROR(ENOENT) || opened == AVERROR(ENOTDIR) || opened == AVERROR(EACCES) ||
        opened == AVERROR(EISDIR))
      return K_VFW_E_NOT_FOUND;
    if (opened < 0) return K_VFW_E_UNSUPPORTED_STREAM;
    return MakePins();
  }

  // The data of the reader (referenced while the filter reads through it), parsed by the allowed demuxers. A
  // filter parses one stream in its life: its pins are made once.
  K_HRESULT OpenReader(K_IAsyncReader* reader) {
    if (format_ != nullptr || !pins_.empty()) return K_VFW_E_WRONG_STATE;
    KFfmpegRouteLog();
    constexpr int kIoBytes = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
    if (buffer == nullptr) return K_E_OUTOFMEMORY;
    io_ = avio_alloc_context(buffer, kIoBytes, 0, this, &KFfmpegSplitter::ReadPacket, nullptr,
                             &KFfmpegSplitter::SeekReader);
    format_ = io_ != nullptr ? avformat_alloc_context() : nullptr;
    if (format_ == nullptr) {
      if (io_ == nullptr) av_free(buffer);
      CloseFormat();
      return K_E_OUTOFMEMORY;
    }
    reader->AddRef();
    reader_ = reader;
    readerPosition_ = 0;
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kFfmpegFormats, 0);
    const int opened = avformat_open_input(&format_, nullptr, nullptr, &options);  // frees the context on failure
    av_dict_free(&options);
    const K_HRESULT hr = opened < 0 ? K_VFW_E_UNSUPPORTED_STREAM : MakePins();
    if (hr < 0) {
      pins_.clear();
      CloseFormat();
    }
    return hr;
  }
  void CloseReader() {
    SetPinsActive(false);
    EndStreaming();
    CloseFormat();
  }

 private:
  static int ReadPacket(void* opaque, std::uint8_t* out, int bytes) {
    auto* self = static_cast<KFfmpegSplitter*>(opaque);
    K_LONGLONG total = 0, available = 0;
    if (self->reader_->Length(&total, &available) < 0) return AVERROR(EIO);
    const K_LONGLONG left = total - self->readerPosition_;
    if (left <= 0) return AVERROR_EOF;
    const int n = left < bytes ? static_cast<int>(left) : bytes;
    if (self->reader_->SyncRead(self->readerPosition_, n, out) != K_S_OK) return AVERROR(EIO);
    self->readerPosition_ += n;
    return n;
  }
  static std::int64_t SeekReader(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<KFfmpegSplitter*>(opaque);
    K_LONGLONG total = 0, available = 0;
    if (self->reader_->Length(&total, &available) < 0) return AVERROR(EIO);
    const int how = whence & ~AVSEEK_FORCE;
    if (how == AVSEEK_SIZE) return total;
    const K_LONGLONG base = how == SEEK_CUR ? self->readerPosition_ : how == SEEK_END ? total : 0;
    if (offset > total - base || base + offset < 0) return AVERROR(EINVAL);
    self->readerPosition_ = base + offset;
    return self->readerPosition_;
  }
  void CloseFormat() {
    avformat_close_input(&format_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (reader_ != nullptr) reader_->Release();
    reader_ = nullptr;
  }

  // The input pin of a parser: takes a byte stream from a pin that answers IAsyncReader, which the filter opens as
  // the connection completes (a stream no allowed demuxer takes is refused).
  class ReaderPin final : public K_CBasePin {
   public:
    explicit ReaderPin(KFfmpegSplitter* owner) : K_CBasePin(owner, u"Input", K_PINDIR_INPUT), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Stream ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT CompleteConnect(K_IPin* peer) override {
      K_IAsyncReader* reader = nullptr;
      if (peer == nullptr || peer->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&reader)) < 0 ||
          reader == nullptr)
        return K_E_NOINTERFACE;
      const K_HRESULT hr = owner_->OpenReader(reader);
      reader->Release();
      return hr;
    }
    K_HRESULT BreakConnect() override {
      owner_->CloseReader();
      return K_S_OK;
    }

   private:
    KFfmpegSplitter* owner_;
  };

  K_HRESULT MakePins() {
    std::vector<AVDictionary*> probe(format_->nb_streams, nullptr);
    for (AVDictionary*& o : probe) av_dict_set_int(&o, "max_pixels", kFfmpegMaxPixels, 0);
    const int probed = avformat_find_stream_info(format_, probe.data());
    for (AVDictionary*& o : probe) av_dict_free(&o);
    if (probed < 0) return K_VFW_E_UNSUPPORTED_STREAM;
    int videos = 0, sounds = 0;
    for (unsigned i = 0; i < format_->nb_streams && pins_.size() < kMostPins; ++i) {
      const AVCodecParameters* p = format_->streams[i]->codecpar;
      const AVCodec* codec = avcodec_find_decoder(p->codec_id);
      const bool video = p->codec_type == AVMEDIA_TYPE_VIDEO;
      if (codec == nullptr || (!video && p->codec_type != AVMEDIA_TYPE_AUDIO)) continue;
      if (!KFfmpegListed(video ? kFfmpegVideoCodecs : kFfmpegSoundCodecs, codec->name)) continue;
      if (video && (p->width <= 0 || p->height <= 0 || p->width > kFfmpegMaxPictureSide ||
                    p->height > kFfmpegMaxPictureSide))
        continue;
      const int number = video ? ++videos : ++sounds;
      std::u16string name = video ? u"Video" : u"Audio";
      if (number > 1) name += u" " + std::u16string(1, static_cast<char16_t>(u'0' + number));
      const K_LONG bytes = video ? static_cast<K_LONG>(std::min<std::int64_t>(
                                       std::int64_t{p->width} * p->height * 3 / 2 + 65536, kMostPacketBytes))
                                 : kSoundPacketBytes;
      try {
        pins_.push_back(std::make_unique<StreamPin>(this, name.c_str(), format_->streams[i], FormatOf(i), video,
                                                    bytes, &stop_, &reached_));
      } catch (const std::bad_alloc&) {
        return K_E_OUTOFMEMORY;
      }
    }
    return pins_.empty() ? K_VFW_E_UNSUPPORTED_STREAM : K_S_OK;
  }

  // A parser's input pin first, then the streams'.
 public:
  int GetPinCount() override { return static_cast<int>(pins_.size()) + (input_ != nullptr ? 1 : 0); }
  K_CBasePin* GetPin(int n) override {
    if (input_ != nullptr) {
      if (n == 0) return input_.get();
      --n;
    }
    return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[n].get() : nullptr;
  }

  K_HRESULT Stop() override {
    SetPinsActive(false);  // a streaming thread waiting for a free sample is let go
    EndStreaming();
    {
      std::lock_guard<std::mutex> guard(readLock_);
      SeekTo(0);
    }
    return K_CBaseFilter::Stop();
  }
  K_HRESULT Pause() override {
    const K_HRESULT hr = K_CBaseFilter::Pause();
    if (hr >= 0) StartStreaming();
    return hr;
  }
  K_HRESULT Run(K_REFERENCE_TIME start) override {
    const K_HRESULT hr = K_CBaseFilter::Run(start);
    if (hr >= 0) StartStreaming();
    return hr;
  }

 private:
  // The stream's codec parameters as the pin's format block.
  std::vector<K_BYTE> FormatOf(unsigned index) {
    const AVStream* stream = format_->streams[index];
    const AVCodecParameters* p = stream->codecpar;
    KFfmpegStreamFormat f{};
    f.CodecId = p->codec_id;
    f.Width = p->width;
    f.Height = p->height;
    f.SampleRate = p->sample_rate;
    f.Channels = p->ch_layout.nb_channels;
    f.BlockAlign = p->block_align;
    f.BitsPerCodedSample = p->bits_per_coded_sample;
    f.BitRate = p->bit_rate;
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
      f.FrameTime = av_rescale_q(1, av_inv_q(stream->avg_frame_rate), kHundredNanoseconds);
    f.ExtradataBytes = p->extradata != nullptr ? p->extradata_size : 0;
    std::vector<K_BYTE> block(sizeof f + static_cast<size_t>(f.ExtradataBytes));
    std::memcpy(block.data(), &f, sizeof f);
    if (f.ExtradataBytes > 0) std::memcpy(block.data() + sizeof f, p->extradata, static_cast<size_t>(f.ExtradataBytes));
    return block;
  }

  // Under the read lock: the demuxer at the key frame at or before `time` (100 ns from the file's start). A demuxer
  // without an index (MPEG program streams) searches by time stamps and can land past that key frame, which would
  // lose the pictures up to the next one: it is sent further back until the first key picture it reads is at or
  // before the time, or it is at the file's start.
  void SeekTo(K_LONGLONG time) {
    sought_ = time;
    reached_ = time;
    if (format_ == nullptr) return;
    const std::int64_t start = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    const std::int64_t target = start + av_rescale_q(time, kHundredNanoseconds, AV_TIME_BASE_Q);
    const int video = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::int64_t back = 0;
    for (int tries = 0;; ++tries) {
      const std::int64_t at = std::max(start, target - back);
      av_seek_frame(format_, -1, at, AVSEEK_FLAG_BACKWARD);
      if (video < 0 || at == start || tries == kMostSeekTries) break;
      const bool landed = FirstKeyPictureAtOrBefore(video, target);
      av_seek_frame(format_, -1, at, AVSEEK_FLAG_BACKWARD);  // back to where the streams start
      if (landed) break;
      back = back == 0 ? AV_TIME_BASE : back * 2;
    }
    sought_ = time;
  }

  // Reads on from where the demuxer is to the first key packet of stream `video` (at most kMostSeekPackets packets);
  // true when that packet is at or before `target` (AV_TIME_BASE units of the file's time), or when none is found.
  bool FirstKeyPictureAtOrBefore(int video, std::int64_t target) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return true;
    std::int64_t found = AV_NOPTS_VALUE;
    for (int read = 0; read < kMostSeekPackets && av_read_frame(format_, packet) >= 0; ++read) {
      const bool key = packet->stream_index == video && (packet->flags & AV_PKT_FLAG_KEY) != 0;
      const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (key && stamp != AV_NOPTS_VALUE)
        found = av_rescale_q(stamp, format_->streams[video]->time_base, AV_TIME_BASE_Q);
      av_packet_unref(packet);
      if (found != AV_NOPTS_VALUE) break;
    }
    av_packet_free(&packet);
    return found == AV_NOPTS_VALUE || found <= target;
  }

  K_LONGLONG Duration() const {
    return format_ == nullptr || format_->duration == AV_NOPTS_VALUE || format_->duration < 0
               ? 0
               : av_rescale_q(format_->duration, AV_TIME_BASE_Q, kHundredNanoseconds);
  }

  // The reading thread and each connected stream's delivery thread.
  void StartStreaming() {
    bool started = true;
    for (const auto& pin : pins_)
      if (pin->IsConnected()) started = pin->StartDelivery() && started;
    if (!started || !streamer_.Start([this] { Stream(); })) NotifyEvent(K_EC_ERRORABORT, K_E_OUTOFMEMORY, 0);
  }
  // The pools are decommitted first (SetPinsActive), which lets go of a delivery thread waiting for a free sample.
  void EndStreaming() {
    for (const auto& pin : pins_) pin->Abort();  // lets go of the reading thread waiting to queue
    streamer_.Stop();
    for (const auto& pin : pins_) pin->EndDelivery();
  }

  StreamPin* PinOf(int index) {
    for (const auto& pin : pins_)
      if (pin->Index() == index) return pin.get();
    return nullptr;
  }

  void Stream() {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
      NotifyEvent(K_EC_ERRORABORT, K_E_OUTOFMEMORY, 0);
      return;
    }
    // Downstream hears where the streams are played from: what comes before it (from the key frame on) is preroll.
    K_LONGLONG from = 0, to = 0;
    {
      std::lock_guard<std::mutex> guard(readLock_);
      from = sought_;
      const K_LONGLONG stop = stop_.load();
      to = stop >= 0 ? stop : Duration();
    }
    for (const auto& pin : pins_)
      if (pin->IsConnected()) pin->DeliverNewSegment(from, to, 1.0);
    bool ended = false;
    while (!streamer_.Quitting()) {
      {
        std::lock_guard<std::mutex> guard(readLock_);
        ended = av_read_frame(format_, packet) < 0;
        // At the stop position the streams end.
        if (!ended && stop_ >= 0 && packet->pts != AV_NOPTS_VALUE &&
            StreamTimeOf(format_->streams[packet->stream_index], packet->pts) >= stop_) {
          av_packet_unref(packet);
          ended = true;
        }
      }
      if (ended) break;
      StreamPin* pin = PinOf(packet->stream_index);
      const bool go = pin == nullptr || !pin->IsConnected() || pin->Queue(packet);
      av_packet_unref(packet);
      if (!go) break;  // stopping
    }
    av_packet_free(&packet);
    if (!ended) return;
    for (const auto& pin : pins_)
      if (pin->IsConnected()) pin->QueueEnd();
  }

  std::unique_ptr<ReaderPin> input_;  // a parser's
  AVFormatContext* format_ = nullptr;  // null while a parser has no reader
  AVIOContext* io_ = nullptr;          // a parser's reading through the reader
  K_IAsyncReader* reader_ = nullptr;
  K_LONGLONG readerPosition_ = 0;
  std::vector<std::unique_ptr<StreamPin>> pins_;
  std::mutex readLock_;  // the demuxer and the positions, between the streaming thread and a seek
  K_LONGLONG sought_ = 0;  // the position last sought
  std::atomic<K_LONGLONG> stop_{-1};  // -1: the end of the file
  std::atomic<K_LONGLONG> reached_{0};  // the latest start of a sample delivered since the last seek
  KStreamingThread streamer_;
};

}  // namespace

K_HRESULT KCreateFfmpegSplitterFilter(const char* path, K_CBaseFilter** filter) {
  if (path == nullptr || filter == nullptr) return K_E_POINTER;
  *filter = nullptr;
  auto* made = new (std::nothrow) KFfmpegSplitter(false);
  if (made == nullptr) return K_E_OUTOFMEMORY;
  made->NonDelegatingAddRef();
  const K_HRESULT hr = made->Open(path);
  if (hr < 0) {
    made->NonDelegatingRelease();
    return hr;
  }
  *filter = made;
  return K_S_OK;
}

K_CBaseFilter* KCreateFfmpegParserFilter() {
  auto* made = new (std::nothrow) KFfmpegSplitter(true);
  if (made != nullptr) made->NonDelegatingAddRef();
  return made;
}
