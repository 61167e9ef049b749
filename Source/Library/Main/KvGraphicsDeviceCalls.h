// The engine's call layer over Direct3D 9: one wrapper per method the engine uses.
//
// A wrapper passes its arguments through unchanged and returns the method's HRESULT (ReleaseComObject the new
// reference count). It checks nothing: the Device* wrappers act on D3D.Device and the Direct3D* wrappers on
// D3D.Direct3D, so their callers test DeviceExists (or Direct3DObjectExists) first; the others act on the object
// passed first. The wrappers are main-thread calls; a loader thread reaches the ones it needs through the posting
// wrappers of KvGraphicsDevice.h.
#pragma once

#include "Library/Main/KvGraphicsDevice.h"

// ---------------------------------------------------------------------------------------------------------------
// The Direct3D object

inline K_HRESULT Direct3DGetAdapterIdentifier(K_UINT adapter, K_DWORD flags, K_D3DADAPTER_IDENTIFIER9* identifier) {
  // The identifier is filled in place for the adapter index, counted from zero.
  return D3D.Direct3D->GetAdapterIdentifier(adapter, flags, identifier);
}
// Answers D3D_OK when checkFormat can serve the given usage and resource type on an adapter
// running in adapterFormat, and a failure code such as D3DERR_NOTAVAILABLE otherwise; it creates
// nothing.
inline K_HRESULT Direct3DCheckDeviceFormat(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                           K_DWORD usage, K_D3DRESOURCETYPE resourceType, K_D3DFORMAT checkFormat) {
  return D3D.Direct3D->CheckDeviceFormat(adapter, type, adapterFormat, usage, resourceType, checkFormat);
}
// Asks whether a depth-stencil format can be paired with a render-target format under the adapter
// format. Each format can pass the format check on its own and still fail this match.
inline K_HRESULT Direct3DCheckDepthStencilMatch(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                                K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) {
  return D3D.Direct3D->CheckDepthStencilMatch(adapter, type, adapterFormat, renderTargetFormat, depthStencilFormat);
}
inline K_HRESULT Direct3DGetDeviceCaps(K_UINT adapter, K_D3DDEVTYPE type, K_D3DCAPS9* caps) {
  // Reads an adapter's capabilities without a device, so it can run before one exists;
  // DeviceGetDeviceCaps reads the same structure from the created device.
  return D3D.Direct3D->GetDeviceCaps(adapter, type, caps);
}

// ---------------------------------------------------------------------------------------------------------------
// The device

inline K_HRESULT DeviceSetDialogBoxMode(K_BOOL enable) { return D3D.Device->SetDialogBoxMode(enable); }
inline K_HRESULT DeviceGetDeviceCaps(K_D3DCAPS9* caps) { return D3D.Device->GetDeviceCaps(caps); }
inline K_HRESULT DeviceGetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                                     K_IDirect3DSurface9** backBuffer) {
  // The answered surface carries an added reference that the caller must release with
  // ReleaseComObject; otherwise a later device Reset fails while the reference is held.
  return D3D.Device->GetBackBuffer(swapChain, index, type, backBuffer);
}
inline K_HRESULT DeviceCreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                     K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* shared = nullptr) {
  // A levels value of 0 asks for a full mip chain, e.g. 9 levels for 256 by 256. shared must stay
  // null unless the extended device is in use.
  return D3D.Device->CreateTexture(width, height, levels, usage, format, pool, texture, shared);
}
inline K_HRESULT DeviceCreateVolumeTexture(K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                                           K_D3DFORMAT format, K_D3DPOOL pool, K_IDirect3DVolumeTexture9** texture,
                                           K_HANDLE* shared = nullptr) {
  // The texture is width by height by depth texels; D3D.LookupVolume is of this type.
  return D3D.Device->CreateVolumeTexture(width, height, depth, levels, usage, format, pool, texture, shared);
}
inline K_HRESULT DeviceCreateCubeTexture(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                         K_D3DPOOL pool, K_IDirect3DCubeTexture9** texture,
                                         K_HANDLE* shared = nullptr) {
  // The texture has six square faces of edge texels each; CubeTextureGetCubeMapSurface and
  // CubeTextureLockRect reach a single face and level.
  return D3D.Device->CreateCubeTexture(edge, levels, usage, format, pool, texture, shared);
}
inline K_HRESULT DeviceCreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                          K_IDirect3DVertexBuffer9** buffer, K_HANDLE* shared = nullptr) {
  // length is in bytes, so 100 vertices of a 24-byte layout need 2400. fvf may be 0 when a vertex
  // declaration describes the layout.
  return D3D.Device->CreateVertexBuffer(length, usage, fvf, pool, buffer, shared);
}
inline K_HRESULT DeviceCreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                         K_IDirect3DIndexBuffer9** buffer, K_HANDLE* shared = nullptr) {
  // The index format sets the entry size: 2 bytes for 16-bit indices and 4 for 32-bit ones, so 300
  // 16-bit indices need a length of 600.
  return D3D.Device->CreateIndexBuffer(length, usage, format, pool, buffer, shared);
}
inline K_HRESULT DeviceCreateRenderTarget(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                          K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL lockable,
                                          K_IDirect3DSurface9** surface, K_HANDLE* shared = nullptr) {
  // A multisampled render target cannot be read back directly; it is first resolved into a plain
  // surface with DeviceStretchRect.
  return D3D.Device->CreateRenderTarget(width, height, format, multisample, quality, lockable, surface, shared);
}
inline K_HRESULT DeviceCreateDepthStencilSurface(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                                 K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL discard,
                                                 K_IDirect3DSurface9** surface, K_HANDLE* shared = nullptr) {
  // The multisample type and quality must match those of the render target it is used with.
  // discard lets the device drop the depth contents after a present or a depth-surface change.
  return D3D.Device->CreateDepthStencilSurface(width, height, format, multisample, quality, discard, surface, shared);
}
inline K_HRESULT DeviceUpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                     K_IDirect3DSurface9* destination, const K_POINT* destPoint) {
  // Copies from a system-memory source to a default-pool destination. A null sourceRect and a null
  // destPoint copy the whole source to the destination's origin.
  return D3D.Device->UpdateSurface(source, sourceRect, destination, destPoint);
}
inline K_HRESULT DeviceUpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) {
  // Copies the dirty regions of each level from a system-memory texture to a default-pool texture
  // of the same type, so a cube texture only goes to a cube texture.
  return D3D.Device->UpdateTexture(source, destination);
}
inline K_HRESULT DeviceGetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) {
  // Copies a non-multisampled render target into a system-memory surface of the same size and
  // format, without locking the render target itself.
  return D3D.Device->GetRenderTargetData(renderTarget, destination);
}
inline K_HRESULT DeviceStretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                   K_IDirect3DSurface9* destination, const K_RECT* destRect,
                                   K_D3DTEXTUREFILTERTYPE filter) {
  // Copies within video memory and can scale with the given filter. This is how a multisampled
  // surface is resolved into a plain one; null rectangles mean whole surfaces.
  return D3D.Device->StretchRect(source, sourceRect, destination, destRect, filter);
}
inline K_HRESULT DeviceColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) {
  return D3D.Device->ColorFill(surface, rect, color);
}
// With the system-memory pool, the surface can be the destination of DeviceGetRenderTargetData.
inline K_HRESULT DeviceCreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                   K_IDirect3DSurface9** surface, K_HANDLE* shared = nullptr) {
  return D3D.Device->CreateOffscreenPlainSurface(width, height, format, pool, surface, shared);
}
inline K_HRESULT DeviceSetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) {
  // Setting index 0 also resets the device viewport to cover the whole new target, so the viewport
  // in StateCache no longer matches the device until it is sent again. Index 0 may never be null.
  return D3D.Device->SetRenderTarget(index, target);
}
inline K_HRESULT DeviceSetDepthStencilSurface(K_IDirect3DSurface9* depth) {
  // A null surface leaves drawing without depth. A bound depth surface must be at least as large
  // as the render target.
  return D3D.Device->SetDepthStencilSurface(depth);
}
inline K_HRESULT DeviceGetDepthStencilSurface(K_IDirect3DSurface9** depth) {
  // Adds a reference to the answered surface, and the caller releases it.
  return D3D.Device->GetDepthStencilSurface(depth);
}
// Each drawing call must fall between this call and DeviceEndScene, and scenes may not nest.
inline K_HRESULT DeviceBeginScene() { return D3D.Device->BeginScene(); }
inline K_HRESULT DeviceEndScene() { return D3D.Device->EndScene(); }
inline K_HRESULT DeviceClear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                             K_DWORD stencil) {
  return D3D.Device->Clear(rectCount, rects, flags, color, z, stencil);
}
inline K_HRESULT DeviceSetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) {
  return D3D.Device->SetTransform(state, matrix);
}
inline K_HRESULT DeviceSetViewport(const K_D3DVIEWPORT9* viewport) { return D3D.Device->SetViewport(viewport); }
inline K_HRESULT DeviceSetMaterial(const K_D3DMATERIAL9* material) { return D3D.Device->SetMaterial(material); }
inline K_HRESULT DeviceGetMaterial(K_D3DMATERIAL9* material) { return D3D.Device->GetMaterial(material); }
// Setting a light does not enable it; DeviceLightEnable does that for the same index.
inline K_HRESULT DeviceSetLight(K_DWORD index, const K_D3DLIGHT9* light) { return D3D.Device->SetLight(index, light); }
inline K_HRESULT DeviceLightEnable(K_DWORD index, K_BOOL enable) { return D3D.Device->LightEnable(index, enable); }
inline K_HRESULT DeviceSetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) {
  // value is a DWORD, so float states such as fog start pass their bit pattern, as
  // StateCache.FogStart holds it.
  return D3D.Device->SetRenderState(state, value);
}
inline K_HRESULT DeviceSetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) {
  // A null texture unbinds the sampler. The device keeps the bound texture referenced until
  // another texture replaces it.
  return D3D.Device->SetTexture(sampler, texture);
}
inline K_HRESULT DeviceSetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) {
  return D3D.Device->SetTextureStageState(stage, type, value);
}
inline K_HRESULT DeviceSetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) {
  return D3D.Device->SetSamplerState(sampler, type, value);
}
inline K_HRESULT DeviceSetScissorRect(const K_RECT* rect) { return D3D.Device->SetScissorRect(rect); }
inline K_HRESULT DeviceDrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                                       K_UINT stride) {
  return D3D.Device->DrawPrimitiveUP(type, primitiveCount, vertices, stride);
}
inline K_HRESULT DeviceDrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                              K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                              const void* vertices, K_UINT stride) {
  // minVertexIndex and vertexCount bound the vertices the indices may reach; indices holds 16-bit
  // or 32-bit entries, as indexFormat says.
  return D3D.Device->DrawIndexedPrimitiveUP(type, minVertexIndex, vertexCount, primitiveCount, indices, indexFormat,
                                            vertices, stride);
}
inline K_HRESULT DeviceCreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                               K_IDirect3DVertexDeclaration9** declaration) {
  return D3D.Device->CreateVertexDeclaration(elements, declaration);
}
inline K_HRESULT DeviceSetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) {
  return D3D.Device->SetVertexDeclaration(declaration);
}
// Setting an FVF replaces the bound vertex declaration, and the reverse also holds; StateCache
// keeps the Declaration and Fvf fields for these two alternatives.
inline K_HRESULT DeviceSetFVF(K_DWORD fvf) { return D3D.Device->SetFVF(fvf); }
inline K_HRESULT DeviceCreateVertexShader(const K_DWORD* function, K_IDirect3DVertexShader9** shader) {
  return D3D.Device->CreateVertexShader(function, shader);
}
inline K_HRESULT DeviceSetVertexShader(K_IDirect3DVertexShader9* shader) { return D3D.Device->SetVertexShader(shader); }
inline K_HRESULT DeviceSetVertexShaderConstantF(K_UINT start, const float* data, K_UINT count) {
  // count is in four-float registers: start 4 with count 2 writes registers 4 and 5, eight floats
  // in all.
  return D3D.Device->SetVertexShaderConstantF(start, data, count);
}
inline K_HRESULT DeviceSetVertexShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) {
  // Each integer register takes four ints, so data must hold 4 times count values.
  return D3D.Device->SetVertexShaderConstantI(start, data, count);
}
inline K_HRESULT DeviceSetVertexShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) {
  // Each boolean register takes a single BOOL.
  return D3D.Device->SetVertexShaderConstantB(start, data, count);
}
inline K_HRESULT DeviceCreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) {
  return D3D.Device->CreatePixelShader(function, shader);
}
inline K_HRESULT DeviceSetPixelShader(K_IDirect3DPixelShader9* shader) { return D3D.Device->SetPixelShader(shader); }
inline K_HRESULT DeviceSetPixelShaderConstantF(K_UINT start, const float* data, K_UINT count) {
  // As in the vertex form, count 1 takes four floats.
  return D3D.Device->SetPixelShaderConstantF(start, data, count);
}
inline K_HRESULT DeviceSetPixelShaderConstantI(K_UINT start, const K_INT* data, K_UINT count) {
  return D3D.Device->SetPixelShaderConstantI(start, data, count);
}
inline K_HRESULT DeviceSetPixelShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT count) {
  return D3D.Device->SetPixelShaderConstantB(start, data, count);
}

// ---------------------------------------------------------------------------------------------------------------
// Textures, surfaces and buffers

inline K_HRESULT TextureGetSurfaceLevel(K_IDirect3DTexture9* texture, K_UINT level, K_IDirect3DSurface9** surface) {
  // Adds a reference to the surface of the level, which the caller releases; level 0 is the
  // largest level.
  return texture->GetSurfaceLevel(level, surface);
}
inline K_HRESULT TextureLockRect(K_IDirect3DTexture9* texture, K_UINT level, K_D3DLOCKED_RECT* locked,
                                 const K_RECT* rect, K_DWORD flags) {
  // A null rect locks the whole level. Rows advance by Pitch, which may exceed width times bytes
  // per pixel, e.g. more than 400 for 100 four-byte texels.
  return texture->LockRect(level, locked, rect, flags);
}
// Each successful lock needs this matching unlock before the texture is used in drawing.
inline K_HRESULT TextureUnlockRect(K_IDirect3DTexture9* texture, K_UINT level) { return texture->UnlockRect(level); }

inline K_HRESULT CubeTextureGetCubeMapSurface(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                              K_IDirect3DSurface9** surface) {
  return texture->GetCubeMapSurface(face, level, surface);
}
inline K_HRESULT CubeTextureLockRect(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                     K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) {
  // Works as TextureLockRect, for one face of the cube.
  return texture->LockRect(face, level, locked, rect, flags);
}
inline K_HRESULT CubeTextureUnlockRect(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level) {
  return texture->UnlockRect(face, level);
}

inline K_HRESULT SurfaceGetDesc(K_IDirect3DSurface9* surface, K_D3DSURFACE_DESC* desc) {
  // Reads the width, height, format, pool and multisample type without locking the surface.
  return surface->GetDesc(desc);
}
inline K_HRESULT SurfaceLockRect(K_IDirect3DSurface9* surface, K_D3DLOCKED_RECT* locked, const K_RECT* rect,
                                 K_DWORD flags) {
  // A render target can only be locked when it was created lockable.
  return surface->LockRect(locked, rect, flags);
}
inline K_HRESULT SurfaceUnlockRect(K_IDirect3DSurface9* surface) { return surface->UnlockRect(); }

inline K_HRESULT BufferLock(K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                            K_DWORD flags) {
  // With offset 0 and size 0 the whole buffer is locked.
  return buffer->Lock(offset, size, data, flags);
}
inline K_HRESULT BufferLock(K_IDirect3DIndexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                            K_DWORD flags) {
  return buffer->Lock(offset, size, data, flags);
}
inline K_HRESULT BufferUnlock(K_IDirect3DVertexBuffer9* buffer) { return buffer->Unlock(); }
inline K_HRESULT BufferUnlock(K_IDirect3DIndexBuffer9* buffer) { return buffer->Unlock(); }

// The object is freed when the count reaches 0, and the caller's pointer must not be used after
// that.
inline K_ULONG ReleaseComObject(K_IUnknown* object) { return object->Release(); }
