// COM family of the platform layer (ole32): apartments, object creation over the layer's class table, task
// memory. Every class in the table names the module that serves it; an absent module takes its classes along.
#pragma once

#include "Platform/KTypes.h"

// The base of every COM interface of the layer.
struct K_IUnknown {
  virtual K_HRESULT QueryInterface(const K_IID& iid, void** object) = 0;
  virtual K_ULONG AddRef() = 0;
  virtual K_ULONG Release() = 0;

 protected:
  ~K_IUnknown() = default;  // objects go through Release
};

inline constexpr K_IID K_IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline constexpr K_DWORD K_CLSCTX_INPROC_SERVER = 0x1;
inline constexpr K_DWORD K_CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr K_DWORD K_CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr K_DWORD K_CLSCTX_ALL = 0x17;
inline constexpr K_DWORD K_COINIT_MULTITHREADED = 0x0;
inline constexpr K_DWORD K_COINIT_APARTMENTTHREADED = 0x2;

inline constexpr K_HRESULT K_REGDB_E_CLASSNOTREG = static_cast<K_HRESULT>(0x80040154u);
inline constexpr K_HRESULT K_CLASS_E_NOAGGREGATION = static_cast<K_HRESULT>(0x80040110u);
inline constexpr K_HRESULT K_CO_E_NOTINITIALIZED = static_cast<K_HRESULT>(0x800401F0u);
inline constexpr K_HRESULT K_RPC_E_CHANGED_MODE = static_cast<K_HRESULT>(0x80010106u);

// S_OK for the thread's first call, S_FALSE for a repeated one, RPC_E_CHANGED_MODE for another model.
K_HRESULT K_CoInitializeEx(void* reserved, K_DWORD coInit);
void K_CoUninitialize();  // ends one successful K_CoInitializeEx of the calling thread
// Creates a class of the layer's table. CO_E_NOTINITIALIZED on a thread without K_CoInitializeEx;
// REGDB_E_CLASSNOTREG for an unknown class or one whose module is absent; else the class factory's result.
K_HRESULT K_CoCreateInstance(const K_CLSID& classId, K_IUnknown* outer, K_DWORD context, const K_IID& interfaceId,
                             void** object);
void* K_CoTaskMemAlloc(K_SIZE_T bytes);  // from the process heap; NULL when refused
void K_CoTaskMemFree(void* block);       // NULL is ignored
void K_CoFreeUnusedLibraries();          // the layer's modules are built in: nothing to unload
