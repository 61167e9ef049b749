// Clearing the draw target, presenting a finished frame into the window (the software present through GDI, with
// the 320x240 emulation, a present source rectangle and window scaling), the vertical-sync wait on DirectDraw's
// blank, the repaint timer of the front screen, and copying a rectangle of a draw target into a graphic.
//
// Dependencies: the draw settings and draw target (KvGraphicsSettings), the DirectDraw object (KvGraphicsDirect3D),
// the on-screen log, memory images, the GDI and window calls of the platform, the shell's window state, the timer.
#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvOnScreenLog.h"
#include "Library/Main/KvTimer.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Graphics/KDirectDraw.h"
#include "Platform/Kernel/KKernel.h"

namespace {

constexpr K_UINT_PTR kRepaintTimerId = 0x7FFF;
constexpr K_UINT kRepaintPeriodMs = 32;
constexpr long long kSyncMarginUs = 3000;
constexpr long long kUnknownSyncThresholdUs = 4000;

long long MicrosecondsNow() { return static_cast<long long>(ReadMicrosecondTimer()); }

bool EmulatingSmallScreen() { return Screen.Emulate320x240 != 0 || Screen.HalfSizeMode != 0; }

int RectWidth(const K_RECT& r) { return r.right - r.left; }
int RectHeight(const K_RECT& r) { return r.bottom - r.top; }

// The image the software renderer clears or copies for a draw target: a graphic's own image or the screen.
MEMIMG* SoftwareImageOfTarget(int target) {
  if (target == kDrawTargetBackScreen || target == kDrawTargetFrontScreen || target == -3 || target == -5)
    return &SoftwarePrimaryScreen;
  GraphicHandleRecord* record = LookUpGraphicHandle(target, 0);
  return record != nullptr ? &record->SoftImage : &SoftwarePrimaryScreen;
}

// A BITMAPINFO with room for the three colour masks behind the header.
struct BitfieldsInfo {
  K_BITMAPINFOHEADER Header;
  K_DWORD Masks[3];
};

// A see-through layered window: the screen image, read back as a view of its pixels, goes through the layered
// update instead of GDI.
void PresentScreenToLayeredWindow(const MEMIMG& screen) {
  BaseImage view{};
  view.Format = *screen.Store->Format;
  view.Width = Screen.ScreenWidth;
  view.Height = Screen.ScreenHeight;
  view.Pitch = screen.Store->Pitch;
  view.Pixels = screen.Pixels;
  PresentToLayeredWindow(&view, nullptr, nullptr, view.Format.AlphaMask != 0 ? 1 : 0, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Clear

int ClearDrawTarget(const K_RECT* rect) {
  FinishPendingMaskApply();
  if (rect != nullptr && (rect->left < 0 || rect->top < 0)) rect = nullptr;
  if (Screen.HardwareRendering != 0) {
    if (D3D.Device == nullptr) return 0;
    FlushVertexBatch(0);
    EndDeviceScene();
    const DrawTargetState& t = GraphicsBase.Target;
    const int width = t.TargetWidth > 0 ? t.TargetWidth : Screen.ScreenWidth;
    const int height = t.TargetHeight > 0 ? t.TargetHeight : Screen.ScreenHeight;
    SetDeviceViewportRect(0, 0, width, height);
    // A clear is never masked: while drawing goes into the mask screen, the real target is bound for it.
    K_IDirect3DSurface9* target = CurrentTargetSurface();
    const bool masked = GraphicsBase.MaskDrawingActive != 0 && StateCache.RenderTargets[0] != target;
    if (masked) SetDeviceRenderTarget(0, target);
    const K_D3DCOLOR colour = static_cast<K_D3DCOLOR>((Screen.ClearR & 0xFF) << 16 | (Screen.ClearG & 0xFF) << 8 |
                                                      (Screen.ClearB & 0xFF));
    // Depth is cleared with the colour where the target has a depth surface bound: a graphic target larger than
    // the default buffer has none, and a clear naming one would be refused whole.
    K_IDirect3DSurface9* depth = nullptr;
    if (D3D.DepthStencil != nullptr && K_SUCCEEDED(DeviceGetDepthStencilSurface(&depth)) && depth != nullptr)
      ReleaseComObject(depth);
    const K_DWORD flags = K_D3DCLEAR_TARGET | (depth != nullptr ? K_D3DCLEAR_ZBUFFER : 0);
    DeviceClear(rect != nullptr ? 1 : 0, rect, flags, colour, 1.0f, 0);
    if (masked) SelectDeviceMaskTarget();
    const K_RECT& area = GraphicsBase.Draw.DrawArea;
    if (area.right > area.left && area.bottom > area.top)
      SetDeviceViewportRect(area.left, area.top, area.right, area.bottom);
    return 0;
  }
  MEMIMG* image = SoftwareImageOfTarget(GraphicsBase.Target.Targets[0]);
  if (!IsMemImgValid(image)) return 0;
  const K_DWORD value = PackColorCode(image->Store->Format, Screen.ClearR, Screen.ClearG, Screen.ClearB, 255);
  FillMemImgRaw(image, rect, value);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Vertical sync

void WaitForVerticalSync() {
  // The threshold needs the refresh interval, which may still be being measured beside start-up.
  FinishRefreshMeasurement();
  WaitForVerticalSyncMeasured();
}

void WaitForVerticalSyncMeasured() {
  K_IDirectDraw7* draw = GraphicsDisplay.DirectDraw;
  if (draw == nullptr) return;
  const long long threshold =
      GraphicsDisplay.RefreshInterval >= 0 ? GraphicsDisplay.RefreshInterval - kSyncMarginUs : kUnknownSyncThresholdUs;
  auto elapsed = [] { return MicrosecondsNow() - static_cast<long long>(GraphicsDisplay.LastVerticalBlank); };
  if (elapsed() >= threshold) {
    draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
    GraphicsDisplay.LastVerticalBlank = ReadMicrosecondTimer();
    K_Sleep(0);
    return;
  }
  // Sleep in 1 ms steps until shortly before the blank, so that a frame does not spin the processor.
  K_Sleep(0);
  while (elapsed() < threshold) K_Sleep(1);
  draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
  GraphicsDisplay.LastVerticalBlank = ReadMicrosecondTimer();
}

// ---------------------------------------------------------------------------------------------------------------
// Present

namespace {

// The device's present: the sub back buffer onto the back buffer, then the swap chain into the window.
int PresentThroughSwapChain(const K_RECT* rect, K_RECT S, K_RECT D, bool half) {
  const int W = Screen.ScreenWidth, H = Screen.ScreenHeight;
  FlushVertexBatch(0);
  EndDeviceScene();
  if (WinState.LayeredColorKey != 0 && WinState.LayeredPerPixelAlpha != 0 && IsWindowedMode() != 0) {
    // A see-through layered window: the screen is read back and goes through the layered update.
    if (GetVerticalSyncWait() != 0) WaitForVerticalSync();
    const DrawTargetState& t = GraphicsBase.Target;
    const int target = t.Targets[0], index = t.SurfaceIndex[0];
    if (target != kDrawTargetBackScreen || index != 0) SelectDrawTarget(kDrawTargetBackScreen);
    const K_RECT all{0, 0, W, H};
    BaseImage image{};
    const int read = ReadBackRenderTarget(&all, &image, kDrawTargetBackScreen, 0, 1, 0);
    if (read == 0) {
      PresentToLayeredWindow(&image, nullptr, nullptr, image.Format.AlphaMask != 0 ? 1 : 0, 0);
      EndRenderTargetReadBack();
    }
    if (target != kDrawTargetBackScreen || index != 0) SelectDrawTarget(target);
    return read == 0 ? 0 : -1;
  }
  if (half) {
    D = K_RECT{0, 0, 640, 480};
    S = K_RECT{0, 0, 320, 240};
  }
  if (D3D.SubBackBuffer != nullptr && D3D.BackBuffer != nullptr && D3D.Device != nullptr &&
      K_FAILED(DeviceStretchRect(D3D.SubBackBuffer, nullptr, D3D.BackBuffer, nullptr, K_D3DTEXF_NONE)))
    return -1;
  if (D3D.SwapChain == nullptr) return 0;
  const long long t = MicrosecondsNow();
  if (WinState.Minimised == 0) {
    K_HWND window = GetDrawTargetWindow();
    K_HRESULT hr;
    const bool windowed = IsWindowedMode() != 0;
    if (windowed && rect == nullptr) {
      GraphicsDisplay.LastPresentSource = S;
      GraphicsDisplay.LastPresentDest = D;
      hr = D3D.SwapChain->Present(&S, &D, window, nullptr, 0);
    } else if (windowed) {
      // An empty client area has no size to map the rectangle by.
      if (RectWidth(D) == 0 || RectHeight(D) == 0) return -1;
      const K_RECT source{rect->left * W / RectWidth(D) + D.left, rect->top * H / RectHeight(D) + D.top,
                          rect->right * W / RectWidth(D) + D.left, rect->bottom * H / RectHeight(D) + D.top};
      hr = D3D.SwapChain->Present(&source, rect, window, nullptr, 0);
    } else if (!half && GraphicsDisplay.PresentSourceRectSet == 0) {
      hr = D3D.SwapChain->Present(nullptr, nullptr, window, nullptr, 0);
    } else {
      hr = D3D.SwapChain->Present(&S, &D, window, nullptr, 0);
    }
    if (K_FAILED(hr)) return -1;
  }
  if (WinState.RunWhileInactive != 0 && GetVerticalSyncWait() != 0 && MicrosecondsNow() - t < 500)
    WaitForVerticalSync();
  return 0;
}

}  // namespace

int PresentToWindow(const K_RECT* rect) {
  const int W = Screen.ScreenWidth, H = Screen.ScreenHeight;
  K_RECT C{};
  if (rect != nullptr) {
    // A rectangle from the program must lie in the picture it names: the client area (or the screen).
    int limitW = W, limitH = H;
    if (IsWindowedMode() != 0) QueryWindowClientSize(&limitW, &limitH);
    if (rect->left < 0 || rect->top < 0 || rect->left >= rect->right || rect->top >= rect->bottom ||
        rect->right > limitW || rect->bottom > limitH)
      return -1;
    const K_RECT& last = GraphicsDisplay.LastPresentSource;
    // Before the first plain present (or with an empty client area) there is nothing to map the rectangle by.
    if (RectWidth(last) == 0 || RectHeight(last) == 0) return -1;
    C.left = rect->left * W / RectWidth(last) + last.left;
    C.top = rect->top * H / RectHeight(last) + last.top;
    C.right = rect->right * W / RectWidth(last) + last.left;
    C.bottom = rect->bottom * H / RectHeight(last) + last.top;
    if (C.left == C.right || C.top == C.bottom) return -1;
  }
  K_RECT S = GraphicsDisplay.PresentSourceRectSet != 0 ? GraphicsDisplay.PresentSourceRect : K_RECT{0, 0, W, H};
  const bool half = EmulatingSmallScreen() && W == 640 && H == 480;
  if (half) S = K_RECT{0, 0, 320, 240};
  K_RECT D{0, 0, W, H};
  if (IsWindowedMode() != 0) {
    int clientWidth = 0, clientHeight = 0;
    QueryWindowClientSize(&clientWidth, &clientHeight);
    if (half) {
      D = K_RECT{0, 0, clientWidth, clientHeight};
    } else {
      double scaleX = 1, scaleY = 1;
      GetWindowScale(&scaleX, &scaleY);
      D = K_RECT{0, 0, static_cast<int>(clientWidth * scaleX), static_cast<int>(clientHeight * scaleY)};
    }
    if (WinState.ToolBarInUse != 0) {
      // The picture sits below the tool bar.
      K_RECT client{};
      K_GetClientRect(GetDrawTargetWindow(), &client);
      D.top = client.bottom - D.bottom;
      D.bottom = client.bottom;
    }
  }

  if (Screen.HardwareRendering != 0) return PresentThroughSwapChain(rect, S, D, half);

  // The software present.
  MEMIMG& screen = SoftwarePrimaryScreen;
  if (!IsMemImgValid(&screen)) return 0;
  if (GetVerticalSyncWait() != 0) WaitForVerticalSync();
  // Only a window-mode window is layered: in full screen the picture goes through GDI, or it would never show.
  if (WinState.LayeredColorKey != 0 && WinState.LayeredPerPixelAlpha != 0 && IsWindowedMode() != 0) {
    PresentScreenToLayeredWindow(screen);
    return 0;
  }
  const PixelFormatInfo* format = screen.Store->Format;
  BitfieldsInfo info{};
  info.Header.biSize = 40;
  info.Header.biWidth = screen.Store->Pitch / format->BytesPerPixel;
  info.Header.biHeight = -H;
  info.Header.biPlanes = 1;
  info.Header.biBitCount = format->BitsPerPixel;
  info.Header.biCompression = K_BI_BITFIELDS;
  info.Masks[0] = format->RedMask;
  info.Masks[1] = format->GreenMask;
  info.Masks[2] = format->BlueMask;
  const auto* bmi = reinterpret_cast<const K_BITMAPINFO*>(&info);
  K_HWND window = GetDrawTargetWindow();
  if (window == nullptr) return 0;  // no window yet: GetDC would give the screen's
  K_HDC dc = K_GetDC(window);
  if (dc == nullptr) return 0;
  const void* bits = screen.Pixels;
  // GDI measures the source y of a top-down picture from its bottom: every source y is H - bottom.
  if (half) {
    GraphicsDisplay.LastPresentSource = GraphicsDisplay.LastPresentDest = K_RECT{0, 0, 640, 480};
    K_StretchDIBits(dc, 0, 0, 640, 480, 0, 240, 320, 240, bits, bmi, K_DIB_RGB_COLORS, K_SRCCOPY);
  } else if (rect != nullptr) {
    K_StretchDIBits(dc, rect->left, rect->top, RectWidth(*rect), RectHeight(*rect), C.left, H - C.bottom,
                    RectWidth(C), RectHeight(C), bits, bmi, K_DIB_RGB_COLORS, K_SRCCOPY);
  } else if (GraphicsDisplay.PresentSourceRectSet != 0) {
    GraphicsDisplay.LastPresentSource = S;
    GraphicsDisplay.LastPresentDest = D;
    K_StretchDIBits(dc, 0, 0, RectWidth(D), RectHeight(D), S.left, H - S.bottom, RectWidth(S), RectHeight(S), bits,
                    bmi, K_DIB_RGB_COLORS, K_SRCCOPY);
  } else {
    GraphicsDisplay.LastPresentSource = K_RECT{0, 0, RectWidth(D), RectHeight(D)};
    if (W == RectWidth(D) && H == RectHeight(D)) {
      K_SetDIBitsToDevice(dc, 0, 0, static_cast<K_DWORD>(W), static_cast<K_DWORD>(H), 0, 0, 0,
                          static_cast<K_UINT>(H), bits, bmi, K_DIB_RGB_COLORS);
    } else {
      K_StretchDIBits(dc, 0, 0, RectWidth(D), RectHeight(D), 0, 0, W, H, bits, bmi, K_DIB_RGB_COLORS, K_SRCCOPY);
    }
  }
  K_ReleaseDC(window, dc);
  return 0;
}

int PresentBackBuffer(const K_RECT* rect) {
  FinishPendingMaskApply();
  GraphicsDisplay.PresentInProgress = 1;
  // A present asked for by the on-screen log's own drawing: the outer present finishes the frame.
  if (GraphicsDisplay.OnScreenLogDrawing != 0) return 0;
  if (EngineStatus.Initialised == 0 || IsMainWindowClosed() != 0) {
    GraphicsDisplay.PresentInProgress = 0;
    return -1;
  }
  if (IsOnScreenLogEnabled() != 0) {
    DrawSettings& d = GraphicsBase.Draw;
    const K_RECT area = d.DrawArea, rawArea = Screen.SavedDrawArea;
    const int mode = d.BlendMode, param = d.BlendParam;
    const std::uint32_t bright = d.DrawBright;
    SetDrawClipRect(0, 0, Screen.ScreenWidth, Screen.ScreenHeight);
    SetDrawBlending(0, 0);
    SetDrawBrightness(255, 255, 255);
    GraphicsDisplay.OnScreenLogDrawing = 1;
    DrawOnScreenLog();
    GraphicsDisplay.OnScreenLogDrawing = 0;
    SetDrawClipRect(area.left, area.top, area.right, area.bottom);
    // The setter saved the clipped area; device recovery must see the caller's own arguments again.
    Screen.SavedDrawArea = rawArea;
    SetDrawBlending(mode, param);
    SetDrawBrightness(static_cast<int>((bright >> 16) & 0xFF), static_cast<int>((bright >> 8) & 0xFF),
                      static_cast<int>(bright & 0xFF));
  }
  PresentToWindow(rect);
  GraphicsDisplay.PresentInProgress = 0;
  return 0;
}

int PresentFrame() { return PresentBackBuffer(nullptr); }

int RefreshWindowFromBackBuffer() {
  if (Screen.HardwareRendering != 0 && IsWindowedMode() == 0) EnsureSubBackBufferTarget();
  return PresentBackBuffer(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// The sub back buffer

int CreateSubBackBuffer() {
  if (D3D.Device == nullptr) return -1;
  if (D3D.SubBackBuffer != nullptr) ReleaseComObject(D3D.SubBackBuffer);
  D3D.SubBackBuffer = nullptr;
  if (K_FAILED(DeviceCreateRenderTarget(
          static_cast<K_UINT>(Screen.ScreenWidth), static_cast<K_UINT>(Screen.ScreenHeight), BackBufferFormat,
          static_cast<K_D3DMULTISAMPLE_TYPE>(D3DSettings.MultisampleType), D3DSettings.MultisampleQuality, 0,
          &D3D.SubBackBuffer, nullptr))) {
    D3D.SubBackBuffer = nullptr;
    return WriteLogText("サブバックバッファの作成に失敗しました\n");
  }
  return 0;
}

int EnsureSubBackBufferTarget() {
  if (D3D.SubBackBuffer != nullptr) return 0;
  FinishDeferredMaskDrawing();  // into the back buffer it copies
  FlushVertexBatch(0);
  EndDeviceScene();
  if (CreateSubBackBuffer() != 0) return -1;
  DeviceStretchRect(D3D.BackBuffer, nullptr, D3D.SubBackBuffer, nullptr, K_D3DTEXF_NONE);
  if (StateCache.Force != 0) {
    FlushVertexBatch(0);
    DeviceSetRenderTarget(0, D3D.SubBackBuffer);
    StateCache.RenderTargets[0] = D3D.SubBackBuffer;
    K_D3DSURFACE_DESC desc{};
    SurfaceGetDesc(D3D.SubBackBuffer, &desc);
    const K_D3DVIEWPORT9 viewport{0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
    DeviceSetViewport(&viewport);
    StateCache.Viewport = viewport;
  }
  // The force flag is the caller's: what it was before stays.
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Read-back

namespace {

struct ReadBackState {
  int Active = 0;
  K_IDirect3DSurface9* LockedDirectly = nullptr;
  K_IDirect3DSurface9* Staging = nullptr;
  int StagingSlot = -1;
} ReadBack;

}  // namespace

int ReadBackRenderTarget(const K_RECT* rect, BaseImage* image, int target, int index, int readOnly, int tile) {
  if (Screen.HardwareRendering != 0) {
    FinishDeferredMaskDrawing();
    FlushVertexBatch(0);
    EndDeviceScene();
  }
  const DrawTargetState& t = GraphicsBase.Target;
  if (target == -1) {
    target = t.Targets[0];
    index = t.SurfaceIndex[0];
  } else if (index == -1) {
    index = 0;
  }
  GraphicHandleRecord* record = target >= 0 ? LookUpGraphicHandle(target, 0) : nullptr;
  const int width = record != nullptr ? record->Width : (t.TargetWidth > 0 ? t.TargetWidth : Screen.ScreenWidth);
  const int height = record != nullptr ? record->Height : (t.TargetHeight > 0 ? t.TargetHeight : Screen.ScreenHeight);
  if (rect == nullptr || rect->left < 0 || rect->left >= rect->right || rect->right > width || rect->top < 0 ||
      rect->top >= rect->bottom || rect->bottom > height)
    return -1;
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  std::memset(image, 0, sizeof(BaseImage));
  if (Screen.HardwareRendering != 0) {
    if (D3D.Device == nullptr) return -1;
    K_IDirect3DSurface9* source = nullptr;
    K_D3DFORMAT format;
    bool direct = false;
    K_RECT from = *rect;  // in the source surface's own pixels
    if (record != nullptr) {
      GraphicImageStore* store = record->Store;
      if (store == nullptr || store->Tiles == nullptr || tile < 0 || tile >= store->TileCount || index < 0 ||
          index > 5)
        return -1;
      GraphicTextureTile& texture = store->Tiles[tile];
      // The rectangle is the graphic's: it must lie in the part the tile holds, which sits at the piece's place in
      // the tile's texture (a cut of a larger graphic, or a later tile).
      const GraphicDrawPiece* piece = nullptr;
      for (int i = 0; i < record->DrawPieceCount && piece == nullptr; ++i)
        if (record->Pieces[i].Tile == &texture) piece = &record->Pieces[i];
      if (piece == nullptr || rect->left < piece->DestX || rect->top < piece->DestY ||
          rect->right > piece->DestX + piece->Width || rect->bottom > piece->DestY + piece->Height)
        return -1;
      from = K_RECT{rect->left - piece->DestX + piece->SourceX, rect->top - piece->DestY + piece->SourceY,
                    rect->right - piece->DestX + piece->SourceX, rect->bottom - piece->DestY + piece->SourceY};
      source = static_cast<K_IDirect3DSurface9*>(texture.MultisampleSurface != nullptr ? texture.MultisampleSurface
                                                                                        : texture.Surfaces[index]);
      format = TextureFormatTable[store->FormatIndex];
    } else {
      source = D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
      format = BackBufferFormat;
      direct = D3DSettings.BackBufferLock != 0;
    }
    const PixelFormatInfo* pixelFormat = GetColorDataForD3DFormat(format);
    if (source == nullptr || pixelFormat == nullptr) return -1;
    const K_DWORD flags = readOnly != 0 ? K_D3DLOCK_READONLY : 0;
    K_D3DLOCKED_RECT locked{};
    if (direct && K_SUCCEEDED(SurfaceLockRect(source, &locked, &from, flags))) {
      ReadBack.LockedDirectly = source;
    } else {
      K_IDirect3DSurface9* target = nullptr;
      if (K_FAILED(DeviceCreateRenderTarget(static_cast<K_UINT>(w), static_cast<K_UINT>(h), format, 0, 0, 0,
                                                  &target, nullptr)))
        return WriteLogText("バックバッファロック用描画可能サーフェスの作成に失敗しました\n");
      int slot;
      while ((slot = AcquireStagingSurface(w, h, format, 0)) < 0) {
        if (ProcessFrameMessages() != 0) {
          WriteLogText("バックバッファロック用システムメモリサーフェスの作成に失敗しました\n");
          ReleaseComObject(target);
          return -1;
        }
        K_Sleep(1);
      }
      K_IDirect3DSurface9* staging = StagingPools.Surfaces[slot].Object;
      // A copy the device refuses (a surface it cannot read from) fails the read-back: its pixels are not there.
      K_HRESULT hr = DeviceStretchRect(source, &from, target, nullptr, K_D3DTEXF_NONE);
      if (K_SUCCEEDED(hr)) hr = DeviceGetRenderTargetData(target, staging);
      if (K_SUCCEEDED(hr)) hr = SurfaceLockRect(staging, &locked, nullptr, flags);
      ReleaseComObject(target);
      if (K_FAILED(hr)) {
        ReleaseStagingSurfaceUse(slot, 0);
        return -1;
      }
      ReadBack.Staging = staging;
      ReadBack.StagingSlot = slot;
    }
    image->Format = *pixelFormat;
    image->Pitch = locked.Pitch;
    image->Pixels = static_cast<std::uint8_t*>(locked.pBits);
  } else {
    const MEMIMG* source = record != nullptr ? &record->SoftImage : &SoftwarePrimaryScreen;
    if (!IsMemImgValid(source)) return -1;
    const PixelFormatInfo* format = source->Store->Format;
    image->Format = *format;
    image->Pitch = source->Store->Pitch;
    image->Pixels = source->Pixels + format->BytesPerPixel * rect->left + source->Store->Pitch * rect->top;
  }
  image->Width = w;
  image->Height = h;
  ReadBack.Active = 1;
  return 0;
}

int EndRenderTargetReadBack() {
  if (ReadBack.Active == 0) return 0;
  if (ReadBack.Staging != nullptr) {
    SurfaceUnlockRect(ReadBack.Staging);
    ReleaseStagingSurfaceUse(ReadBack.StagingSlot, 0);
  } else if (ReadBack.LockedDirectly != nullptr) {
    SurfaceUnlockRect(ReadBack.LockedDirectly);
  }
  ReadBack = ReadBackState{};
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Repaint timer

int StartRepaintTimer(int on) {
  if (on != 0 && WinState.MainWindow != nullptr)
    K_SetTimer(WinState.MainWindow, kRepaintTimerId, kRepaintPeriodMs, RepaintTimerProc);
  return 0;
}

void RepaintTimerProc(K_HWND window, K_UINT, K_UINT_PTR, K_DWORD) {
  K_KillTimer(window, kRepaintTimerId);
  const DrawTargetState& t = GraphicsBase.Target;
  if (t.Targets[0] != kDrawTargetFrontScreen || t.SurfaceIndex[0] != 0 || WinState.LayeredColorKey != 0 ||
      WinState.LayeredPerPixelAlpha != 0)
    return;
  if (IsWindowActive() != 0) RefreshWindowFromBackBuffer();
  K_SetTimer(window, kRepaintTimerId, kRepaintPeriodMs, RepaintTimerProc);
}

// ---------------------------------------------------------------------------------------------------------------
// Copies

int CopyTargetRectToGraphic(int sourceTarget, int surfaceIndex, int x1, int y1, int x2, int y2, int destX, int destY,
                            int destGraphic) {
  GraphicHandleRecord* dest = LookUpGraphicHandle(destGraphic, 0);
  if (dest == nullptr || dest->Store == nullptr) return -1;
  if (Screen.HardwareRendering != 0 && D3D.Device != nullptr) {
    FinishDeferredMaskDrawing();
    FlushVertexBatch(0);
    EndDeviceScene();
  }
  GraphicHandleRecord* source = sourceTarget >= 0 ? LookUpGraphicHandle(sourceTarget, 0) : nullptr;
  // A screen source is bounded by the screen, whatever target is current.
  const int width = source != nullptr ? source->Width : Screen.ScreenWidth;
  const int height = source != nullptr ? source->Height : Screen.ScreenHeight;
  if (x1 < 0 || x1 >= x2 || x2 > width || y1 < 0 || y1 >= y2 || y2 > height) return -1;
  if (static_cast<long long>(destX) + (x2 - x1) > dest->Width ||
      static_cast<long long>(destY) + (y2 - y1) > dest->Height || destX < 0 || destY < 0)
    return -1;
  const K_RECT r{x1, y1, x2, y2};
  if (!dest->Store->Params.Software)
    return CopyTargetRectOnDevice(sourceTarget, surfaceIndex, r, destX, destY, destGraphic);
  const MEMIMG* image = source != nullptr ? &source->SoftImage : &SoftwarePrimaryScreen;
  CopyMemImgRect(&dest->SoftImage, image, &r, destX, destY);
  return 0;
}

int CopyDrawTargetToGraphic(int x1, int y1, int x2, int y2, int graphic) {
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  if (record == nullptr || record->Width != x2 - x1 || record->Height != y2 - y1) return -1;
  const DrawTargetState& t = GraphicsBase.Target;
  return CopyTargetRectToGraphic(t.Targets[0], t.SurfaceIndex[0], x1, y1, x2, y2, 0, 0, graphic);
}
