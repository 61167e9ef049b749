// Shader handles and the user-shader selection: vertex and pixel shaders made from the caller's bytecode (at once,
// or queued on a loader thread whose device calls go to the main thread), their constant tables, the shaders and
// textures a user-shader draw uses, and the device set-up of such a draw.
//
// The caller's bytecode is untrusted: the device's creation call takes no length, so the token stream is walked
// to its end token within the byte count before anything is handed over, and the device is given the engine's own
// aligned copy. A constant table is taken only when it lies wholly inside its comment.
//
// Depends on: the handle manager, the loader threads and the main-thread request queue, the device and its state
// cache, the blend and stage set-up, the constant store, graphics and shadow-map handles.
#include "Library/Main/KvGraphicsShader.h"

#include <algorithm>
#include <cstring>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

UserShaderSelectionState UserShaderSelection;  // the declarations beside it live with the built-in shaders

namespace {

constexpr std::uint32_t kEndToken = 0x0000FFFF;
constexpr std::uint32_t kCommentOpcode = 0xFFFE;
constexpr std::uint32_t kDefOpcode = 0x51;
constexpr std::uint32_t kConstantTableFourCc = 0x42415443;  // "CTAB"
constexpr int kConstantTableHeader = 12;                    // the table's header follows the fourcc
constexpr int kConstantTableHeaderSize = 28;
constexpr K_DWORD kUserFvf2D = 0x2C4;  // pre-transformed position, diffuse, specular, two texture coordinates
constexpr K_DWORD kUserFvf3D = 0x2D2;  // position, normal, diffuse, specular, two texture coordinates
// Blend and textures stay the set-up's own, specular, the settings' addressing, the user's shaders kept.
constexpr int kUserShaderDrawFlags = kDrawFlagKeepBlend | kDrawFlagSpecular | kDrawFlagAddressing | kDrawFlagKeepShaders;

std::uint32_t TokenAt(const std::uint8_t* bytes, int index) {
  std::uint32_t t;
  std::memcpy(&t, bytes + index * 4, 4);
  return t;
}

// The bytes up to and including the end token, walking instructions and comments by their lengths; -1 when the
// stream is shorter than a version and an end token or has no end token within byteCount.
int MeasureBytecode(const std::uint8_t* bytes, int byteCount) {
  if (bytes == nullptr || byteCount < 8) return -1;
  const int tokens = byteCount / 4;
  const std::uint32_t version = TokenAt(bytes, 0);
  if ((version >> 16) != 0xFFFE && (version >> 16) != 0xFFFF) return -1;
  const bool lengthInToken = ((version >> 8) & 0xFF) >= 2;
  int i = 1;
  while (i < tokens) {
    const std::uint32_t t = TokenAt(bytes, i);
    if (t == kEndToken) return (i + 1) * 4;
    if ((t & 0xFFFF) == kCommentOpcode) {
      i += 1 + static_cast<int>((t >> 16) & 0x7FFF);
    } else if (lengthInToken) {
      i += 1 + static_cast<int>((t >> 24) & 0xF);
    } else if ((t & 0xFFFF) == kDefOpcode) {
      i += 6;  // a register and four literal values, whatever their bits
    } else {
      // Models below 2.0 give no length: parameter tokens carry bit 31.
      ++i;
      while (i < tokens && (TokenAt(bytes, i) & 0x80000000u) != 0) ++i;
    }
  }
  return -1;
}

// The constant table of a measured bytecode: its entries, read through the table's own offset, when the comment
// that follows the version token holds a whole table.
void FindConstantTable(const std::uint8_t* bytes, int length, int* count, const ShaderConstantInfoEntry** info) {
  *count = 0;
  *info = nullptr;
  if (length < 12 || bytes[4] != 0xFE || bytes[5] != 0xFF) return;
  const long long commentEnd = 8 + 4LL * ((TokenAt(bytes, 1) >> 16) & 0x7FFF);
  if (commentEnd > length || commentEnd < kConstantTableHeader + kConstantTableHeaderSize) return;
  if (TokenAt(bytes, 2) != kConstantTableFourCc) return;
  std::uint32_t entries, offset;
  std::memcpy(&entries, bytes + 24, 4);
  std::memcpy(&offset, bytes + 28, 4);
  const long long first = kConstantTableHeader + static_cast<long long>(offset);
  if (entries == 0 || entries > 0xFFFF || first + static_cast<long long>(entries) * 20 > commentEnd) return;
  *count = static_cast<int>(entries);
  *info = reinterpret_cast<const ShaderConstantInfoEntry*>(bytes + first);
}

void FreeCallerBytecode(const void* bytecode, int freeBytecode) {
  if (freeBytecode != 0) FreeMemory(const_cast<void*>(bytecode));
}

ShaderHandleRecord* ShaderRecord(int handle) {
  if (handle <= 0 || (handle & kHandleTypeBits) >> kHandleTypeShift != kShaderHandleType) return nullptr;
  return reinterpret_cast<ShaderHandleRecord*>(LookUpHandleRecord(handle));
}

void ReleaseShaderObjects(ShaderHandleRecord* r, int fromLoaderThread) {
  if (r->VertexShader != nullptr) ReleaseOnMainThread(r->VertexShader, fromLoaderThread);
  if (r->PixelShader != nullptr) ReleaseOnMainThread(r->PixelShader, fromLoaderThread);
  r->VertexShader = nullptr;
  r->PixelShader = nullptr;
}

// ---- Device calls that a loader thread hands to the main thread ----

int RunCreateShader(MainThreadRequest* request);

K_HRESULT CreateShaderObject(int isVertex, const std::uint8_t* bytecode, ShaderHandleRecord* r, int fromLoaderThread) {
  if (fromLoaderThread != 0 && IsMainThread() == 0) {
    MainThreadRequest request{};
    request.Function = RunCreateShader;
    request.Arguments[0] = static_cast<std::uintptr_t>(isVertex);
    request.Arguments[1] = reinterpret_cast<std::uintptr_t>(bytecode);
    request.Arguments[2] = reinterpret_cast<std::uintptr_t>(r);
    return PostMainThreadRequest(&request);
  }
  if (D3D.Device == nullptr) return K_D3DERR_INVALIDCALL;
  const auto tokens = reinterpret_cast<const K_DWORD*>(bytecode);
  return isVertex != 0 ? D3D.Device->CreateVertexShader(tokens, &r->VertexShader)
                       : D3D.Device->CreatePixelShader(tokens, &r->PixelShader);
}

int RunCreateShader(MainThreadRequest* request) {
  return CreateShaderObject(static_cast<int>(request->Arguments[0]),
                            reinterpret_cast<const std::uint8_t*>(request->Arguments[1]),
                            reinterpret_cast<ShaderHandleRecord*>(request->Arguments[2]), 0);
}

// The texture a slot's handle gives a stage: a graphic's first tile, or a shadow map's texture.
K_IDirect3DBaseTexture9* SlotTexture(int handle) {
  if (handle == 0) return nullptr;
  if (IsGraphicHandleValid(handle) == 0) return ShadowMapTexture(handle);
  GraphicHandleRecord* r = LookUpGraphicHandle(handle, 0);
  if (r == nullptr || r->Store == nullptr || r->Store->TileCount == 0) return nullptr;
  return static_cast<K_IDirect3DBaseTexture9*>(r->Store->Tiles[0].Texture);
}

// The blend and stage description of a user-shader draw from the draw settings and the texture slots.
void BuildUserShaderBlend(DeviceBlendInfo& d) {
  const DrawSettings& s = GraphicsBase.Draw;
  std::memset(&d, 0, sizeof d);
  d.AlphaTest = 1;
  d.AlphaFunc = s.AlphaTestMode == -1 ? K_D3DCMP_GREATER : s.AlphaTestMode;
  d.AlphaRef = s.AlphaTestMode == -1 ? 0 : s.AlphaTestRef;
  const int mode = s.BlendMode >= 0 && s.BlendMode < kBlendModeCount ? s.BlendMode : 0;
  d.AlphaBlend = mode != 0 && mode != 6 ? 1 : 0;
  const BlendModeRow& row = BlendModeTable[mode];
  d.SrcBlend = row.SrcBlend;
  d.DestBlend = row.DestBlend;
  d.BlendOp = row.BlendOp;
  if (mode == 3 && DeviceHasBlendOperations() != 0) {
    d.DestBlend = K_D3DBLEND_ONE;
    d.SrcBlend = K_D3DBLEND_SRCALPHA;
    d.BlendOp = K_D3DBLENDOP_REVSUBTRACT;
  }
  d.SeparateAlphaBlend = 0;
  d.SrcBlendAlpha = d.DestBlendAlpha = d.BlendOpAlpha = -1;
  d.TextureFactor = 0xFFFFFFFF;
  for (int i = 0; i < 8; ++i) {
    TextureStageSetting& st = d.Stages[i];
    st.Texture = SlotTexture(UserShaderSelection.TextureSlots[i]);
    st.TexCoordIndex = st.ResultTemp = -1;
    st.AlphaArg1 = st.AlphaArg2 = st.AlphaOp = st.ColorArg1 = st.ColorArg2 = st.ColorOp = -1;
    if (UserShaderSelection.TextureSlots[i] != 0) d.StageCount = i + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shader handles

int CreateShaderFromBytecode(int handle, int onLoaderThread, int byteCount, int isVertex, const void* bytecode,
                             int freeBytecode) {
  ShaderHandleRecord* r = ShaderRecord(handle);
  if (r == nullptr || (onLoaderThread == 0 && ReadPendingAsyncLoads(&r->Header) != 0)) {
    FreeCallerBytecode(bytecode, freeBytecode);
    return -1;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(bytecode);
  const int length = MeasureBytecode(bytes, byteCount);
  auto* copy = length > 0 ? static_cast<std::uint8_t*>(KV_ALLOC(length)) : nullptr;
  if (length > 0 && copy == nullptr) {
    WriteLogFormat("%s", "メモリの確保に失敗しました");
    FreeCallerBytecode(bytecode, freeBytecode);
    return -1;
  }
  // The device reads tokens until their end: it gets the measured, aligned copy, never the caller's bytes.
  if (copy != nullptr) std::memcpy(copy, bytes, length);
  FreeCallerBytecode(bytecode, freeBytecode);
  ReleaseShaderObjects(r, onLoaderThread);
  if (copy == nullptr || CreateShaderObject(isVertex, copy, r, onLoaderThread) != K_D3D_OK) {
    WriteLogText("頂点シェーダーの作成に失敗しました\n");
    ReleaseShaderObjects(r, onLoaderThread);
    FreeMemory(copy);
    return -1;
  }
  FreeMemory(r->Bytecode);
  r->Bytecode = copy;
  r->ByteCount = length;
  r->IsVertex = isVertex != 0 ? 1 : 0;
  FindConstantTable(copy, length, &r->ConstantCount, &r->ConstantInfo);
  return 0;
}

int CreateShaderHandleAsyncStep(AsyncLoadRequest* request) {
  int offset = 0;
  const int handle = UnpackAsyncLoadInt(request, &offset);
  const int isVertex = UnpackAsyncLoadInt(request, &offset);
  const int byteCount = UnpackAsyncLoadInt(request, &offset);
  ShaderHandleRecord* r = ShaderRecord(handle);
  int result = -1;
  if (r != nullptr) {
    const void* bytecode = r->QueuedBytecode;
    const int freeBytecode = r->QueuedFree;
    r->QueuedBytecode = nullptr;
    r->QueuedFree = 0;
    result = CreateShaderFromBytecode(handle, 1, byteCount, isVertex, bytecode, freeBytecode);
  }
  DecrementHandleAsyncLoadCount(handle);
  if (result != 0) {
    // Deleting waits for the handle's running loads; this request no longer works on it.
    __atomic_store_n(&request->Handle, -1, __ATOMIC_RELEASE);
    DeleteHandle(handle);
  }
  return 0;
}

int CreateShaderHandle(int isVertex, const void* bytecode, int byteCount, int freeBytecode, int asynchronous,
                       int onLoaderThread) {
  const int handle = D3D.Device != nullptr && D3DSettings.ProgrammableShaders != 0 && Screen.GraphicsInitialised != 0
                         ? CreateHandle(kShaderHandleType, -1)
                         : -1;
  if (handle == -1) {
    FreeCallerBytecode(bytecode, freeBytecode);
    return -1;
  }
  if (asynchronous != 0 && onLoaderThread == 0) {
    int size = 0;
    for (int i = 0; i < 3; ++i) PackAsyncLoadInt(nullptr, &size, 0);
    AsyncLoadRequest* request = AllocateAsyncLoadRequest(size);
    if (request == nullptr) {
      // The creation will never run: the bytecode handed over is freed here.
      FreeCallerBytecode(bytecode, freeBytecode);
      DeleteHandle(handle);
      return -1;
    }
    request->Function = CreateShaderHandleAsyncStep;
    int offset = 0;
    PackAsyncLoadInt(request, &offset, handle);
    PackAsyncLoadInt(request, &offset, isVertex);
    PackAsyncLoadInt(request, &offset, byteCount);
    ShaderHandleRecord* r = ShaderRecord(handle);
    r->QueuedBytecode = bytecode;
    r->QueuedFree = freeBytecode;
    QueueAsyncLoadRequestForHandle(request, handle);
    return handle;
  }
  if (CreateShaderFromBytecode(handle, onLoaderThread, byteCount, isVertex, bytecode, freeBytecode) != 0) {
    DeleteHandle(handle);
    return -1;
  }
  return handle;
}

int CreatePixelShaderFromMemory(const void* bytecode, int byteCount) {
  return CreateShaderHandle(0, bytecode, byteCount, 0, IsAsyncLoadingEnabled(), 0);
}

int TerminateShaderRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<ShaderHandleRecord*>(record);
  if (UserShaderSelection.VertexShader == record->Handle) UserShaderSelection.VertexShader = 0;
  if (UserShaderSelection.PixelShader == record->Handle) UserShaderSelection.PixelShader = 0;
  // A queued creation that never ran leaves the bytecode it was handed.
  FreeCallerBytecode(r->QueuedBytecode, r->QueuedFree);
  r->QueuedBytecode = nullptr;
  FreeMemory(r->Bytecode);
  r->Bytecode = nullptr;
  r->ConstantInfo = nullptr;
  if (r->VertexShader != nullptr && StateCache.VertexShader == r->VertexShader) {
    if (D3D.Device != nullptr) D3D.Device->SetVertexShader(nullptr);
    StateCache.VertexShader = nullptr;
  }
  if (r->PixelShader != nullptr && StateCache.PixelShader == r->PixelShader) {
    if (D3D.Device != nullptr) D3D.Device->SetPixelShader(nullptr);
    StateCache.PixelShader = nullptr;
  }
  ReleaseShaderObjects(r, 1);
  return 0;
}

ShaderHandleRecord* LookUpShaderHandle(int handle, int isVertex) {
  ShaderHandleRecord* r = ShaderRecord(handle);
  if (r == nullptr || ReadPendingAsyncLoads(&r->Header) != 0 || r->IsVertex != (isVertex != 0 ? 1 : 0)) return nullptr;
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// The user-shader selection

int SetShaderTextureSlot(int slot, int handle) {
  if (slot < 0 || slot >= kShaderTextureSlots) return -1;
  if (handle == -1) {
    UserShaderSelection.TextureSlots[slot] = 0;
    return 0;
  }
  const bool graphic = handle > 0 && IsGraphicHandleValid(handle) != 0 && LookUpGraphicHandle(handle, 0) != nullptr;
  if (!graphic && (handle <= 0 || IsShadowMapHandle(handle) == 0)) return -1;
  UserShaderSelection.TextureSlots[slot] = handle;
  return 0;
}

int SelectUserVertexShader(int handle) {
  if (handle > 0 && LookUpShaderHandle(handle, 1) == nullptr) return -1;
  UserShaderSelection.VertexShader = handle > 0 ? handle : 0;
  return 0;
}

int SelectUserPixelShader(int handle) {
  if (handle > 0 && LookUpShaderHandle(handle, 0) == nullptr) return -1;
  UserShaderSelection.PixelShader = handle > 0 ? handle : 0;
  return 0;
}

int SaveUserShaderSelection(SavedUserShaderSelection* saved, int count) {
  if (saved == nullptr || count < 0 || count > kShaderTextureSlots) return -1;
  saved->VertexShader = UserShaderSelection.VertexShader;
  saved->PixelShader = UserShaderSelection.PixelShader;
  SelectConstantBanks(3);
  std::copy(UserShaderSelection.TextureSlots, UserShaderSelection.TextureSlots + count, saved->TextureSlots);
  saved->Count = count;
  return 0;
}

int RestoreUserShaderSelection(const SavedUserShaderSelection* saved) {
  if (saved == nullptr || saved->Count < 0 || saved->Count > kShaderTextureSlots) return -1;
  for (int i = 0; i < saved->Count; ++i)
    SetShaderTextureSlot(i, saved->TextureSlots[i] != 0 ? saved->TextureSlots[i] : -1);
  SelectUserVertexShader(saved->VertexShader);
  SelectUserPixelShader(saved->PixelShader);
  return 0;
}

int ApplyUserVertexShader(int handle) {
  ShaderHandleRecord* r = LookUpShaderHandle(handle, 1);
  if (r == nullptr) return -1;
  if (r->VertexShader != StateCache.VertexShader && StateCache.Force == 0 && D3D.Device != nullptr) {
    D3D.Device->SetVertexShader(r->VertexShader);
    StateCache.VertexShader = r->VertexShader;
    StateCache.StatesDirty = 1;
  }
  return 0;
}

int ApplyUserPixelShader(int handle) {
  ShaderHandleRecord* r = LookUpShaderHandle(handle, 0);
  if (r == nullptr) return -1;
  if (r->PixelShader != StateCache.PixelShader && StateCache.Force == 0 && D3D.Device != nullptr) {
    D3D.Device->SetPixelShader(r->PixelShader);
    StateCache.PixelShader = r->PixelShader;
    StateCache.StatesDirty = 1;
  }
  StateCache.PixelShaderFromBlend = 0;
  return 0;
}

int PrepareUserShaderDraw(int drawFlags, int declaration, int is2D, int useBank1) {
  if (D3D.Device == nullptr) return -1;
  drawFlags |= kUserShaderDrawFlags;
  if (is2D == 0) drawFlags |= kDrawFlagCulling;
  ApplyDrawStatesWhenChanged(nullptr, drawFlags);
  // A target whose blend reads the destination gets the area the draw may change copied first.
  if (GraphicsBase.Draw.DestinationCopy != 0) CopyTargetRectForDestinationBlend(&DrawAffectedRect);
  SelectConstantBanks(useBank1 != 0 ? 3 : 9);

  DeviceBlendInfo blend;
  BuildUserShaderBlend(blend);
  if (VertexBatch.Count > 0) FlushVertexBatch(0);
  ApplyBlendAndTextureStages(&blend, 1, 0);
  StateCache.BlendChanged = StateCache.TextureChanged = StateCache.StatesDirty = 1;

  if (declaration < 0) {
    if (StateCache.VertexShader != nullptr) {
      D3D.Device->SetVertexShader(nullptr);
      StateCache.VertexShader = nullptr;
    }
    const K_DWORD fvf = is2D != 0 ? kUserFvf2D : kUserFvf3D;
    if (StateCache.Fvf != fvf) {
      D3D.Device->SetFVF(fvf);
      StateCache.Fvf = fvf;
      StateCache.Declaration = nullptr;
    }
  } else {
    K_IDirect3DVertexDeclaration9* d = declaration < 2 ? UserShaderVertexDeclarations[declaration] : nullptr;
    if (d != nullptr && StateCache.Declaration != d) {
      D3D.Device->SetVertexDeclaration(d);
      StateCache.Declaration = d;
      StateCache.Fvf = 0;
    }
    ApplyUserVertexShader(UserShaderSelection.VertexShader);
  }
  return ApplyUserPixelShader(UserShaderSelection.PixelShader);
}
