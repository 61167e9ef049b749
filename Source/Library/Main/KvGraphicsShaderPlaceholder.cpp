// Placeholder until user shaders and vertex and index buffers land: no shader or buffer handle
// is ever made, so their records hold nothing to release. Logs nothing. Weak, so that the shader module's
// definitions replace them.
#include "Library/Main/KvGraphicsInternal.h"

[[gnu::weak]] int TerminateShaderRecord(HandleRecordHeader*) { return 0; }
[[gnu::weak]] int TerminateBufferRecord(HandleRecordHeader*) { return 0; }
