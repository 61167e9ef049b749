// Functions declared from here to the matching KAvx2End.h are compiled for AVX2 (GCC and clang each by their own
// pragma); callers choose them only where the processor has AVX2. Included twice on purpose: no include guard.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
