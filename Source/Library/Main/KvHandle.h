// Integer handles for every engine resource: a type number, a check ID that refuses stale values and a slot
// index, behind which each subsystem keeps its own record.
//
// HandleValue (int): bit 31 always 0; bits 30-26 the type (1 to 31); bits 25-16 the record's check ID; bits 15-0
// the slot index. -1 is no handle.
#pragma once

#include "Library/Main/KvThread.h"

constexpr int kHandleTypeCount = 32;
constexpr int kHandleTypeShift = 26;
constexpr int kHandleTypeBits = 0x7C000000;
constexpr int kHandleCheckIdShift = 16;
constexpr int kHandleCheckIdBits = 0x03FF0000;
constexpr int kHandleIndexBits = 0x0000FFFF;
constexpr int kHandleCheckIdCycle = 1023;  // the manager's own check IDs run 1 .. 1022, then 0
constexpr int kHandleMaxLimit = 0x10000;   // the slot index has 16 bits

// A node of a doubly linked list of handles; the lists have a head and a tail sentinel (handle -1, no data).
struct HandleListNode {
  int Handle;
  void* Data;  // the record or object that holds the node
  HandleListNode* Previous;
  HandleListNode* Next;
};

// The first fields of every handle record; the rest belongs to the subsystem that owns the type.
struct HandleRecordHeader {
  int CheckId;
  int Handle;
  int RecordSize;         // the size the record was allocated with
  int* DeleteFlag;        // the user's int that receives -1 when the handle is deleted; NULL when none
  int PendingAsyncLoads;  // queued or running asynchronous loads on this record
  int Reserved;
  int NewestLoadSlot;   // request slot of the newest asynchronous load queued for this record
  HandleListNode Node;  // links the record into its type's list of live records
};

using HandleCreateCallback = int (*)(HandleRecordHeader* record);  // result ignored
using HandleDeleteCallback = int (*)(HandleRecordHeader* record);  // 1 keeps the record and its handle
using HandleFilter = int (*)(HandleRecordHeader* record);          // 0 selects the record

struct HandleTypeManager {
  int Initialized;
  HandleRecordHeader** Slots;  // Limit record pointers, NULL where free
  HandleListNode Head;         // live records, newest first, between the two sentinels
  HandleListNode Tail;
  int TypeMask;  // type number << 26
  int RecordSize;
  int Limit;  // most live handles, and the size of the slot array
  int LiveCount;
  int LowestIndex;  // both 0 while no handle is live
  int HighestIndex;
  int LastCheckId;  // runs on across unregistration and registration
  EngineLock Lock;
  HandleCreateCallback CreateCallback;
  HandleDeleteCallback DeleteCallback;
  const char* Name;  // the type's name in messages
};

extern HandleTypeManager HandleTypeManagers[kHandleTypeCount];

int RegisterHandleType(int type, int recordSize, int limit, HandleCreateCallback create, HandleDeleteCallback remove,
                       const char* name);      // 0; -1 when registered already, bad arguments or no memory
int UnregisterHandleType(int type);            // deletes every handle, frees the slots; 0, -1 when not registered
int CreateHandle(int type, int wantedHandle);  // new handle (wanted -1: any), or -1
int DeleteHandle(int handle);                  // 0; -1 when the handle is not valid
int DeleteAllHandlesOfType(int type, HandleFilter filter);       // filter NULL: all; 0, -1 when not registered
int ResizeHandleRecord(int handle, int newSize);                 // 0; -1 when not valid or no memory
HandleRecordHeader* LookUpHandleRecord(int handle);              // the record, or NULL; pending loads do not matter
int QueryHandleAsyncLoad(int handle);                            // 1 loads pending, 0 none, -1 not valid
int IncrementHandleAsyncLoadCount(int handle, int requestSlot);  // after queueing a load; 0 / -1
int DecrementHandleAsyncLoadCount(int handle);                   // at the end of a load; 0 / -1
// The record's count of pending loads. Loader threads change it: every reader takes it through this atomic read,
// whose acquire pairs with their release, so that a record seen with no load pending holds what the loads wrote.
inline int ReadPendingAsyncLoads(const HandleRecordHeader* record) {
  return __atomic_load_n(&record->PendingAsyncLoads, __ATOMIC_ACQUIRE);
}
int RegisterHandleDeleteFlag(int handle, int* flag);             // 0 / -1
int InitializeHandleNodeList(HandleListNode* head, HandleListNode* tail);                  // 0
int InsertHandleNode(HandleListNode* head, HandleListNode* node, int handle, void* data);  // after head; 0
int RemoveHandleNode(HandleListNode* node);                                                // 0
