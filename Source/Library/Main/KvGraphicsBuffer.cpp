// Vertex and index buffer handles: a device buffer and a system-memory copy of its contents, the writes that keep
// both alike, and the release and rebuild of every buffer's and shader's device object around a device loss.
//
// A device buffer exists only where the device processes vertices itself (mixed vertex processing, or vertex
// shaders 2.0); elsewhere the copy alone holds the contents. Main thread only.
//
// Depends on: the handle manager, the device, the shader handles and the constant store.
#include <climits>
#include <cstring>
#include <initializer_list>

#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

namespace {

// The format code the device buffers are made with: position, normal, diffuse, specular, two texture coordinates.
constexpr K_DWORD kBufferFvf = 0x2D2;

struct BufferKind {
  int type;
  const char* createFailed;
  const char* lockFailed;
};
constexpr BufferKind kVertexBuffers = {kVertexBufferHandleType, "頂点バッファの作成に失敗しました\n",
                                       "頂点バッファのロックに失敗しました\n"};
constexpr BufferKind kIndexBuffers = {kIndexBufferHandleType, "インデックスバッファの作成に失敗しました\n",
                                      "インデックスバッファのロックに失敗しました\n"};

bool DeviceKeepsBuffers() {
  return D3D.Device != nullptr && (D3DSettings.MixedVertexProcessing != 0 || D3DSettings.VertexShader20 != 0);
}

// Every live record of a handle type, lowest slot first; nothing when the type is not registered.
template <typename Record, typename Visit>
void ForEachRecord(int type, Visit visit) {
  const HandleTypeManager& m = HandleTypeManagers[type];
  if (m.Initialized == 0) return;
  for (int i = m.LowestIndex; m.LiveCount > 0 && i <= m.HighestIndex; ++i)
    if (m.Slots[i] != nullptr) visit(reinterpret_cast<Record*>(m.Slots[i]));
}

void ReleaseBuffer(VertexBufferHandleRecord* r) {
  if (r->Buffer != nullptr) ReleaseComObject(r->Buffer);
  r->Buffer = nullptr;
}

// The device buffer of a record; 0, or -1 after the kind's log line.
int CreateDeviceBuffer(const BufferKind& kind, VertexBufferHandleRecord* r) {
  const auto bytes = static_cast<K_UINT>(r->ElementSize) * static_cast<K_UINT>(r->ElementCount);
  K_HRESULT hr;
  if (kind.type == kVertexBufferHandleType) {
    K_IDirect3DVertexBuffer9* b = nullptr;
    hr = DeviceCreateVertexBuffer(bytes, K_D3DUSAGE_WRITEONLY, kBufferFvf, K_D3DPOOL_DEFAULT, &b, nullptr);
    r->Buffer = b;
  } else {
    K_IDirect3DIndexBuffer9* b = nullptr;
    hr = DeviceCreateIndexBuffer(bytes, K_D3DUSAGE_WRITEONLY, r->Format == 1 ? K_D3DFMT_INDEX32 : K_D3DFMT_INDEX16,
                                       K_D3DPOOL_DEFAULT, &b, nullptr);
    r->Buffer = b;
  }
  if (hr != K_D3D_OK || r->Buffer == nullptr) {
    r->Buffer = nullptr;
    WriteLogText(kind.createFailed);
    return -1;
  }
  return 0;
}

// Copies `count` elements from `first` into the device buffer (when there is one) and the system copy.
int WriteBufferData(const BufferKind& kind, int first, const void* data, int count, int handle) {
  VertexBufferHandleRecord* r = LookUpBufferHandle(handle, kind.type);
  // Checked so that neither the sum nor the byte offsets can overflow.
  if (r == nullptr || first < 0 || count < 0 || first > r->ElementCount || count > r->ElementCount - first ||
      (data == nullptr && count > 0))
    return -1;
  if (count == 0) return 0;
  const auto offset = static_cast<K_UINT>(first) * static_cast<K_UINT>(r->ElementSize);
  const auto bytes = static_cast<K_UINT>(count) * static_cast<K_UINT>(r->ElementSize);
  if (r->Buffer != nullptr) {
    void* p = nullptr;
    const K_HRESULT hr = kind.type == kVertexBufferHandleType
                             ? BufferLock(static_cast<K_IDirect3DVertexBuffer9*>(r->Buffer), offset, bytes, &p, 0)
                             : BufferLock(static_cast<K_IDirect3DIndexBuffer9*>(r->Buffer), offset, bytes, &p, 0);
    if (hr != K_D3D_OK || p == nullptr) {
      WriteLogText(kind.lockFailed);
      return -1;
    }
    std::memcpy(p, data, bytes);
    if (kind.type == kVertexBufferHandleType)
      BufferUnlock(static_cast<K_IDirect3DVertexBuffer9*>(r->Buffer));
    else
      BufferUnlock(static_cast<K_IDirect3DIndexBuffer9*>(r->Buffer));
  }
  // The caller's data may be the copy itself (a rebuild writes the copy back).
  std::memmove(r->SystemCopy + offset, data, bytes);
  return 0;
}

int CreateBufferHandle(const BufferKind& kind, int format, int elementSize, int count) {
  if (Screen.GraphicsInitialised == 0 || elementSize <= 0 || count <= 0 || count > INT_MAX / elementSize) return -1;
  const int handle = CreateHandle(kind.type, -1);
  if (handle == -1) return -1;
  auto* r = reinterpret_cast<VertexBufferHandleRecord*>(LookUpHandleRecord(handle));
  r->Format = format;
  r->ElementSize = elementSize;
  r->ElementCount = count;
  r->SystemCopy = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(elementSize * count));
  if (r->SystemCopy == nullptr || (DeviceKeepsBuffers() && CreateDeviceBuffer(kind, r) != 0)) {
    DeleteHandle(handle);
    return -1;
  }
  return handle;
}

void RecreateBuffers(const BufferKind& kind) {
  ForEachRecord<VertexBufferHandleRecord>(kind.type, [&](VertexBufferHandleRecord* r) {
    if (r->Buffer != nullptr || CreateDeviceBuffer(kind, r) != 0) return;
    WriteBufferData(kind, 0, r->SystemCopy, r->ElementCount, r->Header.Handle);
  });
}

}  // namespace

VertexBufferHandleRecord* LookUpBufferHandle(int handle, int type) {
  if (handle <= 0 || (handle & kHandleTypeBits) >> kHandleTypeShift != type) return nullptr;
  HandleRecordHeader* r = LookUpHandleRecord(handle);
  if (r == nullptr || ReadPendingAsyncLoads(r) != 0) return nullptr;
  return reinterpret_cast<VertexBufferHandleRecord*>(r);
}

int CreateVertexBufferHandle(int format, int elementSize, int count) {
  return CreateBufferHandle(kVertexBuffers, format, elementSize, count);
}

int CreateIndexBufferHandle(int format, int elementSize, int count) {
  // An index is as wide as its format says.
  if (elementSize != (format == 1 ? 4 : 2)) return -1;
  return CreateBufferHandle(kIndexBuffers, format, elementSize, count);
}

int WriteVertexBufferData(int firstElement, const void* data, int count, int handle) {
  return WriteBufferData(kVertexBuffers, firstElement, data, count, handle);
}

int WriteIndexBufferData(int firstElement, const void* data, int count, int handle) {
  return WriteBufferData(kIndexBuffers, firstElement, data, count, handle);
}

int TerminateBufferRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<VertexBufferHandleRecord*>(record);
  ReleaseBuffer(r);
  FreeMemory(r->SystemCopy);
  r->SystemCopy = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Around a device loss

int ReleaseShaderAndBufferObjects() {
  for (int type : {kVertexBufferHandleType, kIndexBufferHandleType})
    ForEachRecord<VertexBufferHandleRecord>(type, ReleaseBuffer);
  ForEachRecord<ShaderHandleRecord>(kShaderHandleType, [](ShaderHandleRecord* r) {
    if (r->VertexShader != nullptr) ReleaseComObject(r->VertexShader);
    if (r->PixelShader != nullptr) ReleaseComObject(r->PixelShader);
    r->VertexShader = nullptr;
    r->PixelShader = nullptr;
  });
  return 0;
}

int RecreateShaderAndBufferObjects() {
  if (D3D.Device == nullptr) return 0;
  if (DeviceKeepsBuffers()) {
    RecreateBuffers(kVertexBuffers);
    RecreateBuffers(kIndexBuffers);
  }
  ForEachRecord<ShaderHandleRecord>(kShaderHandleType, [](ShaderHandleRecord* r) {
    if (r->Bytecode == nullptr || r->VertexShader != nullptr || r->PixelShader != nullptr) return;
    const auto tokens = reinterpret_cast<const K_DWORD*>(r->Bytecode);
    if (r->IsVertex != 0)
      DeviceCreateVertexShader(tokens, &r->VertexShader);
    else
      DeviceCreatePixelShader(tokens, &r->PixelShader);
  });
  // The new device's registers are empty: the engine's copy of them goes back.
  UploadAllShaderConstants(&ShaderConstants);
  return 0;
}
