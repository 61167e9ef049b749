// Graphics family: DirectDraw 7 as the COM class K_CLSID_DirectDraw7, served by "ddraw.dll". The layer's object
// answers the display calls the engine makes: initialisation, the cooperative level and the vertical-blank wait.
//
// The vertical blank runs on one 60 Hz clock shared with presents: blank k lies at k x 1,000,000 / 60 us of the
// layer's clock (the performance counter). A wait returns at the first blank after now; on the settable test
// clock it advances that clock to the blank (on the thread that installed the clock, as K_Sleep does).
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/Window/KWindow.h"

inline constexpr K_CLSID K_CLSID_DirectDraw7 = {0x6B1E0D37, 0x2C4A, 0x4F58, {0x8D, 0x21, 0x07, 0x00, 0x44, 0x44, 0x52, 0x37}};
inline constexpr K_IID K_IID_IDirectDraw7 = {0x6B1E0D38, 0x2C4A, 0x4F58, {0x8D, 0x21, 0x07, 0x00, 0x44, 0x44, 0x52, 0x37}};

inline constexpr K_DWORD K_DDSCL_NORMAL = 0x00000008;
inline constexpr K_DWORD K_DDSCL_FPUPRESERVE = 0x00001000;
inline constexpr K_DWORD K_DDWAITVB_BLOCKBEGIN = 0x00000001;

inline constexpr K_HRESULT K_DDERR_ALREADYINITIALIZED = static_cast<K_HRESULT>(0x88760005u);
inline constexpr K_HRESULT K_DDERR_NOTINITIALIZED = static_cast<K_HRESULT>(0x887601C2u);
inline constexpr K_HRESULT K_DDERR_INVALIDPARAMS = K_E_INVALIDARG;
inline constexpr K_HRESULT K_DDERR_UNSUPPORTED = static_cast<K_HRESULT>(0x80004001u);

struct K_IDirectDraw7 : K_IUnknown {
  // Binds the object to a display driver; only the default driver (NULL) exists. DDERR_ALREADYINITIALIZED on a
  // second call.
  virtual K_HRESULT Initialize(const K_GUID* driver) = 0;
  // Records the window and level; DDSCL_NORMAL (with DDSCL_FPUPRESERVE) is what the layer serves.
  virtual K_HRESULT SetCooperativeLevel(K_HWND window, K_DWORD flags) = 0;
  // DDWAITVB_BLOCKBEGIN: returns at the first vertical blank after now. Other flags: DDERR_UNSUPPORTED.
  virtual K_HRESULT WaitForVerticalBlank(K_DWORD flags, K_HANDLE event) = 0;

 protected:
  ~K_IDirectDraw7() = default;
};

// The class factory of K_CLSID_DirectDraw7, listed in the COM class table.
K_HRESULT KCreateDirectDrawObject(K_IUnknown* outer, const K_IID& iid, void** object);
