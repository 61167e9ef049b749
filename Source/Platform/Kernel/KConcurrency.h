// The layer's concurrency kit (kernel family): one parallel-for over one pool of helper threads, and the one
// processor-feature probe that picks the widest kernels. Every pool of bands or items in the layer is built on
// these; work run beside its caller goes through the thread-pool calls (K_SubmitThreadpoolWork, KThreadPool.cpp),
// which the engine uses too; the engine reaches the probe only through K_IsProcessorFeaturePresent.
// Implemented in KConcurrency.cpp (the pool) and KProcessor.cpp (the probe); the probe's test switch is
// K_TestForceBaselineProcessor (KKernelTest.h).
#pragma once

#include <cstdint>
#include <functional>

// ---- Parallel-for -----------------------------------------------------------------------------------------------

// Runs job(0) .. job(count - 1), each exactly once, on the calling thread and up to `helpers` threads of the layer's
// one pool, and returns once all have run; what the items wrote is then visible to the caller. Items are claimed one
// at a time by whichever thread asks first, the calling thread among them, so a helper the system has not run yet
// holds up no share of the work. Items that write disjoint results and do not depend on their order therefore give
// exactly what one thread gives. The calling thread runs every item itself, in order, when no helper is asked for,
// when there is at most one item, when called from inside an item (nested), and while another thread's call has
// the pool (concurrent callers never wait for each other's work).
void KParallelFor(int count, int helpers, const std::function<void(int)>& job);

// The helpers worth asking for in this process: one fewer than the processors it may run on (its affinity, read
// once), at most seven. The pool makes its helpers as runs first ask for them, so on one processor it makes none.
int KParallelHelpersAvailable();

// The helpers worth asking for work of `units` (pixels, rows...) of which a thread must have `unitsPerThread` to pay
// for handing it over: one for each such share beyond the caller's own, at most KParallelHelpersAvailable(). Work
// smaller than two shares gets none: it runs on the calling thread. While the program is at rest (its asks for work
// worth a helper come far apart: KConcurrency.cpp) a share is 32 times larger, as helpers then wake cold; the rule
// without the clock is K_TestParallelHelpersFor (KKernelTest.h).
int KParallelHelpersFor(std::int64_t units, std::int64_t unitsPerThread);

// ---- Processor features -----------------------------------------------------------------------------------------

// Whether the processor offers AVX2 and the system saves its registers (read once), unless a test forces the
// baseline: then false, and the kernels take their SSE2 forms, which every x86-64 processor runs. Kernels ask per
// call, so that the switch reaches them.
bool KProcessorHasAvx2();
