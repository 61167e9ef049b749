// The FFmpeg source and splitter filter (KFfmpegFilters.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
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
constexpr K_LONG kPacketsInFlight = 4;
constexpr K_LONG kSoundPacketBytes = 256 * 1024;
constexpr K_LONG kMostPacketBytes = 16 * 1024 * 1024;
constexpr int kMostSeekTries = 6;       // going back 1, 2, 4... seconds from the time sought
constexpr int kMostSeekPackets = 4096;  // read looking for the key picture a seek lands on

class KFfmpegSplitter;

// One stream's pin: its media type is the stream's, made once at opening.
class StreamPin final : public K_CBaseOutputPin {
 public:
  StreamPin(K_CBaseFilter* filter, const K_WCHAR* name, int index, std::vector<K_BYTE> format, bool video,
            K_LONG packetBytes)
      : K_CBaseOutputPin(filter, name), index_(index), format_(std::move(format)), video_(video),
        packetBytes_(packetBytes) {}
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

 private:
  int index_;
  std::vector<K_BYTE> format_;
  bool video_;
  K_LONG packetBytes_;
};

class KFfmpegSplitter final : public K_CBaseFilter, public K_IMediaSeeking {
 public:
  KFfmpegSplitter() : K_CBaseFilter(kSplitterClassId, nullptr) {}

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
    *stop = stop_ >= 0 ? stop_ : Duration();
    return K_S_OK;
  }
  K_HRESULT GetCurrentPosition(K_LONGLONG* current) override {
    if (current == nullptr) return K_E_POINTER;
    std::lock_guard<std::mutex> guard(readLock_);
    *current = sought_;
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
      const K_LONGLONG base = stop_ >= 0 ? stop_ : length;
      stop_ = clamp(stopHow == K_AM_SEEKING_RelativePositioning ? base + *stop : *stop);
    }
    if (currentHow == K_AM_SEEKING_NoPositioning) return K_S_OK;
    K_LONGLONG target;
    {
      std::lock_guard<std::mutex> guard(readLock_);
      target = clamp(currentHow == K_AM_SEEKING_RelativePositioning ? sought_ + *current : *current);
    }
    // Downstream drops what it holds, which lets go of a streaming thread waiting for a free sample, as does the
    // decommit; the thread ends, the demuxer moves, and the streams start again unless stopped.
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
    avformat_close_input(&format_);
  }

  K_HRESULT Open(const std::string& path) {
    KFfmpegRouteLog();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFfmpegFormats, 0);
    const int opened = avformat_open_input(&format_, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened == AVERROR(ENOENT) || opened == AVERROR(EACCES) || opened == AVERROR(EISDIR))
      return K_VFW_E_NOT_FOUND;
    if (opened < 0) return K_VFW_E_UNSUPPORTED_STREAM;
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
        pins_.push_back(std::make_unique<StreamPin>(this, name.c_str(), static_cast<int>(i), FormatOf(i), video,
                                                    bytes));
      } catch (const std::bad_alloc&) {
        return K_E_OUTOFMEMORY;
      }
    }
    return pins_.empty() ? K_VFW_E_UNSUPPORTED_STREAM : K_S_OK;
  }

  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  K_CBasePin* GetPin(int n) override {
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
    return format_->duration == AV_NOPTS_VALUE || format_->duration < 0
               ? 0
               : av_rescale_q(format_->duration, AV_TIME_BASE_Q, kHundredNanoseconds);
  }

  void StartStreaming() {
    if (!streamer_.Start([this] { Stream(); })) NotifyEvent(K_EC_ERRORABORT, K_E_OUTOFMEMORY, 0);
  }
  void EndStreaming() { streamer_.Stop(); }

  StreamPin* PinOf(int index) {
    for (const auto& pin : pins_)
      if (pin->Index() == index) return pin.get();
    return nullptr;
  }

  K_REFERENCE_TIME TimeOf(const AVStream* stream, std::int64_t pts) const {
    if (stream->start_time != AV_NOPTS_VALUE) pts -= stream->start_time;
    return av_rescale_q(pts, stream->time_base, kHundredNanoseconds);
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
      to = stop_ >= 0 ? stop_ : Duration();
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
            TimeOf(format_->streams[packet->stream_index], packet->pts) >= stop_) {
          av_packet_unref(packet);
          ended = true;
        }
      }
      if (ended) break;
      StreamPin* pin = PinOf(packet->stream_index);
      const bool go = pin == nullptr || !pin->IsConnected() || Deliver(pin, packet);
      av_packet_unref(packet);
      if (!go) break;  // stopped, or the stream downstream failed
    }
    av_packet_free(&packet);
    if (!ended) return;
    for (const auto& pin : pins_)
      if (pin->IsConnected()) pin->DeliverEndOfStream();
  }

  // One packet in a sample of the pin's pool; false once the stream cannot go on.
  bool Deliver(StreamPin* pin, const AVPacket* packet) {
    K_IMediaSample* sample = nullptr;
    if (pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0) < 0) return false;  // decommitted: stopping
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (packet->size > sample->GetSize()) {  // larger than the stream can be: damage, skipped
      sample->Release();
      return true;
    }
    std::memcpy(data, packet->data, static_cast<size_t>(packet->size));
    sample->SetActualDataLength(packet->size);
    const AVStream* stream = format_->streams[packet->stream_index];
    std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    // A key picture without a time of its own, in a stream that holds pictures back to reorder them, is shown that
    // many pictures after it is decoded.
    if (packet->pts == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE && (packet->flags & AV_PKT_FLAG_KEY) != 0 &&
        stream->codecpar->video_delay > 0 && packet->duration > 0)
      pts += stream->codecpar->video_delay * packet->duration;
    if (pts != AV_NOPTS_VALUE) {
      K_REFERENCE_TIME start = TimeOf(stream, pts);
      K_REFERENCE_TIME end = start + av_rescale_q(packet->duration, stream->time_base, kHundredNanoseconds);
      sample->SetTime(&start, end > start ? &end : nullptr);
    }
    sample->SetSyncPoint((packet->flags & AV_PKT_FLAG_KEY) != 0);
    const K_HRESULT hr = pin->Deliver(sample);
    sample->Release();
    return hr >= 0;
  }

  AVFormatContext* format_ = nullptr;
  std::vector<std::unique_ptr<StreamPin>> pins_;
  std::mutex readLock_;  // the demuxer and the positions, between the streaming thread and a seek
  K_LONGLONG sought_ = 0;  // the position last sought
  K_LONGLONG stop_ = -1;   // -1: the end of the file
  KStreamingThread streamer_;
};

}  // namespace

K_HRESULT KCreateFfmpegSplitterFilter(const char* path, K_CBaseFilter** filter) {
  if (path == nullptr || filter == nullptr) return K_E_POINTER;
  *filter = nullptr;
  auto* made = new (std::nothrow) KFfmpegSplitter;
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
