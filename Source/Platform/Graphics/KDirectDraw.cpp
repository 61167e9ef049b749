// DirectDraw 7: the COM object of "ddraw.dll" with the display calls the engine makes. The vertical-blank wait
// goes to the kernel's blank clock, which the presents share.
#include "Platform/Graphics/KDirectDraw.h"

#include <new>

#include "Platform/Com/KComInternal.h"
#include "Platform/Kernel/KKernelInternal.h"

namespace {

class KDirectDrawObject final : public KComObject<K_IDirectDraw7> {
 public:
  K_HRESULT Initialize(const K_GUID* driver) override {
    if (driver != nullptr) return K_DDERR_INVALIDPARAMS;  // only the default display driver exists
    if (initialized_) return K_DDERR_ALREADYINITIALIZED;
    initialized_ = true;
    return K_S_OK;
  }
  // The layer's display is shared, never exclusive: only the normal level is served.
  K_HRESULT SetCooperativeLevel(K_HWND, K_DWORD flags) override {
    if (!initialized_) return K_DDERR_NOTINITIALIZED;
    if ((flags & K_DDSCL_NORMAL) == 0) return K_DDERR_INVALIDPARAMS;
    return K_S_OK;
  }
  K_HRESULT WaitForVerticalBlank(K_DWORD flags, K_HANDLE) override {
    if (!initialized_) return K_DDERR_NOTINITIALIZED;
    if (flags != K_DDWAITVB_BLOCKBEGIN) return K_DDERR_UNSUPPORTED;
    KWaitForNextVerticalBlank();
    return K_S_OK;
  }

 private:
  ~KDirectDrawObject() override = default;
  const K_IID& OwnIid() const override { return K_IID_IDirectDraw7; }
  bool initialized_ = false;
};

}  // namespace

K_HRESULT KCreateDirectDrawObject(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KDirectDrawObject>(outer, iid, object);
}
