// What the layer's FFmpeg source and its filters share: the containers and codecs let in, the picture layouts a
// decoded picture is converted into (with the media types offered for them) and the sound converter to 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/DirectShow/KDirectShow.h"

struct AVCodecContext;
struct AVFrame;
struct SwrContext;
struct SwsContext;

// What a Windows machine opens without extra codecs; FFmpeg matches a demuxer by any of its comma-separated names.
inline constexpr const char* kFfmpegFormats = "avi,mov,mp4,mpeg,mpegts,mp3,wav";
inline constexpr const char* kFfmpegVideoCodecs = "mpeg1video,mpeg2video,mpeg4,h264";
inline constexpr const char* kFfmpegSoundCodecs =
    "mp1,mp2,mp3,mp1float,mp2float,mp3float,aac,pcm_s16le,pcm_u8,pcm_s24le,pcm_s16be";
inline constexpr int kFfmpegMaxPictureSide = 8192;
inline constexpr std::int64_t kFfmpegMaxPixels = std::int64_t{kFfmpegMaxPictureSide} * kFfmpegMaxPictureSide;

bool KFfmpegListed(const char* list, const char* name);
void KFfmpegRouteLog();  // FFmpeg's complaints go to the layer's debug output (once)

// The layouts a picture is converted into: top-down 32-bit XRGB (the layer's own renderer), or one of the media
// types offered to a renderer filter, in the packed form of that type (YV12: Y, V, U planes; NV12: Y, then U and V
// pairs; YUY2 and UYVY: 2 bytes a pixel; RGB rows bottom-up, RGB24 rows padded to 4 bytes).
enum class KPictureLayout { Xrgb, Yv12, Nv12, Yuy2, Uyvy, Rgb32, Rgb24 };

// The media types offered for a picture, in order of preference: the YUV layouts, then RGB.
struct KOfferedPictureType {
  KPictureLayout Layout;
  const K_GUID* Subtype;
  K_DWORD Compression;  // FOURCC, or 0 for RGB
  K_WORD BitCount;
};
inline constexpr KOfferedPictureType kOfferedPictureTypes[] = {
    {KPictureLayout::Yv12, &K_MEDIASUBTYPE_YV12, 0x32315659, 12},
    {KPictureLayout::Nv12, &K_MEDIASUBTYPE_NV12, 0x3231564E, 12},
    {KPictureLayout::Yuy2, &K_MEDIASUBTYPE_YUY2, 0x32595559, 16},
    {KPictureLayout::Uyvy, &K_MEDIASUBTYPE_UYVY, 0x59565955, 16},
    {KPictureLayout::Rgb32, &K_MEDIASUBTYPE_RGB32, 0, 32},
    {KPictureLayout::Rgb24, &K_MEDIASUBTYPE_RGB24, 0, 24},
};
// Whether the layout suits the size: the 4:2:0 and 4:2:2 layouts halve the width (and 4:2:0 the height).
bool KLayoutFits(const KOfferedPictureType& offered, int width, int height);
// The media type of a picture of the offered type; `info` holds its format block.
void KMakePictureType(const KOfferedPictureType& offered, int width, int height, K_VIDEOINFOHEADER* info,
                      K_AM_MEDIA_TYPE* type);

int KPicturePitch(KPictureLayout layout, int width);  // bytes of a row of the first plane
std::size_t KPictureBytes(KPictureLayout layout, int width, int height);
// Converts `frame` into `out` (KPictureBytes of the layout) at width x height; false when it cannot be converted.
bool KConvertPicture(SwsContext** scaler, const AVFrame* frame, KPictureLayout layout, int width, int height,
                     std::uint8_t* out);

// A converter of the decoder's sound to interleaved 16-bit PCM at its rate, mono or stereo (`channels`).
bool KOpenPcmConverter(AVCodecContext* sound, SwrContext** converter, int* channels);
