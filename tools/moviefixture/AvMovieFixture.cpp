/*
 * Writes a generated movie or sound file through libavformat. A muxer context is made for the
 * recipe's container, and an encoder and stream are set up for the video, the sound or both. The
 * header is written, then each picture follows the sound frames that start before that picture
 * ends. Finally the encoders are drained and the trailer is written. Writer owns every libav
 * object and frees it in its destructor, so each early `return false` still releases everything.
 * Its single packet and frame are reused for every encode, and the pictures carry the block
 * pattern from MovieFixture.h so the frame index can be read back.
 */
#include "AvMovieFixture.h"

#include <cmath>
#include <cstdint>

#include "MovieFixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// One block per bit of the frame index, matching MovieFixture's 4 by 3 grid, so indices up to 4095
// can be shown.
constexpr int kBlocks = 12;

struct Writer {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  // Allocated when the Writer is built; WriteAvMovieFixture returns false if either allocation
  // gives null.
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  // The free calls accept null contexts, so a Writer abandoned halfway through setup is still
  // released; the output file is closed only if avio_open succeeded.
  ~Writer() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format != nullptr) {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  // Sends one frame (nullptr drains) and writes every packet the encoder gives back.
  bool Encode(AVCodecContext* codec, AVStream* stream, const AVFrame* input) {
    // EAGAIN means the encoder wants more input, and EOF means a drain (null input) is complete;
    // both end the loop with success.
    if (avcodec_send_frame(codec, input) < 0) return false;
    for (;;) {
      const int got = avcodec_receive_packet(codec, packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      // A picture lasts one frame: without it the MP4 muxer gives the last picture no time and cuts it off.
      if (codec->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration == 0) packet->duration = 1;
      // Timestamps leave the encoder in its own time base (frames or samples) and must be
      // converted to the stream's, which the muxer may have changed in avformat_write_header.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(format, packet) < 0) return false;
    }
  }
};

// Fills YUV420P planes; each chroma sample sits at half resolution, so every luma pixel of a block
// also writes its 2 by 2 chroma cell.
void PaintFrame(AVFrame* frame, int index, int width, int height) {
  for (int block = 0; block < kBlocks; ++block) {
    int x0, y0, x1, y1;
    MovieFixtureBlockRect(width, height, block, &x0, &y0, &x1, &y1);
    const MovieFixtureSample s = MovieFixtureBlockSample(index, block);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        frame->data[0][y * frame->linesize[0] + x] = s.Y;
        frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = s.U;
        frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = s.V;
      }
  }
}

bool OpenVideo(Writer& w, const AvMovieFixtureRecipe& recipe) {
  // Returns false when this libavcodec build lacks the named encoder, for example "libx264".
  const AVCodec* codec = avcodec_find_encoder_by_name(recipe.VideoCodec);
  if (codec == nullptr) return false;
  w.videoStream = avformat_new_stream(w.format, nullptr);
  w.video = avcodec_alloc_context3(codec);
  if (w.videoStream == nullptr || w.video == nullptr) return false;
  w.video->width = recipe.Width;
  w.video->height = recipe.Height;
  w.video->pix_fmt = AV_PIX_FMT_YUV420P;
  // The time base is one frame: 10/1 fps gives 1/10, so a picture's pts is simply its index.
  w.video->time_base = AVRational{recipe.FpsDenominator, recipe.FpsNumerator};
  w.video->framerate = AVRational{recipe.FpsNumerator, recipe.FpsDenominator};
  w.video->gop_size = recipe.KeyframeInterval;
  // No B-frames means packets leave the encoder in display order.
  w.video->max_b_frames = 0;
  w.video->flags |= AV_CODEC_FLAG_QSCALE;
  // A fixed quantizer of 2 for encoders that honour the QSCALE flag, keeping the block colours
  // close to the painted values.
  w.video->global_quality = FF_QP2LAMBDA * 2;
  // Containers such as MP4 want codec headers in the stream parameters, not in the packets.
  if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (codec->id == AV_CODEC_ID_H264) {  // near-lossless, fast, one frame in one frame out
    av_opt_set(w.video->priv_data, "preset", "ultrafast", 0);
    av_opt_set(w.video->priv_data, "crf", "4", 0);
    av_opt_set(w.video->priv_data, "tune", "zerolatency", 0);
  }
  if (avcodec_open2(w.video, codec, nullptr) < 0) return false;
  w.videoStream->time_base = w.video->time_base;
  return avcodec_parameters_from_context(w.videoStream->codecpar, w.video) >= 0;
}

bool OpenAudio(Writer& w, const AvMovieFixtureRecipe& recipe) {
  const AVCodec* codec = avcodec_find_encoder_by_name(recipe.AudioCodec);
  if (codec == nullptr) return false;
  w.audioStream = avformat_new_stream(w.format, nullptr);
  w.audio = avcodec_alloc_context3(codec);
  if (w.audioStream == nullptr || w.audio == nullptr) return false;
  // 16-bit samples, interleaved (PCM, MPEG layer II) or planar (LAME), else planar floats (AAC).
  w.audio->sample_fmt = AV_SAMPLE_FMT_NONE;
  // The outer loop gives the order of preference and only the first match is kept. A codec listing
  // S16P and FLTP gets S16P.
  for (const AVSampleFormat wanted : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP})
    for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
      if (*f == wanted && w.audio->sample_fmt == AV_SAMPLE_FMT_NONE) w.audio->sample_fmt = wanted;
  if (w.audio->sample_fmt == AV_SAMPLE_FMT_NONE) return false;
  w.audio->sample_rate = recipe.SoundRate;
  av_channel_layout_default(&w.audio->ch_layout, recipe.SoundChannels);
  w.audio->bit_rate = 64000;
  // The time base is one sample, so a sound frame's pts is its first sample index.
  w.audio->time_base = AVRational{1, recipe.SoundRate};
  if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(w.audio, codec, nullptr) < 0) return false;
  w.audioStream->time_base = w.audio->time_base;
  return avcodec_parameters_from_context(w.audioStream->codecpar, w.audio) >= 0;
}

// A 440 Hz tone over the movie's length, in the encoder's frame size (1024 samples for PCM): the sound frames that
// start before `until` (a sample index), from *at on.
bool WriteSound(Writer& w, const AvMovieFixtureRecipe& recipe, std::int64_t until, std::int64_t* next) {
  // Encoders that take any frame size report 0 and get 1024 samples per frame.
  const int frameSize = w.audio->frame_size > 0 ? w.audio->frame_size : 1024;
  // The sound length in samples: 20 frames at 10/1 fps and 22050 Hz gives 20 * 1 * 22050 / 10 =
  // 44100.
  const std::int64_t total =
      static_cast<std::int64_t>(recipe.Frames) * recipe.FpsDenominator * recipe.SoundRate / recipe.FpsNumerator;
  // `at` is a reference to *next, so the position carries over between calls. A frame is written
  // in full when it starts before `until`: with `until` at 2205, frames start at 0, 1024 and 2048,
  // and *next ends at 3072.
  for (std::int64_t& at = *next; at < total && at < until; at += frameSize) {
    // Drops the previous buffers and fields so av_frame_get_buffer allocates fresh ones, since the
    // encoder may still hold the last ones.
    av_frame_unref(w.frame);
    w.frame->format = w.audio->sample_fmt;
    w.frame->sample_rate = recipe.SoundRate;
    w.frame->nb_samples = frameSize;
    if (av_channel_layout_copy(&w.frame->ch_layout, &w.audio->ch_layout) < 0) return false;
    if (av_frame_get_buffer(w.frame, 0) < 0) return false;
    // S16P and FLTP keep one plane per channel, indexed by sample. S16 interleaves the channels in
    // plane 0.
    const bool planar = w.audio->sample_fmt != AV_SAMPLE_FMT_S16;
    for (int i = 0; i < frameSize; ++i)
      for (int c = 0; c < recipe.SoundChannels; ++c) {
        // Every channel carries the same tone at amplitude 8000; for floats this is scaled by
        // 1/32768 to about 0.244.
        const double value = 8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(at + i) / recipe.SoundRate);
        const int slot = planar ? i : i * recipe.SoundChannels + c;
        if (w.audio->sample_fmt == AV_SAMPLE_FMT_FLTP)
          reinterpret_cast<float*>(w.frame->data[c])[slot] = static_cast<float>(value / 32768);
        else
          reinterpret_cast<std::int16_t*>(w.frame->data[planar ? c : 0])[slot] = static_cast<std::int16_t>(value);
      }
    w.frame->pts = at;
    if (!w.Encode(w.audio, w.audioStream, w.frame)) return false;
  }
  return true;
}

bool WriteVideo(Writer& w, const AvMovieFixtureRecipe& recipe, int index) {
  {
    av_frame_unref(w.frame);
    w.frame->format = AV_PIX_FMT_YUV420P;
    w.frame->width = recipe.Width;
    w.frame->height = recipe.Height;
    if (av_frame_get_buffer(w.frame, 0) < 0) return false;
    PaintFrame(w.frame, index, recipe.Width, recipe.Height);
    w.frame->pts = index;
    if (!w.Encode(w.video, w.videoStream, w.frame)) return false;
  }
  return true;
}

}  // namespace

bool WriteAvMovieFixture(const std::string& path, const AvMovieFixtureRecipe& recipe) {
  Writer w;
  if (w.packet == nullptr || w.frame == nullptr) return false;
  // The muxer is chosen by the recipe's container name, not by the path's extension.
  if (avformat_alloc_output_context2(&w.format, nullptr, recipe.Container, path.c_str()) < 0) return false;
  if (recipe.Video && !OpenVideo(w, recipe)) return false;
  // A null AudioCodec gives a movie without sound, and Video false gives a sound-only file.
  if (recipe.AudioCodec != nullptr && !OpenAudio(w, recipe)) return false;
  if (avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  // Small packets: an MPEG program stream would otherwise pack the tiny pictures of a whole fixture into one packet
  // ahead of all its sound.
  w.format->packet_size = 256;
  if (avformat_write_header(w.format, nullptr) < 0) return false;
  // Frame by frame, each picture after the sound that starts before its end, as players expect a file laid out:
  // a muxer with buffers of its own (MPEG program streams) would otherwise put the sound after the pictures.
  std::int64_t soundAt = 0;
  // The sample at which picture `index` ends: index 0 at 10 fps and 22050 Hz gives 2205.
  for (int index = 0; index < recipe.Frames; ++index) {
    const std::int64_t frameEnd = static_cast<std::int64_t>(index + 1) * recipe.FpsDenominator * recipe.SoundRate /
                                  recipe.FpsNumerator;
    if (w.audio != nullptr && !WriteSound(w, recipe, frameEnd, &soundAt)) return false;
    if (w.video != nullptr && !WriteVideo(w, recipe, index)) return false;
  }
  // Writes any sound frames still starting before the total length.
  if (w.audio != nullptr && !WriteSound(w, recipe, INT64_MAX, &soundAt)) return false;
  // A null frame drains each encoder of the packets it is still holding; the trailer then
  // completes indexes such as MP4's.
  if (w.video != nullptr && !w.Encode(w.video, w.videoStream, nullptr)) return false;
  if (w.audio != nullptr && !w.Encode(w.audio, w.audioStream, nullptr)) return false;
  return av_write_trailer(w.format) >= 0;
}
