// Placeholder for what text drawing needs of graphics start-up, masks and the subtractive-blend emulation until
// they land: no work images (text that needs one draws nothing), no masked drawing, blend operations present.
// Weak, so that the graphics modules' definitions replace them.
#include "Library/Main/KvGraphicsBase.h"

[[gnu::weak]] MEMIMG TextWorkImage{};
[[gnu::weak]] MEMIMG TextWorkImageAlpha{};
[[gnu::weak]] K_RECT CurrentDrawRect{};
[[gnu::weak]] int BlendOpSupported = 1;
[[gnu::weak]] int BeginMaskedDraw(const K_RECT*) { return 0; }
[[gnu::weak]] int EndMaskedDraw(const K_RECT*) { return 0; }
[[gnu::weak]] int BeginSubtractBlendEmulation(const K_RECT*) { return 0; }
[[gnu::weak]] int EndSubtractBlendEmulation(const K_RECT*) { return 0; }
