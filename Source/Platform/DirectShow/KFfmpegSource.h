// The source and decoders under the layer's filter graph: one file opened by OS path through libavformat (the file
// protocol and the allowed demuxers only), its first video stream decoded by libavcodec and converted to 32-bit XRGB
// by libswscale, its first sound stream decoded and converted to interleaved 16-bit PCM (mono or stereo, the
// stream's rate) by libswresample. Damage met while decoding skips the packet; the stream ends where the file does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KFfmpegCommon.h"
#include "Platform/KTypes.h"


class KFfmpegSource {
 public:
  static constexpr int kMaxPictureSide = kFfmpegMaxPictureSide;

  // S_OK with the source; VFW_E_NOT_FOUND when the file does not open; VFW_E_UNSUPPORTED_STREAM when it is no
  // allowed container, holds no allowed stream, or a picture is empty or over the limit.
  static K_HRESULT Open(const std::string& path, std::unique_ptr<KFfmpegSource>* source);
  // The same over a source pin's reader, parsed as an MPEG audio stream (the reader must outlive the source).
  static K_HRESULT OpenMpegAudio(K_IAsyncReader* reader, std::unique_ptr<KFfmpegSource>* source);
  ~KFfmpegSource();
  KFfmpegSource(const KFfmpegSource&) = delete;
  KFfmpegSource& operator=(const KFfmpegSource&) = delete;

  bool HasVideo() const;
  bool HasSound() const;
  int Width() const;
  int Height() const;
  int SoundRate() const;
  int SoundChannels() const;
  K_LONGLONG Duration() const;  // 100 ns; 0 when the file does not say

  // The picture shown at `time` (100 ns from the start): the last frame starting at or before it, decoded forward
  // from the previous call or, for a time before it, after seeking back to a keyframe. False when no frame starts
  // at or before `time` (no video, or nothing decodable). The pixels stay valid until the next call. `pitch` is that
  // of the first row in memory, whatever the layout.
  bool VideoFrameAt(K_LONGLONG time, const std::uint8_t** pixels, int* pitch);
  // The picture after the one last given (the first of the stream or after a seek, when none was), as VideoFrameAt
  // gives it, whatever the time; false at the end of the stream.
  bool NextVideoFrame(const std::uint8_t** pixels, int* pitch);
  // The start (100 ns) of the picture VideoFrameAt or NextVideoFrame last gave; -1 when none.
  K_LONGLONG ShownTime() const;

  // Pictures from now on come in `layout`; the picture on show is converted again at the next VideoFrameAt.
  void SetPictureLayout(KPictureLayout layout);
  // The bytes of one picture in the current layout.
  K_LONG PictureBytes() const;

  // Starts reading again at the keyframe (or sound frame) at or before `time`.
  void Seek(K_LONGLONG time);

  // Reads on (for a file without video, whose pictures do not pull the reading) until the sound decoded reaches
  // `time` or the file ends.
  void ReadSoundUntil(K_LONGLONG time);

  // True once a file without video has been read to its end.
  bool SoundEnded() const;

  // Moves the PCM decoded so far (sound met while reading, from the start or the last seek, up to a bound) to `pcm`.
  void TakeSound(std::vector<std::int16_t>* pcm);

 private:
  struct State;
  explicit KFfmpegSource(std::unique_ptr<State> state);
  static K_HRESULT Finish(std::unique_ptr<State> state, std::unique_ptr<KFfmpegSource>* source);
  std::unique_ptr<State> state_;
};
