// Ogg Theora movie fixtures: every frame shows its index as twelve large blocks (bit k of the index in block k, a
// 4 x 3 grid over the picture, read left to right and top to bottom), so that a decoder that shows a frame one too
// early or too late is caught by reading the blocks back. Encoded into memory with libtheoraenc; the same
// description always gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

struct MovieFixtureRecipe {
  int Width = 64;   // picture width and height; the coded frame is the picture plus its offset, rounded up to 16
  int Height = 48;
  int OffsetX = 0;  // picture offset inside the coded frame, from its top-left corner
  int OffsetY = 0;
  int ChromaFormat = 420;  // 420, 422 or 444
  int FpsNumerator = 30;
  int FpsDenominator = 1;
  int Frames = 30;
  int KeyframeInterval = 8;  // a keyframe at least this often
  int PacketsPerPage = 1;    // video pages are flushed after this many packets (0: as the library fills them)
  int PageFill = 0;          // when > 0, pages are cut at about this many body bytes, splitting packets across pages
  int SoundChannels = 0;     // an interleaved Vorbis track of this many channels (0: none)
  int SoundRate = 22050;
  int SoundMilliseconds = -1;  // the track's length; -1: the movie's length
  int GranuleJumpAt = -1;      // from this packet on, granule positions claim frames this much later
  int GranuleJumpBy = 0;
  int Quality = 63;            // 0 .. 63
};

// The Y', Cb and Cr sample of block `block` of frame `frame`: bright red-ish where the index bit is set, dark grey
// where it is clear.
struct MovieFixtureSample {
  std::uint8_t Y, U, V;
};
MovieFixtureSample MovieFixtureBlockSample(int frame, int block);

// The picture-relative rectangle of block `block` (0 .. 11) inside a picture of width x height.
void MovieFixtureBlockRect(int width, int height, int block, int* x0, int* y0, int* x1, int* y1);

// Encodes the movie; empty when the encoder refuses the description.
std::vector<unsigned char> EncodeTheoraMovieFixture(const MovieFixtureRecipe& recipe);

// The frame index that a 32-bit XRGB picture (bytes blue, green, red, x) of the fixture's picture size shows: each
// block's centre pixel is read as set when its red exceeds 128. -1 when a block's centre is neither shade.
int ReadMovieFixtureFrameIndex(const std::uint8_t* pixels, int pitch, int width, int height);
