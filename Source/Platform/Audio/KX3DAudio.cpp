// X3DAudio of the audio family: the instance records the speaker mask and the speed of sound. The calculation is
// empty until the mixer has 3D voices to apply it to.
#include "Platform/Audio/KX3DAudio.h"

#include <cfloat>
#include <cstring>

K_HRESULT K_X3DAudioInitialize(K_UINT speakerChannelMask, float speedOfSound, K_X3DAUDIO_HANDLE instance) {
  if (instance == nullptr || speakerChannelMask == 0 || !(speedOfSound >= FLT_MIN)) return K_E_INVALIDARG;
  // Layout of the 20 bytes: u32 speaker mask, float speed of sound, u32 speaker count, 8 bytes zero.
  std::memset(instance, 0, K_X3DAUDIO_HANDLE_BYTESIZE);
  K_UINT count = 0;
  for (K_UINT m = speakerChannelMask; m != 0; m &= m - 1) ++count;
  std::memcpy(instance, &speakerChannelMask, 4);
  std::memcpy(instance + 4, &speedOfSound, 4);
  std::memcpy(instance + 8, &count, 4);
  return K_S_OK;
}

void K_X3DAudioCalculate(const K_X3DAUDIO_HANDLE, const K_X3DAUDIO_LISTENER*, const K_X3DAUDIO_EMITTER*, K_UINT,
                         K_X3DAUDIO_DSP_SETTINGS*) {}
