/*
 * Decodes MPEG audio pulled through an IAsyncReader into interleaved 16-bit PCM. State owns the
 * whole chain: a custom AVIO context whose read and seek callbacks move through the reader by a
 * byte position of their own, the MP3 demuxer over it, the sound decoder, the resampler, and the
 * PCM gathered so far. OpenMpegAudio builds the chain and hands out a source only when every step
 * succeeds. ReadSoundUntil pulls packets until the decoded time passes the asked time, DecodeSound
 * appends converted PCM, TakeSound hands the PCM over, and Seek resets the decoder, the resampler
 * and the PCM.
 */
#include "Platform/DirectShow/KFfmpegSource.h"

#include "Platform/DirectShow/KFfmpegCommon.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace {

// The time base of 100 ns units: for example, pts 44100 in a 1/44100 stream becomes 10000000.
constexpr AVRational kHundredNanoseconds = {1, 10000000};
// PCM kept for TakeSound when nobody takes it: ten seconds of 48 kHz stereo.
constexpr size_t kMaxKeptSamples = 10 * 48000 * 2;

}  // namespace

struct KFfmpegSource::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* sound = nullptr;
  int soundIndex = -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* soundFrame = av_frame_alloc();
  bool ended = false;  // the demuxer is drained
  SwrContext* resampler = nullptr;
  int soundChannels = 0;
  K_LONGLONG soundTime = 0;  // the end of the last sound packet read
  std::vector<std::int16_t> pcm;
  AVIOContext* io = nullptr;
  K_IAsyncReader* reader = nullptr;  // not referenced: the decoder holds the pin while the source lives
  // The byte offset of the next read from the reader, moved by both AVIO callbacks.
  K_LONGLONG readerPosition = 0;

  ~State() {
    swr_free(&resampler);
    avcodec_free_context(&sound);
    avformat_close_input(&format);
    if (io != nullptr) {
      // The context's buffer is freed on its own, because avio_context_free leaves it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    av_packet_free(&packet);
    av_frame_free(&soundFrame);
  }

  // Refuses a codec whose decoder name is not in `allowed`. On any failure *context is freed and
  // left null.
  bool OpenDecoder(int index, const char* allowed, AVCodecContext** context) {
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr || !KFfmpegListed(allowed, codec->name)) return false;
    *context = avcodec_alloc_context3(codec);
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
      // Example: pts 44100, duration 1152, start 0 and time base 1/44100 give the end 45252/44100
      // s, so soundTime is 10261224.
      soundTime = av_rescale_q(input->pts + input->duration - start, stream->time_base, kHundredNanoseconds);
    }
    if (avcodec_send_packet(sound, input) < 0) return;  // damaged: the packet is skipped
    while (avcodec_receive_frame(sound, soundFrame) >= 0) {
      // Room is reserved for the resampler's upper bound and then cut back to what it made. A
      // frame whose bound would pass kMaxKeptSamples is dropped whole.
      const int most = swr_get_out_samples(resampler, soundFrame->nb_samples);
      if (most <= 0 || pcm.size() + static_cast<size_t>(most) * soundChannels > kMaxKeptSamples) continue;
      const size_t at = pcm.size();
      pcm.resize(at + static_cast<size_t>(most) * soundChannels);
      auto* out = reinterpret_cast<std::uint8_t*>(pcm.data() + at);
      const int made = swr_convert(resampler, &out, most, const_cast<const std::uint8_t**>(soundFrame->extended_data),
                                   soundFrame->nb_samples);
      // A failed conversion (negative count) gives back all of the reserved room.
      pcm.resize(at + static_cast<size_t>(made > 0 ? made : 0) * soundChannels);
    }
  }

  // Goes to the sound frame at or before `time`; the decoder starts afresh there.
  void SeekTo(K_LONGLONG time) {
    const AVStream* stream = format->streams[soundIndex];
    // AVSEEK_FLAG_BACKWARD lands at or before the target, which is in the stream's own time base
    // offset by its start.
    std::int64_t target = av_rescale_q(time, kHundredNanoseconds, stream->time_base);
    if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
    av_seek_frame(format, soundIndex, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(sound);
    swr_init(resampler);  // drops what it held back
    ended = false;
    // soundTime stays 0 until a packet with a time is read, so the next ReadSoundUntil always
    // reads.
    soundTime = 0;
    pcm.clear();
  }
};

KFfmpegSource::KFfmpegSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
KFfmpegSource::~KFfmpegSource() = default;


K_HRESULT KFfmpegSource::OpenMpegAudio(K_IAsyncReader* reader, std::unique_ptr<KFfmpegSource>* source) {
  // The source is emptied first, so every failure leaves it empty. On an early return the State's
  // destructor frees what was made so far.
  source->reset();
  KFfmpegRouteLog();
  auto state = std::make_unique<State>();
  constexpr int kIoBytes = 32768;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
  if (buffer == nullptr) return K_E_OUTOFMEMORY;
  state->reader = reader;
  // The opaque pointer is the State itself, which stays at the same address when the unique_ptr
  // moves into the source.
  state->io = avio_alloc_context(
      buffer, kIoBytes, 0, state.get(),
      [](void* opaque, std::uint8_t* out, int bytes) -> int {
        auto* s = static_cast<State*>(opaque);
        K_LONGLONG total = 0, available = 0;
        s->reader->Length(&total, &available);
        const K_LONGLONG left = total - s->readerPosition;
        // Reads at most what Length reports as left. Example: total 1000 at position 990 gives 10
        // bytes, and the next call gives EOF.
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
        // AVSEEK_SIZE answers the length. Other requests are relative to the start, the position
        // or the end: SEEK_END with -128 on 1000 bytes goes to 872. A target past the end or
        // before 0 is refused.
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return total;
        const K_LONGLONG base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? s->readerPosition
                                : (whence & ~AVSEEK_FORCE) == SEEK_END ? total
                                                                        : 0;
        if (offset > total - base || base + offset < 0) return AVERROR(EINVAL);
        s->readerPosition = base + offset;
        return s->readerPosition;
      });
  if (state->io == nullptr) {
    // The buffer has no owner yet here. Once io exists, the destructor frees it through
    // io->buffer.
    av_free(buffer);
    return K_E_OUTOFMEMORY;
  }
  // These are the allocations made by State's member initializers.
  if (state->packet == nullptr || state->soundFrame == nullptr) return K_E_OUTOFMEMORY;
  state->format = avformat_alloc_context();
  if (state->format == nullptr) return K_E_OUTOFMEMORY;
  state->format->pb = state->io;
  // With custom IO set, avformat_close_input leaves pb alone, and the destructor frees it.
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The stream is MPEG audio by its media type: no other demuxer is asked.
  if (avformat_open_input(&state->format, nullptr, av_find_input_format("mp3"), nullptr) < 0)
    return K_VFW_E_UNSUPPORTED_STREAM;
  // The decoder that probes the stream refuses nothing here: the stream is sound only.
  if (state->format->nb_streams == 0 || avformat_find_stream_info(state->format, nullptr) < 0)
    return K_VFW_E_UNSUPPORTED_STREAM;
  const int soundIndex = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (soundIndex < 0 || !state->OpenDecoder(soundIndex, kFfmpegSoundCodecs, &state->sound) ||
      !state->OpenResampler())
    return K_VFW_E_UNSUPPORTED_STREAM;
  // The index is stored only once the decoder and resampler have opened.
  state->soundIndex = soundIndex;
  source->reset(new KFfmpegSource(std::move(state)));
  return K_S_OK;
}

int KFfmpegSource::SoundRate() const { return state_->sound->sample_rate; }
int KFfmpegSource::SoundChannels() const { return state_->soundChannels; }

void KFfmpegSource::Seek(K_LONGLONG time) { state_->SeekTo(time); }

void KFfmpegSource::ReadSoundUntil(K_LONGLONG time) {
  State& s = *state_;
  // A failed read, end of data or error alike, ends the data. Packets of other streams are only
  // released.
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
  // The swap hands back the caller's old vector, which is then cleared, so its capacity is reused
  // for the next PCM.
  pcm->swap(state_->pcm);
  state_->pcm.clear();
}
