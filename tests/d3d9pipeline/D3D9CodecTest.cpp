// The device's texel codec: every format written and read back against hand-computed bytes, DXT blocks and YUV
// surfaces built by hand, the half-float rounding edges, rectangle fills and stretches.
#include <cmath>
#include <limits>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

// One expected outcome per format for the colour written at texel (1, 1): the bytes that texel
// must hold, in memory order, and the four channels a read of it must return exactly.
struct TexelCase {
  const char* name;
  K_DWORD format;
  float in[4];
  std::vector<std::uint8_t> bytes;  // what the texel's bytes must be
  float back[4];                    // what reading it gives
};

// The colour c is red 1, green 0.5, blue 0.25, alpha 0.75. Each expected byte is that channel
// scaled to the format's bit width and rounded half up. For A8R8G8B8, blue 63.75 gives 64, green
// 127.5 gives 128 and alpha 191.25 gives 191. For R5G6B5, red 31, green 31.5 → 32 and blue 7.75 →
// 8 pack to 0xFC08. Reading back widens green 32 to 130 and blue 8 to 66. Channels a format lacks
// read back as 1 in these cases, except A8, whose colour reads 0.
TEST(D3D9Codec, WritesAndReadsEveryFormat) {
  const float c[4] = {1.0f, 0.5f, 0.25f, 0.75f};
  const TexelCase cases[] = {
      {"A8R8G8B8", K_D3DFMT_A8R8G8B8, {}, {64, 128, 255, 191}, {1.0f, 128 / 255.0f, 64 / 255.0f, 191 / 255.0f}},
      {"X8R8G8B8", K_D3DFMT_X8R8G8B8, {}, {64, 128, 255, 255}, {1.0f, 128 / 255.0f, 64 / 255.0f, 1.0f}},
      {"A8B8G8R8", K_D3DFMT_A8B8G8R8, {}, {255, 128, 64, 191}, {1.0f, 128 / 255.0f, 64 / 255.0f, 191 / 255.0f}},
      {"R5G6B5", K_D3DFMT_R5G6B5, {}, {0x08, 0xFC}, {1.0f, 130 / 255.0f, 66 / 255.0f, 1.0f}},
      {"X1R5G5B5", K_D3DFMT_X1R5G5B5, {}, {0x08, 0xFE}, {1.0f, 132 / 255.0f, 66 / 255.0f, 1.0f}},
      {"A1R5G5B5", K_D3DFMT_A1R5G5B5, {}, {0x08, 0xFE}, {1.0f, 132 / 255.0f, 66 / 255.0f, 1.0f}},
      {"A4R4G4B4", K_D3DFMT_A4R4G4B4, {}, {0x84, 0xBF}, {1.0f, 0x88 / 255.0f, 0x44 / 255.0f, 0xBB / 255.0f}},
      {"A8", K_D3DFMT_A8, {}, {191}, {0.0f, 0.0f, 0.0f, 191 / 255.0f}},
      {"L8", K_D3DFMT_L8, {}, {255}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"A8L8", K_D3DFMT_A8L8, {}, {255, 191}, {1.0f, 1.0f, 1.0f, 191 / 255.0f}},
      {"L16", K_D3DFMT_L16, {}, {0xFF, 0xFF}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"A2R10G10B10",
       K_D3DFMT_A2R10G10B10,
       {},
       {0x00, 0x01, 0xF8, 0xBF},
       {1.0f, 512 / 1023.0f, 256 / 1023.0f, 2 / 3.0f}},
      {"A2B10G10R10",
       K_D3DFMT_A2B10G10R10,
       {},
       {0xFF, 0x03, 0x08, 0x90},
       {1.0f, 512 / 1023.0f, 256 / 1023.0f, 2 / 3.0f}},
      {"G16R16", K_D3DFMT_G16R16, {}, {0xFF, 0xFF, 0x00, 0x80}, {1.0f, 32768 / 65535.0f, 1.0f, 1.0f}},
      {"R16F", K_D3DFMT_R16F, {}, {0x00, 0x3C}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"G16R16F", K_D3DFMT_G16R16F, {}, {0x00, 0x3C, 0x00, 0x38}, {1.0f, 0.5f, 1.0f, 1.0f}},
      {"A16B16G16R16F",
       K_D3DFMT_A16B16G16R16F,
       {},
       {0x00, 0x3C, 0x00, 0x38, 0x00, 0x34, 0x00, 0x3A},
       {1.0f, 0.5f, 0.25f, 0.75f}},
      {"R32F", K_D3DFMT_R32F, {}, {0x00, 0x00, 0x80, 0x3F}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"G32R32F", K_D3DFMT_G32R32F, {}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x3F}, {1.0f, 0.5f, 1.0f, 1.0f}},
  };
  for (const TexelCase& t : cases) {
    SCOPED_TRACE(t.name);
    // The 3x2 surface starts as seeded random bytes, so a byte written wrongly or left alone shows
    // up, and the written texel has a neighbour on each side in its row.
    Surface s(t.format, 3, 2);
    s.Randomize(7);
    K_D3D9WriteTexel(s.view, 1, 1, c);
    // Texel x = 1 starts one texel's size into its row, and each case lists exactly one texel's
    // bytes, so bytes.size() serves as both the offset and the length.
    const std::uint8_t* p = s.Row(1) + t.bytes.size();
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + t.bytes.size()), t.bytes);
    float back[4];
    K_D3D9ReadTexel(s.view, 1, 1, back);
    // Exact float equality: the read must give the very quotient listed, such as 128 / 255.0f, not
    // a value near it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], t.back[i]) << "channel " << i;
    // The single-texel write must not have reached any byte outside the surface.
    EXPECT_TRUE(s.GuardsIntact());
  }
}

// Negative values clamp to 0, values above 1 and infinity to 255, and NaN becomes 0. 0.5 / 255
// scales to exactly 0.5 and rounds up to 1, while 0.49 / 255 scales to 0.49 and rounds down to 0.
TEST(D3D9Codec, UnormWritesClampRoundHalvesUpAndTakeNaNAsZero) {
  struct Case {
    float value;
    std::uint8_t byte;
  } cases[] = {{-1.0f, 0},
               {0.0f, 0},
               {0.5f / 255.0f, 1},
               {0.49f / 255.0f, 0},
               {2.0f, 255},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Surface s(K_D3DFMT_A8, 1, 1);
    // A8 stores only alpha, so the value goes in the fourth channel and its single byte is the
    // whole texel.
    float rgba[4] = {0, 0, 0, c.value};
    K_D3D9WriteTexel(s.view, 0, 0, rgba);
    EXPECT_EQ(s.Row(0)[0], c.byte);
  }
}

// Every 6-bit green 0..63 is written, with its low five bits as red and blue. The read must widen
// each channel by copying its top bits into the new low bits: a 5-bit 31 gives 248 | 7 = 255 and a
// 6-bit 32 gives 128 | 2 = 130, so 0 and full scale land on 0 and 255 exactly.
TEST(D3D9Codec, FiveAndSixBitChannelsWidenByBitReplication) {
  Surface s(K_D3DFMT_R5G6B5, 1, 1);
  for (K_DWORD v = 0; v < 64; ++v) {
    K_DWORD five = v & 31;
    K_DWORD packed = (five << 11) | (v << 5) | five;
    // The packed value goes into memory low byte first, the order in which the format case above
    // stores 0xFC08.
    s.Row(0)[0] = std::uint8_t(packed);
    s.Row(0)[1] = std::uint8_t(packed >> 8);
    K_DWORD argb = K_D3D9ReadTexelArgb(s.view, 0, 0);
    K_DWORD r = (five << 3) | (five >> 2), g = (v << 2) | (v >> 4);
    // R5G6B5 has no alpha, so the expected value always has alpha 0xFF; blue reuses r because it
    // holds the same five bits.
    EXPECT_EQ(argb, 0xFF000000u | (r << 16) | (g << 8) | r) << v;
  }
}

// 65504 is the largest finite half (0x7BFF) and the next step up would be 65536, so 65520 is the
// midpoint. 65519 stays at 0x7BFF, while 65520 is a tie with an odd mantissa and rounds up to the
// even neighbour, which overflows into infinity, 0x7C00.
TEST(D3D9Codec, HalfFloatsRoundToNearestEven) {
  struct Case {
    float value;
    K_DWORD half;
  } cases[] = {
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-2.0f, 0xC000},
      {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},         // half of it: tie to even
      {std::ldexp(3.0f, -26), 0x0001},         // above the tie
      {std::ldexp(3.0f, -25), 0x0002},         // 1.5 units: tie to even (2)
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie between 1 and the next half: even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie: up to even
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Surface s(K_D3DFMT_R16F, 1, 1);
    float rgba[4] = {c.value, 0, 0, 0};
    K_D3D9WriteTexel(s.view, 0, 0, rgba);
    EXPECT_EQ(K_DWORD(s.Row(0)[0] | (s.Row(0)[1] << 8)), c.half);
    float back[4];
    K_D3D9ReadTexel(s.view, 0, 0, back);
    // Infinity is left out because the difference would be infinite. The bound mixes 0.1% of the
    // value with an absolute 1e-7, which covers the subnormal cases, whose rounding error reaches
    // half of 2^-24, about 3e-8.
    if (c.half != 0x7C00) {
      EXPECT_LE(std::fabs(back[0] - c.value), std::fabs(c.value) * 0.001f + 1e-7f);
    }
  }
  // NaN is checked on its own, and only for staying NaN through a write and a read, since no
  // tolerance compares with NaN.
  Surface s(K_D3DFMT_R16F, 1, 1);
  float nan[4] = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, back[4];
  K_D3D9WriteTexel(s.view, 0, 0, nan);
  K_D3D9ReadTexel(s.view, 0, 0, back);
  EXPECT_TRUE(std::isnan(back[0]));
}

// One DXT block and the 16 texels it must decode to, in row order. Rows 1 to 3 have all-zero index
// bits in every case, so each of their 12 texels takes code 0, and one value, rest, covers them
// all.
struct DxtCase {
  const char* name;
  K_DWORD format;
  std::vector<std::uint8_t> block;
  K_DWORD firstRow[4];  // texels 0..3 (row 0)
  K_DWORD rest;         // every texel of rows 1..3
};

// The index byte 0xE4 (binary 11 10 01 00) gives texels 0 to 3 the codes 0, 1, 2 and 3. With red
// then blue endpoints, code 2 is (2 * 255 + 0) / 3 = 170 red and 255 / 3 = 85 blue, giving
// 0xFFAA0055. In DXT5 the index bits are read little-endian, three per texel: 0x88, 0x0E form
// 0x0E88, whose fields are 0, 1, 2 and 7. With alphas 255 and 0, code 2 is 6 * 255 / 7 = 218
// (0xDA), truncated.
TEST(D3D9Codec, DecodesHandBuiltDxtBlocks) {
  const DxtCase cases[] = {
      // c0 red > c1 blue: four colours, thirds by integer division.
      {"DXT1 four colours",
       K_D3DFMT_DXT1,
       {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0},
       {0xFFFF0000, 0xFF0000FF, 0xFFAA0055, 0xFF5500AA},
       0xFFFF0000},
      // c0 blue <= c1 red: three colours and transparent black.
      {"DXT1 three colours",
       K_D3DFMT_DXT1,
       {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0},
       {0xFF0000FF, 0xFFFF0000, 0xFF7F007F, 0x00000000},
       0xFF0000FF},
      // Explicit 4-bit alpha; the colour block is always four-colour, even with c0 <= c1.
      {"DXT3",
       K_D3DFMT_DXT3,
       {0xF0, 0x18, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0},
       {0x000000FF, 0xFFFF0000, 0x885500AA, 0x11AA0055},
       0x000000FF},
      // Interpolated alpha, a0 > a1: six steps by sevenths; codes 0, 1, 2, 7.
      {"DXT5 eight alphas",
       K_D3DFMT_DXT5,
       {255, 0, 0x88, 0x0E, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0},
       {0xFFFF0000, 0x00FF0000, 0xDAFF0000, 0x24FF0000},
       0xFFFF0000},
      // a0 <= a1: four steps by fifths, code 6 is 0 and code 7 is 255; codes 2, 5, 6, 7.
      {"DXT5 six alphas",
       K_D3DFMT_DXT5,
       {40, 240, 0xAA, 0x0F, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0},
       {0x50FF0000, 0xC8FF0000, 0x00FF0000, 0xFFFF0000},
       0x28FF0000},
  };
  for (const DxtCase& d : cases) {
    SCOPED_TRACE(d.name);
    K_DWORD texels[16];
    K_D3D9DecodeDxtBlock(d.format, d.block.data(), texels);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(texels[i], d.firstRow[i]) << "texel " << i;
    for (int i = 4; i < 16; ++i) EXPECT_EQ(texels[i], d.rest) << "texel " << i;
  }
}

TEST(D3D9Codec, ReadsDxtSurfacesBlockByBlock) {
  // An 8x4 DXT1 surface: the left block red, the right block blue; reading crosses blocks by pitch and offset.
  Surface s(K_D3DFMT_DXT1, 8, 4);
  const std::uint8_t red[8] = {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0}, blue[8] = {0x1F, 0x00, 0x1F, 0x00, 0, 0, 0, 0};
  std::memcpy(s.Row(0), red, 8);
  std::memcpy(s.Row(0) + 8, blue, 8);
  // Both blocks have zero index bits, so every texel is its block's first colour. (3, 3) is the
  // last texel of the left block, and (4, 0) is the first of the right block, 8 bytes further
  // along the same block row.
  EXPECT_EQ(K_D3D9ReadTexelArgb(s.view, 3, 3), 0xFFFF0000u);
  EXPECT_EQ(K_D3D9ReadTexelArgb(s.view, 4, 0), 0xFF0000FFu);
  EXPECT_EQ(K_D3D9ReadTexelArgb(s.view, 7, 2), 0xFF0000FFu);
}

// Y 16 and 235 are the ends of video range and U = V = 128 carries no chroma, giving black and
// white. The last case puts all three inputs below video range and expects red and blue at 0.
TEST(D3D9Codec, ConvertsVideoRangeYuvToRgb) {
  struct Case {
    int y, u, v;
    K_DWORD argb;
  } cases[] = {
      {16, 128, 128, 0xFF000000}, {235, 128, 128, 0xFFFFFFFF}, {81, 90, 240, 0xFFFF0000},
      {145, 54, 34, 0xFF00FF01},  {126, 128, 128, 0xFF808080}, {0, 0, 0, 0xFF008700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << " " << c.u << " " << c.v);
    EXPECT_EQ(K_D3D9YuvToArgb(c.y, c.u, c.v), c.argb);
  }
}

TEST(D3D9Codec, StretchesYuvSurfacesIntoRgb) {
  // Two pixel pairs: (black, white) sharing neutral chroma, then a red pair.
  Surface yuy2(K_D3DFMT_YUY2, 4, 1), uyvy(K_D3DFMT_UYVY, 4, 1);
  // YUY2 stores a pixel pair as Y0 U Y1 V and UYVY as U Y0 V Y1, so both arrays hold the same
  // pixels. The first pair is a black and a white luma sharing neutral chroma; the second is two
  // lumas of 81 with the chroma 90, 240 that the conversion case maps to red.
  const std::uint8_t yuy2Bytes[8] = {16, 128, 235, 128, 81, 90, 81, 240};
  const std::uint8_t uyvyBytes[8] = {128, 16, 128, 235, 90, 81, 240, 81};
  std::memcpy(yuy2.Row(0), yuy2Bytes, 8);
  std::memcpy(uyvy.Row(0), uyvyBytes, 8);
  // YV12 4x2: Y plane, then V, then U at half pitch: the left 2x2 block neutral, the right one red's chroma.
  Surface yv12(K_D3DFMT_YV12, 4, 2);
  const std::uint8_t luma[2][4] = {{16, 235, 81, 81}, {235, 16, 81, 81}};
  for (int y = 0; y < 2; ++y) std::memcpy(yv12.Row(y), luma[y], 4);
  // The V plane starts after the two luma rows, and the U plane starts half a pitch after V. Each
  // chroma byte covers a 2x2 luma block, so index 0 colours pixels 0 and 1 of both rows and index
  // 1 colours pixels 2 and 3.
  std::uint8_t* v = yv12.view.bits + 2 * yv12.view.pitch;
  std::uint8_t* u = v + yv12.view.pitch / 2;
  v[0] = 128, v[1] = 240, u[0] = 128, u[1] = 90;
  const K_DWORD rowYuy2[4] = {0xFF000000, 0xFFFFFFFF, 0xFFFF0000, 0xFFFF0000};
  const K_DWORD rowsYv12[2][4] = {{0xFF000000, 0xFFFFFFFF, 0xFFFF0000, 0xFFFF0000},
                                  {0xFFFFFFFF, 0xFF000000, 0xFFFF0000, 0xFFFF0000}};
  struct Case {
    const char* name;
    const Surface* src;
    int rows;
  } cases[] = {{"YUY2", &yuy2, 1}, {"UYVY", &uyvy, 1}, {"YV12", &yv12, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface dst(K_D3DFMT_X8R8G8B8, 4, K_UINT(c.rows));
    K_RECT r = {0, 0, 4, c.rows};
    // Source and destination rectangles are the same size, so each destination pixel takes exactly
    // one source pixel.
    ASSERT_EQ(K_D3D9StretchView(c.src->view, r, dst.view, r, K_D3DTEXF_POINT), K_D3D_OK);
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < 4; ++x) {
        // The two packed formats hold the same pixels and share rowYuy2; only YV12 has two rows.
        K_DWORD expected = c.rows == 1 ? rowYuy2[x] : rowsYv12[y][x];
        EXPECT_EQ(K_D3D9ReadTexelArgb(dst.view, K_UINT(x), K_UINT(y)), expected) << x << "," << y;
      }
  }
}

TEST(D3D9Codec, StretchesWithPointAndBilinearFilters) {
  Surface src(K_D3DFMT_A8R8G8B8, 2, 1);
  const std::uint8_t texels[8] = {0, 0, 0, 255, 0, 0, 255, 255};  // red 0, then red 255
  std::memcpy(src.Row(0), texels, 8);
  struct Case {
    const char* name;
    K_DWORD filter;
    std::uint8_t reds[4];
  } cases[] = {{"point", K_D3DTEXF_POINT, {0, 0, 255, 255}},
               {"none", K_D3DTEXF_NONE, {0, 0, 255, 255}},
               // Centres at 0.25, 0.75, 1.25, 1.75 source texels: weights 0, 64, 192 and 256 of 256 (clamped edges).
               {"linear", K_D3DTEXF_LINEAR, {0, 64, 191, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface dst(K_D3DFMT_A8R8G8B8, 4, 1);
    K_RECT s = {0, 0, 2, 1}, d = {0, 0, 4, 1};
    ASSERT_EQ(K_D3D9StretchView(src.view, s, dst.view, d, c.filter), K_D3D_OK);
    // Byte 2 of an A8R8G8B8 texel is red, in the memory order B, G, R, A. Under point and none,
    // destination centres 0.25 and 0.75 fall in source texel 0, and 1.25 and 1.75 fall in texel 1.
    // Under linear, 192 of 256 of 255 is 191.25, stored as 191.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.Row(0)[4 * x + 2], c.reds[x]) << x;
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

TEST(D3D9Codec, StretchRefusesWhatItCannotWrite) {
  Surface rgb(K_D3DFMT_A8R8G8B8, 4, 4), dxt(K_D3DFMT_DXT1, 4, 4), depth(K_D3DFMT_D16, 4, 4);
  K_RECT whole = {0, 0, 4, 4}, half = {0, 0, 2, 2}, empty = {2, 2, 2, 4};
  // Refused cases: a compressed destination, a depth source into a colour destination, a depth
  // copy that changes size (4x4 into 2x2), and a source rectangle whose left equals its right. A
  // depth copy at the same size is accepted and must carry the bytes over unchanged, compared 2
  // bytes per texel for D16.
  EXPECT_EQ(K_D3D9StretchView(rgb.view, whole, dxt.view, whole, K_D3DTEXF_NONE), K_D3DERR_INVALIDCALL);
  EXPECT_EQ(K_D3D9StretchView(depth.view, whole, rgb.view, whole, K_D3DTEXF_NONE), K_D3DERR_INVALIDCALL);
  EXPECT_EQ(K_D3D9StretchView(depth.view, whole, depth.view, half, K_D3DTEXF_NONE), K_D3DERR_INVALIDCALL);
  EXPECT_EQ(K_D3D9StretchView(rgb.view, empty, rgb.view, whole, K_D3DTEXF_NONE), K_D3DERR_INVALIDCALL);
  Surface depth2(K_D3DFMT_D16, 4, 4);
  depth.Randomize(3);
  EXPECT_EQ(K_D3D9StretchView(depth.view, whole, depth2.view, whole, K_D3DTEXF_NONE), K_D3D_OK);
  EXPECT_EQ(FirstDifference(depth, depth2, 2), "");
}

TEST(D3D9Codec, FillsRectanglesAndDepth) {
  Surface s(K_D3DFMT_R5G6B5, 5, 4);
  s.Randomize(11);
  Surface before = s;
  K_RECT r = {1, 1, 4, 3};
  // 0xFF00FF00 is opaque pure green, which R5G6B5 stores as 63 << 5 = 0x07E0. The rectangle's
  // right and bottom are exclusive, so it covers x 1..3 and y 1..2, and every other texel must
  // keep the value it had in before.
  ASSERT_EQ(K_D3D9FillRect(s.view, r, 0xFF00FF00), K_D3D_OK);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
      K_DWORD v = s.Row(y)[2 * x] | (s.Row(y)[2 * x + 1] << 8);
      K_DWORD old = before.Row(y)[2 * x] | (before.Row(y)[2 * x + 1] << 8);
      EXPECT_EQ(v, inside ? 0x07E0u : old) << x << "," << y;
    }
  Surface d(K_D3DFMT_D24X8, 2, 2);
  K_RECT all = {0, 0, 2, 2};
  ASSERT_EQ(K_D3D9FillDepth(d.view, all, 0.5f), K_D3D_OK);
  EXPECT_EQ(K_D3D9ReadDepth(d.view, 1, 1), 0x800000u);  // 0.5 * (2^24 - 1) rounded to nearest
  // Texel (1, 1) of a 2-wide D24X8 surface is bytes 4 to 7 of row 1, so byte 7 is its top byte.
  EXPECT_EQ(d.Row(1)[7], 0xFF);                         // the spare byte set
  // 0.5 * 65535 = 32767.5, which rounds to 32768. For D32, 2.0 is clamped to 1, giving all ones.
  EXPECT_EQ(K_D3D9QuantizeDepth(K_D3DFMT_D16, 0.5), 32768u);
  EXPECT_EQ(K_D3D9QuantizeDepth(K_D3DFMT_D32, 2.0), 0xFFFFFFFFull);
  // A colour fill on a depth surface is refused.
  EXPECT_EQ(K_D3D9FillRect(d.view, all, 0), K_D3DERR_INVALIDCALL);
}

// The rectangle fills against the same rectangle written texel by texel, over surfaces with padded rows: every
// texel inside as the single write makes it (stencil or depth kept where the format holds both), every byte
// outside (other texels, padding, guards) untouched.
TEST(D3D9Codec, FillsMatchTexelByTexelWrites) {
  // The rectangles are the whole 7x5 surface, an inner block, one texel, the bottom row and the
  // right column, so fills meet every edge of the surface.
  const K_RECT rects[] = {{0, 0, 7, 5}, {1, 1, 6, 4}, {3, 2, 4, 3}, {0, 4, 7, 5}, {6, 0, 7, 5}};
  // Calls write for each texel of r, row by row, with right and bottom exclusive.
  auto eachTexel = [](const K_RECT& r, auto write) {
    for (K_LONG y = r.top; y < r.bottom; ++y)
      for (K_LONG x = r.left; x < r.right; ++x) write(K_UINT(x), K_UINT(y));
  };
  struct Case {
    K_DWORD format;
    const char* name;
  };
  const Case colours[] = {{K_D3DFMT_R5G6B5, "R5G6B5"}, {K_D3DFMT_A8R8G8B8, "A8R8G8B8"}, {K_D3DFMT_L8, "L8"},
                          {K_D3DFMT_A16B16G16R16F, "A16B16G16R16F"}, {K_D3DFMT_A32B32G32R32F, "A32B32G32R32F"}};
  const Case depths[] = {{K_D3DFMT_D16, "D16"},     {K_D3DFMT_D15S1, "D15S1"},     {K_D3DFMT_D24X8, "D24X8"},
                         {K_D3DFMT_D24S8, "D24S8"}, {K_D3DFMT_D24X4S4, "D24X4S4"}, {K_D3DFMT_D32, "D32"}};
  for (const K_RECT& r : rects) {
    SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
                 std::to_string(r.bottom));
    for (const Case& c : colours) {
      SCOPED_TRACE(c.name);
      Surface filled(c.format, 7, 5, 6);
      filled.Randomize(21);
      Surface written = filled;
      ASSERT_EQ(K_D3D9FillRect(filled.view, r, 0x80C04020), K_D3D_OK);
      // The fill colour 0x80C04020 as floats: red 0xC0, green 0x40, blue 0x20 and alpha 0x80, each
      // over 255.
      const float rgba[4] = {0xC0 / 255.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f};
      eachTexel(r, [&](K_UINT x, K_UINT y) { K_D3D9WriteTexel(written.view, x, y, rgba); });
      // Whole byte arrays are compared, so every byte outside the rectangle, padding included,
      // must match as well.
      EXPECT_TRUE(filled.bytes == written.bytes);
    }
    for (const Case& c : depths) {
      SCOPED_TRACE(c.name);
      Surface filled(c.format, 7, 5, 6);
      filled.Randomize(22);
      Surface written = filled;
      ASSERT_EQ(K_D3D9FillDepth(filled.view, r, 0.7f), K_D3D_OK);
      // The same function quantizes the same 0.7, so the fill and the per-texel writes must agree
      // on its rounding.
      const K_ULONGLONG depth = K_D3D9QuantizeDepth(c.format, 0.7f);
      eachTexel(r, [&](K_UINT x, K_UINT y) { K_D3D9WriteDepth(written.view, x, y, depth); });
      EXPECT_TRUE(filled.bytes == written.bytes) << "depth";
      if (K_D3D9StencilBits(c.format) == 0) continue;
      // The stencil fill runs over the depth the first fill wrote, so this comparison shows
      // whether that depth was kept.
      ASSERT_EQ(K_D3D9FillStencil(filled.view, r, 0x2D), K_D3D_OK);
      eachTexel(r, [&](K_UINT x, K_UINT y) { K_D3D9WriteStencil(written.view, x, y, 0x2D); });
      EXPECT_TRUE(filled.bytes == written.bytes) << "stencil";
    }
  }
}

// ArgbToYuv packs Y into bits 16 to 23, U into bits 8 to 15 and V into bits 0 to 7.
TEST(D3D9Codec, FillsVideoSurfacesInVideoRange) {
  // White, black and red in video range (hand-computed from the integer formulas).
  EXPECT_EQ(K_D3D9ArgbToYuv(0xFFFFFFFF), (235u << 16) | (128u << 8) | 128u);
  EXPECT_EQ(K_D3D9ArgbToYuv(0xFF000000), (16u << 16) | (128u << 8) | 128u);
  EXPECT_EQ(K_D3D9ArgbToYuv(0xFFFF0000), (82u << 16) | (90u << 8) | 240u);
  struct Case {
    const char* name;
    K_DWORD format;
  } cases[] = {{"YUY2", K_D3DFMT_YUY2}, {"UYVY", K_D3DFMT_UYVY}, {"YV12", K_D3DFMT_YV12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(c.format, 6, 4);
    K_RECT all = {0, 0, 6, 4}, part = {2, 0, 4, 2};  // whole pairs and 2x2 blocks: the chroma stays the colour's
    ASSERT_EQ(K_D3D9FillRect(s.view, all, 0xFF000000), K_D3D_OK);
    ASSERT_EQ(K_D3D9FillRect(s.view, part, 0xFFFFFFFF), K_D3D_OK);
    EXPECT_TRUE(s.GuardsIntact());
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        // The white rectangle is x 2 and 3 of rows 0 and 1: one whole pixel pair per row in the
        // packed formats and one 2x2 chroma block in YV12, so no pair or block mixes the two
        // colours.
        bool in = x >= 2 && x < 4 && y < 2;
        EXPECT_EQ(K_D3D9ReadTexelArgb(s.view, K_UINT(x), K_UINT(y)), in ? 0xFFFFFFFFu : 0xFF000000u) << x << "," << y;
      }
  }
}

// DXT1 width 5 needs two 4-wide blocks of 8 bytes (16), DXT5 width 4 one 16-byte block, YUY2 width
// 3 two 4-byte pairs (8), and YV12 width 5 rounds up to 6. YV12 4x3 at pitch 4 takes 12 luma bytes
// plus two chroma planes of 2 rows at pitch 2 (8 more). DXT1 8x5 at pitch 16 is 2 block rows, 32
// bytes. A pitch below the row's need and an unknown format both give 0.
TEST(D3D9Codec, DescribesLayoutsAndSizes) {
  EXPECT_EQ(K_D3D9MinimumPitch(K_D3DFMT_DXT1, 5), 16u);  // two blocks of 8 bytes
  EXPECT_EQ(K_D3D9MinimumPitch(K_D3DFMT_DXT5, 4), 16u);
  EXPECT_EQ(K_D3D9MinimumPitch(K_D3DFMT_YUY2, 3), 8u);  // two pixel pairs
  EXPECT_EQ(K_D3D9MinimumPitch(K_D3DFMT_YV12, 5), 6u);  // even, so that chroma planes take half
  EXPECT_EQ(K_D3D9SurfaceBytes(K_D3DFMT_YV12, 4, 3, 4), K_SIZE_T(12 + 2 * 2 * 2));
  EXPECT_EQ(K_D3D9SurfaceBytes(K_D3DFMT_DXT1, 8, 5, 16), K_SIZE_T(32));
  EXPECT_EQ(K_D3D9SurfaceBytes(K_D3DFMT_A8R8G8B8, 4, 4, 8), K_SIZE_T(0));  // pitch too small
  EXPECT_EQ(K_D3D9MinimumPitch(0x12345678u, 4), 0u);
  EXPECT_FALSE(K_D3D9IsRenderTargetFormat(K_D3DFMT_DXT1));
  EXPECT_TRUE(K_D3D9IsRenderTargetFormat(K_D3DFMT_A16B16G16R16F));
}

}  // namespace
