// Placeholder for the draw-state application of the device until it lands: it selects the single-texture layout
// and nothing else. Logs nothing. Weak, so that the drawing module's definitions replace them.
#include "Library/Main/KvGraphicsDevice.h"

// The state application of a draw: the single-texture 2D layout, on an empty batch.
[[gnu::weak]] int ApplyDrawStates(K_IDirect3DTexture9*, int) {
  if (VertexBatch.Count == 0) SelectBatchLayout(0);
  StateCache.StatesDirty = 0;
  return 0;
}
[[gnu::weak]] int ForceReapplyDeviceStates() {
  StateCache.StatesDirty = 1;
  StateCache.BlendChanged = 1;
  StateCache.TextureChanged = 1;
  return 0;
}
