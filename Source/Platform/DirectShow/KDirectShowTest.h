// Test interface of the DirectShow family: what the graph's renderers would receive, read at the graph's current
// position. `graph` must be the layer's filter graph.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/DirectShow/KDirectShow.h"

// The picture shown at the current position, 32-bit XRGB rows of width * 4 bytes. S_OK; S_FALSE when no picture
// starts at or before the position; E_FAIL without a video stream.
K_HRESULT KDirectShowTest_CurrentPicture(K_IGraphBuilder* graph, std::vector<std::uint8_t>* pixels, int* width,
                                         int* height);
// The 16-bit PCM decoded since the last call (interleaved, `channels` of 1 or 2); a file without video is read up
// to the current position. E_FAIL without sound.
K_HRESULT KDirectShowTest_TakeSound(K_IGraphBuilder* graph, std::vector<std::int16_t>* pcm, int* rate,
                                    int* channels);
