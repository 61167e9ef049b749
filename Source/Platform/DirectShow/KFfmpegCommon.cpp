// What the layer's FFmpeg source and its filters share (KFfmpegCommon.h).
#include "Platform/DirectShow/KFfmpegCommon.h"

#include <cstdarg>
#include <mutex>

#include "Platform/Kernel/KKernel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// KFfmpegRouteLog installs this as FFmpeg's log callback. A message more verbose than FFmpeg's
// current log level is dropped before it is formatted.
void LogToDebugOutput(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) return;
  char line[1024];
  // Set anew on each call, so every line is formatted with its context prefix. A line longer than
  // the 1024-byte buffer is cut short.
  int prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
  K_OutputDebugStringA(line);
}

// Maps a layout to the pixel format the scaler writes. Rgb32 and Xrgb take the default BGR0: 4
// bytes a pixel, stored blue first, with the fourth byte unused. Rgb24 is likewise stored blue
// first.
AVPixelFormat PixelFormatOf(KPictureLayout layout) {
  switch (layout) {
    case KPictureLayout::Yv12: return AV_PIX_FMT_YUV420P;
    case KPictureLayout::Nv12: return AV_PIX_FMT_NV12;
    case KPictureLayout::Yuy2: return AV_PIX_FMT_YUYV422;
    case KPictureLayout::Uyvy: return AV_PIX_FMT_UYVY422;
    case KPictureLayout::Rgb24: return AV_PIX_FMT_BGR24;
    default: return AV_PIX_FMT_BGR0;
  }
}

}  // namespace

// True when `name`, which may itself be comma-separated as a demuxer's names are, shares an entry
// with `list`.
bool KFfmpegListed(const char* list, const char* name) { return av_match_list(name, list, ',') > 0; }

void KFfmpegRouteLog() {
  static std::once_flag logRouted;
  std::call_once(logRouted, [] { av_log_set_callback(LogToDebugOutput); });
}

bool KLayoutFits(const KOfferedPictureType& offered, int width, int height) {
  // RGB (compression 0) fits any size. Every FOURCC layout needs both sides even. For example, a
  // 641x480 picture is offered only RGB32 and RGB24.
  return offered.Compression == 0 || (width % 2 == 0 && height % 2 == 0);
}

// `type`'s format block points into `info`, so `info` must outlive every use of the type.
void KMakePictureType(const KOfferedPictureType& offered, int width, int height, K_VIDEOINFOHEADER* info,
                      K_AM_MEDIA_TYPE* type) {
  *info = K_VIDEOINFOHEADER{};
  info->rcSource = info->rcTarget = {0, 0, width, height};
  info->bmiHeader.biSize = sizeof(K_BITMAPINFOHEADER);
  info->bmiHeader.biWidth = width;
  info->bmiHeader.biHeight = height;  // RGB bottom-up; YUV top-down whatever the sign
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = offered.BitCount;
  info->bmiHeader.biCompression = offered.Compression;
  // For example, YV12 at 640x480 gives 307200 luma bytes plus 2*320*240 = 153600 chroma bytes,
  // 460800 in all.
  info->bmiHeader.biSizeImage = static_cast<K_DWORD>(KPictureBytes(offered.Layout, width, height));
  *type = {K_MEDIATYPE_Video, *offered.Subtype, 1, 0, info->bmiHeader.biSizeImage,
           K_FORMAT_VideoInfo, nullptr, sizeof *info, reinterpret_cast<K_BYTE*>(info)};
}

int KPicturePitch(KPictureLayout layout, int width) {
  switch (layout) {
    case KPictureLayout::Yv12:
    case KPictureLayout::Nv12: return width;
    case KPictureLayout::Yuy2:
    case KPictureLayout::Uyvy: return width * 2;
    // Rows are rounded up to 4 bytes. At width 3: 9 bytes become (9+3)&~3 = 12.
    case KPictureLayout::Rgb24: return (width * 3 + 3) & ~3;
    default: return width * 4;
  }
}

std::size_t KPictureBytes(KPictureLayout layout, int width, int height) {
  const std::size_t first = static_cast<std::size_t>(KPicturePitch(layout, width)) * height;
  // The 4:2:0 layouts add two quarter-size chroma planes: separate V and U planes, or one
  // interleaved UV plane of the same total.
  if (layout == KPictureLayout::Yv12 || layout == KPictureLayout::Nv12)
    return first + 2 * static_cast<std::size_t>(width / 2) * (height / 2);
  return first;
}

bool KConvertPicture(SwsContext** scaler, const AVFrame* frame, KPictureLayout layout, int width, int height,
                     std::uint8_t* out) {
  if (width <= 0 || height <= 0 || width > kFfmpegMaxPictureSide || height > kFfmpegMaxPictureSide) return false;
  *scaler = sws_getCachedContext(*scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 width, height, PixelFormatOf(layout), SWS_BILINEAR, nullptr, nullptr, nullptr);
  // A cached context is kept while the source and target sizes and formats stay the same, so
  // same-sized frames build it once.
  if (*scaler == nullptr) return false;
  const int pitch = KPicturePitch(layout, width);
  std::uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
  int pitches[4] = {pitch, 0, 0, 0};
  // For 640x480 YV12: luma is 307200 and each chroma plane is 76800. V starts at 307200 and U at
  // 384000.
  const std::size_t luma = static_cast<std::size_t>(pitch) * height;
  const std::size_t chroma = static_cast<std::size_t>(width / 2) * (height / 2);
  switch (layout) {
    case KPictureLayout::Yv12:  // V before U
      planes[1] = out + luma + chroma;
      planes[2] = out + luma;
      pitches[1] = pitches[2] = width / 2;
      break;
    case KPictureLayout::Nv12:
      planes[1] = out + luma;
      pitches[1] = width;
      break;
    case KPictureLayout::Rgb32:
    case KPictureLayout::Rgb24:  // bottom-up: the last row first in memory
      // A negative pitch starting at the last row writes the picture upside down. For 640x480
      // RGB32, plane 0 starts at 1228800 - 2560.
      planes[0] = out + luma - pitch;
      pitches[0] = -pitch;
      break;
    default:
      break;
  }
  // Succeeds only when sws_scale reports all `height` output rows written.
  return sws_scale(*scaler, frame->data, frame->linesize, 0, frame->height, planes, pitches) == height;
}

bool KOpenPcmConverter(AVCodecContext* sound, SwrContext** converter, int* channels) {
  *channels = sound->ch_layout.nb_channels >= 2 ? 2 : 1;
  AVChannelLayout out;
  av_channel_layout_default(&out, *channels);
  const bool made = swr_alloc_set_opts2(converter, &out, AV_SAMPLE_FMT_S16, sound->sample_rate, &sound->ch_layout,
                                        sound->sample_fmt, sound->sample_rate, 0, nullptr) >= 0 &&
                    swr_init(*converter) >= 0;
  // The temporary output layout is released whether or not the converter was made. On failure the
  // caller still frees `*converter`.
  av_channel_layout_uninit(&out);
  return made;
}
