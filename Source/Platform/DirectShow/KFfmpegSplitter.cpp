// The FFmpeg source and splitter filter (KFfmpegFilters.h).
#include <algorithm>
#include <atomic>
#include <cstring>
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
constexpr K_LONG kPacketsInFlight = 4;
constexpr K_LONG kSoundPacketBytes = 256 * 1024;
constexpr K_LONG kMostPacketBytes = 16 * 1024 * 1024;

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

class KFfmpegSplitter final : public K_CBaseFilter {
 public:
  KFfmpegSplitter() : K_CBaseFilter(kSplitterClassId, nullptr) {}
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
      Rewind();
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
    f.Format = p->format;
    f.BitRate = p->bit_rate;
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
      f.FrameTime = av_rescale_q(1, av_inv_q(stream->avg_frame_rate), kHundredNanoseconds);
    f.ExtradataBytes = p->extradata != nullptr ? p->extradata_size : 0;
    std::vector<K_BYTE> block(sizeof f + static_cast<size_t>(f.ExtradataBytes));
    std::memcpy(block.data(), &f, sizeof f);
    if (f.ExtradataBytes > 0) std::memcpy(block.data() + sizeof f, p->extradata, static_cast<size_t>(f.ExtradataBytes));
    return block;
  }

  void Rewind() {
    av_seek_frame(format_, -1, format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0, AVSEEK_FLAG_BACKWARD);
  }

  void StartStreaming() {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (streamer_.joinable()) return;
    quit_ = false;
    try {
      streamer_ = std::thread([this] { Stream(); });
    } catch (const std::system_error&) {
      NotifyEvent(K_EC_ERRORABORT, K_E_OUTOFMEMORY, 0);
    }
  }
  void EndStreaming() {
    std::lock_guard<std::mutex> guard(threadLock_);
    quit_ = true;
    if (streamer_.joinable()) streamer_.join();
  }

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
    bool ended = false;
    while (!quit_) {
      {
        std::lock_guard<std::mutex> guard(readLock_);
        ended = av_read_frame(format_, packet) < 0;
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
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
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
  std::mutex readLock_;  // the demuxer, between the streaming thread and a rewind
  std::mutex threadLock_;
  std::thread streamer_;
  std::atomic<bool> quit_{false};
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
