// Placeholder until 3D models land: no model manager, nothing to release or rebuild, and logs nothing. Weak, so
// that a test program can record the calls.
#include "Library/Main/KvModel.h"

[[gnu::weak]] int InitializeModelManager() { return 0; }
[[gnu::weak]] int TerminateModelManager() { return 0; }
[[gnu::weak]] int DeleteAllModels() { return 0; }
[[gnu::weak]] int DeleteAllModelBases() { return 0; }
[[gnu::weak]] int ReleaseAllModelVertexBuffers() { return 0; }
[[gnu::weak]] int SetupAllModelVertexBuffers(int) { return -1; }
[[gnu::weak]] void RestoreModelTextures() {}
