// The FFmpeg video and sound decoder filters (KFfmpegFilters.h): a packet in on the upstream streaming thread, what it
// decodes to delivered downstream on the same thread.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Audio/KWaveFormat.h"
#include "Platform/DirectShow/KFfmpegCommon.h"
#include "Platform/DirectShow/KFfmpegFilters.h"
#include "Platform/DirectShow/KGraphSample.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr K_CLSID kVideoDecoderClassId = {0x4B465034, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x04}};
constexpr K_CLSID kSoundDecoderClassId = {0x4B465035, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x05}};
constexpr AVRational kHundredNanoseconds = {1, 10000000};
constexpr std::int64_t kUnitsPerSecond = 10000000;
constexpr K_LONG kSamplesInFlight = 3;
constexpr K_LONG kMostChannels = 64;  // more in a stream's format block is damage

// The stream format of a packet type, or null when the type is no such type of `major`.
const KFfmpegStreamFormat* StreamFormatOf(const K_CMediaType* type, const K_GUID& major) {
  if (type->majortype != major || type->subtype != K_MEDIASUBTYPE_KFfmpegPackets ||
      type->formattype != K_FORMAT_KFfmpegStream || type->pbFormat == nullptr ||
      type->cbFormat < sizeof(KFfmpegStreamFormat))
    return nullptr;
  const auto* format = reinterpret_cast<const KFfmpegStreamFormat*>(type->pbFormat);
  if (format->ExtradataBytes < 0 || type->cbFormat - sizeof(KFfmpegStreamFormat) < static_cast<K_ULONG>(format->ExtradataBytes))
    return nullptr;
  return format;
}

// The filter both decoders are: "Input" takes packets of a stream, "Output" gives what they decode to.
class KFfmpegDecoder : public K_CBaseFilter {
 public:
  KFfmpegDecoder(const K_CLSID& classId, const K_GUID& major, const char* codecs)
      : K_CBaseFilter(classId, nullptr), major_(major), codecs_(codecs), input_(this), output_(this) {}
  ~KFfmpegDecoder() override { Close(); }
  int GetPinCount() override { return 2; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? static_cast<K_CBasePin*>(&input_) : n == 1 ? &output_ : nullptr; }
  // Stopped, the decoder forgets the frames it holds back: the stream starts again from its start.
  K_HRESULT Stop() override {
    const K_HRESULT hr = K_CBaseFilter::Stop();  // lets go of a streaming thread waiting for a free sample first
    std::lock_guard<std::mutex> guard(decodeLock_);
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    Reset();
    return hr;
  }

 protected:
  // The decoder's hooks: the types it gives for the stream open now, the pool's shape, and what it does with the
  // frames decoded (deliver them through Output()).
  virtual bool Prepare() = 0;  // after the decoder opened
  virtual K_HRESULT OutputType(int position, K_CMediaType* type) = 0;
  virtual K_HRESULT CheckOutputType(const K_CMediaType* type) = 0;
  virtual void SetOutputType(const K_CMediaType*) {}
  virtual K_LONG SampleBytes() = 0;
  virtual K_HRESULT DeliverFrame(const AVFrame* frame) = 0;
  virtual void Reset() {}  // after a flush

  K_CBaseOutputPin& Output() { return output_; }
  AVCodecContext* context_ = nullptr;
  KFfmpegStreamFormat format_{};
  // Under the decode lock: the stream time the stream is played from (NewSegment); what ends before it is decoded
  // only to decode what follows.
  K_REFERENCE_TIME segmentStart_ = 0;

 private:
  bool OpenDecoder(const KFfmpegStreamFormat* format) {
    Close();
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(format->CodecId));
    if (codec == nullptr || !KFfmpegListed(codecs_, codec->name)) return false;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) return false;
    context_->max_pixels = kFfmpegMaxPixels;
    context_->pkt_timebase = kHundredNanoseconds;
    context_->width = format->Width;
    context_->height = format->Height;
    context_->sample_rate = format->SampleRate;
    if (format->Channels > 0 && format->Channels <= kMostChannels)
      av_channel_layout_default(&context_->ch_layout, format->Channels);
    context_->block_align = format->BlockAlign;
    context_->bits_per_coded_sample = format->BitsPerCodedSample;
    context_->bit_rate = format->BitRate;
    if (format->ExtradataBytes > 0) {
      context_->extradata =
          static_cast<std::uint8_t*>(av_mallocz(static_cast<size_t>(format->ExtradataBytes) + AV_INPUT_BUFFER_PADDING_SIZE));
      if (context_->extradata == nullptr) return false;
      std::memcpy(context_->extradata, format + 1, static_cast<size_t>(format->ExtradataBytes));
      context_->extradata_size = format->ExtradataBytes;
    }
    format_ = *format;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    return packet_ != nullptr && frame_ != nullptr && avcodec_open2(context_, codec, nullptr) >= 0 && Prepare();
  }
  void Close() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
  }

  // Sends the packet (null: drains) and delivers each frame it gives; a damaged packet is skipped.
  K_HRESULT DecodeLocked(const AVPacket* packet) {
    if (context_ == nullptr) return K_VFW_E_NOT_CONNECTED;
    if (avcodec_send_packet(context_, packet) < 0 && packet != nullptr) return K_S_OK;
    while (avcodec_receive_frame(context_, frame_) >= 0) {
      const K_HRESULT hr = DeliverFrame(frame_);
      av_frame_unref(frame_);
      if (hr < 0) return hr;
    }
    return K_S_OK;
  }

  // The frames the decoder holds back, delivered; it then takes a new stream (the file played again).
  void Drain() {
    std::lock_guard<std::mutex> guard(decodeLock_);
    DecodeLocked(nullptr);
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    Reset();
  }

  K_HRESULT ReceivePacket(K_IMediaSample* sample) {
    K_BYTE* data = nullptr;
    if (sample->GetPointer(&data) < 0) return K_E_POINTER;
    std::vector<std::uint8_t>& padded = padded_;  // FFmpeg reads past a packet's end: padded
    const K_LONG bytes = sample->GetActualDataLength();
    if (bytes <= 0) return K_S_OK;
    padded.assign(static_cast<size_t>(bytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), data, static_cast<size_t>(bytes));
    std::lock_guard<std::mutex> guard(decodeLock_);
    if (packet_ == nullptr) return K_VFW_E_NOT_CONNECTED;
    av_packet_unref(packet_);
    packet_->data = padded.data();  // not reference-counted: the decoder copies what it keeps
    packet_->size = bytes;
    K_REFERENCE_TIME start = 0, end = 0;
    packet_->pts = sample->GetTime(&start, &end) >= 0 ? start : AV_NOPTS_VALUE;
    packet_->dts = AV_NOPTS_VALUE;
    if (sample->IsSyncPoint() == K_S_OK) packet_->flags |= AV_PKT_FLAG_KEY;
    return DecodeLocked(packet_);
  }

  class Input final : public K_CBaseInputPin {
   public:
    explicit Input(KFfmpegDecoder* owner) : K_CBaseInputPin(owner, u"Input"), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      const KFfmpegStreamFormat* format = StreamFormatOf(type, owner_->major_);
      if (format == nullptr) return K_S_FALSE;
      const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(format->CodecId));
      return codec != nullptr && KFfmpegListed(owner_->codecs_, codec->name) ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT SetMediaType(const K_CMediaType* type) override {
      std::lock_guard<std::mutex> guard(owner_->decodeLock_);
      return owner_->OpenDecoder(StreamFormatOf(type, owner_->major_)) ? K_S_OK : K_VFW_E_TYPE_NOT_ACCEPTED;
    }
    K_HRESULT Receive(K_IMediaSample* sample) override {
      const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
      if (hr != K_S_OK) return hr;
      if (!owner_->output_.IsConnected()) return K_S_OK;
      const K_HRESULT decoded = owner_->ReceivePacket(sample);
      if (decoded < 0 && owner_->State() != K_State_Stopped) owner_->NotifyEvent(K_EC_ERRORABORT, decoded, 0);
      return decoded;
    }
    K_HRESULT EndOfStream() override {
      if (!IsConnected()) return K_VFW_E_NOT_CONNECTED;
      if (CheckStreaming() == K_S_OK && owner_->output_.IsConnected()) owner_->Drain();
      return owner_->output_.IsConnected() ? owner_->output_.DeliverEndOfStream() : K_S_OK;
    }
    K_HRESULT BeginFlush() override {
      K_CBaseInputPin::BeginFlush();
      owner_->output_.DeliverBeginFlush();
      return K_S_OK;
    }
    K_HRESULT NewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate) override {
      K_CBaseInputPin::NewSegment(start, stop, rate);
      {
        std::lock_guard<std::mutex> guard(owner_->decodeLock_);
        owner_->segmentStart_ = start;
      }
      if (owner_->output_.IsConnected()) owner_->output_.DeliverNewSegment(start, stop, rate);
      return K_S_OK;
    }
    K_HRESULT EndFlush() override {
      {
        std::lock_guard<std::mutex> guard(owner_->decodeLock_);
        if (owner_->context_ != nullptr) avcodec_flush_buffers(owner_->context_);
        owner_->Reset();
      }
      K_CBaseInputPin::EndFlush();
      owner_->output_.DeliverEndFlush();
      return K_S_OK;
    }

   private:
    KFfmpegDecoder* owner_;
  };

  class OutputPin final : public K_CBaseOutputPin {
   public:
    explicit OutputPin(KFfmpegDecoder* owner) : K_CBaseOutputPin(owner, u"Output"), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      std::lock_guard<std::mutex> guard(owner_->decodeLock_);
      return owner_->context_ != nullptr && owner_->CheckOutputType(type) == K_S_OK ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      std::lock_guard<std::mutex> guard(owner_->decodeLock_);
      if (owner_->context_ == nullptr) return K_VFW_S_NO_MORE_ITEMS;
      return owner_->OutputType(position, type);
    }
    K_HRESULT SetMediaType(const K_CMediaType* type) override {
      std::lock_guard<std::mutex> guard(owner_->decodeLock_);
      owner_->SetOutputType(type);
      return K_S_OK;
    }
    K_HRESULT DecideBufferSize(K_IMemAllocator* allocator, K_ALLOCATOR_PROPERTIES* request) override {
      request->cBuffers = std::max(request->cBuffers, kSamplesInFlight);
      request->cbBuffer = std::max(request->cbBuffer, owner_->SampleBytes());
      return K_CBaseOutputPin::DecideBufferSize(allocator, request);
    }

   private:
    KFfmpegDecoder* owner_;
  };

  const K_GUID major_;
  const char* codecs_;
  Input input_;
  OutputPin output_;
  std::mutex decodeLock_;  // the decoder and its output type
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<std::uint8_t> padded_;
};

// Pictures in the layout of the connected output type.
class KVideoDecoder final : public KFfmpegDecoder {
 public:
  KVideoDecoder() : KFfmpegDecoder(kVideoDecoderClassId, K_MEDIATYPE_Video, kFfmpegVideoCodecs) {}
  ~KVideoDecoder() override { sws_freeContext(scaler_); }

 private:
  bool Prepare() override {
    return format_.Width > 0 && format_.Height > 0 && format_.Width <= kFfmpegMaxPictureSide &&
           format_.Height <= kFfmpegMaxPictureSide;
  }
  const KOfferedPictureType* Offered(int position) {
    int at = 0;
    for (const KOfferedPictureType& offered : kOfferedPictureTypes) {
      if (!KLayoutFits(offered, format_.Width, format_.Height)) continue;
      if (at++ == position) return &offered;
    }
    return nullptr;
  }
  K_HRESULT OutputType(int position, K_CMediaType* type) override {
    const KOfferedPictureType* offered = Offered(position);
    if (offered == nullptr) return K_VFW_S_NO_MORE_ITEMS;
    KMakePictureType(*offered, format_.Width, format_.Height, &info_, type);
    info_.AvgTimePerFrame = format_.FrameTime;
    return K_S_OK;
  }
  K_HRESULT CheckOutputType(const K_CMediaType* type) override {
    if (type->majortype != K_MEDIATYPE_Video) return K_S_FALSE;
    for (int i = 0; const KOfferedPictureType* offered = Offered(i); ++i)
      if (type->subtype == *offered->Subtype) return K_S_OK;
    return K_S_FALSE;
  }
  void SetOutputType(const K_CMediaType* type) override {
    for (int i = 0; const KOfferedPictureType* offered = Offered(i); ++i)
      if (type->subtype == *offered->Subtype) layout_ = offered->Layout;
  }
  K_LONG SampleBytes() override {
    return static_cast<K_LONG>(KPictureBytes(layout_, format_.Width, format_.Height));
  }
  K_HRESULT DeliverFrame(const AVFrame* frame) override {
    K_IMediaSample* sample = nullptr;
    const K_HRESULT got = Output().GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (got < 0) return got;
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    const K_LONG bytes = SampleBytes();
    // A picture that cannot be converted (its size changed past the connected one) is skipped.
    if (sample->GetSize() < bytes ||
        !KConvertPicture(&scaler_, frame, layout_, format_.Width, format_.Height, data)) {
      sample->Release();
      return K_S_OK;
    }
    sample->SetActualDataLength(bytes);
    // A picture without a time of its own, or stamped no later than the one before (streams that time only some of
    // their packets), follows the one before by a frame's time.
    K_REFERENCE_TIME start = frame->best_effort_timestamp;
    const K_REFERENCE_TIME step = std::max<K_REFERENCE_TIME>(format_.FrameTime, 1);
    if (last_ != kNoTime && (start == AV_NOPTS_VALUE || start <= last_)) start = last_ + step;
    if (start != AV_NOPTS_VALUE) {
      K_REFERENCE_TIME end = start + step;
      sample->SetTime(&start, &end);
      last_ = start;
      // Between the key frame a seek went back to and the time sought: decoded for what follows, not shown.
      if (end <= segmentStart_) sample->SetPreroll(1);
    }
    sample->SetSyncPoint(1);
    const K_HRESULT hr = Output().Deliver(sample);
    sample->Release();
    return hr;
  }

  void Reset() override { last_ = kNoTime; }
  static constexpr K_REFERENCE_TIME kNoTime = AV_NOPTS_VALUE;
  K_REFERENCE_TIME last_ = kNoTime;  // the time of the picture delivered last since the stream started
  K_VIDEOINFOHEADER info_{};
  KPictureLayout layout_ = KPictureLayout::Yv12;
  SwsContext* scaler_ = nullptr;
};

// 16-bit PCM, mono or stereo at the stream's rate.
class KSoundDecoder final : public KFfmpegDecoder {
 public:
  KSoundDecoder() : KFfmpegDecoder(kSoundDecoderClassId, K_MEDIATYPE_Audio, kFfmpegSoundCodecs) {}
  ~KSoundDecoder() override { swr_free(&converter_); }

 private:
  bool Prepare() override {
    swr_free(&converter_);
    if (context_->sample_rate <= 0 || !KOpenPcmConverter(context_, &converter_, &channels_)) return false;
    wave_ = K_WAVEFORMATEX{};
    wave_.wFormatTag = 1;
    wave_.nChannels = static_cast<K_WORD>(channels_);
    wave_.nSamplesPerSec = static_cast<K_DWORD>(context_->sample_rate);
    wave_.wBitsPerSample = 16;
    wave_.nBlockAlign = static_cast<K_WORD>(channels_ * 2);
    wave_.nAvgBytesPerSec = wave_.nSamplesPerSec * wave_.nBlockAlign;
    return true;
  }
  K_HRESULT OutputType(int position, K_CMediaType* type) override {
    if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
    *type = {K_MEDIATYPE_Audio, K_MEDIASUBTYPE_PCM, 1, 0, wave_.nBlockAlign, K_FORMAT_WaveFormatEx, nullptr,
             sizeof wave_, reinterpret_cast<K_BYTE*>(&wave_)};
    return K_S_OK;
  }
  K_HRESULT CheckOutputType(const K_CMediaType* type) override {
    return type->majortype == K_MEDIATYPE_Audio && type->subtype == K_MEDIASUBTYPE_PCM &&
                   type->formattype == K_FORMAT_WaveFormatEx
               ? K_S_OK
               : K_S_FALSE;
  }
  K_LONG SampleBytes() override { return static_cast<K_LONG>(wave_.nAvgBytesPerSec / 4); }  // a quarter second
  void Reset() override { swr_init(converter_); }  // drops what it held back
  K_HRESULT DeliverFrame(const AVFrame* frame) override {
    const int most = swr_get_out_samples(converter_, frame->nb_samples);
    if (most <= 0) return K_S_OK;
    pcm_.resize(static_cast<size_t>(most) * channels_);
    auto* out = reinterpret_cast<std::uint8_t*>(pcm_.data());
    const int made = swr_convert(converter_, &out, most, const_cast<const std::uint8_t**>(frame->extended_data),
                                 frame->nb_samples);
    if (made <= 0) return K_S_OK;
    K_REFERENCE_TIME start = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : next_;
    const int rate = static_cast<int>(wave_.nSamplesPerSec);
    // Sound before the time the stream is played from is cut off: it starts at that time.
    int skip = 0;
    if (start < segmentStart_) {
      skip = static_cast<int>(std::min<std::int64_t>(av_rescale(segmentStart_ - start, rate, kUnitsPerSecond), made));
      if (skip == made) {
        next_ = start + av_rescale(made, kUnitsPerSecond, rate);
        return K_S_OK;
      }
      start += av_rescale(skip, kUnitsPerSecond, rate);
    }
    const auto* first = reinterpret_cast<const std::uint8_t*>(pcm_.data() + static_cast<size_t>(skip) * channels_);
    return KDeliverPcm(&Output(), first, (made - skip) * wave_.nBlockAlign, wave_.nBlockAlign, rate, start, &next_)
               ? K_S_OK
               : K_VFW_E_NOT_COMMITTED;
  }

  SwrContext* converter_ = nullptr;
  int channels_ = 0;
  K_WAVEFORMATEX wave_{};
  std::vector<std::int16_t> pcm_;
  K_REFERENCE_TIME next_ = 0;
};

template <typename Filter>
K_CBaseFilter* Make() {
  auto* filter = new (std::nothrow) Filter;
  if (filter != nullptr) filter->NonDelegatingAddRef();
  return filter;
}

}  // namespace

K_CBaseFilter* KCreateFfmpegVideoDecoderFilter() { return Make<KVideoDecoder>(); }
K_CBaseFilter* KCreateFfmpegSoundDecoderFilter() { return Make<KSoundDecoder>(); }
