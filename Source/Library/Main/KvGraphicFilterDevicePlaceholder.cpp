// Placeholder for the device form of filters and blends until the device draws them (filter shaders, work
// render targets) and for shadow maps until they land: no filter shader is ever in
// use, so the dispatcher takes the software forms; no shadow-map handle is ever made. Logs nothing. Weak, so that
// the device and shadow-map modules' definitions replace them.
#include "Library/Main/KvGraphicFilter.h"

[[gnu::weak]] int AreFilterShadersInUse() { return 0; }
[[gnu::weak]] int RunGraphicFilterPassesOnDevice(FilterRunContext*, const GraphicFilterParams*,
                                                 const FilterPassPlan*) {
  return -1;
}
[[gnu::weak]] int IsShadowMapHandle(int) { return 0; }
[[gnu::weak]] int QueryShadowMapSize(int, int*, int*) { return -1; }
