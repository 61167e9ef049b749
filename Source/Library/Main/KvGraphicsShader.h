// Programmable drawing: shader handles made from the caller's bytecode, the user-shader selection and the set-up
// of a user-shader draw, and vertex and index buffers that keep a system-memory copy of their contents so that they
// come back after a device loss. The constant store is in KvGraphicsShaderConstants.h.
//
// Everything but shader creation on a loader thread belongs to the main thread.
#pragma once

#include <cstdint>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvHandle.h"

inline constexpr int kShaderHandleType = 12;
inline constexpr int kVertexBufferHandleType = 15;
inline constexpr int kIndexBufferHandleType = 16;
inline constexpr int kShaderTextureSlots = 16;

// One entry of a bytecode's constant table, as the table lays it out (20 bytes, little-endian).
struct ShaderConstantInfoEntry {
  std::uint32_t Name;  // offset of the name from the table's header
  std::uint16_t RegisterSet, RegisterIndex, RegisterCount, Reserved;
  std::uint32_t TypeInfo, DefaultValue;
};
static_assert(sizeof(ShaderConstantInfoEntry) == 20, "a constant table entry is 20 bytes");

struct ShaderHandleRecord {
  HandleRecordHeader Header;
  int IsVertex;                               // 1 vertex shader, 0 pixel shader
  std::uint8_t* Bytecode;                     // the kept copy (engine allocator)
  int ByteCount;                              // its size
  K_IDirect3DVertexShader9* VertexShader;     // the device object of a vertex shader
  K_IDirect3DPixelShader9* PixelShader;       // the device object of a pixel shader
  int ConstantCount;                          // entries of the constant table, 0 when none
  const ShaderConstantInfoEntry* ConstantInfo;  // into Bytecode, NULL when none (may be unaligned: copy it out)
  // A queued creation that has not run yet: the caller's bytecode, freed with the handle when the load never runs.
  const void* QueuedBytecode;
  int QueuedFree;
};

// Types 15 (vertex buffer) and 16 (index buffer).
struct VertexBufferHandleRecord {
  HandleRecordHeader Header;
  int Format;       // the vertex format code; for an index buffer 1 for 32-bit indices, 0 for 16-bit
  int ElementSize;  // bytes of one vertex or index
  int ElementCount;
  std::uint8_t* SystemCopy;  // ElementSize x ElementCount bytes (engine allocator)
  K_IDirect3DResource9* Buffer;  // the device's vertex or index buffer, NULL without one
};

// Which shaders and textures a user-shader draw uses.
struct UserShaderSelectionState {
  int TextureSlots[kShaderTextureSlots];  // graphic or shadow-map handles, 0 none
  int VertexShader;                       // handle, 0 none
  int PixelShader;                        // handle, 0 none
};
extern UserShaderSelectionState UserShaderSelection;

// A selection put aside by SaveUserShaderSelection.
struct SavedUserShaderSelection {
  int VertexShader, PixelShader;
  int TextureSlots[kShaderTextureSlots];
  int Count;  // slots saved
};

// The built-in declarations of user-shader drawing (the 3D layout and its tangent-space variant); the built-in
// shader module fills them while programmable shaders are in use.
extern K_IDirect3DVertexDeclaration9* UserShaderVertexDeclarations[2];

// ---- Shader handles ----
// A vertex (isVertex 1) or pixel shader from `byteCount` bytes of bytecode at any address. freeBytecode hands the
// bytecode (engine allocator) over: it is freed in every outcome. asynchronous (from the main thread) queues the
// creation on a loader thread. The handle, or -1 (no programmable shaders, bad bytecode, a device refusal).
int CreateShaderHandle(int isVertex, const void* bytecode, int byteCount, int freeBytecode, int asynchronous,
                       int onLoaderThread);
int CreatePixelShaderFromMemory(const void* bytecode, int byteCount);  // handle / -1; queued under async loading
int CreateShaderFromBytecode(int handle, int onLoaderThread, int byteCount, int isVertex, const void* bytecode,
                             int freeBytecode);  // 0 / -1
int CreateShaderHandleAsyncStep(struct AsyncLoadRequest* request);  // the loader-thread form; 0
int TerminateShaderRecord(HandleRecordHeader* record);  // delete callback of type 12; 0
// The record of a valid, fully loaded shader handle of the kind (isVertex 1 / 0), or NULL.
ShaderHandleRecord* LookUpShaderHandle(int handle, int isVertex);

// ---- The user-shader selection ----
int SetShaderTextureSlot(int slot, int handle);  // handle -1 empties the slot; 0 / -1 bad slot or handle
int SelectUserVertexShader(int handle);           // handle <= 0 selects none; 0 / -1
int SelectUserPixelShader(int handle);            // handle <= 0 selects none; 0 / -1
int SaveUserShaderSelection(SavedUserShaderSelection* saved, int count);  // also selects banks 0 and 1; 0 / -1
int RestoreUserShaderSelection(const SavedUserShaderSelection* saved);    // 0 / -1
int ApplyUserVertexShader(int handle);  // binds it on the device; 0 / -1
int ApplyUserPixelShader(int handle);   // binds it on the device; 0 / -1
// Sets the device up for a draw with the selection: draw states, constant banks (0 and 1 with useBank1, else 0
// and 3), blending from the draw settings, the slots' textures, the vertex input (declaration < 0: the fixed 2D
// or 3D vertex format) and the shaders. ApplyUserPixelShader's result.
int PrepareUserShaderDraw(int drawFlags, int declaration, int is2D, int useBank1);

// ---- Vertex and index buffers ----
// A buffer of `count` elements of `elementSize` bytes, zero-filled; format: the vertex format code, or 1 / 0 for
// 32-bit / 16-bit indices. The handle, or -1 (bad sizes, no memory, no graphics).
int CreateVertexBufferHandle(int format, int elementSize, int count);
int CreateIndexBufferHandle(int format, int elementSize, int count);
int WriteVertexBufferData(int firstElement, const void* data, int count, int handle);  // 0 / -1
int WriteIndexBufferData(int firstElement, const void* data, int count, int handle);   // 0 / -1
int TerminateBufferRecord(HandleRecordHeader* record);  // delete callback of types 15 and 16; 0
// The record of a valid, fully loaded buffer handle of the type, or NULL.
VertexBufferHandleRecord* LookUpBufferHandle(int handle, int type);

// ---- Around a device loss ----
int ReleaseShaderAndBufferObjects();   // every buffer's and shader's device object; records kept; 0
int RecreateShaderAndBufferObjects();  // made again from the kept bytecode and copies, constants re-sent; 0
