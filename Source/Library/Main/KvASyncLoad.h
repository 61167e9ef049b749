// Asynchronous loading: loads queued as requests and run on a pool of loader threads, oldest first, and calls
// that loader threads hand to the main thread (Direct3D and COM live there), served once per frame.
//
// Calling order of an asynchronous load: size the parameters (pack with a NULL request),
// AllocateAsyncLoadRequest, store the function, pack, create the handle, QueueAsyncLoadRequestForHandle; the
// function unpacks, loads, and ends with DecrementHandleAsyncLoadCount.
#pragma once

#include <cstdint>

struct AsyncLoadRequest;
using AsyncLoadFunction = int (*)(AsyncLoadRequest* request);  // runs on a loader thread; result unused

struct AsyncLoadRequest {
  int Slot;         // index in the request table
  int Running;      // 1 while a loader thread runs it
  int RequestTime;  // engine millisecond clock when queued
  int Handle;       // the handle the load works on, -1 until known (see IncrementHandleAsyncLoadCount)
  AsyncLoadFunction Function;
  int ParameterSize;  // bytes of the parameter area that follows this header
};

unsigned char* AsyncLoadParameters(AsyncLoadRequest* request);  // the packed parameter area

constexpr int kMainThreadRequestWords = 11;

struct MainThreadRequest;
using MainThreadFunction = int (*)(MainThreadRequest* request);

// A call that a loader thread hands to the main thread; built on the loader thread's stack.
struct MainThreadRequest {
  MainThreadFunction Function;
  int ThreadIndex;  // the posting loader thread
  int Result;       // what Function returned
  std::uintptr_t Arguments[kMainThreadRequestWords];
};

int InitializeAsyncLoad(unsigned int mainThreadId);  // 0, -1 when already initialised
int TerminateAsyncLoad();                            // deletes the lock; 0, -1 when not initialised
int StartAsyncLoadThreads(int processorCount);       // 32 suspended threads, processors - 1 may run; 0 / -1
int StopAsyncLoadThreads();                          // ends every thread, serving the main thread meanwhile; 0

AsyncLoadRequest* AllocateAsyncLoadRequest(int parameterSize);  // NULL after a log line when refused

// Packing appends at *offset: an int as 4 bytes; a structure as a u16 length counting itself and its bytes; a
// text as a u16 length (text + NUL + 2) and the text with its NUL, or the length 2 alone for NULL. With a NULL
// request only the offset advances (sizing). -1 when a length does not fit its u16 (text over 65532 bytes,
// structure over 65533): the caller then loads synchronously.
int PackAsyncLoadInt(AsyncLoadRequest* request, int* offset, int value);
int PackAsyncLoadStruct(AsyncLoadRequest* request, int* offset, const void* data, int size);
int PackAsyncLoadString(AsyncLoadRequest* request, int* offset, const char* text);

// Unpacking reads back in packing order. A structure comes back as a pointer into the request that may be
// unaligned: copy it out with memcpy, never read it through a typed pointer. A NULL text comes back as NULL.
// Reads past the packed area give 0 / NULL.
int UnpackAsyncLoadInt(AsyncLoadRequest* request, int* offset);
const void* UnpackAsyncLoadStruct(AsyncLoadRequest* request, int* offset);
const char* UnpackAsyncLoadString(AsyncLoadRequest* request, int* offset);

int QueueAsyncLoadRequest(AsyncLoadRequest* request);     // 0; a full table ends the program
// Queues the load of a handle and counts it for the handle before a loader thread can run it; 0, as above.
int QueueAsyncLoadRequestForHandle(AsyncLoadRequest* request, int handle);
int DeleteAsyncLoadRequest(int slot, int refuseRunning);  // 0; -1 empty slot; -2 running and refused
int GetQueuedAsyncLoadCount();                            // requests queued or running
int IsMainThread();                                       // 1 on the thread that initialised, else 0
int WakeAsyncLoadThread(int extra);                       // resumes one loader thread if one may run; 0
int ServiceMainThreadRequests();                          // runs handed-over calls (~2 ms); 0, -1 off main
int PostMainThreadRequest(MainThreadRequest* request);    // on a loader thread: the main thread's result
