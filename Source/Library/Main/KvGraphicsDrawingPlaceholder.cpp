// Placeholder for the drawing module of the device (blend and stage set-up, built-in shaders and their constants)
// until it lands: no built-in shader exists, so programmable shaders stay off. Logs nothing.
// Weak, so that the drawing module's definitions replace them.
#include "Library/Main/KvGraphicsDevice.h"

[[gnu::weak]] int CreateBasePixelShaders() {
  D3DSettings.ProgrammableShaders = 0;
  return -1;
}
[[gnu::weak]] int CreateVertexDeclarations() { return 0; }
[[gnu::weak]] int CreateMaxBrightnessVolumeTexture() { return 0; }
[[gnu::weak]] int ReleaseVertexDeclarations() { return 0; }
[[gnu::weak]] int ReleaseBuiltInShaderObjects() { return 0; }

[[gnu::weak]] int WriteFixedShaderConstants(int) { return 0; }
