// Test interface of the DirectShow family. `graph` must be the layer's filter graph.
#pragma once

#include "Platform/DirectShow/KDirectShow.h"

// Waits (at most five seconds of real time) until every renderer filter in the graph built on the layer's renderer
// base has settled: stopped, unconnected, at its end of stream, paused with its cue, or running with a sample
// waiting for a time the clock has not reached. What the clock made due is then drawn. False when they do not.
bool KDirectShowTest_WaitSettled(K_IGraphBuilder* graph);
