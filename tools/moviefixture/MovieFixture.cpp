// Theora (libtheoraenc) and Vorbis (libvorbisenc) encoding of generated movies into Ogg pages in memory.
#include "MovieFixture.h"

#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A 4 by 3 grid of 12 blocks, one per bit of the frame index.
constexpr int kGridColumns = 4;
constexpr int kGridRows = 3;

void AppendPage(std::vector<unsigned char>& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

// The Vorbis track: a sine per channel, encoded packet by packet; its pages are written in between the video
// pages by time.
struct SoundTrack {
  // Set only after vorbis_encode_init_vbr succeeds. While false, WriteUntil and Close do nothing,
  // so a sound-less recipe can still call them.
  bool on = false;
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  ogg_stream_state stream;
  // Samples not yet handed to the encoder. framesDone counts those already handed over and is used
  // as the time in WriteUntil.
  long long framesLeft = 0;
  long long framesDone = 0;
  int rate = 0;
  int channels = 0;
  bool ended = false;

  // The length is SoundMilliseconds or, when that is negative, the movie's length. For example, 20
  // frames at 10/1 fps give 2000 ms, which is 44100 samples at 22050 Hz.
  bool Open(const MovieFixtureRecipe& recipe, std::vector<unsigned char>& headerPages) {
    channels = recipe.SoundChannels;
    rate = recipe.SoundRate;
    const long long ms = recipe.SoundMilliseconds >= 0
                             ? recipe.SoundMilliseconds
                             : 1000LL * recipe.Frames * recipe.FpsDenominator / recipe.FpsNumerator;
    framesLeft = ms * rate / 1000;
    vorbis_info_init(&info);
    if (vorbis_encode_init_vbr(&info, channels, rate, 0.1f) != 0) {
      vorbis_info_clear(&info);
      return false;
    }
    on = true;
    vorbis_comment_init(&comment);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    // The serial differs from the video stream's, as Ogg requires for streams in one file.
    ogg_stream_init(&stream, 0x5A17);
    ogg_packet id, com, code;
    vorbis_analysis_headerout(&dsp, &comment, &id, &com, &code);
    ogg_stream_packetin(&stream, &id);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(headerPages, page);
    ogg_stream_packetin(&stream, &com);
    ogg_stream_packetin(&stream, &code);
    return true;
  }

  void FlushHeaders(std::vector<unsigned char>& out) {
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
  }

  // Encodes and writes pages until the track has reached `seconds` (or its end).
  void WriteUntil(double seconds, std::vector<unsigned char>& out, bool final) {
    if (!on) return;
    ogg_page page;
    // With `final` set, the time is ignored and encoding continues until the end-of-stream packet
    // appears.
    while (!ended && (final || framesDone < seconds * rate)) {
      const int chunk = framesLeft > 1024 ? 1024 : static_cast<int>(framesLeft);
      // Once every sample is given, a zero-length write tells libvorbis the input is over, so it
      // finishes and marks the last packet e_o_s.
      if (chunk == 0) {
        vorbis_analysis_wrote(&dsp, 0);
      } else {
        float** buffer = vorbis_analysis_buffer(&dsp, chunk);
        for (int c = 0; c < channels; ++c)
          for (int i = 0; i < chunk; ++i)
            buffer[c][i] = 0.3f * static_cast<float>(std::sin((framesDone + i) * (0.05 + 0.02 * c)));
        vorbis_analysis_wrote(&dsp, chunk);
      }
      framesDone += chunk;
      framesLeft -= chunk;
      while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        ogg_packet packet;
        while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
          ogg_stream_packetin(&stream, &packet);
          if (packet.e_o_s) ended = true;
        }
      }
      while (ogg_stream_pageout(&stream, &page) != 0) AppendPage(out, page);
    }
    // The final flush forces out a last partly filled page that pageout would keep back.
    if (final)
      while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
  }

  void Close() {
    if (!on) return;
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
};

// Gives the grid block of a picture pixel from its position scaled to the grid.
int SampledBlock(int x, int y, int width, int height) {
  const int column = x * kGridColumns / width;
  const int row = y * kGridRows / height;
  return row * kGridColumns + column;
}

}  // namespace

MovieFixtureSample MovieFixtureBlockSample(int frame, int block) {
  // Block `block` is lit when that bit of the frame index is set. Frame 5 (binary 101) lights
  // blocks 0 and 2.
  if ((frame >> block) & 1) return {150, 100, 200};
  return {60, 128, 128};
}

void MovieFixtureBlockRect(int width, int height, int block, int* x0, int* y0, int* x1, int* y1) {
  const int column = block % kGridColumns, row = block / kGridColumns;
  *x0 = column * width / kGridColumns;
  *x1 = (column + 1) * width / kGridColumns;
  *y0 = row * height / kGridRows;
  *y1 = (row + 1) * height / kGridRows;
}

std::vector<unsigned char> EncodeTheoraMovieFixture(const MovieFixtureRecipe& recipe) {
  std::vector<unsigned char> out;
  th_info ti;
  th_info_init(&ti);
  // Theora codes whole 16-pixel macroblocks, so the frame is rounded up to a multiple of 16: a
  // width of 64 with OffsetX 3 gives 67, which becomes 80.
  ti.frame_width = static_cast<ogg_uint32_t>((recipe.Width + recipe.OffsetX + 15) & ~15);
  ti.frame_height = static_cast<ogg_uint32_t>((recipe.Height + recipe.OffsetY + 15) & ~15);
  ti.pic_width = static_cast<ogg_uint32_t>(recipe.Width);
  ti.pic_height = static_cast<ogg_uint32_t>(recipe.Height);
  ti.pic_x = static_cast<ogg_uint32_t>(recipe.OffsetX);
  ti.pic_y = static_cast<ogg_uint32_t>(recipe.OffsetY);
  ti.fps_numerator = static_cast<ogg_uint32_t>(recipe.FpsNumerator);
  ti.fps_denominator = static_cast<ogg_uint32_t>(recipe.FpsDenominator);
  ti.aspect_numerator = 1;
  ti.aspect_denominator = 1;
  ti.colorspace = TH_CS_UNSPECIFIED;
  ti.pixel_fmt = recipe.ChromaFormat == 444 ? TH_PF_444 : recipe.ChromaFormat == 422 ? TH_PF_422 : TH_PF_420;
  ti.target_bitrate = 0;
  ti.quality = recipe.Quality;
  // A granule position is the keyframe's frame number shifted left by 6, plus the frames since
  // that keyframe.
  ti.keyframe_granule_shift = 6;
  th_enc_ctx* encoder = th_encode_alloc(&ti);
  if (encoder == nullptr) {
    th_info_clear(&ti);
    return out;
  }
  ogg_uint32_t keyframeFrequency = static_cast<ogg_uint32_t>(recipe.KeyframeInterval);
  th_encode_ctl(encoder, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &keyframeFrequency, sizeof keyframeFrequency);
  const int shift = ti.keyframe_granule_shift;

  ogg_stream_state video;
  ogg_stream_init(&video, 0x7E0A);
  th_comment tc;
  th_comment_init(&tc);
  ogg_packet packet;
  ogg_page page;
  // Beginning-of-stream pages first (each alone on its page), then the remaining headers.
  bool first = true;
  std::vector<unsigned char> laterHeaders;
  // The first header packet marks the beginning of the stream and is flushed alone onto its own
  // page. The others wait so the Vorbis first page can follow it.
  while (th_encode_flushheader(encoder, &tc, &packet) > 0) {
    ogg_stream_packetin(&video, &packet);
    if (first) {
      while (ogg_stream_flush(&video, &page) != 0) AppendPage(out, page);
      first = false;
    }
  }
  SoundTrack sound;
  // Sound.Open writes the Vorbis first page right after Theora's; if it fails, everything is
  // released and an empty result is returned.
  if (recipe.SoundChannels > 0 && !sound.Open(recipe, out)) {
    ogg_stream_clear(&video);
    th_comment_clear(&tc);
    th_encode_free(encoder);
    th_info_clear(&ti);
    return {};
  }
  while (ogg_stream_flush(&video, &page) != 0) AppendPage(out, page);
  if (sound.on) sound.FlushHeaders(out);

  // The picture planes of the whole coded frame.
  const int yw = static_cast<int>(ti.frame_width), yh = static_cast<int>(ti.frame_height);
  // 4:4:4 keeps full chroma, 4:2:2 halves the width, and 4:2:0 halves both dimensions.
  const int cw = recipe.ChromaFormat == 444 ? yw : yw / 2;
  const int ch = recipe.ChromaFormat == 420 ? yh / 2 : yh;
  std::vector<unsigned char> y(static_cast<size_t>(yw) * yh), u(static_cast<size_t>(cw) * ch),
      v(static_cast<size_t>(cw) * ch);
  th_ycbcr_buffer buffer;
  buffer[0] = {yw, yh, yw, y.data()};
  buffer[1] = {cw, ch, cw, u.data()};
  buffer[2] = {cw, ch, cw, v.data()};

  int packetsOnPage = 0;
  int packetIndex = 0;
  auto writeVideoPages = [&](bool flush) {
    // PageFill > 0 always cuts pages at that fill size. Otherwise, a flush (after PacketsPerPage
    // packets, or at the end) forces out a page, and pageout emits only pages libogg considers
    // full.
    if (recipe.PageFill > 0) {
      while (ogg_stream_flush_fill(&video, &page, recipe.PageFill) != 0) AppendPage(out, page);
    } else if (flush) {
      while (ogg_stream_flush(&video, &page) != 0) AppendPage(out, page);
    } else {
      while (ogg_stream_pageout(&video, &page) != 0) AppendPage(out, page);
    }
  };
  for (int frame = 0; frame < recipe.Frames; ++frame) {
    for (int row = 0; row < yh; ++row)
      for (int column = 0; column < yw; ++column) {
        const int px = column - recipe.OffsetX, py = row - recipe.OffsetY;
        const bool inside = px >= 0 && py >= 0 && px < recipe.Width && py < recipe.Height;
        const MovieFixtureSample s =
            inside ? MovieFixtureBlockSample(frame, SampledBlock(px, py, recipe.Width, recipe.Height))
                   : MovieFixtureSample{16, 128, 128};
        y[static_cast<size_t>(row) * yw + column] = s.Y;
        // The chroma plane is scaled from the luma position, so several luma pixels share one
        // chroma sample.
        const int cx = column * cw / yw, cy = row * ch / yh;
        u[static_cast<size_t>(cy) * cw + cx] = s.U;
        v[static_cast<size_t>(cy) * cw + cx] = s.V;
      }
    if (th_encode_ycbcr_in(encoder, buffer) != 0) break;
    // The last frame's packets are marked as the end of the stream.
    while (th_encode_packetout(encoder, frame == recipe.Frames - 1, &packet) > 0) {
      // From packet GranuleJumpAt on, only the keyframe part is moved; the frames since the
      // keyframe are kept. With keyframe 10 and offset 3 (granule 643), a jump of 5 gives 15 << 6
      // + 3 = 963.
      if (recipe.GranuleJumpAt >= 0 && packetIndex >= recipe.GranuleJumpAt && packet.granulepos >= 0) {
        const ogg_int64_t keyframe = packet.granulepos >> shift;
        const ogg_int64_t delta = packet.granulepos - (keyframe << shift);
        packet.granulepos = ((keyframe + recipe.GranuleJumpBy) << shift) + delta;
      }
      ++packetIndex;
      ogg_stream_packetin(&video, &packet);
      if (recipe.PacketsPerPage > 0 && ++packetsOnPage >= recipe.PacketsPerPage) {
        writeVideoPages(true);
        packetsOnPage = 0;
      } else {
        writeVideoPages(false);
      }
      // Sound is written up to the end of this frame: frame 0 at 10 fps reaches 0.1 s, which is
      // 2205 samples at 22050 Hz.
      sound.WriteUntil(static_cast<double>(frame + 1) * recipe.FpsDenominator / recipe.FpsNumerator, out, false);
    }
  }
  writeVideoPages(true);
  // Writes the sound left after the last picture and ends its stream.
  sound.WriteUntil(0, out, true);
  sound.Close();
  ogg_stream_clear(&video);
  th_comment_clear(&tc);
  th_encode_free(encoder);
  th_info_clear(&ti);
  return out;
}

int ReadMovieFixtureFrameIndex(const std::uint8_t* pixels, int pitch, int width, int height) {
  int index = 0;
  for (int block = 0; block < kGridColumns * kGridRows; ++block) {
    int x0, y0, x1, y1;
    MovieFixtureBlockRect(width, height, block, &x0, &y0, &x1, &y1);
    // Samples the centre of each block in a 4-byte-per-pixel image, taking byte 2 as red.
    const std::uint8_t* pixel = pixels + static_cast<size_t>((y0 + y1) / 2) * pitch + (x0 + x1) / 2 * 4;
    const int red = pixel[2];
    // Red within 60 of 255 sets the block's bit, and red within 60 of 51 leaves it clear. Any
    // other value gives -1 as an unreadable frame.
    if (std::abs(red - 255) < 60) index |= 1 << block;
    else if (std::abs(red - 51) >= 60) return -1;
  }
  return index;
}
