// What the Direct3D 9 device's own files share: the profile and test settings, the call gate (journal and
// injected failures), the format table, the caps, object lifetimes and the object classes, the device's among them
// (its methods are spread over the KD3D9Device*.cpp files by concern).
//
// Lifetimes. Every object counts two kinds of references: public ones (AddRef/Release, what Direct3D reports)
// and internal ones (the device's bindings: render target, depth surface, textures, declaration). An object
// lives while either count is above zero; the public count alone is what callers see, so binding never changes
// a count they can read. An object whose public count is above zero holds one public reference on its device, and
// the device one on its Direct3D object. Levels, faces, volumes, back buffers and the implicit swap chain have no
// counts of their own: they count on their container and die with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Graphics/KD3D9Codec.h"
#include "Platform/Graphics/KD3D9Pipeline.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"

// ---- profile, caps, formats ----
K_D3D9Profile KD3D9Profile();
void KD3D9Caps(K_D3DCAPS9* caps);  // the caps in force (test caps or the profile's)
// Whether `format` may be used as `type` with `usage` (the profile's table and the test refusals).
bool KD3D9FormatSupported(K_D3DRESOURCETYPE type, K_DWORD usage, K_D3DFORMAT format);
bool KD3D9FormatRefused(K_D3DFORMAT format, K_DWORD usage);  // a test refusal
K_DWORD KD3D9MultisampleLevels(K_D3DMULTISAMPLE_TYPE type);   // 0: not offered; NONE always 1
bool KD3D9IsBackBufferFormat(K_D3DFORMAT format);             // R5G6B5, X1R5G5B5, X8R8G8B8, A8R8G8B8
// A listed display mode of this size and format (X8R8G8B8/A8R8G8B8 32 bits, R5G6B5/X1R5G5B5 16 bits).
bool KD3D9IsListedMode(K_UINT width, K_UINT height, K_D3DFORMAT format);
// The display mode of a full-screen swap chain (a listed one), set as ChangeDisplaySettingsA sets a mode: the layer's
// screen takes it while the desktop keeps its own, and the window system shows a window that covers that screen full
// screen, its picture scaled with the aspect kept. One holder at a time: the last to take it; giving it back (a
// reset to a window, the device gone) restores the desktop's mode only when the giver still holds it.
void KD3D9TakeDisplayMode(const void* holder, K_UINT width, K_UINT height, K_D3DFORMAT format);
void KD3D9GiveBackDisplayMode(const void* holder);
bool KD3D9DeviceRefused(const K_D3DPRESENT_PARAMETERS& parameters, K_DWORD behaviorFlags);  // test refusals
bool KD3D9DevicesLostBefore(unsigned long long serial);  // a loss was asked after the device `serial` was made
unsigned long long KD3D9NextDeviceSerial();

// ---- resource memory ----
// The bytes of a surface, volume or buffer, zero when made, from memory the system gives zeroed: nothing writes
// them before their first use, and whoever fills them touches their pages once. A block of 2 MB or more is mapped
// on its own and asks for large pages, so that filling it (a 128x128x128 volume of 32-bit texels is 8 MB) takes a
// page fault per 2 MB instead of one per 4 KB; page faults are dear in a virtual machine. A stand-alone render
// target is the exception: it writes its zero itself, when it is first looked at, and not at all when a copy writes
// it whole first (KD3D9BytesToZero).
struct KD3D9FreeBytes {
  void* Mapping = nullptr;  // the block's own mapping, or NULL for a heap block
  K_SIZE_T Length = 0;
  void operator()(K_BYTE* bytes) const;
};
using KD3D9Bytes = std::unique_ptr<K_BYTE[], KD3D9FreeBytes>;
KD3D9Bytes KD3D9ZeroedBytes(K_SIZE_T count);  // NULL when there is no memory
// The same block without its zeroing: `*zero` tells whether its bytes are all zero already (a fresh mapping). The
// taker writes the zero itself before anything can read the block, unless it writes every byte first.
KD3D9Bytes KD3D9BytesToZero(K_SIZE_T count, bool* zero);
// Whether large blocks are mapped on their own with large pages (the default), or taken from the heap as small ones
// are: the plain form, for the benchmark that weighs the two (K_TestD3D9SetLargePages).
void KD3D9SetLargePages(bool on);

// ---- the call gate ----
// Every method of every object enters here first: it records the call in the journal when that is on (the
// arguments printed by `format`, printf style) and returns the injected failure of this call, else D3D_OK.
K_HRESULT KD3D9Enter(const char* method, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KD3D9CountLive(int delta);

// ---- lifetimes ----
class KD3D9Device;

class KD3D9Life {
 public:
  KD3D9Life() { KD3D9CountLive(1); }
  virtual ~KD3D9Life() { KD3D9CountLive(-1); }
  KD3D9Life(const KD3D9Life&) = delete;
  KD3D9Life& operator=(const KD3D9Life&) = delete;

  K_ULONG AddPublic();
  K_ULONG ReleasePublic();
  void AddInternal();
  void ReleaseInternal();
  K_ULONG PublicCount() const { return container_ != nullptr ? container_->PublicCount() : public_.load(); }

 protected:
  // Called when the public count leaves and returns to zero (only for objects without a container): an object
  // made by a device holds the device while its public count is above zero.
  virtual void FirstPublic();
  virtual void LastPublic();
  // At creation: the first public reference holds the device. A default-pool resource is also counted by the
  // device while its public count is above zero (Reset refuses to run while any is).
  void HoldDevice(KD3D9Device* device, bool defaultPool = false);
  KD3D9Life* container_ = nullptr;  // set for objects that count on their container
  KD3D9Device* heldDevice_ = nullptr;
  bool defaultPool_ = false;

 private:
  std::atomic<K_ULONG> public_{1};
  std::atomic<K_ULONG> life_{1};  // public + internal
};

// The IUnknown trio of an object whose interfaces are `iids` (IUnknown always answers).
#define KD3D9_UNKNOWN(...)                                                                    \
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {                       \
    static const K_IID* const iids[] = {__VA_ARGS__};                                         \
    return KD3D9Query(this, iid, object, iids, sizeof(iids) / sizeof(iids[0]));               \
  }                                                                                           \
  K_ULONG AddRef() override { return AddPublic(); }                                           \
  K_ULONG Release() override { return ReleasePublic(); }

template <class Object>
K_HRESULT KD3D9Query(Object* self, const K_IID& iid, void** object, const K_IID* const* iids, K_SIZE_T count) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  bool known = iid == K_IID_IUnknown;
  for (K_SIZE_T i = 0; i < count && !known; ++i) known = iid == *iids[i];
  if (!known) return K_E_NOINTERFACE;
  *object = static_cast<K_IUnknown*>(self);
  self->AddRef();
  return K_S_OK;
}

class KD3D9Device;
class KD3D9Direct3D;

// ---- resources ----
enum class KD3D9SurfaceKind { Plain, RenderTarget, DepthStencil, TextureLevel, BackBuffer };

class KD3D9Surface final : public K_IDirect3DSurface9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DSurface9, &K_IID_IDirect3DResource9)
  // A stand-alone surface (container NULL) or a level, face or back buffer of `container` (whose interface
  // GetContainer answers through `containerUnknown`).
  KD3D9Surface(KD3D9Device* device, KD3D9SurfaceKind kind, const K_D3DSURFACE_DESC& desc, bool lockable,
               KD3D9Life* container, K_IUnknown* containerUnknown);
  bool Allocate();  // the memory of the surface; false when it cannot be had

  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_SURFACE; }
  K_HRESULT GetContainer(const K_IID& iid, void** container) override;
  K_HRESULT GetDesc(K_D3DSURFACE_DESC* desc) override;
  K_HRESULT LockRect(K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) override;
  K_HRESULT UnlockRect() override;

  // Shared by the device and the textures.
  K_HRESULT LockChecked(K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags);
  K_HRESULT UnlockChecked();
  const K_D3DSURFACE_DESC& Desc() const { return desc_; }
  KD3D9SurfaceKind Kind() const { return kind_; }
  KD3D9Device* Device() const { return device_; }
  // The surface's bytes for reading or writing: a surface owing a copy of this one gets it first (its bytes are
  // about to change), and what this one owes (a copy, its zero) is written.
  K_D3D9SurfaceView View() {
    if (borrower_ != nullptr) borrower_->Settle();
    return ContentView();
  }
  // The bytes for reading only: what this surface owes is written, a surface owing a copy of it keeps owing it.
  K_D3D9SurfaceView ContentView() {
    if (lender_ != nullptr) Settle();
    if (zeroOwed_) PayZero();
    return RawView();
  }
  // What the surface holds, for reading its whole once: the part of the surface it owes a copy of (then `rect` is
  // that part) or its own bytes (`rect` its whole).
  K_D3D9SurfaceView ContentOf(K_RECT* rect) {
    if (lender_ != nullptr) {
      *rect = lent_;
      return lender_->ContentView();
    }
    *rect = Whole();
    return ContentView();
  }
  // The bytes for a write of `rect` that sets every byte of the surface when it covers the whole of it: the zero or
  // copy owed is then never written. EndWrite follows at once: a write that failed (having written nothing) gets
  // what was owed.
  K_D3D9SurfaceView ViewForWrite(const K_RECT& rect);
  void EndWrite(bool written);
  // Takes, instead of the bytes, the debt of a copy of `rect` of `source` over the whole of this surface: a stand-alone
  // render target of the source's format whose every byte the copy sets. The copy is made when either surface is next
  // looked at through View (or this one through ContentView), before the source changes or goes; never when this
  // surface is written whole first or goes first. False, with nothing changed, where the debt cannot be taken.
  bool OweCopy(KD3D9Surface* source, const K_RECT& rect);
  bool ZeroOwed() const { return zeroOwed_; }  // for tests: the zero not yet written
  bool CopyOwed() const { return lender_ != nullptr; }  // for tests: the copy not yet made
  bool Locked() const { return locked_; }
  K_RECT Whole() const { return K_RECT{0, 0, static_cast<K_LONG>(desc_.Width), static_cast<K_LONG>(desc_.Height)}; }
  bool IsTextureLevel() const { return kind_ == KD3D9SurfaceKind::TextureLevel; }
  // A back buffer or automatic depth surface made again with a new description (the device's Reset), its
  // contents zero; false, with nothing changed, when the memory cannot be had.
  bool Reshape(const K_D3DSURFACE_DESC& desc, bool lockable);
  // Something was written into the surface: a texture generating its levels makes them again before the next
  // sampling. Every path that writes a surface calls it.
  void Written() {
    if (mipsDirty_ != nullptr) *mipsDirty_ = true;
  }
  void WatchWrites(bool* dirty) { mipsDirty_ = dirty; }
  ~KD3D9Surface() override;  // by its container, or by its last reference

 private:
  KD3D9Device* device_;
  KD3D9SurfaceKind kind_;
  K_D3DSURFACE_DESC desc_;
  bool lockable_;
  K_IUnknown* containerUnknown_;
  K_INT pitch_ = 0;
  KD3D9Bytes bits_;
  K_SIZE_T size_ = 0;  // bytes of bits_
  // A stand-alone render target takes memory that may hold a freed block's bytes: its zero is written when it is
  // first looked at, or never when the first thing done to it writes it whole (a read-back's copy).
  bool zeroOwed_ = false;
  bool zeroWaived_ = false;  // the last ViewForWrite skipped the zero; EndWrite writes it if nothing was written
  // A copy owed (see OweCopy): this surface's whole is `lent_` of `lender_`, whose `borrower_` it is (one at most).
  KD3D9Surface* lender_ = nullptr;
  KD3D9Surface* borrower_ = nullptr;
  K_RECT lent_{};
  bool copyWaived_ = false;  // the last ViewForWrite skipped the copy owed; EndWrite drops or makes it
  bool locked_ = false;
  bool* mipsDirty_ = nullptr;  // the container's flag for a top level whose levels below are generated
  K_D3D9SurfaceView RawView() {
    return K_D3D9SurfaceView{desc_.Format, desc_.Width, desc_.Height, pitch_, bits_.get()};
  }
  void PayZero() {
    std::memset(bits_.get(), 0, size_);
    zeroOwed_ = false;
  }
  bool EveryByteIn(const K_RECT& rect) const;  // a write of rect sets every byte of the surface
  void Settle();                               // makes the copy owed
  void Forgive();                              // drops the copy owed
  friend class KD3D9Device;
};

// The generated levels of a texture made with D3DUSAGE_AUTOGENMIPMAP: the chain (level 0 first) of each face,
// made again from level 0 when it was written. Level n + 1's texel (x, y) comes from level n's texels (2x, 2y),
// (2x + 1, 2y), (2x, 2y + 1), (2x + 1, 2y + 1) (coordinates past a side of one texel clamp): POINT takes the first,
// LINEAR the mean of the four in floats ((a + b) + (c + d)) * 0.25, written by the codec's rounding.
struct KD3D9MipGeneration {
  bool enabled = false;
  bool dirty = true;
  K_D3DTEXTUREFILTERTYPE filter = K_D3DTEXF_LINEAR;
  K_HRESULT SetFilter(K_D3DTEXTUREFILTERTYPE type);
  // The three texture kinds' SetAutoGenFilterType and GetAutoGenFilterType, through the call gate.
  K_HRESULT SetFilterCall(K_D3DTEXTUREFILTERTYPE type);
  K_D3DTEXTUREFILTERTYPE FilterCall();
  // Makes the levels of every chain when dirty (or always with `force`).
  void Generate(const std::vector<std::vector<KD3D9Surface*>>& chains, bool force);
};

class KD3D9Texture final : public K_IDirect3DTexture9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DTexture9, &K_IID_IDirect3DBaseTexture9, &K_IID_IDirect3DResource9)
  KD3D9Texture(KD3D9Device* device, K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
               K_D3DPOOL pool);
  bool Allocate();

  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_TEXTURE; }
  K_DWORD GetLevelCount() override;
  K_HRESULT GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) override;
  K_HRESULT GetSurfaceLevel(K_UINT level, K_IDirect3DSurface9** surface) override;
  K_HRESULT LockRect(K_UINT level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) override;
  K_HRESULT UnlockRect(K_UINT level) override;
  K_HRESULT AddDirtyRect(const K_RECT* rect) override;
  K_HRESULT SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) override;
  K_D3DTEXTUREFILTERTYPE GetAutoGenFilterType() override;
  void GenerateMipSubLevels() override;

  KD3D9Device* Device() const { return device_; }
  std::vector<KD3D9Surface*>& Levels() { return levels_; }  // every level, generated ones included
  K_UINT PublicLevelCount() const { return levelCount_; }
  void PrepareForSampling() { mips_.Generate({levels_}, false); }
  K_D3DPOOL Pool() const { return pool_; }
  K_DWORD Usage() const { return usage_; }

 private:
  ~KD3D9Texture() override;
  KD3D9Device* device_;
  K_UINT width_, height_, levelCount_;
  K_DWORD usage_;
  K_D3DFORMAT format_;
  K_D3DPOOL pool_;
  std::vector<KD3D9Surface*> levels_;
  KD3D9MipGeneration mips_;
};

class KD3D9CubeTexture final : public K_IDirect3DCubeTexture9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DCubeTexture9, &K_IID_IDirect3DBaseTexture9, &K_IID_IDirect3DResource9)
  KD3D9CubeTexture(KD3D9Device* device, K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                   K_D3DPOOL pool);
  bool Allocate();

  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_CUBETEXTURE; }
  K_DWORD GetLevelCount() override;
  K_HRESULT GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) override;
  K_HRESULT GetCubeMapSurface(K_D3DCUBEMAP_FACES face, K_UINT level, K_IDirect3DSurface9** surface) override;
  K_HRESULT LockRect(K_D3DCUBEMAP_FACES face, K_UINT level, K_D3DLOCKED_RECT* locked, const K_RECT* rect,
                     K_DWORD flags) override;
  K_HRESULT UnlockRect(K_D3DCUBEMAP_FACES face, K_UINT level) override;
  K_HRESULT AddDirtyRect(K_D3DCUBEMAP_FACES face, const K_RECT* rect) override;
  K_HRESULT SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) override;
  K_D3DTEXTUREFILTERTYPE GetAutoGenFilterType() override;
  void GenerateMipSubLevels() override;

  KD3D9Device* Device() const { return device_; }
  K_D3DPOOL Pool() const { return pool_; }
  // Every level of each face, generated ones included.
  KD3D9Surface* Face(K_UINT face, K_UINT level) { return surfaces_[face * chainLength_ + level]; }
  K_UINT LevelCountValue() const { return chainLength_; }
  K_UINT PublicLevelCount() const { return levelCount_; }
  void PrepareForSampling() { mips_.Generate(Chains(), false); }

 private:
  ~KD3D9CubeTexture() override;
  KD3D9Surface* Find(K_D3DCUBEMAP_FACES face, K_UINT level);
  std::vector<std::vector<KD3D9Surface*>> Chains();
  KD3D9Device* device_;
  K_UINT edge_, levelCount_;
  K_UINT chainLength_;  // levels of each face (more than levelCount_ when generated)
  KD3D9MipGeneration mips_;
  K_DWORD usage_;
  K_D3DFORMAT format_;
  K_D3DPOOL pool_;
  std::vector<KD3D9Surface*> surfaces_;  // face-major
};

class KD3D9VolumeTexture;

class KD3D9Volume final : public K_IDirect3DVolume9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DVolume9)
  KD3D9Volume(KD3D9VolumeTexture* container, const K_D3DVOLUME_DESC& desc);
  bool Allocate();

  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_HRESULT GetContainer(const K_IID& iid, void** container) override;
  K_HRESULT GetDesc(K_D3DVOLUME_DESC* desc) override;
  K_HRESULT LockBox(K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) override;
  K_HRESULT UnlockBox() override;
  K_HRESULT LockChecked(K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags);
  K_HRESULT UnlockChecked();
  ~KD3D9Volume() override = default;  // by its container

 private:
  KD3D9VolumeTexture* texture_;
  K_D3DVOLUME_DESC desc_;
  K_INT rowPitch_ = 0, slicePitch_ = 0;
  KD3D9Bytes bits_;
  bool locked_ = false;
  friend class KD3D9VolumeTexture;
};

class KD3D9VolumeTexture final : public K_IDirect3DVolumeTexture9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DVolumeTexture9, &K_IID_IDirect3DBaseTexture9, &K_IID_IDirect3DResource9)
  KD3D9VolumeTexture(KD3D9Device* device, K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                     K_D3DFORMAT format, K_D3DPOOL pool);
  bool Allocate();

  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_VOLUMETEXTURE; }
  K_DWORD GetLevelCount() override;
  K_HRESULT GetLevelDesc(K_UINT level, K_D3DVOLUME_DESC* desc) override;
  K_HRESULT GetVolumeLevel(K_UINT level, K_IDirect3DVolume9** volume) override;
  K_HRESULT LockBox(K_UINT level, K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) override;
  K_HRESULT UnlockBox(K_UINT level) override;
  // Volumes never generate their levels: the filter is kept and reported.
  K_HRESULT SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) override;
  K_D3DTEXTUREFILTERTYPE GetAutoGenFilterType() override;
  void GenerateMipSubLevels() override;

  KD3D9Device* Device() const { return device_; }
  K_D3DPOOL Pool() const { return pool_; }
  K_UINT LevelCountValue() const { return levelCount_; }
  // Level `level` (< the level count) for sampling: its slice 0, its depth and the bytes between slices.
  void LevelView(K_UINT level, K_D3D9SurfaceView* slice, K_UINT* depth, K_SIZE_T* slicePitch);
  bool LevelLocked(K_UINT level) const { return levels_[level]->locked_; }  // level < the level count

 private:
  ~KD3D9VolumeTexture() override;
  KD3D9Device* device_;
  K_UINT width_, height_, depth_, levelCount_;
  K_DWORD usage_;
  K_D3DFORMAT format_;
  K_D3DPOOL pool_;
  std::vector<KD3D9Volume*> levels_;
  KD3D9MipGeneration mips_;
  friend class KD3D9Volume;
};

// Vertex and index buffers share their body: memory, locks (any number, each inside the length) and the device.
class KD3D9BufferBody {
 public:
  K_HRESULT Lock(K_UINT offset, K_UINT size, void** data, K_DWORD flags);
  K_HRESULT Unlock();
  bool Allocate();
  K_UINT length_ = 0;
  K_DWORD usage_ = 0;
  K_D3DPOOL pool_ = 0;
  KD3D9Bytes bytes_;
  unsigned lockCount_ = 0;
};

K_HRESULT KD3D9GiveDevice(KD3D9Device* device, K_IDirect3DDevice9** out);

template <class Interface>
class KD3D9Buffer : public Interface, public KD3D9Life {
 public:
  KD3D9Buffer(KD3D9Device* device, K_UINT length, K_DWORD usage, K_D3DPOOL pool) : device_(device) {
    body_.length_ = length;
    body_.usage_ = usage;
    body_.pool_ = pool;
    HoldDevice(device, pool == K_D3DPOOL_DEFAULT);
  }
  bool Allocate() { return body_.Allocate(); }
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override {
    if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
    return KD3D9GiveDevice(device_, device);
  }
  K_HRESULT Lock(K_UINT offset, K_UINT size, void** data, K_DWORD flags) override {
    return body_.Lock(offset, size, data, flags);
  }
  K_HRESULT Unlock() override { return body_.Unlock(); }
  const KD3D9BufferBody& Body() const { return body_; }
  KD3D9Device* Device() const { return device_; }

 protected:
  ~KD3D9Buffer() override = default;
  KD3D9Device* device_;
  KD3D9BufferBody body_;
};

class KD3D9VertexBuffer final : public KD3D9Buffer<K_IDirect3DVertexBuffer9> {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DVertexBuffer9, &K_IID_IDirect3DResource9)
  KD3D9VertexBuffer(KD3D9Device* device, K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool)
      : KD3D9Buffer(device, length, usage, pool), fvf_(fvf) {}
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_VERTEXBUFFER; }
  K_HRESULT GetDesc(K_D3DVERTEXBUFFER_DESC* desc) override;

 private:
  ~KD3D9VertexBuffer() override = default;
  K_DWORD fvf_;
};

class KD3D9IndexBuffer final : public KD3D9Buffer<K_IDirect3DIndexBuffer9> {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DIndexBuffer9, &K_IID_IDirect3DResource9)
  KD3D9IndexBuffer(KD3D9Device* device, K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool)
      : KD3D9Buffer(device, length, usage, pool), format_(format) {}
  K_D3DRESOURCETYPE GetType() override { return K_D3DRTYPE_INDEXBUFFER; }
  K_HRESULT GetDesc(K_D3DINDEXBUFFER_DESC* desc) override;
  K_D3DFORMAT Format() const { return format_; }

 private:
  ~KD3D9IndexBuffer() override = default;
  K_D3DFORMAT format_;
};

class KD3D9VertexDeclaration final : public K_IDirect3DVertexDeclaration9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DVertexDeclaration9)
  KD3D9VertexDeclaration(KD3D9Device* device, std::vector<K_D3DVERTEXELEMENT9> elements);
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_HRESULT GetDeclaration(K_D3DVERTEXELEMENT9* elements, K_UINT* count) override;
  const std::vector<K_D3DVERTEXELEMENT9>& Elements() const { return elements_; }  // without the end marker
  KD3D9Device* Device() const { return device_; }

 private:
  ~KD3D9VertexDeclaration() override = default;
  KD3D9Device* device_;
  std::vector<K_D3DVERTEXELEMENT9> elements_;
};

// Checks a declaration: elements before the end marker, stream 0..15, offsets multiples of 4, known types,
// methods and usages, no usage and index twice. D3D_OK or D3DERR_INVALIDCALL.
K_HRESULT KD3D9CheckDeclaration(const K_D3DVERTEXELEMENT9* elements, std::vector<K_D3DVERTEXELEMENT9>* out);
bool KD3D9CanGenerateMips(K_D3DFORMAT format);  // formats of one texel a block the codec writes (no DXT, video, depth)
// Checks a texture's creation arguments against the format table, the pools and the usages; resolves the level
// count (0: the whole chain). D3D_OK or D3DERR_INVALIDCALL.
K_HRESULT KD3D9CheckTextureArguments(K_D3DRESOURCETYPE type, K_UINT width, K_UINT height, K_UINT depth,
                                     K_UINT* levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool, bool exDevice);

// ---- the Direct3D object and the device ----
class KD3D9Direct3D final : public K_IDirect3D9Ex, public KD3D9Life {
 public:
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return AddPublic(); }
  K_ULONG Release() override { return ReleasePublic(); }
  explicit KD3D9Direct3D(bool ex) : ex_(ex) {}

  K_UINT GetAdapterCount() override;
  K_HRESULT GetAdapterIdentifier(K_UINT adapter, K_DWORD flags, K_D3DADAPTER_IDENTIFIER9* identifier) override;
  K_UINT GetAdapterModeCount(K_UINT adapter, K_D3DFORMAT format) override;
  K_HRESULT EnumAdapterModes(K_UINT adapter, K_D3DFORMAT format, K_UINT mode, K_D3DDISPLAYMODE* out) override;
  K_HRESULT GetAdapterDisplayMode(K_UINT adapter, K_D3DDISPLAYMODE* mode) override;
  K_HRESULT CheckDeviceType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                            K_D3DFORMAT backBufferFormat, K_BOOL windowed) override;
  K_HRESULT CheckDeviceFormat(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat, K_DWORD usage,
                              K_D3DRESOURCETYPE resourceType, K_D3DFORMAT checkFormat) override;
  K_HRESULT CheckDeviceMultiSampleType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT surfaceFormat, K_BOOL windowed,
                                       K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD* qualityLevels) override;
  K_HRESULT CheckDepthStencilMatch(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                   K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) override;
  K_HRESULT GetDeviceCaps(K_UINT adapter, K_D3DDEVTYPE type, K_D3DCAPS9* caps) override;
  K_HRESULT CreateDevice(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                         K_D3DPRESENT_PARAMETERS* parameters, K_IDirect3DDevice9** device) override;
  K_UINT GetAdapterModeCountEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter) override;
  K_HRESULT EnumAdapterModesEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter, K_UINT mode,
                               K_D3DDISPLAYMODEEX* out) override;
  K_HRESULT GetAdapterDisplayModeEx(K_UINT adapter, K_D3DDISPLAYMODEEX* mode, K_D3DSCANLINEORDERING* rotation) override;
  K_HRESULT CreateDeviceEx(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                           K_D3DPRESENT_PARAMETERS* parameters, K_D3DDISPLAYMODEEX* fullScreenMode,
                           K_IDirect3DDevice9Ex** device) override;

  // Checks presentation parameters as device creation and Reset do, and fills in what they leave to the device
  // (a windowed back buffer's size and format, the back-buffer count, the window). D3D_OK, or the failure with
  // *parameters unchanged.
  K_HRESULT ResolvePresentParameters(K_HWND focusWindow, K_DWORD behaviorFlags,
                                     const K_D3DDISPLAYMODEEX* fullScreenMode, bool ex,
                                     K_D3DPRESENT_PARAMETERS* parameters);

 private:
  ~KD3D9Direct3D() override = default;
  K_HRESULT MakeDevice(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                       K_D3DPRESENT_PARAMETERS* parameters, const K_D3DDISPLAYMODEEX* fullScreenMode, bool ex,
                       KD3D9Device** device);
  bool ex_;
};

// Makes the device after the Direct3D object checked the arguments (the parameters resolved).
K_HRESULT KD3D9CreateDevice(KD3D9Direct3D* direct3D, bool ex, K_HWND focusWindow, K_DWORD behaviorFlags,
                            const K_D3DPRESENT_PARAMETERS& parameters, KD3D9Device** device);
// The display mode list of the layer, filtered by format.
std::vector<K_D3DDISPLAYMODE> KD3D9Modes(K_D3DFORMAT format);

// What resources need of their device.
K_IDirect3DDevice9* KD3D9DeviceInterface(KD3D9Device* device);
void KD3D9CountDefaultResource(KD3D9Device* device, int delta);  // a default-pool resource gained or lost its callers
bool KD3D9DeviceIsEx(KD3D9Device* device);

// ---- what the device's files share ----
// Whether `r` is a non-empty rectangle inside a surface of width x height.
inline bool KD3D9RectInside(const K_RECT& r, K_UINT width, K_UINT height) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && static_cast<K_UINT>(r.right) <= width &&
         static_cast<K_UINT>(r.bottom) <= height;
}

// The intersection of two rectangles into *out; whether it is non-empty.
inline bool KD3D9Intersect(const K_RECT& a, const K_RECT& b, K_RECT* out) {
  K_RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  *out = r;
  return r.left < r.right && r.top < r.bottom;
}

inline bool KD3D9SameRect(const K_RECT& a, const K_RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The object behind an interface pointer when it is one of this layer's `T`, else NULL.
template <class T>
T* KD3D9AsOur(K_IUnknown* object) {
  return object != nullptr ? dynamic_cast<T*>(object) : nullptr;
}

class KD3D9SwapChain;
struct KWindowPicture;

// A vertex or pixel shader: the translated program, which GetFunction answers with the tokens it was made from.
template <class Interface, const K_IID* kIid>
class KD3D9ShaderObject final : public Interface, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(kIid)
  KD3D9ShaderObject(KD3D9Device* device, KShaderProgram* program) : device_(device), program_(program) {
    HoldDevice(device);
  }
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override {
    if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
    return KD3D9GiveDevice(device_, device);
  }
  // With data NULL the size in bytes; else the tokens, when *size holds them.
  K_HRESULT GetFunction(void* data, K_UINT* size) override {
    if (K_HRESULT hr = KD3D9Enter("GetFunction", "%p", data); hr != K_D3D_OK) return hr;
    if (size == nullptr) return K_D3DERR_INVALIDCALL;
    const KShaderProgramInfo& info = KShaderGetInfo(*program_);
    K_UINT bytes = K_UINT(info.tokenCount * 4);
    if (data != nullptr) {
      if (*size < bytes) return K_D3DERR_INVALIDCALL;
      std::memcpy(data, info.tokens, bytes);
    }
    *size = bytes;
    return K_D3D_OK;
  }
  const KShaderProgram* Program() const { return program_; }
  KD3D9Device* Device() const { return device_; }

 private:
  ~KD3D9ShaderObject() override { KShaderDestroyProgram(program_); }
  KD3D9Device* device_;
  KShaderProgram* program_;
};
using KD3D9VertexShader = KD3D9ShaderObject<K_IDirect3DVertexShader9, &K_IID_IDirect3DVertexShader9>;
using KD3D9PixelShader = KD3D9ShaderObject<K_IDirect3DPixelShader9, &K_IID_IDirect3DPixelShader9>;

class KD3D9Device final : public K_IDirect3DDevice9Ex, public KD3D9Life {
 public:
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return AddPublic(); }
  K_ULONG Release() override { return ReleasePublic(); }

  KD3D9Device(KD3D9Direct3D* direct3D, bool ex, K_HWND focusWindow, K_DWORD behaviorFlags,
              const K_D3DPRESENT_PARAMETERS& parameters);
  bool Build();  // the swap chain, its back buffers and the automatic depth surface

  K_HRESULT TestCooperativeLevel() override;
  K_UINT GetAvailableTextureMem() override;
  K_HRESULT GetDirect3D(K_IDirect3D9** direct3D) override;
  K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) override;
  K_HRESULT GetDisplayMode(K_UINT swapChain, K_D3DDISPLAYMODE* mode) override;
  K_HRESULT GetCreationParameters(K_D3DDEVICE_CREATION_PARAMETERS* parameters) override;
  K_HRESULT GetSwapChain(K_UINT index, K_IDirect3DSwapChain9** swapChain) override;
  K_UINT GetNumberOfSwapChains() override;
  K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                    const void* dirtyRegion) override;
  K_HRESULT GetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                          K_IDirect3DSurface9** backBuffer) override;
  K_HRESULT GetRasterStatus(K_UINT swapChain, K_D3DRASTER_STATUS* status) override;
  K_HRESULT SetDialogBoxMode(K_BOOL enable) override;
  K_HRESULT Reset(K_D3DPRESENT_PARAMETERS* parameters) override;

  K_HRESULT CreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                          K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateVolumeTexture(K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                                K_D3DFORMAT format, K_D3DPOOL pool, K_IDirect3DVolumeTexture9** texture,
                                K_HANDLE* sharedHandle) override;
  K_HRESULT CreateCubeTexture(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                              K_IDirect3DCubeTexture9** texture, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                               K_IDirect3DVertexBuffer9** buffer, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                              K_IDirect3DIndexBuffer9** buffer, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateRenderTarget(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DMULTISAMPLE_TYPE multiSample,
                               K_DWORD quality, K_BOOL lockable, K_IDirect3DSurface9** surface,
                               K_HANDLE* sharedHandle) override;
  K_HRESULT CreateDepthStencilSurface(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                      K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL discard,
                                      K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) override;
  K_HRESULT CreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                        K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) override;
  K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* destination,
                          const K_POINT* destPoint) override;
  K_HRESULT UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) override;
  K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) override;
  K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* destination,
                        const K_RECT* destRect, K_D3DTEXTUREFILTERTYPE filter) override;
  K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) override;

  K_HRESULT SetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) override;
  K_HRESULT GetRenderTarget(K_DWORD index, K_IDirect3DSurface9** target) override;
  K_HRESULT SetDepthStencilSurface(K_IDirect3DSurface9* depth) override;
  K_HRESULT GetDepthStencilSurface(K_IDirect3DSurface9** depth) override;
  K_HRESULT BeginScene() override;
  K_HRESULT EndScene() override;
  K_HRESULT Clear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                  K_DWORD stencil) override;

  K_HRESULT SetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) override;
  K_HRESULT GetTransform(K_D3DTRANSFORMSTATETYPE state, K_D3DMATRIX* matrix) override;
  K_HRESULT SetViewport(const K_D3DVIEWPORT9* viewport) override;
  K_HRESULT GetViewport(K_D3DVIEWPORT9* viewport) override;
  K_HRESULT SetMaterial(const K_D3DMATERIAL9* material) override;
  K_HRESULT GetMaterial(K_D3DMATERIAL9* material) override;
  K_HRESULT SetLight(K_DWORD index, const K_D3DLIGHT9* light) override;
  K_HRESULT GetLight(K_DWORD index, K_D3DLIGHT9* light) override;
  K_HRESULT LightEnable(K_DWORD index, K_BOOL enable) override;
  K_HRESULT GetLightEnable(K_DWORD index, K_BOOL* enable) override;
  K_HRESULT SetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) override;
  K_HRESULT GetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD* value) override;
  K_HRESULT SetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) override;
  K_HRESULT GetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9** texture) override;
  K_HRESULT SetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) override;
  K_HRESULT GetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD* value) override;
  K_HRESULT SetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) override;
  K_HRESULT GetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD* value) override;
  K_HRESULT SetScissorRect(const K_RECT* rect) override;
  K_HRESULT GetScissorRect(K_RECT* rect) override;

  K_HRESULT DrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                            K_UINT stride) override;
  K_HRESULT DrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                   K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                   const void* vertices, K_UINT stride) override;

  K_HRESULT SetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT stride) override;
  K_HRESULT SetStreamSourceFreq(K_UINT stream, K_UINT setting) override;
  K_HRESULT GetStreamSourceFreq(K_UINT stream, K_UINT* setting) override;
  K_HRESULT GetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9** buffer, K_UINT* offset, K_UINT* stride) override;
  K_HRESULT SetIndices(K_IDirect3DIndexBuffer9* buffer) override;
  K_HRESULT GetIndices(K_IDirect3DIndexBuffer9** buffer) override;
  K_HRESULT DrawPrimitive(K_D3DPRIMITIVETYPE type, K_UINT startVertex, K_UINT primitiveCount) override;
  K_HRESULT DrawIndexedPrimitive(K_D3DPRIMITIVETYPE type, K_INT baseVertexIndex, K_UINT minVertexIndex,
                                 K_UINT numVertices, K_UINT startIndex, K_UINT primitiveCount) override;

  K_HRESULT CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                    K_IDirect3DVertexDeclaration9** declaration) override;
  K_HRESULT SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) override;
  K_HRESULT GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) override;
  K_HRESULT SetFVF(K_DWORD fvf) override;
  K_HRESULT GetFVF(K_DWORD* fvf) override;

  K_HRESULT CreateVertexShader(const K_DWORD* function, K_IDirect3DVertexShader9** shader) override;
  K_HRESULT SetVertexShader(K_IDirect3DVertexShader9* shader) override;
  K_HRESULT GetVertexShader(K_IDirect3DVertexShader9** shader) override;
  K_HRESULT SetVertexShaderConstantF(K_UINT start, const float* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantF(K_UINT start, float* data, K_UINT count) override;
  K_HRESULT SetVertexShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantI(K_UINT start, K_INT* data, K_UINT count) override;
  K_HRESULT SetVertexShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) override;
  K_HRESULT GetVertexShaderConstantB(K_UINT start, K_BOOL* data, K_UINT count) override;
  K_HRESULT CreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) override;
  K_HRESULT SetPixelShader(K_IDirect3DPixelShader9* shader) override;
  K_HRESULT GetPixelShader(K_IDirect3DPixelShader9** shader) override;
  K_HRESULT SetPixelShaderConstantF(K_UINT start, const float* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantF(K_UINT start, float* data, K_UINT count) override;
  K_HRESULT SetPixelShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantI(K_UINT start, K_INT* data, K_UINT count) override;
  K_HRESULT SetPixelShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) override;
  K_HRESULT GetPixelShaderConstantB(K_UINT start, K_BOOL* data, K_UINT count) override;

  K_HRESULT SetMaximumFrameLatency(K_UINT latency) override;
  K_HRESULT GetMaximumFrameLatency(K_UINT* latency) override;

  // Shared with the swap chain.
  K_HRESULT PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride);
  void WaitForFrameQueue();
  bool Lost() const { return KD3D9DevicesLostBefore(serial_); }
  const K_D3DPRESENT_PARAMETERS& Parameters() const { return parameters_; }
  bool IsEx() const { return ex_; }
  void CountDefaultResource(int delta) { defaultResources_ += delta; }

 private:
  static constexpr K_DWORD kSamplerSlots = K_D3D_SAMPLER_COUNT + K_D3D_VERTEX_SAMPLER_COUNT;
  struct LightSlot {
    K_D3DLIGHT9 light;
    bool enabled;
  };
  ~KD3D9Device() override;
  void LastPublic() override;
  void Unbind();               // every binding of the device released
  void ResetState(K_UINT width, K_UINT height);  // every state at its default, nothing bound
  bool BuildAutoDepth();
  void FollowDisplayMode();  // the display mode of a full-screen swap chain set, or the desktop's given back
  bool Owns(KD3D9Device* device) const { return device == this; }
  // Replaces a binding, moving the internal references.
  template <class T>
  void Bind(T*& slot, T* object) {
    if (object != nullptr) object->AddInternal();
    if (slot != nullptr) slot->ReleaseInternal();
    slot = object;
  }
  void PutIntoPicture(KWindowPicture& picture, const std::shared_ptr<KWindowPicture>& shared,
                      const K_D3D9SurfaceView& view, const K_RECT& src, const K_RECT& dst, const K_RECT& visible);
  K_HRESULT Draw(const K_D3D9DrawCall& call, const std::vector<K_D3DVERTEXELEMENT9>* elements = nullptr);
  bool Gathers(bool instanced) const;
  K_HRESULT DrawGathered(K_D3D9DrawCall call, K_UINT first, K_UINT count, bool instanced);
  void UnbindStreamZero();
  void FillTextures();
  K_DWORD* SamplerStates(int slot) {
    return slot < int(K_D3D_SAMPLER_COUNT) ? state_.samplerStates[slot]
                                           : state_.vertexSamplerStates[slot - int(K_D3D_SAMPLER_COUNT)];
  }
  template <class Shader>
  K_HRESULT MakeShader(const K_DWORD* function, KShaderStage stage, Shader** out);
  K_HRESULT MakeSurface(KD3D9SurfaceKind kind, K_UINT width, K_UINT height, K_D3DFORMAT format, K_DWORD usage,
                        K_D3DPOOL pool, K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, bool lockable,
                        K_IDirect3DSurface9** out);
  template <class T, class I>
  K_HRESULT Finish(T* object, I** out);

  KD3D9Direct3D* direct3D_;
  bool ex_;
  unsigned long long serial_;
  K_D3DDEVICE_CREATION_PARAMETERS creation_;
  K_D3DPRESENT_PARAMETERS parameters_;
  KD3D9SwapChain* swapChain_ = nullptr;
  KD3D9Surface* autoDepth_ = nullptr;
  K_D3D9PipelineState state_;
  KD3D9Surface* renderTarget_ = nullptr;
  KD3D9Surface* extraTargets_[3] = {};  // render targets 1-3
  KD3D9Surface* depth_ = nullptr;
  KD3D9Life* textureLives_[kSamplerSlots] = {};
  K_IDirect3DBaseTexture9* textures_[kSamplerSlots] = {};
  std::vector<K_D3D9SurfaceView> cubeFaces_[kSamplerSlots];  // the face views a bound cube map's binding points at
  KD3D9VertexDeclaration* declaration_ = nullptr;
  struct StreamSource {
    KD3D9VertexBuffer* buffer = nullptr;
    K_UINT offset = 0, stride = 0;
    K_UINT frequency = 1;  // SetStreamSourceFreq's setting
  };
  StreamSource streams_[16];
  KD3D9IndexBuffer* indices_ = nullptr;
  KD3D9VertexShader* vertexShader_ = nullptr;
  KD3D9PixelShader* pixelShader_ = nullptr;
  std::map<K_DWORD, LightSlot> lights_;
  KShaderConstants vsConstants_ = {};
  KShaderConstants psConstants_ = {};
  bool inScene_ = false;
  bool dialogBoxMode_ = false;
  K_UINT frameLatency_ = 3;
  long long lastQueuedBlank_ = -1;  // the blank at which the last frame presented at an interval is shown
  std::atomic<int> defaultResources_{0};  // default-pool resources the application holds
  // What the last present put into a window's picture: the source rows it converted, so that the next present of
  // the same rectangles into the same picture converts only the rows whose source changed. It holds while GDI has
  // not drawn into the picture since.
  struct PresentedRows {
    std::mutex lock;
    std::weak_ptr<KWindowPicture> picture;
    std::uint64_t gdiDraws = 0;
    K_RECT source{}, dest{}, visible{};
    K_D3DFORMAT format = K_D3DFMT_UNKNOWN;
    K_SIZE_T rowBytes = 0;
    KD3D9Bytes rows;                    // source rows top to bottom, rowBytes each
    K_SIZE_T rowsSize = 0;              // bytes of rows
    std::vector<signed char> changed;   // per source row during a present: -1 not compared yet, 0 same, 1 changed
  } presented_;
};

// The implicit swap chain: the back buffers, which count on the device (KD3D9DevicePresent.cpp).
class KD3D9SwapChain final : public K_IDirect3DSwapChain9, public KD3D9Life {
 public:
  KD3D9_UNKNOWN(&K_IID_IDirect3DSwapChain9)
  explicit KD3D9SwapChain(KD3D9Device* device) : device_(device) { container_ = device; }
  ~KD3D9SwapChain() override;
  bool Build(const K_D3DPRESENT_PARAMETERS& p);  // the back buffers of the parameters; false without memory
  KD3D9Surface* Buffer(K_UINT index) { return index < buffers_.size() ? buffers_[index] : nullptr; }
  // The back buffers made again for new parameters. Callers may still hold the old ones (they count on the
  // device, so nothing tells): each keeps its object, reshaped, and surplus buffers stay until the swap chain
  // goes. False when memory runs out.
  bool Rebuild(const K_D3DPRESENT_PARAMETERS& p);

  K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride, const void*,
                    K_DWORD flags) override;
  K_HRESULT GetBackBuffer(K_UINT index, K_D3DBACKBUFFER_TYPE type, K_IDirect3DSurface9** out) override;
  K_HRESULT GetRasterStatus(K_D3DRASTER_STATUS* status) override;
  K_HRESULT GetDisplayMode(K_D3DDISPLAYMODE* mode) override;
  K_HRESULT GetDevice(K_IDirect3DDevice9** device) override;
  K_HRESULT GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) override;

 private:
  KD3D9Device* device_;
  std::vector<KD3D9Surface*> buffers_;
  std::vector<KD3D9Surface*> retired_;  // buffers a Reset no longer uses
};
