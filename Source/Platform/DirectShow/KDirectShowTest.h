// Test interface of the DirectShow family: what the graph's renderers would receive, read at the graph's current
// position. `graph` must be the layer's filter graph.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/DirectShow/KDirectShow.h"

// The picture shown at the current position, 32-bit XRGB rows of width * 4 bytes. S_OK; S_FALSE when no picture
// starts at or before the position; E_FAIL without a video stream or when a renderer filter takes the pictures.
K_HRESULT KDirectShowTest_CurrentPicture(K_IGraphBuilder* graph, std::vector<std::uint8_t>* pixels, int* width,
                                         int* height);
// Waits (at most five seconds of real time) until the graph's streaming thread has made a whole pass begun after
// the call: what the clock had made due is then delivered. False when the graph has no streaming thread (nothing
// rendered into a renderer filter or the mixer) or the pass does not come.
bool KDirectShowTest_WaitStreamingPass(K_IGraphBuilder* graph);
// The 16-bit PCM decoded since the last call (interleaved, `channels` of 1 or 2); a file without video is read up
// to the current position. E_FAIL without sound or when the mixer plays it.
K_HRESULT KDirectShowTest_TakeSound(K_IGraphBuilder* graph, std::vector<std::int16_t>* pcm, int* rate,
                                    int* channels);
