// Movie fixtures in the containers and codecs a Windows machine plays (MPEG-1, MPEG-4 part 2 or H.264 video in AVI,
// MP4 or MPEG files, with PCM or MPEG audio sound; MP3 and WAVE sound files), written by libavformat and libavcodec's own encoders. Every frame shows its index in
// the same blocks as the Theora fixtures (MovieFixture.h), so ReadMovieFixtureFrameIndex reads it back.
#pragma once

#include <string>

struct AvMovieFixtureRecipe {
  const char* Container = "avi";  // a muxer's name: "avi", "mp4", "mp3", "wav"...
  const char* AudioCodec = "pcm_s16le";  // an encoder's name: "pcm_s16le", "mp2", "libmp3lame"; nullptr: no sound
  bool Video = true;                     // false: a sound file of the movie's length
  const char* VideoCodec = "mpeg4";      // an encoder's name: "mpeg4", "mpeg1video", "libx264"
  int Width = 64;
  int Height = 48;
  int FpsNumerator = 10;
  int FpsDenominator = 1;
  int Frames = 20;
  int KeyframeInterval = 5;
  int SoundRate = 22050;
  int SoundChannels = 1;
};

// Writes the movie to `path` (an OS path). False, with nothing usable written, when a library refuses the
// description.
bool WriteAvMovieFixture(const std::string& path, const AvMovieFixtureRecipe& recipe);
