// The layer's filters over FFmpeg, which a file plays through (RenderFile builds the graph with them, and a program
// may connect them itself): the source and splitter (libavformat) with one output pin per stream it can decode, handing on compressed packets; the video
// decoder (libavcodec, libswscale) giving pictures in the renderer types (YV12, NV12, YUY2, UYVY, RGB32, RGB24 in a
// VIDEOINFOHEADER); the sound decoder (libavcodec, libswresample) giving 16-bit PCM, mono or stereo at the stream's
// rate. The graph puts the decoders in by media type (Connect). Damage met while decoding skips the packet.
//
// The packets go in a media type of the layer's own: MEDIATYPE_Video or MEDIATYPE_Audio, the subtype
// K_MEDIASUBTYPE_KFfmpegPackets and a K_FORMAT_KFfmpegStream block (KFfmpegStreamFormat, then the codec's extra data).
// Each sample is one packet, its times those of the stream from its start, key frames marked as sync points.
#pragma once

#include "Platform/DirectShow/KBaseFilter.h"

inline constexpr K_GUID K_MEDIASUBTYPE_KFfmpegPackets = {0x4B465031, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x01}};
inline constexpr K_GUID K_FORMAT_KFfmpegStream = {0x4B465032, 0x6B76, 0x4C6F, {0x80, 0x01, 0x4B, 0x45, 0x4C, 0x56, 0x4F, 0x02}};

struct KFfmpegStreamFormat {
  K_LONG CodecId;  // FFmpeg's
  K_LONG Width, Height;
  K_LONG SampleRate, Channels, BlockAlign, BitsPerCodedSample;
  K_LONGLONG BitRate;
  K_LONGLONG FrameTime;  // 100 ns a picture; 0 when unknown
  K_LONG ExtradataBytes;  // the extra data follows the structure in the block
};

// A source filter for the file (an OS path), holding one reference; VFW_E_NOT_FOUND when it does not open,
// VFW_E_UNSUPPORTED_STREAM when it is no allowed container or holds no stream of an allowed codec. At most four
// streams get pins ("Video", "Audio", then "Video 2"...). Out of stopped it reads the file on a thread of its own, each
// packet queued for the pin of its stream (dropped when that pin is not connected), and each connected pin delivers
// its queue, then its end of stream, on a streaming thread of its own. Stopped, it starts again from the start.
K_HRESULT KCreateFfmpegSplitterFilter(const char* path, K_CBaseFilter** filter);
// The same source and splitter behind an upstream pin: its input pin ("Input") takes a byte stream (MEDIATYPE_Stream)
// from a pin answering IAsyncReader, parsed as the connection completes (refused when no allowed demuxer takes it);
// the streams' pins follow it. Holds one reference; null when out of memory.
K_CBaseFilter* KCreateFfmpegParserFilter();
// The decoders, each holding one reference; null when out of memory.
K_CBaseFilter* KCreateFfmpegVideoDecoderFilter();
K_CBaseFilter* KCreateFfmpegSoundDecoderFilter();
