// Placeholder for shadow maps until they land: no shadow-map handle is ever made, so the filters never meet one.
// Logs nothing. Weak, so that the shadow-map module's definitions replace them.
#include "Library/Main/KvGraphicFilter.h"

[[gnu::weak]] int IsShadowMapHandle(int) { return 0; }
[[gnu::weak]] int QueryShadowMapSize(int, int*, int*) { return -1; }
