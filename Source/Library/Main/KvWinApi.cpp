// The run-time table of Windows functions: loaded first by engine start-up, released last by shut-down.
//
// Depends on the platform kernel's module calls and on COM. A library that cannot be loaded leaves its module
// and every function entry NULL without a message; a function missing from a loaded library leaves only its
// own entry NULL.
#include "Library/Main/KvWinApi.h"

#include "Library/Main/KvASyncLoadInternal.h"

WinApiTable WinApi;

#define KV_WINAPI_LOAD_FUNCTION(name, type) WinApi.name = reinterpret_cast<type>(K_GetProcAddress(module, #name));
#define KV_WINAPI_CLEAR_FUNCTION(name, type) WinApi.name = nullptr;

#define KV_WINAPI_LOAD_LIBRARY(field, fileName, functions) \
  if (WinApi.field == nullptr) {                           \
    K_HMODULE module = K_LoadLibraryA(fileName);           \
    WinApi.field = module;                                 \
    if (module != nullptr) {                               \
      functions(KV_WINAPI_LOAD_FUNCTION)                   \
    }                                                      \
  }

#define KV_WINAPI_RELEASE_LIBRARY(field, fileName, functions) \
  if (WinApi.field != nullptr) K_FreeLibrary(WinApi.field);   \
  WinApi.field = nullptr;                                     \
  functions(KV_WINAPI_CLEAR_FUNCTION)

int LoadWinApiTable() {
  KV_WINAPI_LIBRARIES(KV_WINAPI_LOAD_LIBRARY)
  return 0;
}

int ReleaseWinApiTable() {
  KV_WINAPI_LIBRARIES(KV_WINAPI_RELEASE_LIBRARY)
  return 0;
}

K_HRESULT CreateComInstance(const K_CLSID& classId, K_IUnknown* outer, K_DWORD context, const K_IID& interfaceId,
                            void** object, int asynchronous) {
  // COM objects are made on the main thread: a loader thread hands its creation over. On the main thread (or
  // before loader threads exist) the creation is made at once, whatever the flag says.
  if (asynchronous != 0 && AsyncLoad.Initialized && !IsMainThread())
    return PostCoCreateInstanceRequest(classId, outer, context, interfaceId, object);
  if (WinApi.CoCreateInstance == nullptr) {
    if (object != nullptr) *object = nullptr;
    return K_REGDB_E_CLASSNOTREG;
  }
  return WinApi.CoCreateInstance(classId, outer, context, interfaceId, object);
}
