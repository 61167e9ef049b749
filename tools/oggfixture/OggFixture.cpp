// Encodes generated test signals as Ogg Vorbis with libvorbisenc, page by page into a byte vector.
#include "OggFixture.h"

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>

namespace {

// An Ogg page is stored as its header bytes followed directly by its body bytes.
void AppendPage(std::vector<unsigned char>& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

// Small linear congruential generator, so the noise is the same on every run.
struct NoiseSource {
  std::uint32_t state;
  float Next() {
    // The state wraps mod 2^32 through unsigned overflow. Bits 8 to 23 give a 16-bit value, which
    // maps 0 to -1 and 65535 to about 0.99997.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>((state >> 8) & 0xFFFF) / 32768.0f - 1.0f;
  }
};

// Passed to GenerateTones as its opaque context; link must outlive the encode.
struct ToneContext {
  const OggFixtureLink* link;
  int serial;
  NoiseSource noise;
};

// A few sine tones per channel and a little noise.
void GenerateTones(void* context, float** buffer, int first, int n) {
  auto* tones = static_cast<ToneContext*>(context);
  const OggFixtureLink& link = *tones->link;
  for (int c = 0; c < link.Channels; ++c) {
    // For serial 1, channel 0 gets 257 Hz and channel 1 gets 477 Hz; the second partial is 2.7
    // times higher.
    const double tone = 220.0 * (c + 1) + 37.0 * tones->serial;
    for (int i = 0; i < n; ++i) {
      // first + i keeps the phase continuous across the encoder's 1024-frame chunks.
      const double t = static_cast<double>(first + i) / link.Rate;
      // The peak is 0.5 + 0.2 + 0.05 = 0.75, so samples stay inside [-1, 1].
      buffer[c][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * tone * t) +
                                        0.2 * std::sin(2.0 * M_PI * tone * 2.7 * t)) +
                     0.05f * tones->noise.Next();
    }
  }
}

}  // namespace

bool AppendOggVorbisLink(std::vector<unsigned char>& out, int channels, int rate, int frames, int serial,
                         float quality, OggSampleSource source, void* context) {
  vorbis_info info;
  vorbis_info_init(&info);
  // On failure only info has been initialised, so only it is cleared.
  if (vorbis_encode_init_vbr(&info, channels, rate, quality) != 0) {
    vorbis_info_clear(&info);
    return false;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);

  ogg_packet header, headerComment, headerCode;
  vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &headerCode);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &headerComment);
  ogg_stream_packetin(&stream, &headerCode);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);

  const int chunk = 1024;
  int done = 0;
  bool streamEnd = false;
  bool inputEnded = false;
  while (!streamEnd) {
    // With 2500 frames the chunks are 1024, 1024, 452, then 0, which triggers the end-of-input
    // branch.
    const int n = frames - done < chunk ? frames - done : chunk;
    if (n > 0) {
      source(context, vorbis_analysis_buffer(&dsp, n), done, n);
      vorbis_analysis_wrote(&dsp, n);
      done += n;
    } else if (!inputEnded) {
      // Writing zero frames marks the end of input, so the encoder emits its final packet with the
      // end-of-stream flag, which sets streamEnd.
      vorbis_analysis_wrote(&dsp, 0);  // end of this link
      inputEnded = true;
    } else {
      // Reached only when input has ended and no end-of-stream page came out; the flush below
      // writes whatever is still held.
      break;  // the encoder has nothing more to give
    }
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          AppendPage(out, page);
          if (ogg_page_eos(&page) != 0) streamEnd = true;
        }
      }
    }
  }

  while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);

  // The block is cleared before the dsp state it was made from.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return true;
}

std::vector<unsigned char> EncodeOggVorbisFixture(const std::vector<OggFixtureLink>& links, float quality) {
  std::vector<unsigned char> out;
  int serial = 1;
  for (const OggFixtureLink& link : links) {
    // Frames 0 is accepted and gives a link with headers but no samples. Any refusal discards the
    // links already encoded.
    if (link.Channels < 1 || link.Frames < 0) return {};
    // The seed depends on the serial, so each link gets different noise but the same noise on
    // every run.
    ToneContext tones{&link, serial, NoiseSource{static_cast<std::uint32_t>(serial) * 2654435761u}};
    if (!AppendOggVorbisLink(out, link.Channels, link.Rate, link.Frames, serial, quality, GenerateTones, &tones))
      return {};
    ++serial;
  }
  return out;
}
