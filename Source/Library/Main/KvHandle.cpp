// Handle manager: per handle type a slot array, a list of live records, counts and a lock; makes, checks,
// resizes and deletes handles, and keeps the count of asynchronous loads pending on each record.
//
// Depends on the allocator, the log, the engine lock and asynchronous loading (cancelling and waiting for the
// loads of a handle that is deleted). Lock order: a type's lock before the asynchronous-loading lock.
//
// Records are reached without a lock by the lookup forms, from loader threads too, so the slot entries and the
// load counters are read and written atomically.
#include "Library/Main/KvHandle.h"

#include <cstring>

#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

HandleTypeManager HandleTypeManagers[kHandleTypeCount];

namespace {

HandleTypeManager* RegisteredManager(int type) {
  if (type < 1 || type >= kHandleTypeCount) return nullptr;
  HandleTypeManager* m = &HandleTypeManagers[type];
  return __atomic_load_n(&m->Initialized, __ATOMIC_ACQUIRE) ? m : nullptr;
}

HandleTypeManager* ManagerOfHandle(int handle) {
  if (handle < 0) return nullptr;
  return RegisteredManager((handle & kHandleTypeBits) >> kHandleTypeShift);
}

HandleRecordHeader* ReadSlot(const HandleTypeManager* m, int index) {
  return __atomic_load_n(&m->Slots[index], __ATOMIC_ACQUIRE);
}

void WriteSlot(HandleTypeManager* m, int index, HandleRecordHeader* record) {
  __atomic_store_n(&m->Slots[index], record, __ATOMIC_RELEASE);
}

// The validity test of every operation on a handle. Any int may come in: the index is checked against the limit
// before the slot is read.
HandleRecordHeader* FindRecord(const HandleTypeManager* m, int handle) {
  if (m == nullptr || handle < 0 || (handle & kHandleTypeBits) != m->TypeMask) return nullptr;
  const int index = handle & kHandleIndexBits;
  if (index >= m->Limit) return nullptr;
  HandleRecordHeader* record = ReadSlot(m, index);
  if (record == nullptr || (record->CheckId << kHandleCheckIdShift) != (handle & kHandleCheckIdBits)) return nullptr;
  return record;
}

int ChooseSlotIndex(const HandleTypeManager* m, int wantedHandle) {
  if (wantedHandle != -1 && ReadSlot(m, wantedHandle & kHandleIndexBits) == nullptr)
    return wantedHandle & kHandleIndexBits;
  if (m->LiveCount == 0) return 0;
  if (m->HighestIndex + 1 < m->Limit) return m->HighestIndex + 1;
  if (m->LowestIndex - 1 >= 1) return m->LowestIndex - 1;
  for (int i = 0; i < m->Limit; ++i)
    if (ReadSlot(m, i) == nullptr) return i;
  return -1;  // not reached: the live count is below the limit
}

int NextCheckId(HandleTypeManager* m) {
  int id = m->LastCheckId + 1;
  if (id >= kHandleCheckIdCycle) id = 0;
  m->LastCheckId = id;
  return id;
}

void AddPendingLoads(HandleRecordHeader* record, int delta) {
  __atomic_add_fetch(&record->PendingAsyncLoads, delta, __ATOMIC_ACQ_REL);
}

// Cancels every queued load of the handle and waits, with the type's lock released, until its running loads have
// left the request table; serves the main thread meanwhile, since a running load may wait on it. Called with the
// type's lock held, and returns with it held; the record may have moved (a load can resize it) or be gone.
void EndAsyncLoadsOfHandle(HandleTypeManager* m, int handle) {
  HandleRecordHeader* record = FindRecord(m, handle);
  const int cancelled = CancelAsyncLoadsOfHandle(handle);
  if (record != nullptr && cancelled != 0) AddPendingLoads(record, -cancelled);
  if (CountAsyncLoadsOfHandle(handle) == 0) return;
  LeaveLock(&m->Lock);
  while (CountAsyncLoadsOfHandle(handle) != 0) {
    ServiceMainThreadRequests();
    SleepMilliseconds(0);
  }
  KV_ENTER_LOCK(&m->Lock);
}

}  // namespace

int RegisterHandleType(int type, int recordSize, int limit, HandleCreateCallback create, HandleDeleteCallback remove,
                       const char* name) {
  if (type < 1 || type >= kHandleTypeCount) return -1;
  if (limit < 1 || limit > kHandleMaxLimit || recordSize < static_cast<int>(sizeof(HandleRecordHeader))) return -1;
  HandleTypeManager* m = &HandleTypeManagers[type];
  if (m->Initialized) return -1;

  const int lastCheckId = m->LastCheckId;
  std::memset(m, 0, sizeof *m);
  m->RecordSize = recordSize;
  m->Limit = limit;
  m->CreateCallback = create;
  m->DeleteCallback = remove;
  m->Name = name;
  m->TypeMask = type << kHandleTypeShift;
  m->LastCheckId = lastCheckId;

  m->Slots = static_cast<HandleRecordHeader**>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(HandleRecordHeader*)) * limit));
  if (m->Slots == nullptr) return -1;
  InitializeHandleNodeList(&m->Head, &m->Tail);
  InitializeLock(&m->Lock);
  __atomic_store_n(&m->Initialized, 1, __ATOMIC_RELEASE);
  return 0;
}

int UnregisterHandleType(int type) {
  HandleTypeManager* m = RegisteredManager(type);
  if (m == nullptr) return -1;
  DeleteAllHandlesOfType(type, nullptr);
  __atomic_store_n(&m->Initialized, 0, __ATOMIC_RELEASE);
  FreeMemory(m->Slots);
  DeleteLock(&m->Lock);
  const int lastCheckId = m->LastCheckId;
  std::memset(m, 0, sizeof *m);
  m->LastCheckId = lastCheckId;
  return 0;
}

int CreateHandle(int type, int wantedHandle) {
  HandleTypeManager* m = RegisteredManager(type);
  if (m == nullptr) return -1;
  KV_ENTER_LOCK(&m->Lock);

  if (m->LiveCount == m->Limit) {
    WriteLogFormat("%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません", m->Name, m->Limit);
    LeaveLock(&m->Lock);
    return -1;
  }
  // A wanted handle must name a slot of this type's array.
  if (wantedHandle != -1 && (wantedHandle & kHandleIndexBits) >= m->Limit) {
    LeaveLock(&m->Lock);
    return -1;
  }
  const int index = ChooseSlotIndex(m, wantedHandle);
  auto* record = static_cast<HandleRecordHeader*>(KV_ALLOC_ZEROED(m->RecordSize));
  if (record == nullptr) {
    WriteLogFormat("%sハンドルのデータを格納するメモリ領域の確保に失敗しました", m->Name);
    LeaveLock(&m->Lock);
    return -1;
  }

  // A wanted handle keeps its check ID even when its slot was taken and another index was chosen.
  const int checkId = wantedHandle != -1 ? (wantedHandle & kHandleCheckIdBits) >> kHandleCheckIdShift : NextCheckId(m);
  const int handle = (checkId << kHandleCheckIdShift) | m->TypeMask | index;
  record->CheckId = checkId;
  record->RecordSize = m->RecordSize;
  record->Handle = handle;
  WriteSlot(m, index, record);

  m->LiveCount += 1;
  if (m->LiveCount == 1) {
    m->LowestIndex = index;
    m->HighestIndex = index;
  } else {
    if (index > m->HighestIndex) m->HighestIndex = index;
    if (index < m->LowestIndex) m->LowestIndex = index;
  }
  InsertHandleNode(&m->Head, &record->Node, handle, record);
  if (m->CreateCallback != nullptr) m->CreateCallback(record);
  LeaveLock(&m->Lock);
  return handle;
}

int DeleteHandle(int handle) {
  HandleTypeManager* m = ManagerOfHandle(handle);
  if (m == nullptr) return -1;
  KV_ENTER_LOCK(&m->Lock);
  HandleRecordHeader* record = FindRecord(m, handle);
  if (record == nullptr) {
    LeaveLock(&m->Lock);
    return -1;
  }
  // Another thread may be watching the user's flag (waiting for the deletion to begin): written atomically.
  if (record->DeleteFlag != nullptr) __atomic_store_n(record->DeleteFlag, -1, __ATOMIC_RELEASE);

  // Every load of this handle goes, never a load of another handle: queued ones are cancelled, running ones
  // are waited for. Afterwards no load can touch the record, so its count is 0 whatever the counting order was.
  EndAsyncLoadsOfHandle(m, handle);
  record = FindRecord(m, handle);
  if (record == nullptr) {
    LeaveLock(&m->Lock);
    return -1;
  }
  __atomic_store_n(&record->PendingAsyncLoads, 0, __ATOMIC_RELEASE);

  if (m->DeleteCallback != nullptr && m->DeleteCallback(record) == 1) {
    LeaveLock(&m->Lock);
    return 0;
  }

  const int index = handle & kHandleIndexBits;
  RemoveHandleNode(&record->Node);
  WriteSlot(m, index, nullptr);
  FreeMemory(record);
  m->LiveCount -= 1;
  if (m->LiveCount == 0) {
    m->LowestIndex = 0;
    m->HighestIndex = 0;
  } else if (index == m->HighestIndex) {
    while (m->HighestIndex > 0 && ReadSlot(m, m->HighestIndex) == nullptr) m->HighestIndex -= 1;
  } else if (index == m->LowestIndex) {
    while (m->LowestIndex < m->Limit - 1 && ReadSlot(m, m->LowestIndex) == nullptr) m->LowestIndex += 1;
  }
  LeaveLock(&m->Lock);
  return 0;
}

int DeleteAllHandlesOfType(int type, HandleFilter filter) {
  HandleTypeManager* m = RegisteredManager(type);
  if (m == nullptr) return -1;

  // First pass: cancel the queued loads of every selected record, so that none of them starts while the
  // records are deleted one by one.
  KV_ENTER_LOCK(&m->Lock);
  for (int i = m->LowestIndex; i <= m->HighestIndex; ++i) {
    HandleRecordHeader* record = ReadSlot(m, i);
    if (record == nullptr || (filter != nullptr && filter(record) != 0)) continue;
    const int cancelled = CancelAsyncLoadsOfHandle(record->Handle);
    if (cancelled != 0) AddPendingLoads(record, -cancelled);
  }
  LeaveLock(&m->Lock);

  // Second pass: delete them; DeleteHandle waits for loads that were running.
  for (int i = m->LowestIndex; i <= m->HighestIndex; ++i) {
    HandleRecordHeader* record = ReadSlot(m, i);
    if (record == nullptr || (filter != nullptr && filter(record) != 0)) continue;
    DeleteHandle(record->Handle);
  }
  return 0;
}

int ResizeHandleRecord(int handle, int newSize) {
  HandleTypeManager* m = ManagerOfHandle(handle);
  if (m == nullptr || newSize < static_cast<int>(sizeof(HandleRecordHeader))) return -1;
  // Tested under the lock: a deletion between the test and the reallocation would free the record.
  KV_ENTER_LOCK(&m->Lock);
  HandleRecordHeader* record = FindRecord(m, handle);
  if (record == nullptr) {
    LeaveLock(&m->Lock);
    return -1;
  }
  if (newSize == record->RecordSize) {
    LeaveLock(&m->Lock);
    return 0;
  }
  auto* moved = static_cast<HandleRecordHeader*>(KV_REALLOC(record, newSize));
  if (moved == nullptr) {
    LeaveLock(&m->Lock);
    return -1;
  }
  moved->RecordSize = newSize;
  if (moved != record) {
    WriteSlot(m, handle & kHandleIndexBits, moved);
    moved->Node.Data = moved;
    moved->Node.Previous->Next = &moved->Node;
    moved->Node.Next->Previous = &moved->Node;
  }
  LeaveLock(&m->Lock);
  return 0;
}

HandleRecordHeader* LookUpHandleRecord(int handle) { return FindRecord(ManagerOfHandle(handle), handle); }

int QueryHandleAsyncLoad(int handle) {
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr) return -1;
  return ReadPendingAsyncLoads(record) > 0 ? 1 : 0;
}

int IncrementHandleAsyncLoadCount(int handle, int requestSlot) {
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr) return -1;
  AddPendingLoads(record, 1);
  record->NewestLoadSlot = requestSlot;
  // The loads of a handle are found by the handle they carry, not by this slot: once a load has finished, its
  // slot can hold another handle's request.
  StampAsyncLoadRequestHandle(requestSlot, handle);
  return 0;
}

int DecrementHandleAsyncLoadCount(int handle) {
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr) return -1;
  AddPendingLoads(record, -1);
  return 0;
}

int RegisterHandleDeleteFlag(int handle, int* flag) {
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr) return -1;
  record->DeleteFlag = flag;
  return 0;
}

int InitializeHandleNodeList(HandleListNode* head, HandleListNode* tail) {
  head->Handle = -1;
  head->Data = nullptr;
  head->Previous = nullptr;
  head->Next = tail;
  tail->Handle = -1;
  tail->Data = nullptr;
  tail->Previous = head;
  tail->Next = nullptr;
  return 0;
}

int InsertHandleNode(HandleListNode* head, HandleListNode* node, int handle, void* data) {
  node->Handle = handle;
  node->Data = data;
  node->Previous = head;
  node->Next = head->Next;
  head->Next->Previous = node;
  head->Next = node;
  return 0;
}

int RemoveHandleNode(HandleListNode* node) {
  node->Previous->Next = node->Next;
  node->Next->Previous = node->Previous;
  return 0;
}
