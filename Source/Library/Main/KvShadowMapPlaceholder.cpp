// Placeholder until shadow maps land: no shadow-map handle is ever made, so a record holds nothing to set up or
// release. Logs nothing. Weak, so that the shadow-map module's definitions replace them.
#include "Library/Main/KvGraphicsInternal.h"

[[gnu::weak]] int InitializeShadowMapRecord(HandleRecordHeader*) { return 0; }
[[gnu::weak]] int TerminateShadowMapRecord(HandleRecordHeader*) { return 0; }
