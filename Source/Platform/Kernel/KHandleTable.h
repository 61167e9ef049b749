// The kernel's one handle table: threads and events now, files and finds as their families join.
//
// An object is registered once and gets a handle; lookups hand out shared ownership, so an object stays alive
// while a call works on it even when another thread closes its handle meanwhile. Closing removes the handle at
// once (a second close fails) and calls the object's Close(); the object itself goes when its last user lets go.
// Handles are multiples of 4 and never reused, so a stale handle cannot reach a newer object.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "Platform/KTypes.h"

enum class KHandleKind {
  Thread,
  Event,
  File,
  Find,
};

struct KHandleObject {
  explicit KHandleObject(KHandleKind kind) : Kind(kind) {}
  virtual ~KHandleObject() = default;
  virtual K_BOOL Close() { return K_TRUE; }  // called once when the handle is closed; its result is CloseHandle's
  const KHandleKind Kind;
};

// Registers `object`; NULL (last error ERROR_NOT_ENOUGH_MEMORY) when the table cannot grow.
K_HANDLE KRegisterHandle(std::shared_ptr<KHandleObject> object);
// The object behind `handle` when it is open and of `kind`; empty otherwise (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KHandleObject> KFindHandle(K_HANDLE handle, KHandleKind kind);
// Any open object behind `handle`; empty otherwise (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KHandleObject> KFindAnyHandle(K_HANDLE handle);
// Removes the handle and calls the object's Close(); FALSE + ERROR_INVALID_HANDLE when it is not open.
K_BOOL KCloseHandle(K_HANDLE handle);

// Makes a handle object without letting an allocation failure escape: empty when memory runs out.
template <typename T, typename... Arguments>
std::shared_ptr<T> KMakeHandleObject(Arguments&&... arguments) {
  try {
    return std::make_shared<T>(std::forward<Arguments>(arguments)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
std::shared_ptr<T> KFindHandleAs(K_HANDLE handle, KHandleKind kind) {
  return std::static_pointer_cast<T>(KFindHandle(handle, kind));
}
