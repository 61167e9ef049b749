// Tracked memory allocator: every engine block carries a header naming the module and line that asked for it,
// so that blocks still held at shut-down can be listed in the log and a damaged header stops the process.
#pragma once

void* AllocateMemory(int size, const char* sourceFile, int sourceLine);        // user bytes, NULL when refused
void* AllocateZeroedMemory(int size, const char* sourceFile, int sourceLine);  // as AllocateMemory, bytes zeroed
void* ReallocateMemory(void* pointer, int newSize, const char* sourceFile,
                       int sourceLine);  // NULL pointer allocates; NULL when refused, old block kept
int FreeMemory(void* pointer);           // 0; NULL is ignored
int DumpAllocations();                   // writes the list of live blocks into the log
int VerifyAllAllocations();              // 0, or ends the process on a damaged block
int GetAllocatedTotalSize();             // sum of the user sizes of all live blocks
int GetAllocatedBlockCount();            // number of live blocks

// The calling module's own source path and line, as every caller passes them.
#define KV_ALLOC(size) AllocateMemory((size), __FILE__, __LINE__)
#define KV_ALLOC_ZEROED(size) AllocateZeroedMemory((size), __FILE__, __LINE__)
#define KV_REALLOC(pointer, size) ReallocateMemory((pointer), (size), __FILE__, __LINE__)
