// Test switch of the pixel copier: forces every copy through the general per-pixel path, the reference that
// the fast paths are compared with.
#pragma once

void SetPixelCopyGeneralPathOnly(int on);  // 1 = general path only, 0 = normal path choice
