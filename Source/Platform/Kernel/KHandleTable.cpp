// The kernel's handle table (see KHandleTable.h) and CloseHandle.
#include "Platform/Kernel/KHandleTable.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "Platform/Kernel/KKernel.h"

namespace {

struct HandleTableState {
  std::mutex Mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KHandleObject>> Objects;
  std::uintptr_t NextValue = 4;  // 0 and the pseudo handles (small negatives) are never handed out
};

HandleTableState& Table() {
  static HandleTableState* state = new HandleTableState;  // lives to the end: threads may still close handles
  return *state;
}

}  // namespace

K_HANDLE KRegisterHandle(std::shared_ptr<KHandleObject> object) {
  if (!object) {
    K_SetLastError(K_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTableState& table = Table();
  std::lock_guard<std::mutex> guard(table.Mutex);
  std::uintptr_t value = table.NextValue;
  try {
    table.Objects.emplace(value, std::move(object));
  } catch (const std::bad_alloc&) {
    K_SetLastError(K_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  table.NextValue += 4;
  return reinterpret_cast<K_HANDLE>(value);
}

std::shared_ptr<KHandleObject> KFindAnyHandle(K_HANDLE handle) {
  HandleTableState& table = Table();
  std::lock_guard<std::mutex> guard(table.Mutex);
  auto found = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == table.Objects.end()) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

std::shared_ptr<KHandleObject> KFindHandle(K_HANDLE handle, KHandleKind kind) {
  std::shared_ptr<KHandleObject> object = KFindAnyHandle(handle);
  if (object && object->Kind != kind) {
    K_SetLastError(K_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

K_BOOL KCloseHandle(K_HANDLE handle) {
  std::shared_ptr<KHandleObject> object;
  {
    HandleTableState& table = Table();
    std::lock_guard<std::mutex> guard(table.Mutex);
    auto found = table.Objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == table.Objects.end()) {
      K_SetLastError(K_ERROR_INVALID_HANDLE);
      return K_FALSE;
    }
    object = std::move(found->second);
    table.Objects.erase(found);
  }
  // Outside the table's lock: a close may take its own time (a file flush) or touch the table again.
  return object->Close();
}

K_BOOL K_CloseHandle(K_HANDLE handle) {
  // The calling thread's pseudo handle is not in the table; closing it does nothing, as on Windows.
  if (handle == K_GetCurrentThread()) return K_TRUE;
  return KCloseHandle(handle);
}
