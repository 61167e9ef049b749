// A byte copy over the whole of a stand-alone render target (StretchRect 1:1, one format) is made only when the
// target is looked at: a read-back reads the source straight, and the copy is made before the source changes or
// goes. Whatever happens to either surface afterwards, each reads what Direct3D's immediate copy would leave: the
// cases below change or release the source, write part or all of the target, copy it on and read it in every way.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "D3D9DeviceFixture.h"
#include "Platform/Graphics/KD3D9Internal.h"

using namespace d3d9device;

namespace {

using OwedCopyTest = DeviceTest;

// Rows of bytes: a surface's pixels as they are stored, without the row padding.
using Bytes = std::vector<std::vector<K_BYTE>>;

K_UINT PixelBytes(K_D3DFORMAT format) { return format == K_D3DFMT_R5G6B5 ? 2 : 4; }

// A picture of w x h pixels different for each seed, with every byte value somewhere.
Bytes Picture(K_UINT w, K_UINT h, K_D3DFORMAT format, int seed) {
  Bytes rows(h, std::vector<K_BYTE>(w * PixelBytes(format)));
  for (K_UINT y = 0; y < h; ++y)
    for (K_SIZE_T i = 0; i < rows[y].size(); ++i)
      rows[y][i] = static_cast<K_BYTE>(y * 37u + i * 11u + static_cast<unsigned>(seed) * 101u + (i >> 3));
  return rows;
}

// The rectangle r of a picture.
Bytes Part(const Bytes& picture, const K_RECT& r, K_UINT pixelBytes) {
  Bytes out;
  for (K_LONG y = r.top; y < r.bottom; ++y)
    out.emplace_back(picture[y].begin() + r.left * pixelBytes, picture[y].begin() + r.right * pixelBytes);
  return out;
}

// `picture` with rectangle r (at the same place) taken from `other`.
Bytes Paste(Bytes picture, const Bytes& other, const K_RECT& r, K_UINT pixelBytes) {
  for (K_LONG y = r.top; y < r.bottom; ++y)
    std::memcpy(picture[y].data() + r.left * pixelBytes, other[y].data() + r.left * pixelBytes,
                static_cast<K_SIZE_T>(r.right - r.left) * pixelBytes);
  return picture;
}

Bytes Locked(K_IDirect3DSurface9* surface, K_UINT w, K_UINT h, K_UINT pixelBytes) {
  K_D3DLOCKED_RECT locked{};
  Bytes rows;
  if (surface->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) != K_D3D_OK) return rows;
  for (K_UINT y = 0; y < h; ++y) {
    const K_BYTE* row = static_cast<const K_BYTE*>(locked.pBits) + static_cast<K_SIZE_T>(y) * locked.Pitch;
    rows.emplace_back(row, row + w * pixelBytes);
  }
  surface->UnlockRect();
  return rows;
}

// The surfaces of one case and the calls on them.
struct Scene {
  K_IDirect3DDevice9* device;
  K_D3DFORMAT format;
  K_UINT sw, sh;  // source size
  K_RECT rect;    // what is copied; the target has its size
  K_UINT tw() const { return static_cast<K_UINT>(rect.right - rect.left); }
  K_UINT th() const { return static_cast<K_UINT>(rect.bottom - rect.top); }
  K_UINT pb() const { return PixelBytes(format); }

  K_IDirect3DSurface9* Target(K_UINT w, K_UINT h) {
    K_IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateRenderTarget(w, h, format, K_D3DMULTISAMPLE_NONE, 0, K_TRUE, &s, nullptr));
    return s;
  }
  K_IDirect3DSurface9* Plain(K_UINT w, K_UINT h, K_D3DPOOL pool) {
    K_IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(w, h, format, pool, &s, nullptr));
    return s;
  }
  // Puts a picture into a default-pool surface through system memory.
  void Put(K_IDirect3DSurface9* surface, const Bytes& picture) {
    const K_UINT w = static_cast<K_UINT>(picture[0].size() / pb()), h = static_cast<K_UINT>(picture.size());
    K_IDirect3DSurface9* system = Plain(w, h, K_D3DPOOL_SYSTEMMEM);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, system->LockRect(&locked, nullptr, 0));
    for (K_UINT y = 0; y < h; ++y)
      std::memcpy(static_cast<K_BYTE*>(locked.pBits) + static_cast<K_SIZE_T>(y) * locked.Pitch, picture[y].data(),
                  picture[y].size());
    system->UnlockRect();
    EXPECT_EQ(K_D3D_OK, device->UpdateSurface(system, nullptr, surface, nullptr));
    system->Release();
  }
  // A render target's pixels through GetRenderTargetData.
  Bytes ReadBack(K_IDirect3DSurface9* target, K_UINT w, K_UINT h) {
    K_IDirect3DSurface9* system = Plain(w, h, K_D3DPOOL_SYSTEMMEM);
    Bytes rows;
    if (device->GetRenderTargetData(target, system) == K_D3D_OK) rows = Locked(system, w, h, pb());
    system->Release();
    return rows;
  }
  // What ColorFill leaves in a pixel of this format.
  std::vector<K_BYTE> FilledPixel(K_D3DCOLOR color) {
    K_IDirect3DSurface9* t = Target(1, 1);
    EXPECT_EQ(K_D3D_OK, device->ColorFill(t, nullptr, color));
    const Bytes one = Locked(t, 1, 1, pb());
    t->Release();
    return one.empty() ? std::vector<K_BYTE>() : one[0];
  }
  Bytes Filled(Bytes picture, const K_RECT& r, K_D3DCOLOR color) {
    const std::vector<K_BYTE> pixel = FilledPixel(color);
    for (K_LONG y = r.top; y < r.bottom; ++y)
      for (K_LONG x = r.left; x < r.right; ++x) std::memcpy(picture[y].data() + x * pb(), pixel.data(), pb());
    return picture;
  }
};

bool Owes(K_IDirect3DSurface9* surface) { return dynamic_cast<KD3D9Surface*>(surface)->CopyOwed(); }

enum class SourceKind { Plain, TargetTextureLevel, StandAloneTarget };

}  // namespace

TEST_F(OwedCopyTest, TargetsAndSourcesReadTheImmediateCopysBytesThroughEveryLaterUse) {
  MakeDevice();
  struct Shape {
    const char* name;
    K_D3DFORMAT format;
    K_UINT sw, sh;
    K_RECT rect;
    bool owed;  // whether the copy is left owed (every byte of the target set by it)
  };
  const Shape shapes[] = {
      {"an odd sub-rectangle, 32-bit", K_D3DFMT_A8R8G8B8, 37, 23, {5, 3, 34, 20}, true},
      {"the whole source, 32-bit", K_D3DFMT_X8R8G8B8, 29, 17, {0, 0, 29, 17}, true},
      {"a sub-rectangle at the source's far corner, 32-bit", K_D3DFMT_A8R8G8B8, 40, 30, {11, 13, 40, 30}, true},
      {"an odd sub-rectangle, 16-bit with padded rows (copied at once)", K_D3DFMT_R5G6B5, 37, 23, {5, 3, 34, 20},
       false},
  };
  const struct {
    const char* name;
    SourceKind kind;
  } sources[] = {
      {"a plain default-pool surface", SourceKind::Plain},
      {"a render-target texture's level", SourceKind::TargetTextureLevel},
      {"a stand-alone render target", SourceKind::StandAloneTarget},
  };
  // What is done between the copy and the checks; returns what the target and the source must then hold (the source
  // empty when it is gone).
  struct Expect {
    Bytes target, source;
  };
  using Step = std::function<Expect(Scene&, K_IDirect3DSurface9** source, K_IDirect3DSurface9* target,
                                    const Bytes& a, const Bytes& b, bool owed)>;
  const K_RECT part{2, 1, 9, 6};  // inside every target
  const struct {
    const char* name;
    Step step;
  } steps[] = {
      {"nothing", [](Scene& s, K_IDirect3DSurface9**, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool owed) {
         // Read straight from the source: the copy stays owed.
         EXPECT_EQ(Part(a, s.rect, s.pb()), s.ReadBack(t, s.tw(), s.th()));
         EXPECT_EQ(owed, Owes(t));
         return Expect{Part(a, s.rect, s.pb()), a};
       }},
      {"the source filled",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes&, bool) {
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0x80FF4020u));
         return Expect{Part(a, s.rect, s.pb()), s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0x80FF4020u)};
       }},
      {"the source locked and written",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes& b, bool) {
         K_D3DSURFACE_DESC desc{};
         (*src)->GetDesc(&desc);
         if (desc.Usage & K_D3DUSAGE_RENDERTARGET && desc.Pool == K_D3DPOOL_DEFAULT &&
             dynamic_cast<KD3D9Surface*>(*src)->IsTextureLevel())
           return Expect{Part(a, s.rect, s.pb()), a};  // a render-target texture's levels cannot be locked
         K_D3DLOCKED_RECT locked{};
         EXPECT_EQ(K_D3D_OK, (*src)->LockRect(&locked, nullptr, 0));
         for (K_UINT y = 0; y < s.sh; ++y)
           std::memcpy(static_cast<K_BYTE*>(locked.pBits) + static_cast<K_SIZE_T>(y) * locked.Pitch, b[y].data(),
                       b[y].size());
         (*src)->UnlockRect();
         return Expect{Part(a, s.rect, s.pb()), b};
       }},
      {"the source updated from system memory",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes& b, bool) {
         s.Put(*src, b);
         return Expect{Part(a, s.rect, s.pb()), b};
       }},
      {"the source copied over whole (itself then owing a copy where it can)",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes& b, bool) {
         K_IDirect3DSurface9* other = s.Plain(s.sw, s.sh, K_D3DPOOL_DEFAULT);
         s.Put(other, b);
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(other, nullptr, *src, nullptr, K_D3DTEXF_NONE));
         other->Release();  // the source's own copy is made now, if owed
         return Expect{Part(a, s.rect, s.pb()), b};
       }},
      {"the source cleared as the render target",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes&, bool) {
         K_D3DSURFACE_DESC desc{};
         (*src)->GetDesc(&desc);
         if (!(desc.Usage & K_D3DUSAGE_RENDERTARGET)) return Expect{Part(a, s.rect, s.pb()), a};
         K_IDirect3DSurface9* back = nullptr;
         EXPECT_EQ(K_D3D_OK, s.device->GetRenderTarget(0, &back));
         EXPECT_EQ(K_D3D_OK, s.device->SetRenderTarget(0, *src));
         EXPECT_EQ(K_D3D_OK, s.device->BeginScene());
         const K_RECT r{1, 2, 6, 9};
         EXPECT_EQ(K_D3D_OK, s.device->Clear(1, &r, K_D3DCLEAR_TARGET, 0xFF10E0C0u, 1.0f, 0));
         EXPECT_EQ(K_D3D_OK, s.device->EndScene());
         EXPECT_EQ(K_D3D_OK, s.device->SetRenderTarget(0, back));
         back->Release();
         return Expect{Part(a, s.rect, s.pb()), s.Filled(a, K_RECT{1, 2, 6, 9}, 0xFF10E0C0u)};
       }},
      {"the source released",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9*, const Bytes& a, const Bytes&, bool) {
         EXPECT_EQ(0u, (*src)->Release());
         *src = nullptr;
         return Expect{Part(a, s.rect, s.pb()), {}};
       }},
      {"the target locked",
       [](Scene& s, K_IDirect3DSurface9**, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool) {
         EXPECT_EQ(Part(a, s.rect, s.pb()), Locked(t, s.tw(), s.th(), s.pb()));
         EXPECT_FALSE(Owes(t));
         return Expect{Part(a, s.rect, s.pb()), a};
       }},
      {"part of the target filled",
       [part](Scene& s, K_IDirect3DSurface9**, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool) {
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(t, &part, 0xFF0000FFu));
         return Expect{s.Filled(Part(a, s.rect, s.pb()), part, 0xFF0000FFu), a};
       }},
      {"part of the target copied into",
       [part](Scene& s, K_IDirect3DSurface9**, K_IDirect3DSurface9* t, const Bytes& a, const Bytes& b, bool) {
         K_IDirect3DSurface9* other = s.Plain(s.tw(), s.th(), K_D3DPOOL_DEFAULT);
         const Bytes c = Part(b, s.rect, s.pb());
         s.Put(other, c);
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(other, &part, t, &part, K_D3DTEXF_NONE));
         other->Release();
         return Expect{Paste(Part(a, s.rect, s.pb()), c, part, s.pb()), a};
       }},
      {"the target stretched over whole, then the source filled",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool) {
         // A 1x1 surface stretched over the target: every pixel its one pixel.
         K_IDirect3DSurface9* dot = s.Plain(1, 1, K_D3DPOOL_DEFAULT);
         const Bytes one = Picture(1, 1, s.format, 9);
         s.Put(dot, one);
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(dot, nullptr, t, nullptr, K_D3DTEXF_POINT));
         EXPECT_FALSE(Owes(t));
         // What the same stretch leaves in a target that owes nothing.
         K_IDirect3DSurface9* fresh = s.Target(s.tw(), s.th());
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(dot, nullptr, fresh, nullptr, K_D3DTEXF_POINT));
         const Bytes expected = s.ReadBack(fresh, s.tw(), s.th());
         fresh->Release();
         dot->Release();
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0xFF00FF00u));
         return Expect{expected, s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0xFF00FF00u)};
       }},
      {"the target copied again 1:1 from another surface, then the source filled",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes& b, bool owed) {
         K_IDirect3DSurface9* other = s.Plain(s.sw, s.sh, K_D3DPOOL_DEFAULT);
         s.Put(other, b);
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(other, &s.rect, t, nullptr, K_D3DTEXF_NONE));
         EXPECT_EQ(owed, Owes(t));
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0xFF00FF00u));
         EXPECT_EQ(Part(b, s.rect, s.pb()), s.ReadBack(t, s.tw(), s.th()));
         other->Release();
         return Expect{Part(b, s.rect, s.pb()), s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0xFF00FF00u)};
       }},
      {"the target copied on 1:1, then the source and the target filled",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool owed) {
         // The next target owes a copy of this one, which owes a copy of the source.
         K_IDirect3DSurface9* next = s.Target(s.tw(), s.th());
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(t, nullptr, next, nullptr, K_D3DTEXF_NONE));
         EXPECT_EQ(owed, Owes(next));
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0xFF00FF00u));
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(t, nullptr, 0xFFFF0000u));
         EXPECT_EQ(Part(a, s.rect, s.pb()), s.ReadBack(next, s.tw(), s.th()));
         EXPECT_EQ(0u, next->Release());
         Bytes filled = s.Filled(Part(a, s.rect, s.pb()), K_RECT{0, 0, K_LONG(s.tw()), K_LONG(s.th())}, 0xFFFF0000u);
         return Expect{filled, s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0xFF00FF00u)};
       }},
      {"the target copied on 1:1, then the target stretched over whole",
       [](Scene& s, K_IDirect3DSurface9**, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool owed) {
         // Written whole while owing its own copy and lent to the next: the next gets its copy first.
         K_IDirect3DSurface9* next = s.Target(s.tw(), s.th());
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(t, nullptr, next, nullptr, K_D3DTEXF_NONE));
         EXPECT_EQ(owed, Owes(next));
         K_IDirect3DSurface9* dot = s.Plain(1, 1, K_D3DPOOL_DEFAULT);
         s.Put(dot, Picture(1, 1, s.format, 9));
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(dot, nullptr, t, nullptr, K_D3DTEXF_POINT));
         K_IDirect3DSurface9* fresh = s.Target(s.tw(), s.th());
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(dot, nullptr, fresh, nullptr, K_D3DTEXF_POINT));
         const Bytes expected = s.ReadBack(fresh, s.tw(), s.th());
         fresh->Release();
         dot->Release();
         EXPECT_EQ(Part(a, s.rect, s.pb()), s.ReadBack(next, s.tw(), s.th()));
         EXPECT_EQ(0u, next->Release());
         return Expect{expected, a};
       }},
      {"a second target copied from the source, then the source filled",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool owed) {
         K_IDirect3DSurface9* second = s.Target(s.tw(), s.th());
         EXPECT_EQ(K_D3D_OK, s.device->StretchRect(*src, &s.rect, second, nullptr, K_D3DTEXF_NONE));
         EXPECT_EQ(owed, Owes(second));
         EXPECT_FALSE(Owes(t));  // a source lends to one target at a time: the first got its copy
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0xFF00FF00u));
         EXPECT_EQ(Part(a, s.rect, s.pb()), s.ReadBack(second, s.tw(), s.th()));
         EXPECT_EQ(0u, second->Release());
         return Expect{Part(a, s.rect, s.pb()), s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0xFF00FF00u)};
       }},
      {"the target copied back 1:1 onto the source's top left corner",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool) {
         // Written as any copy is.
         K_D3DSURFACE_DESC desc{};
         (*src)->GetDesc(&desc);
         const bool intoTarget = (desc.Usage & K_D3DUSAGE_RENDERTARGET) != 0;
         const K_RECT corner{0, 0, K_LONG(s.tw()), K_LONG(s.th())};
         EXPECT_EQ(intoTarget ? K_D3D_OK : K_D3DERR_INVALIDCALL,
                   s.device->StretchRect(t, nullptr, *src, &corner, K_D3DTEXF_NONE));
         Bytes source = a;
         if (intoTarget) {
           const Bytes moved = Part(a, s.rect, s.pb());
           for (K_UINT y = 0; y < s.th(); ++y) std::memcpy(source[y].data(), moved[y].data(), moved[y].size());
         }
         return Expect{Part(a, s.rect, s.pb()), source};
       }},
      {"the target read back, the source filled, the target read back again",
       [](Scene& s, K_IDirect3DSurface9** src, K_IDirect3DSurface9* t, const Bytes& a, const Bytes&, bool) {
         EXPECT_EQ(Part(a, s.rect, s.pb()), s.ReadBack(t, s.tw(), s.th()));
         EXPECT_EQ(K_D3D_OK, s.device->ColorFill(*src, nullptr, 0xFF00FF00u));
         return Expect{Part(a, s.rect, s.pb()), s.Filled(a, K_RECT{0, 0, K_LONG(s.sw), K_LONG(s.sh)}, 0xFF00FF00u)};
       }},
  };
  for (const Shape& shape : shapes)
    for (const auto& source : sources)
      for (const auto& step : steps) {
        SCOPED_TRACE(std::string(shape.name) + ", from " + source.name + ", then " + step.name);
        Scene s{device, shape.format, shape.sw, shape.sh, shape.rect};
        const Bytes a = Picture(s.sw, s.sh, s.format, 1), b = Picture(s.sw, s.sh, s.format, 2);
        K_IDirect3DTexture9* texture = nullptr;
        K_IDirect3DSurface9* src = nullptr;
        switch (source.kind) {
          case SourceKind::Plain:
            src = s.Plain(s.sw, s.sh, K_D3DPOOL_DEFAULT);
            break;
          case SourceKind::TargetTextureLevel:
            ASSERT_EQ(K_D3D_OK, device->CreateTexture(s.sw, s.sh, 1, K_D3DUSAGE_RENDERTARGET, s.format,
                                                      K_D3DPOOL_DEFAULT, &texture, nullptr));
            ASSERT_EQ(K_D3D_OK, texture->GetSurfaceLevel(0, &src));
            texture->Release();  // the level holds its texture
            break;
          case SourceKind::StandAloneTarget:
            src = s.Target(s.sw, s.sh);
            break;
        }
        ASSERT_NE(nullptr, src);
        s.Put(src, a);
        // The target first written all over, so that nothing read later can be its zero by chance.
        K_IDirect3DSurface9* target = s.Target(s.tw(), s.th());
        ASSERT_EQ(K_D3D_OK, device->ColorFill(target, nullptr, 0xFFFFFFFFu));
        ASSERT_EQ(K_D3D_OK, device->StretchRect(src, &s.rect, target, nullptr, K_D3DTEXF_NONE));
        EXPECT_EQ(shape.owed, Owes(target));
        const Expect expect = step.step(s, &src, target, a, b, shape.owed);
        EXPECT_EQ(expect.target, s.ReadBack(target, s.tw(), s.th()));
        EXPECT_EQ(expect.target, Locked(target, s.tw(), s.th(), s.pb()));
        if (src != nullptr) {
          K_IDirect3DSurface9* copy = s.Target(s.sw, s.sh);
          ASSERT_EQ(K_D3D_OK, device->StretchRect(src, nullptr, copy, nullptr, K_D3DTEXF_NONE));
          EXPECT_EQ(expect.source, s.ReadBack(copy, s.sw, s.sh));
          copy->Release();
        }
        // The target released before its source: the source then changes as before with nothing owing it.
        EXPECT_EQ(0u, target->Release());
        if (src != nullptr) {
          EXPECT_EQ(K_D3D_OK, device->ColorFill(src, nullptr, 0xFF123456u));
          EXPECT_EQ(0u, src->Release());
        }
      }
}

// A target owing its copy released first: the source keeps lending to nobody, and a target made again on the same
// memory starts from zero.
TEST_F(OwedCopyTest, ATargetReleasedOwingItsCopyLeavesNothingBehind) {
  MakeDevice();
  Scene s{device, K_D3DFMT_A8R8G8B8, 64, 48, {0, 0, 64, 48}};
  const Bytes a = Picture(64, 48, s.format, 3);
  K_IDirect3DSurface9* src = s.Plain(64, 48, K_D3DPOOL_DEFAULT);
  s.Put(src, a);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    K_IDirect3DSurface9* target = s.Target(64, 48);
    ASSERT_EQ(K_D3D_OK, device->StretchRect(src, nullptr, target, nullptr, K_D3DTEXF_NONE));
    EXPECT_TRUE(Owes(target));
    EXPECT_EQ(a, s.ReadBack(target, 64, 48));
    EXPECT_EQ(0u, target->Release());
    K_IDirect3DSurface9* fresh = s.Target(64, 48);
    EXPECT_EQ(Bytes(48, std::vector<K_BYTE>(256, 0)), s.ReadBack(fresh, 64, 48));
    EXPECT_EQ(0u, fresh->Release());
  }
  s.Put(src, Picture(64, 48, s.format, 4));
  EXPECT_EQ(0u, src->Release());
}
