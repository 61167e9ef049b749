// Placeholder for the work images of software text until graphics start-up makes them: none, so text that needs
// one (blending, antialiasing) draws nothing. Weak, so that the graphics modules' definitions replace them.
#include "Library/Main/KvGraphicsBase.h"

[[gnu::weak]] MEMIMG TextWorkImage{};
[[gnu::weak]] MEMIMG TextWorkImageAlpha{};
