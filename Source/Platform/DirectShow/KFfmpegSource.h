// MPEG audio read through a source pin's IAsyncReader (the layer's MPEG audio decoder filter parses and decodes with
// it): libavformat's MP3 demuxer over the reader, the first sound stream decoded by libavcodec and converted to
// interleaved 16-bit PCM (mono or stereo, the stream's rate) by libswresample. Damage met while decoding skips the
// packet; the stream ends where the data does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/KTypes.h"

class KFfmpegSource {
 public:
  // S_OK with the source; VFW_E_UNSUPPORTED_STREAM when the data is no MPEG audio of an allowed codec (the reader
  // must outlive the source).
  static K_HRESULT OpenMpegAudio(K_IAsyncReader* reader, std::unique_ptr<KFfmpegSource>* source);
  ~KFfmpegSource();
  KFfmpegSource(const KFfmpegSource&) = delete;
  KFfmpegSource& operator=(const KFfmpegSource&) = delete;

  int SoundRate() const;
  int SoundChannels() const;

  // Starts reading again at the sound frame at or before `time` (100 ns from the start).
  void Seek(K_LONGLONG time);
  // Reads on until the sound decoded reaches `time` or the data ends.
  void ReadSoundUntil(K_LONGLONG time);
  // True once the data has been read to its end.
  bool SoundEnded() const;
  // Moves the PCM decoded so far (from the start or the last seek, up to a bound) to `pcm`.
  void TakeSound(std::vector<std::int16_t>* pcm);

 private:
  struct State;
  explicit KFfmpegSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
