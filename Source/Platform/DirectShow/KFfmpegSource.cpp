#include "Platform/DirectShow/KFfmpegSource.h"

#include <mutex>

#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Kernel/KKernel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr AVRational kHundredNanoseconds = {1, 10000000};
// PCM kept for TakeSound when nobody takes it: ten seconds of 48 kHz stereo.
constexpr size_t kMaxKeptSamples = 10 * 48000 * 2;

}  // namespace

struct KFfmpegSource::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* sound = nullptr;
  int videoIndex = -1;
  int soundIndex = -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* pending = av_frame_alloc();  // a decoded picture that starts after the asked time
  AVFrame* soundFrame = av_frame_alloc();
  bool hasPending = false;
  bool ended = false;             // the demuxer and the video decoder are drained
  K_LONGLONG shownTime = -1;      // start of the picture in `pixels`; -1: none
  std::vector<std::uint8_t> pixels;
  KPictureLayout layout = KPictureLayout::Xrgb;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  int soundChannels = 0;
  K_LONGLONG soundTime = 0;  // the end of the last sound packet read
  std::vector<std::int16_t> pcm;
  AVIOContext* io = nullptr;          // reading through a source pin's IAsyncReader; null for a file
  K_IAsyncReader* reader = nullptr;  // not referenced: the graph holds the pin while the source lives
  K_LONGLONG readerPosition = 0;

  ~State() {
    sws_freeContext(scaler);
    swr_free(&resampler);
    avcodec_free_context(&video);
    avcodec_free_context(&sound);
    avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    av_packet_free(&packet);
    av_frame_free(&pending);
    av_frame_free(&soundFrame);
  }

  K_LONGLONG TimeOf(const AVFrame* frame) const {
    const AVStream* stream = format->streams[videoIndex];
    std::int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = 0;
    if (stream->start_time != AV_NOPTS_VALUE) pts -= stream->start_time;
    return av_rescale_q(pts, stream->time_base, kHundredNanoseconds);
  }

  bool OpenDecoder(int index, const char* allowed, AVCodecContext** context) {
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr || !KFfmpegListed(allowed, codec->name)) return false;
    *context = avcodec_alloc_context3(codec);
    if (*context != nullptr) (*context)->max_pixels = kFfmpegMaxPixels;  // a picture growing past the limit mid-stream
    if (*context == nullptr || avcodec_parameters_to_context(*context, parameters) < 0 ||
        avcodec_open2(*context, codec, nullptr) < 0) {
      avcodec_free_context(context);
      return false;
    }
    return true;
  }

  bool OpenResampler() { return KOpenPcmConverter(sound, &resampler, &soundChannels); }

  void DecodeSound(const AVPacket* input) {
    if (input->pts != AV_NOPTS_VALUE) {
      const AVStream* stream = format->streams[soundIndex];
      const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
      soundTime = av_rescale_q(input->pts + input->duration - start, stream->time_base, kHundredNanoseconds);
    }
    if (avcodec_send_packet(sound, input) < 0) return;  // damaged: the packet is skipped
    while (avcodec_receive_frame(sound, soundFrame) >= 0) {
      const int most = swr_get_out_samples(resampler, soundFrame->nb_samples);
      if (most <= 0 || pcm.size() + static_cast<size_t>(most) * soundChannels > kMaxKeptSamples) continue;
      const size_t at = pcm.size();
      pcm.resize(at + static_cast<size_t>(most) * soundChannels);
      auto* out = reinterpret_cast<std::uint8_t*>(pcm.data() + at);
      const int made = swr_convert(resampler, &out, most, const_cast<const std::uint8_t**>(soundFrame->extended_data),
                                   soundFrame->nb_samples);
      pcm.resize(at + static_cast<size_t>(made > 0 ? made : 0) * soundChannels);
    }
  }

  // The next decoded picture into `pending`; false at the end of the stream.
  bool DecodeNextPicture() {
    for (;;) {
      const int got = avcodec_receive_frame(video, pending);
      if (got >= 0) return true;
      if (got == AVERROR_EOF || ended) return false;
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        ended = true;
        avcodec_send_packet(video, nullptr);  // drain what the decoder holds
        continue;
      }
      if (packet->stream_index == videoIndex)
        avcodec_send_packet(video, packet);  // a damaged packet is skipped: the decoder reports and waits for more
      else if (packet->stream_index == soundIndex)
        DecodeSound(packet);
      av_packet_unref(packet);
    }
  }

  bool Show(const AVFrame* frame) {
    const int width = video->width, height = video->height;
    // A stream that changed its size past the limit shows nothing new.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) return false;
    pixels.resize(KPictureBytes(layout, width, height));
    return KConvertPicture(&scaler, frame, layout, width, height, pixels.data());
  }

  // Goes to the keyframe (or sound frame) at or before `time` in the video stream, or the sound stream of a file
  // without video; the decoders start afresh there.
  void SeekTo(K_LONGLONG time) {
    const int index = video != nullptr ? videoIndex : soundIndex;
    const AVStream* stream = format->streams[index];
    std::int64_t target = av_rescale_q(time, kHundredNanoseconds, stream->time_base);
    if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
    av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD);
    if (video != nullptr) avcodec_flush_buffers(video);
    if (sound != nullptr) avcodec_flush_buffers(sound);
    if (resampler != nullptr) swr_init(resampler);  // drops what it held back
    av_frame_unref(pending);
    hasPending = false;
    ended = false;
    shownTime = -1;
    soundTime = 0;
    pcm.clear();
  }
};

KFfmpegSource::KFfmpegSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
KFfmpegSource::~KFfmpegSource() = default;


K_HRESULT KFfmpegSource::Open(const std::string& path, std::unique_ptr<KFfmpegSource>* source) {
  source->reset();
  KFfmpegRouteLog();
  auto state = std::make_unique<State>();
  if (state->packet == nullptr || state->pending == nullptr || state->soundFrame == nullptr) return K_E_OUTOFMEMORY;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kFfmpegFormats, 0);
  const int opened = avformat_open_input(&state->format, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened == AVERROR(ENOENT) || opened == AVERROR(EACCES) || opened == AVERROR(EISDIR)) return K_VFW_E_NOT_FOUND;
  if (opened < 0) return K_VFW_E_UNSUPPORTED_STREAM;
  return Finish(std::move(state), source);
}

K_HRESULT KFfmpegSource::OpenMpegAudio(K_IAsyncReader* reader, std::unique_ptr<KFfmpegSource>* source) {
  source->reset();
  KFfmpegRouteLog();
  auto state = std::make_unique<State>();
  constexpr int kIoBytes = 32768;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
  if (buffer == nullptr) return K_E_OUTOFMEMORY;
  state->reader = reader;
  state->io = avio_alloc_context(
      buffer, kIoBytes, 0, state.get(),
      [](void* opaque, std::uint8_t* out, int bytes) -> int {
        auto* s = static_cast<State*>(opaque);
        K_LONGLONG total = 0, available = 0;
        s->reader->Length(&total, &available);
        const K_LONGLONG left = total - s->readerPosition;
        if (left <= 0) return AVERROR_EOF;
        const int n = left < bytes ? static_cast<int>(left) : bytes;
        if (s->reader->SyncRead(s->readerPosition, n, out) != K_S_OK) return AVERROR(EIO);
        s->readerPosition += n;
        return n;
      },
      nullptr,
      [](void* opaque, std::int64_t offset, int whence) -> std::int64_t {
        auto* s = static_cast<State*>(opaque);
        K_LONGLONG total = 0, available = 0;
        s->reader->Length(&total, &available);
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return total;
        const K_LONGLONG base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? s->readerPosition
                                : (whence & ~AVSEEK_FORCE) == SEEK_END ? total
                                                                        : 0;
        if (offset > total - base || base + offset < 0) return AVERROR(EINVAL);
        s->readerPosition = base + offset;
        return s->readerPosition;
      });
  if (state->io == nullptr) {
    av_free(buffer);
    return K_E_OUTOFMEMORY;
  }
  if (state->packet == nullptr || state->pending == nullptr || state->soundFrame == nullptr) return K_E_OUTOFMEMORY;
  state->format = avformat_alloc_context();
  if (state->format == nullptr) return K_E_OUTOFMEMORY;
  state->format->pb = state->io;
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The stream is MPEG audio by its media type: no other demuxer is asked.
  if (avformat_open_input(&state->format, nullptr, av_find_input_format("mp3"), nullptr) < 0)
    return K_VFW_E_UNSUPPORTED_STREAM;
  if (state->format->nb_streams == 0) return K_VFW_E_UNSUPPORTED_STREAM;
  const K_HRESULT hr = Finish(std::move(state), source);
  if (hr >= 0 && (*source)->HasVideo()) {
    source->reset();
    return K_VFW_E_UNSUPPORTED_STREAM;
  }
  return hr;
}

K_HRESULT KFfmpegSource::Finish(std::unique_ptr<State> state, std::unique_ptr<KFfmpegSource>* source) {
  // The decoders that probe the streams refuse pictures over the limit before allocating them.
  std::vector<AVDictionary*> probeOptions(state->format->nb_streams, nullptr);
  for (AVDictionary*& o : probeOptions) av_dict_set_int(&o, "max_pixels", kFfmpegMaxPixels, 0);
  const int probed = avformat_find_stream_info(state->format, probeOptions.data());
  for (AVDictionary*& o : probeOptions) av_dict_free(&o);
  if (probed < 0) return K_VFW_E_UNSUPPORTED_STREAM;

  const int videoIndex = av_find_best_stream(state->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (videoIndex >= 0) {
    const AVCodecParameters* p = state->format->streams[videoIndex]->codecpar;
    if (p->width <= 0 || p->height <= 0 || p->width > kMaxPictureSide || p->height > kMaxPictureSide)
      return K_VFW_E_UNSUPPORTED_STREAM;
    if (!state->OpenDecoder(videoIndex, kFfmpegVideoCodecs, &state->video)) return K_VFW_E_UNSUPPORTED_STREAM;
    state->videoIndex = videoIndex;
  }
  const int soundIndex = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (soundIndex >= 0) {
    if (!state->OpenDecoder(soundIndex, kFfmpegSoundCodecs, &state->sound) || !state->OpenResampler())
      return K_VFW_E_UNSUPPORTED_STREAM;
    state->soundIndex = soundIndex;
  }
  if (state->video == nullptr && state->sound == nullptr) return K_VFW_E_UNSUPPORTED_STREAM;
  source->reset(new KFfmpegSource(std::move(state)));
  return K_S_OK;
}

bool KFfmpegSource::HasVideo() const { return state_->video != nullptr; }
bool KFfmpegSource::HasSound() const { return state_->sound != nullptr; }
int KFfmpegSource::Width() const { return HasVideo() ? state_->video->width : 0; }
int KFfmpegSource::Height() const { return HasVideo() ? state_->video->height : 0; }
int KFfmpegSource::SoundRate() const { return HasSound() ? state_->sound->sample_rate : 0; }
int KFfmpegSource::SoundChannels() const { return state_->soundChannels; }

K_LONGLONG KFfmpegSource::Duration() const {
  // The longest stream, each measured from its own start (the file's length counts from its earliest start).
  const AVFormatContext* format = state_->format;
  K_LONGLONG longest = format->duration == AV_NOPTS_VALUE || format->duration < 0
                           ? 0
                           : av_rescale_q(format->duration, AV_TIME_BASE_Q, kHundredNanoseconds);
  for (const int index : {state_->videoIndex, state_->soundIndex}) {
    if (index < 0) continue;
    const AVStream* stream = format->streams[index];
    if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0) continue;
    const K_LONGLONG length = av_rescale_q(stream->duration, stream->time_base, kHundredNanoseconds);
    if (length > longest) longest = length;
  }
  return longest;
}

bool KFfmpegSource::VideoFrameAt(K_LONGLONG time, const std::uint8_t** pixels, int* pitch) {
  State& s = *state_;
  if (s.video == nullptr) return false;
  if (time < s.shownTime || (s.shownTime < 0 && s.hasPending && time < s.TimeOf(s.pending))) s.SeekTo(time);
  for (;;) {
    if (!s.hasPending) {
      if (!s.DecodeNextPicture()) break;
      s.hasPending = true;
    }
    const K_LONGLONG start = s.TimeOf(s.pending);
    if (start > time) break;
    // A picture that cannot be converted leaves the one before it on show.
    if (s.Show(s.pending)) s.shownTime = start;
    av_frame_unref(s.pending);
    s.hasPending = false;
  }
  if (s.shownTime < 0) return false;
  *pixels = s.pixels.data();
  *pitch = KPicturePitch(s.layout, s.video->width);
  return true;
}

bool KFfmpegSource::NextVideoFrame(const std::uint8_t** pixels, int* pitch) {
  State& s = *state_;
  if (s.video == nullptr) return false;
  for (;;) {
    if (!s.hasPending) {
      if (!s.DecodeNextPicture()) return false;
      s.hasPending = true;
    }
    const K_LONGLONG start = s.TimeOf(s.pending);
    const bool shown = s.Show(s.pending);  // one that cannot be converted is passed over
    av_frame_unref(s.pending);
    s.hasPending = false;
    if (!shown) continue;
    s.shownTime = start;
    *pixels = s.pixels.data();
    *pitch = KPicturePitch(s.layout, s.video->width);
    return true;
  }
}

K_LONGLONG KFfmpegSource::ShownTime() const { return state_->shownTime; }

void KFfmpegSource::SetPictureLayout(KPictureLayout layout) {
  State& s = *state_;
  if (s.layout == layout) return;
  s.layout = layout;
  if (s.video != nullptr && s.shownTime >= 0) s.SeekTo(s.shownTime);  // the picture on show is made again
}

K_LONG KFfmpegSource::PictureBytes() const {
  return HasVideo() ? static_cast<K_LONG>(KPictureBytes(state_->layout, Width(), Height())) : 0;
}

void KFfmpegSource::Seek(K_LONGLONG time) { state_->SeekTo(time); }

void KFfmpegSource::ReadSoundUntil(K_LONGLONG time) {
  State& s = *state_;
  if (s.sound == nullptr || s.video != nullptr) return;
  while (!s.ended && s.soundTime < time) {
    if (av_read_frame(s.format, s.packet) < 0) {
      s.ended = true;
      break;
    }
    if (s.packet->stream_index == s.soundIndex) s.DecodeSound(s.packet);
    av_packet_unref(s.packet);
  }
}

bool KFfmpegSource::SoundEnded() const { return state_->ended; }

void KFfmpegSource::TakeSound(std::vector<std::int16_t>* pcm) {
  pcm->swap(state_->pcm);
  state_->pcm.clear();
}
