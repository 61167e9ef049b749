// Samples the layer's filters fill from their output pins' pools.
#pragma once

#include <cstdint>

#include "Platform/DirectShow/KDirectShow.h"

class K_CBaseOutputPin;

// Delivers `bytes` of PCM through `pin` in samples of its pool, whole frames of `blockAlign` bytes in each, stamped
// from `start` at `rate` frames a second; `next` (when not null) receives where the last one ended. False once the
// stream cannot go on (the pool decommitted, or refused downstream).
bool KDeliverPcm(K_CBaseOutputPin* pin, const std::uint8_t* data, K_LONG bytes, int blockAlign, int rate,
                 K_REFERENCE_TIME start, K_REFERENCE_TIME* next = nullptr);

// Copies `bytes` of `data` into `sample` (at most its size) with the stream times; the bytes copied.
K_LONG KFillSample(K_IMediaSample* sample, const std::uint8_t* data, K_LONG bytes, K_REFERENCE_TIME start,
                   K_REFERENCE_TIME end);
