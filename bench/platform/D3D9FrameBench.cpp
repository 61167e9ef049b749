// Frames per second of a 32-bit 640x480 frame drawn and presented by the layer's Direct3D 9 device, against the
// same frame drawn by SDL2's OpenGL renderer (llvmpipe under Xvfb) in a window of the same X server. The frame: a
// full-screen background picture, then 300 alpha-blended 64x64 sprites of three textures, point sampling, 1:1.
// Vertical sync is off on both sides and each frame is finished before the next (glFinish on the OpenGL side;
// the device's present copies into the window before it returns). The two pictures are compared once before the
// timing; the sides then alternate frame by frame. Run under xvfb-run; the GL renderer's name is logged.
// BM_ModulatedSpriteFrame: the same frame with every sprite's texel multiplied by a colour of its own, on the
// device by a ps_2_0 pixel shader and by the fixed-function stages (MODULATE of texture and diffuse), and by
// SDL's colour modulation on OpenGL; the three take turns. The device recognises that shader and draws it by
// its fixed-function span kernels, so a fourth side draws the frame through a shader it runs as any other
// (texel times diffuse times a tint constant, set to white: the same picture): "general_shader_fps".
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kSprite = 64;
constexpr int kSpriteCount = 300;
constexpr int kTextures = 3;

std::uint32_t BackgroundColour(int x, int y) {
  return 0xFF000000u | static_cast<std::uint32_t>((x * 255 / kW) << 16 | (y * 255 / kH) << 8 | ((x ^ y) & 0xFF));
}

// Sprite t: a disc fading at its rim, tinted by t; 0xAARRGGBB.
std::uint32_t SpriteColour(int t, int x, int y) {
  double d = std::hypot(x + 0.5 - kSprite / 2.0, y + 0.5 - kSprite / 2.0);
  double edge = kSprite / 2.0 - 1;
  int alpha = d >= edge ? 0 : (d <= edge - 12 ? 200 : static_cast<int>((edge - d) * 200 / 12));
  return static_cast<std::uint32_t>(alpha) << 24 | static_cast<std::uint32_t>(x * 4) << 16 |
         static_cast<std::uint32_t>(y * 4) << 8 | static_cast<std::uint32_t>(60 + 80 * t);
}

// The sprites in drawing order, those of one texture together (so that both sides overlap them alike).
struct Sprite {
  int x, y, texture;
};

std::vector<Sprite> Sprites() {
  std::vector<Sprite> out;
  std::mt19937 rng(25);
  for (int i = 0; i < kSpriteCount; ++i)
    out.push_back({static_cast<int>(rng() % (kW + kSprite)) - kSprite / 2,
                   static_cast<int>(rng() % (kH + kSprite)) - kSprite / 2, i * kTextures / kSpriteCount});
  return out;
}

// ---- the device side ----

struct Vertex {
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u, v;
};

// Sprite i's modulation colour (opaque, so that alpha is the texel's).
std::uint32_t Tint(int i) {
  return 0xFF000000u | static_cast<std::uint32_t>(255 - i % 97) << 16 | static_cast<std::uint32_t>(128 + i % 127)
         << 8 | static_cast<std::uint32_t>(64 + (i * 7) % 191);
}

// Two triangles of a 1:1 quad at (x, y), TL TR BL BR BL TR, at the -0.5 offset of pixel centres.
void Quad(std::vector<Vertex>* out, int x, int y, int w, int h, K_DWORD diffuse = 0xFFFFFFFFu) {
  float l = x - 0.5f, t = y - 0.5f, r = l + w, b = t + h;
  Vertex tl{l, t, 0, 1, diffuse, 0, 0}, tr{r, t, 0, 1, diffuse, 1, 0}, bl{l, b, 0, 1, diffuse, 0, 1},
      br{r, b, 0, 1, diffuse, 1, 1};
  out->insert(out->end(), {tl, tr, bl, br, bl, tr});
}

// The ps_2_0 shader of the modulated frame: texel times diffuse.
const char kModulateShader[] = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n";
// The same times a tint constant c0 (white here).
const char kTintShader[] = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n";

enum class Shading { Texture, ModulateFixed, ModulateShader, TintShader };

struct DeviceSide {
  K_HWND window = nullptr;
  K_IDirect3D9* d3d = nullptr;
  K_IDirect3DDevice9* device = nullptr;
  K_IDirect3DTexture9* background = nullptr;
  K_IDirect3DTexture9* sprites[kTextures] = {};
  K_IDirect3DPixelShader9* shader = nullptr;
  Shading shading = Shading::Texture;
  std::vector<Vertex> backgroundQuad;
  std::vector<Vertex> batches[kTextures];

  static K_LRESULT Proc(K_HWND w, K_UINT m, K_WPARAM wp, K_LPARAM lp) { return K_DefWindowProcA(w, m, wp, lp); }

  bool Fill(K_IDirect3DTexture9* texture, int w, int h, std::uint32_t (*colour)(int, int, int), int t) {
    K_D3DLOCKED_RECT locked{};
    if (texture->LockRect(0, &locked, nullptr, 0) != K_D3D_OK) return false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        reinterpret_cast<std::uint32_t*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] = colour(t, x, y);
    texture->UnlockRect(0);
    return true;
  }

  bool Start(Shading how = Shading::Texture) {
    shading = how;
    const bool shaded = how == Shading::ModulateShader || how == Shading::TintShader;
    K_TestD3D9SetProfile(shaded ? K_D3D9Profile::Shaders : K_D3D9Profile::Fixed);
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "D3D9Bench";
    K_RegisterClassExA(&wc);
    window = K_CreateWindowExA(0, "D3D9Bench", "device", K_WS_POPUP | K_WS_VISIBLE, 0, 0, kW, kH, nullptr, nullptr,
                               nullptr, nullptr);
    d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    if (window == nullptr || d3d == nullptr) return false;
    K_D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = kW;
    p.BackBufferHeight = kH;
    p.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    p.BackBufferCount = 1;
    p.SwapEffect = K_D3DSWAPEFFECT_COPY;
    p.hDeviceWindow = window;
    p.Windowed = K_TRUE;
    p.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    p.PresentationInterval = K_D3DPRESENT_INTERVAL_IMMEDIATE;
    if (d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &device) != K_D3D_OK)
      return false;
    if (device->CreateTexture(kW, kH, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &background, nullptr) != K_D3D_OK)
      return false;
    if (!Fill(background, kW, kH, [](int, int x, int y) { return BackgroundColour(x, y); }, 0)) return false;
    for (int t = 0; t < kTextures; ++t) {
      if (device->CreateTexture(kSprite, kSprite, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &sprites[t], nullptr) !=
          K_D3D_OK)
        return false;
      if (!Fill(sprites[t], kSprite, kSprite, SpriteColour, t)) return false;
    }
    Quad(&backgroundQuad, 0, 0, kW, kH);
    int index = 0;
    for (const Sprite& s : Sprites())
      Quad(&batches[s.texture], s.x, s.y, kSprite, kSprite, how == Shading::Texture ? 0xFFFFFFFFu : Tint(index++));
    device->SetFVF(K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1);
    device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
    device->SetRenderState(K_D3DRS_LIGHTING, K_FALSE);
    device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA);
    device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA);
    device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
    device->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
    device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
    device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
    device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_NONE);
    if (how == Shading::ModulateFixed) {
      device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
      device->SetTextureStageState(0, K_D3DTSS_COLORARG2, K_D3DTA_DIFFUSE);
      device->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_MODULATE);
      device->SetTextureStageState(0, K_D3DTSS_ALPHAARG2, K_D3DTA_DIFFUSE);
    }
    if (shaded) {
      std::vector<std::uint32_t> tokens;
      std::string error;
      if (!KShaderAssemble(how == Shading::TintShader ? kTintShader : kModulateShader, "modulate.asm", &tokens,
                           &error) ||
          device->CreatePixelShader(tokens.data(), &shader) != K_D3D_OK)
        return false;
      device->SetPixelShader(shader);
      const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
      device->SetPixelShaderConstantF(0, white, 1);
    }
    return true;
  }

  // Draws the frame; the sprites of one texture go in one draw, as the engine's batch sends them.
  bool Draw() {
    bool ok = device->BeginScene() == K_D3D_OK;
    device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, K_FALSE);
    device->SetTexture(0, background);
    ok &= device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, backgroundQuad.data(), sizeof(Vertex)) == K_D3D_OK;
    device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, K_TRUE);
    for (int t = 0; t < kTextures; ++t) {
      device->SetTexture(0, sprites[t]);
      ok &= device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, static_cast<K_UINT>(batches[t].size() / 3),
                                    batches[t].data(), sizeof(Vertex)) == K_D3D_OK;
    }
    ok &= device->EndScene() == K_D3D_OK;
    return ok;
  }
  bool Present() { return device->Present(nullptr, nullptr, nullptr, nullptr) == K_D3D_OK; }

  std::vector<std::uint32_t> Picture() {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(kW) * kH);
    K_IDirect3DSurface9* back = nullptr;
    device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &back);
    K_D3DLOCKED_RECT locked{};
    if (back != nullptr && back->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
      for (int y = 0; y < kH; ++y)
        std::memcpy(&out[static_cast<std::size_t>(y) * kW], static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch,
                    kW * 4);
      back->UnlockRect();
    }
    if (back != nullptr) back->Release();
    return out;
  }

  void Stop() {
    if (shader != nullptr) shader->Release();
    for (K_IDirect3DTexture9* t : sprites)
      if (t != nullptr) t->Release();
    if (background != nullptr) background->Release();
    if (device != nullptr) device->Release();
    if (d3d != nullptr) d3d->Release();
    if (window != nullptr) K_DestroyWindow(window);
  }
};

// ---- the OpenGL side ----

struct GlSide {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* background = nullptr;
  SDL_Texture* sprites[kTextures] = {};
  std::vector<Sprite> placed = Sprites();
  void (*finish)() = nullptr;

  SDL_Texture* Make(int w, int h, std::uint32_t (*colour)(int, int, int), int t, bool blend) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = colour(t, x, y);
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (texture == nullptr) return nullptr;
    SDL_UpdateTexture(texture, nullptr, pixels.data(), w * 4);
    SDL_SetTextureBlendMode(texture, blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    return texture;
  }

  bool Start() {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    window = SDL_CreateWindow("opengl", 0, 0, kW, kH, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window == nullptr) return false;
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) return false;
    finish = reinterpret_cast<void (*)()>(SDL_GL_GetProcAddress("glFinish"));
    auto getString = reinterpret_cast<const unsigned char* (*)(unsigned)>(SDL_GL_GetProcAddress("glGetString"));
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    const unsigned kGlRenderer = 0x1F01;
    std::printf("SDL renderer: %s; GL renderer: %s\n", info.name,
                getString != nullptr ? reinterpret_cast<const char*>(getString(kGlRenderer)) : "(unknown)");
    background = Make(kW, kH, [](int, int x, int y) { return BackgroundColour(x, y); }, 0, false);
    for (int t = 0; t < kTextures; ++t) sprites[t] = Make(kSprite, kSprite, SpriteColour, t, true);
    return finish != nullptr && background != nullptr && sprites[kTextures - 1] != nullptr;
  }

  void Draw(bool tinted = false) {
    SDL_RenderCopy(renderer, background, nullptr, nullptr);
    int index = 0;
    for (const Sprite& s : placed) {
      SDL_Rect to{s.x, s.y, kSprite, kSprite};
      if (tinted) {
        std::uint32_t tint = Tint(index++);
        SDL_SetTextureColorMod(sprites[s.texture], (tint >> 16) & 0xFF, (tint >> 8) & 0xFF, tint & 0xFF);
      }
      SDL_RenderCopy(renderer, sprites[s.texture], nullptr, &to);
    }
  }
  void Present() {
    SDL_RenderPresent(renderer);
    finish();
  }

  std::vector<std::uint32_t> Picture() {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(kW) * kH);
    SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, out.data(), kW * 4);
    return out;
  }

  void Stop() {
    for (SDL_Texture* t : sprites)
      if (t != nullptr) SDL_DestroyTexture(t);
    if (background != nullptr) SDL_DestroyTexture(background);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

// The largest difference of one colour channel between the two pictures.
int LargestDifference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  int largest = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      int d = std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF));
      if (d > largest) largest = d;
    }
  return largest;
}

void BM_SpriteFrame(benchmark::State& state) {
  KWindowTest_Reset("sdl");
  K_TestD3D9SetBandThreads(static_cast<unsigned>(state.range(0)));  // 0: by the processor count
  DeviceSide device;
  GlSide gl;
  if (!device.Start() || !gl.Start()) {
    state.SkipWithError("the device or the OpenGL renderer could not start (run under xvfb-run)");
    device.Stop();
    gl.Stop();
    return;
  }
  // One comparison of the two pictures before the timing.
  device.Draw();
  gl.Draw();
  int difference = LargestDifference(device.Picture(), gl.Picture());
  std::printf("largest channel difference between the pictures: %d\n", difference);
  // llvmpipe blends 8-bit channels in its own fixed-point arithmetic, the device in floats rounded to nearest:
  // each blended layer may differ by one, and up to a few sprites overlap.
  if (difference > 4) state.SkipWithError("the two pictures differ");

  using Clock = std::chrono::steady_clock;
  Clock::duration deviceTime{}, presentTime{}, glTime{};
  long long frames = 0;
  auto drawGl = [&] {
    Clock::time_point start = Clock::now();
    gl.Draw();
    gl.Present();
    glTime += Clock::now() - start;
  };
  for (auto _ : state) {
    // The device first in even frames and OpenGL first in odd ones, so that both meet the same load.
    const bool deviceFirst = frames % 2 == 0;
    if (!deviceFirst) drawGl();
    Clock::time_point t0 = Clock::now();
    bool ok = device.Draw();
    Clock::time_point drawn = Clock::now();
    ok &= device.Present();
    Clock::time_point t1 = Clock::now();
    if (deviceFirst) drawGl();
    if (!ok) {
      state.SkipWithError("a device call failed");
      break;
    }
    deviceTime += t1 - t0;
    presentTime += t1 - drawn;
    ++frames;
  }
  double deviceSeconds = std::chrono::duration<double>(deviceTime).count();
  double glSeconds = std::chrono::duration<double>(glTime).count();
  if (frames > 0 && deviceSeconds > 0 && glSeconds > 0) {
    state.counters["device_fps"] = frames / deviceSeconds;
    state.counters["opengl_fps"] = frames / glSeconds;
    // The device's present alone (copy into the window's picture and the window system's showing of it).
    state.counters["device_present_ms"] = std::chrono::duration<double, std::milli>(presentTime).count() / frames;
  }
  device.Stop();
  gl.Stop();
}
// The argument is the device's number of band threads: 1, and 0 for its own choice by the processor count.
BENCHMARK(BM_SpriteFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The modulated frame four ways. The argument is the device's number of band threads, as above.
void BM_ModulatedSpriteFrame(benchmark::State& state) {
  KWindowTest_Reset("sdl");
  K_TestD3D9SetBandThreads(static_cast<unsigned>(state.range(0)));
  DeviceSide shaded, fixed, general;
  GlSide gl;
  // Each device keeps the profile it was made in: the shader ones first, then the fixed-function one.
  bool started = shaded.Start(Shading::ModulateShader) && general.Start(Shading::TintShader) &&
                 fixed.Start(Shading::ModulateFixed) && gl.Start();
  if (!started) {
    state.SkipWithError("a device or the OpenGL renderer could not start (run under xvfb-run)");
    shaded.Stop();
    general.Stop();
    fixed.Stop();
    gl.Stop();
    return;
  }
  shaded.Draw();
  general.Draw();
  fixed.Draw();
  gl.Draw(true);
  std::vector<std::uint32_t> shadedPicture = shaded.Picture();
  int againstFixed = LargestDifference(shadedPicture, fixed.Picture());
  int againstGeneral = LargestDifference(shadedPicture, general.Picture());
  int againstGl = LargestDifference(shadedPicture, gl.Picture());
  std::printf("largest channel difference: shader against fixed stages %d, against the tint shader %d, against "
              "OpenGL %d\n",
              againstFixed, againstGeneral, againstGl);
  if (againstFixed > 0 || againstGeneral > 0 || againstGl > 4) state.SkipWithError("the pictures differ");

  using Clock = std::chrono::steady_clock;
  Clock::duration shadedTime{}, fixedTime{}, generalTime{}, glTime{};
  long long frames = 0;
  bool ok = true;
  auto side = [&](int which) {
    Clock::time_point start = Clock::now();
    switch (which) {
      case 0:
        ok &= shaded.Draw() && shaded.Present();
        shadedTime += Clock::now() - start;
        break;
      case 1:
        ok &= fixed.Draw() && fixed.Present();
        fixedTime += Clock::now() - start;
        break;
      case 2:
        ok &= general.Draw() && general.Present();
        generalTime += Clock::now() - start;
        break;
      default:
        gl.Draw(true);
        gl.Present();
        glTime += Clock::now() - start;
        break;
    }
  };
  for (auto _ : state) {
    // Each side leads in turn, so that all four meet the same load.
    for (int k = 0; k < 4; ++k) side(int((frames + k) % 4));
    if (!ok) {
      state.SkipWithError("a device call failed");
      break;
    }
    ++frames;
  }
  auto fps = [&](Clock::duration d) { return frames / std::chrono::duration<double>(d).count(); };
  if (frames > 0) {
    state.counters["shader_fps"] = fps(shadedTime);
    state.counters["fixed_fps"] = fps(fixedTime);
    state.counters["general_shader_fps"] = fps(generalTime);
    state.counters["opengl_fps"] = fps(glTime);
  }
  shaded.Stop();
  general.Stop();
  fixed.Stop();
  gl.Stop();
}
BENCHMARK(BM_ModulatedSpriteFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
