// The main-thread wrappers of the device calls a loading path reaches besides the staging pools' own: creating
// textures, surfaces, buffers and shaders, filling and updating them, reaching their surfaces, locking and
// unlocking. With the loader flag set off the main thread the call is posted and the loader thread waits for the
// main thread's answer; otherwise it is made at once.
//
// Depends on: the call layer (KvGraphicsDeviceCalls.h), the main-thread requests (KvMainThreadCall.h).
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvMainThreadCall.h"

using mainthreadcall::Run;

namespace {

// A creating call without a device is refused as the device would refuse it.
template <typename F>
K_HRESULT WithDevice(int fromLoaderThread, F&& f) {
  // The device test runs inside the lambda handed to Run, so it happens wherever the call is
  // finally made (on the main thread when posted), not on the caller's thread. Without a device
  // the result is K_D3DERR_INVALIDCALL and f is never called. The lambda captures f by reference.
  return Run(fromLoaderThread, [&]() -> K_HRESULT { return D3D.Device != nullptr ? f() : K_D3DERR_INVALIDCALL; });
}

}  // namespace

// Every argument, the out pointer included, reaches the lambda by reference, so the device call
// writes its result straight into the caller's variable.
K_HRESULT CreateDepthStencilSurfaceOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                                K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL discard,
                                                K_IDirect3DSurface9** surface, int fromLoaderThread) {
  return WithDevice(fromLoaderThread, [&] {
    return DeviceCreateDepthStencilSurface(width, height, format, multisample, quality, discard, surface);
  });
}

// A cube texture has one edge length for all six faces, so only one size is passed on.
K_HRESULT CreateCubeTextureOnMainThread(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                        K_D3DPOOL pool, K_IDirect3DCubeTexture9** texture, int fromLoaderThread) {
  return WithDevice(fromLoaderThread,
                    [&] { return DeviceCreateCubeTexture(edge, levels, usage, format, pool, texture); });
}

// Returns nothing: the result of the fill, and the K_D3DERR_INVALIDCALL of a missing device, are
// both dropped.
void ColorFillOnMainThread(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color, int fromLoaderThread) {
  WithDevice(fromLoaderThread, [&] { return DeviceColorFill(surface, rect, color); });
}

// Copies the source texture's contents into the destination through the device. Without a device
// it is refused like the creating calls.
K_HRESULT UpdateTextureOnMainThread(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination,
                                    int fromLoaderThread) {
  return WithDevice(fromLoaderThread, [&] { return DeviceUpdateTexture(source, destination); });
}

// Vertex and pixel shaders are both created from a token stream (function), and both are refused
// when there is no device.
K_HRESULT CreateVertexShaderOnMainThread(const K_DWORD* function, K_IDirect3DVertexShader9** shader,
                                         int fromLoaderThread) {
  return WithDevice(fromLoaderThread, [&] { return DeviceCreateVertexShader(function, shader); });
}

K_HRESULT CreatePixelShaderOnMainThread(const K_DWORD* function, K_IDirect3DPixelShader9** shader,
                                        int fromLoaderThread) {
  return WithDevice(fromLoaderThread, [&] { return DeviceCreatePixelShader(function, shader); });
}

// Unlike the other creators, this turns the HRESULT into 0 or -1. A missing device gives -1,
// because K_D3DERR_INVALIDCALL is a failure code.
int CreateVertexBufferOnMainThread(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                   K_IDirect3DVertexBuffer9** buffer, int fromLoaderThread) {
  const K_HRESULT hr =
      WithDevice(fromLoaderThread, [&] { return DeviceCreateVertexBuffer(length, usage, fvf, pool, buffer); });
  return K_SUCCEEDED(hr) ? 0 : -1;
}

// Behaves like the vertex buffer case: 0 on success and -1 on any failure, a missing device
// included.
int CreateIndexBufferOnMainThread(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                  K_IDirect3DIndexBuffer9** buffer, int fromLoaderThread) {
  const K_HRESULT hr =
      WithDevice(fromLoaderThread, [&] { return DeviceCreateIndexBuffer(length, usage, format, pool, buffer); });
  return K_SUCCEEDED(hr) ? 0 : -1;
}

// The surface, lock and unlock calls below go through Run directly, with no device test. They act
// on an object that already exists rather than asking the device to create one.
K_HRESULT GetSurfaceLevelOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, K_IDirect3DSurface9** surface,
                                      int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return TextureGetSurfaceLevel(texture, level, surface); });
}

// locked is filled in by the call. rect and flags are passed to the lock unchanged.
K_HRESULT LockTextureOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, K_D3DLOCKED_RECT* locked,
                                  const K_RECT* rect, K_DWORD flags, int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return TextureLockRect(texture, level, locked, rect, flags); });
}

K_HRESULT UnlockTextureOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return TextureUnlockRect(texture, level); });
}

// The same as the texture case, with the cube face chosen by face.
K_HRESULT GetCubeMapSurfaceOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                        K_IDirect3DSurface9** surface, int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return CubeTextureGetCubeMapSurface(texture, face, level, surface); });
}

K_HRESULT LockCubeTextureOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                      K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags,
                                      int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return CubeTextureLockRect(texture, face, level, locked, rect, flags); });
}

K_HRESULT UnlockCubeTextureOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                        int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return CubeTextureUnlockRect(texture, face, level); });
}

// Overloaded on the buffer type: this version takes a vertex buffer, the next an index buffer, and
// both end in BufferLock.
K_HRESULT LockBufferOnMainThread(K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                                 K_DWORD flags, int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return BufferLock(buffer, offset, size, data, flags); });
}

K_HRESULT LockBufferOnMainThread(K_IDirect3DIndexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                                 K_DWORD flags, int fromLoaderThread) {
  return Run(fromLoaderThread, [&] { return BufferLock(buffer, offset, size, data, flags); });
}

// Returns nothing: the unlock's result is dropped, for vertex and index buffers alike.
void UnlockBufferOnMainThread(K_IDirect3DVertexBuffer9* buffer, int fromLoaderThread) {
  Run(fromLoaderThread, [&] { return BufferUnlock(buffer); });
}

void UnlockBufferOnMainThread(K_IDirect3DIndexBuffer9* buffer, int fromLoaderThread) {
  Run(fromLoaderThread, [&] { return BufferUnlock(buffer); });
}
