// Ogg Vorbis encoding with libvorbisenc, for the tests and the game's sound maker: links of caller-given samples,
// and fixtures of a generated signal (a few sine tones per channel and a little noise from a fixed seed). The same
// input always gives the same bytes.
#pragma once

#include <vector>

struct OggFixtureLink {
  int Channels;  // 1 to 255
  int Rate;      // samples per second
  int Frames;    // sample frames of this link
};

// Fills `count` frames from frame `first` into the encoder's per-channel buffers.
using OggSampleSource = void (*)(void* context, float** channels, int first, int count);

// Appends one logical stream (one link) of `frames` frames to `out`, with the given serial number; false when the
// encoder refuses the channel count or rate.
bool AppendOggVorbisLink(std::vector<unsigned char>& out, int channels, int rate, int frames, int serial,
                         float quality, OggSampleSource source, void* context);

// One logical stream per link, concatenated (more than one link makes a chained file); each link has its own
// serial number. Empty result when the encoder refuses a link (an unsupported channel count or rate).
std::vector<unsigned char> EncodeOggVorbisFixture(const std::vector<OggFixtureLink>& links, float quality = 0.2f);
