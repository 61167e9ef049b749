// Ogg Vorbis fixtures made in memory: a generated signal (a few sine tones per channel and a little noise from a
// fixed seed) encoded with libvorbisenc. The same description always gives the same bytes.
#pragma once

#include <vector>

struct OggFixtureLink {
  int Channels;  // 1 to 255
  int Rate;      // samples per second
  int Frames;    // sample frames of this link
};

// One logical stream per link, concatenated (more than one link makes a chained file); each link has its own
// serial number. Empty result when the encoder refuses a link (an unsupported channel count or rate).
std::vector<unsigned char> EncodeOggVorbisFixture(const std::vector<OggFixtureLink>& links, float quality = 0.2f);
