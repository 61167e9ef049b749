// The layer's MPEG audio decoder filter, which the graph puts between pins that do not connect directly: its input
// "Input" takes an MPEG audio stream (MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Audio) from an IAsyncReader pin, which it
// reads and decodes through FFmpeg; its output "Output" gives 16-bit PCM (MEDIATYPE_Audio, MEDIASUBTYPE_PCM,
// FORMAT_WaveFormatEx). Once out of stopped it pushes the sound on a streaming thread of its own, a second at a time,
// then its end of stream; a renderer that holds a sample holds the thread. Stopped, it starts again from the start.
#pragma once

#include "Platform/DirectShow/KBaseFilter.h"

// A new filter holding one reference; null when it cannot be made.
K_CBaseFilter* KCreateMpegAudioDecoderFilter();
