// The Direct3D 9 device's scene and draws: BeginScene and EndScene, Clear, and the draws from memory and from
// buffers. A draw gathers the device's bindings into the pipeline's state block (textures, shaders, lights, targets)
// and hands the call to the pipeline; vertices read from streams other than 0, or per instance, are gathered into
// one interleaved copy first.
//
// Dependencies: the pipeline (K_D3D9DrawPrimitives, fills), the resources and shader objects.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

// Vertices a primitive count of a type needs, 0 for an unknown type.
K_ULONGLONG VerticesFor(K_D3DPRIMITIVETYPE type, K_UINT count) {
  // Counts are widened to 64 bits so large primitive counts cannot wrap. A list of 4 triangles
  // needs 12 vertices, a strip or fan of 4 needs 6, and a line strip of 3 needs 4.
  switch (type) {
    case K_D3DPT_POINTLIST: return count;
    case K_D3DPT_LINELIST: return 2ull * count;
    case K_D3DPT_LINESTRIP: return count + 1ull;
    case K_D3DPT_TRIANGLELIST: return 3ull * count;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return count + 2ull;
    // Unknown types give 0, which callers treat as invalid; a point list of 0 primitives also
    // gives 0.
    default: return 0;
  }
}

}  // namespace

// ---- the scene and Clear ----

K_HRESULT KD3D9Device::BeginScene() {
  if (K_HRESULT hr = KD3D9Enter("BeginScene", "%s", ""); hr != K_D3D_OK) return hr;
  // Scenes do not nest: a second BeginScene before EndScene is refused.
  if (inScene_) return K_D3DERR_INVALIDCALL;
  // Draw refuses to run unless this flag is set.
  inScene_ = true;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::EndScene() {
  if (K_HRESULT hr = KD3D9Enter("EndScene", "%s", ""); hr != K_D3D_OK) return hr;
  // EndScene without an open scene is refused.
  if (!inScene_) return K_D3DERR_INVALIDCALL;
  inScene_ = false;
  return K_D3D_OK;
}

// Clears rectangles (or the whole viewport), each cut to the viewport and, with the scissor test on, to the
// scissor rectangle.
K_HRESULT KD3D9Device::Clear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                             K_DWORD stencil) {
  if (K_HRESULT hr = KD3D9Enter("Clear", "%u, %p, 0x%X, 0x%08X, %g, %u", rectCount, static_cast<const void*>(rects),
                                flags, color, static_cast<double>(z), stencil);
      hr != K_D3D_OK)
    return hr;
  // A rect count needs a rect array, and flags must be a non-empty mix of target, z-buffer and
  // stencil.
  if ((rectCount != 0 && rects == nullptr) || flags == 0 ||
      (flags & ~(K_D3DCLEAR_TARGET | K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL)) != 0)
    return K_D3DERR_INVALIDCALL;
  // Depth or stencil clears need a depth surface. If depth_ is null, the first test short-circuits
  // before its format is read. A stencil clear also needs a format with stencil bits.
  if (((flags & (K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL)) && depth_ == nullptr) ||
      ((flags & K_D3DCLEAR_STENCIL) && K_D3D9StencilBits(depth_->Desc().Format) == 0))
    return K_D3DERR_INVALIDCALL;
  // Written as a negated range test so that a NaN z also fails.
  if ((flags & K_D3DCLEAR_ZBUFFER) && !(z >= 0.0f && z <= 1.0f)) return K_D3DERR_INVALIDCALL;
  // Nothing is cleared into a locked surface.
  if (renderTarget_->Locked() || (depth_ != nullptr && depth_->Locked())) return K_D3DERR_INVALIDCALL;
  const K_D3DVIEWPORT9& v = state_.viewport;
  // The viewport becomes a rectangle: X 10, Y 20, Width 100, Height 50 give (10, 20, 110, 70).
  K_RECT area{static_cast<K_LONG>(v.X), static_cast<K_LONG>(v.Y), static_cast<K_LONG>(v.X + v.Width),
              static_cast<K_LONG>(v.Y + v.Height)};
  // When the scissor test is on and the scissor misses the viewport, nothing is cleared and the
  // call still succeeds.
  if (state_.renderStates[K_D3DRS_SCISSORTESTENABLE] && !KD3D9Intersect(area, state_.scissor, &area)) return K_D3D_OK;
  // With no rects, this rectangle covers every pixel, so the single pass below clears the whole
  // area.
  K_RECT whole{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
  // With rectCount 0 the loop runs once, over the whole rectangle.
  for (K_DWORD i = 0; i < (rectCount == 0 ? 1 : rectCount); ++i) {
    K_RECT r;
    // Rects outside the area are skipped, and the rest are cut to it: a rect (600, 400, 700, 500)
    // with a 640x480 viewport becomes (600, 400, 640, 480).
    if (!KD3D9Intersect(rectCount == 0 ? whole : rects[i], area, &r)) continue;
    if (flags & K_D3DCLEAR_TARGET) {
      K_RECT t;
      // Each fill is further cut to the surface's own extent, so a viewport larger than the
      // surface never writes past it.
      if (KD3D9Intersect(r, renderTarget_->Whole(), &t)) K_D3D9FillRect(renderTarget_->View(), t, color);
      // The target is marked written for every rect that meets the area.
      renderTarget_->Written();
    }
    if (flags & K_D3DCLEAR_ZBUFFER) {
      K_RECT t;
      // Depth and stencil are filled by separate calls on the same depth surface view.
      if (KD3D9Intersect(r, depth_->Whole(), &t)) K_D3D9FillDepth(depth_->View(), t, z);
    }
    if (flags & K_D3DCLEAR_STENCIL) {
      K_RECT t;
      if (KD3D9Intersect(r, depth_->Whole(), &t)) K_D3D9FillStencil(depth_->View(), t, stencil);
    }
  }
  return K_D3D_OK;
}

// ---- drawing ----

void KD3D9Device::FillTextures() {
  // The slots run pixel samplers first, then vertex samplers: slot K_D3D_SAMPLER_COUNT is vertex
  // texture 0.
  for (K_DWORD i = 0; i < kSamplerSlots; ++i) {
    K_D3D9TextureBinding& binding =
        i < K_D3D_SAMPLER_COUNT ? state_.textures[i] : state_.vertexTextures[i - K_D3D_SAMPLER_COUNT];
    // Each binding is reset first, so the pipeline sees an empty slot, or an unrecognised texture
    // type, as a 2D texture with no levels.
    binding.levelCount = 0;
    binding.kind = K_D3D9_TEXTURE_2D;
    binding.faces = nullptr;
    if (textures_[i] == nullptr) continue;
    // The concrete type is found by dynamic_cast, tried in the order 2D, cube, volume.
    if (auto* texture = dynamic_cast<KD3D9Texture*>(textures_[i])) {
      texture->PrepareForSampling();
      std::vector<KD3D9Surface*>& levels = texture->Levels();
      // Levels past the pipeline's maximum are dropped.
      K_UINT count = std::min<K_UINT>(static_cast<K_UINT>(levels.size()), K_D3D9_PIPELINE_MAX_LEVELS);
      for (K_UINT level = 0; level < count; ++level) binding.levels[level] = levels[level]->View();
      binding.levelCount = count;
    } else if (auto* cube = dynamic_cast<KD3D9CubeTexture*>(textures_[i])) {
      cube->PrepareForSampling();
      K_UINT count = std::min<K_UINT>(cube->LevelCountValue(), K_D3D9_PIPELINE_MAX_LEVELS);
      // The face views live in the device's cubeFaces_ for this slot, so binding.faces stays valid
      // after this call; the next fill of the slot resizes and rewrites them.
      std::vector<K_D3D9SurfaceView>& faces = cubeFaces_[i];
      faces.resize(6 * static_cast<K_SIZE_T>(count));
      for (K_UINT face = 0; face < 6; ++face)
        for (K_UINT level = 0; level < count; ++level) faces[face * count + level] = cube->Face(face, level)->View();
      // levels holds face 0's views, the same as the first count entries of faces.
      for (K_UINT level = 0; level < count; ++level) binding.levels[level] = faces[level];
      binding.kind = K_D3D9_TEXTURE_CUBE;
      binding.faces = faces.data();
      binding.levelCount = count;
    } else if (auto* volume = dynamic_cast<KD3D9VolumeTexture*>(textures_[i])) {
      K_UINT count = std::min<K_UINT>(volume->LevelCountValue(), K_D3D9_PIPELINE_MAX_LEVELS);
      for (K_UINT level = 0; level < count; ++level)
        volume->LevelView(level, &binding.levels[level], &binding.depths[level], &binding.slicePitches[level]);
      binding.kind = K_D3D9_TEXTURE_VOLUME;
      binding.levelCount = count;
    }
  }
}

K_HRESULT KD3D9Device::Draw(const K_D3D9DrawCall& call, const std::vector<K_D3DVERTEXELEMENT9>* elements) {
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  // A draw needs an open scene, a primitive count from 1 to the caps' maximum, vertex data with a
  // stride, and unlocked render and depth surfaces.
  if (!inScene_ || call.primitiveCount == 0 || call.primitiveCount > caps.MaxPrimitiveCount ||
      call.vertices == nullptr || call.vertexStride == 0 || renderTarget_->Locked() ||
      (depth_ != nullptr && depth_->Locked()))
    return K_D3DERR_INVALIDCALL;
  // Unbound shaders leave null programs in the state block.
  state_.vertexShader = vertexShader_ != nullptr ? vertexShader_->Program() : nullptr;
  state_.pixelShader = pixelShader_ != nullptr ? pixelShader_->Program() : nullptr;
  state_.vertexConstants = &vsConstants_;
  state_.pixelConstants = &psConstants_;
  // Three extra render targets are checked; a locked one refuses the draw.
  for (int r = 0; r < 3; ++r) {
    KD3D9Surface* extra = extraTargets_[r];
    if (extra != nullptr && extra->Locked()) return K_D3DERR_INVALIDCALL;
    state_.extraTargets[r] = extra != nullptr ? extra->View() : K_D3D9SurfaceView{};
  }
  // Unknown primitive types are refused here, after the bindings above are already in the state
  // block.
  if (VerticesFor(call.primitiveType, call.primitiveCount) == 0) return K_D3DERR_INVALIDCALL;
  FillTextures();
  if (declaration_ != nullptr) {
    // DrawGathered passes its rewritten stream-0 elements; other draws use the bound declaration's
    // own.
    if (elements == nullptr) elements = &declaration_->Elements();
    state_.declarationCount = static_cast<K_UINT>(elements->size());
    state_.declaration = elements->data();
  } else {
    // Without a declaration, the pipeline gets no elements.
    state_.declarationCount = 0;
    state_.declaration = nullptr;
  }
  state_.lightCount = 0;
  // Only enabled lights are passed, in the order lights_ iterates, up to K_D3D9_PIPELINE_LIGHTS;
  // later ones are dropped.
  for (const auto& entry : lights_)
    if (entry.second.enabled && state_.lightCount < K_D3D9_PIPELINE_LIGHTS)
      state_.lights[state_.lightCount++] = entry.second.light;
  K_D3D9SurfaceView target = renderTarget_->View();
  // Targets are marked written before the pipeline runs, whatever it returns.
  renderTarget_->Written();
  for (KD3D9Surface* extra : extraTargets_)
    if (extra != nullptr) extra->Written();
  K_D3D9SurfaceView depthView{};
  const K_D3D9SurfaceView* depth = nullptr;
  // The depth surface is used only when it is at least as wide and tall as the target; a smaller
  // one makes the draw run with no depth surface.
  if (depth_ != nullptr && depth_->Desc().Width >= target.width && depth_->Desc().Height >= target.height) {
    depthView = depth_->View();
    depth = &depthView;
  }
  return K_D3D9DrawPrimitives(state_, call, target, depth);
}

K_HRESULT KD3D9Device::DrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                                       K_UINT stride) {
  if (K_HRESULT hr = KD3D9Enter("DrawPrimitiveUP", "%u, %u, %p, %u", type, primitiveCount, vertices, stride);
      hr != K_D3D_OK)
    return hr;
  // The vertex count must fit in 32 bits, since the call stores it as K_UINT.
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  if (count == 0 || count > 0xFFFFFFFFull) return K_D3DERR_INVALIDCALL;
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  call.vertices = vertices;
  call.vertexStride = stride;
  call.vertexCount = static_cast<K_UINT>(count);
  // The vertices are read straight from the caller's memory, with no buffer.
  K_HRESULT hr = Draw(call);
  // Stream 0 is unbound after the draw whether or not it succeeded.
  UnbindStreamZero();
  return hr;
}

K_HRESULT KD3D9Device::DrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                              K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                              const void* vertices, K_UINT stride) {
  if (K_HRESULT hr = KD3D9Enter("DrawIndexedPrimitiveUP", "%u, %u, %u, %u, %p, %u, %p, %u", type, minVertexIndex,
                                vertexCount, primitiveCount, indices, indexFormat, vertices, stride);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  // The vertex range [min, min + count) must stay within the caps' largest index; the sum is made
  // in 64 bits so it cannot wrap.
  if (indices == nullptr || (indexFormat != K_D3DFMT_INDEX16 && indexFormat != K_D3DFMT_INDEX32) ||
      vertexCount == 0 || static_cast<K_ULONGLONG>(minVertexIndex) + vertexCount > caps.MaxVertexIndex + 1ull)
    return K_D3DERR_INVALIDCALL;
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  call.vertices = vertices;
  call.vertexStride = stride;
  // The pipeline may read up to vertex min + count - 1: min 10 and count 5 give 15 vertices.
  call.vertexCount = minVertexIndex + vertexCount;
  call.indices = indices;
  call.indexBytes = indexFormat == K_D3DFMT_INDEX16 ? 2 : 4;
  call.minVertexIndex = minVertexIndex;
  call.numVertices = vertexCount;
  K_HRESULT hr = Draw(call);
  UnbindStreamZero();
  // The index buffer binding is cleared as well as stream 0.
  Bind(indices_, static_cast<KD3D9IndexBuffer*>(nullptr));
  return hr;
}

// ---- drawing from buffers ----

// The vertices of stream 0: from the offset to the buffer's end, whole vertices only.
static bool StreamVertices(KD3D9VertexBuffer* stream, K_UINT offset, K_UINT stride, K_D3D9DrawCall* call) {
  // A null stream, a zero stride or an offset at or past the end gives no vertices.
  if (stream == nullptr || stride == 0 || offset >= stream->Body().length_) return false;
  call->vertices = stream->Body().bytes_.get() + offset;
  call->vertexStride = stride;
  // Partial trailing vertices are dropped: length 100, offset 10 and stride 32 give 90 / 32 = 2
  // vertices.
  call->vertexCount = (stream->Body().length_ - offset) / stride;
  return true;
}

K_HRESULT KD3D9Device::DrawPrimitive(K_D3DPRIMITIVETYPE type, K_UINT startVertex, K_UINT primitiveCount) {
  if (K_HRESULT hr = KD3D9Enter("DrawPrimitive", "%u, %u, %u", type, startVertex, primitiveCount); hr != K_D3D_OK)
    return hr;
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  K_D3D9DrawCall call{};
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  // startVertex is capped so the cast to K_INT below stays positive.
  if (count == 0 || count > 0xFFFFFFFFull || startVertex > 0x7FFFFFFFu) return K_D3DERR_INVALIDCALL;
  // Declarations that read other streams go through the gathered copy.
  if (Gathers(false)) return DrawGathered(call, startVertex, K_UINT(count), false);
  const StreamSource& s0 = streams_[0];
  // The sum is made in 64 bits: 3 listed triangles from vertex 4 read up to vertex 12, so stream 0
  // must hold 13.
  if (!StreamVertices(s0.buffer, s0.offset, s0.stride, &call) || startVertex + count > call.vertexCount)
    return K_D3DERR_INVALIDCALL;
  call.baseVertex = K_INT(startVertex);
  return Draw(call);
}

K_HRESULT KD3D9Device::DrawIndexedPrimitive(K_D3DPRIMITIVETYPE type, K_INT baseVertexIndex, K_UINT minVertexIndex,
                                            K_UINT numVertices, K_UINT startIndex, K_UINT primitiveCount) {
  if (K_HRESULT hr = KD3D9Enter("DrawIndexedPrimitive", "%u, %d, %u, %u, %u, %u", type, baseVertexIndex,
                                minVertexIndex, numVertices, startIndex, primitiveCount);
      hr != K_D3D_OK)
    return hr;
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  K_ULONGLONG count = VerticesFor(type, primitiveCount);
  K_D3D9DrawCall call{};
  if (count == 0 || indices_ == nullptr || numVertices == 0 ||
      K_ULONGLONG(minVertexIndex) + numVertices > caps.MaxVertexIndex + 1ull)
    return K_D3DERR_INVALIDCALL;
  const StreamSource& s0 = streams_[0];
  bool gathered = Gathers(true);
  if (!gathered && !StreamVertices(s0.buffer, s0.offset, s0.stride, &call)) return K_D3DERR_INVALIDCALL;
  K_UINT indexBytes = indices_->Format() == K_D3DFMT_INDEX32 ? 4 : 2;
  // The index range is checked in bytes: start index 6 with 2 listed triangles of 16-bit indices
  // needs 24 bytes.
  if ((K_ULONGLONG(startIndex) + count) * indexBytes > indices_->Body().length_) return K_D3DERR_INVALIDCALL;
  call.primitiveType = type;
  call.primitiveCount = primitiveCount;
  // The index pointer starts at startIndex, so the pipeline reads from index 0 of this view.
  call.indices = indices_->Body().bytes_.get() + K_SIZE_T(startIndex) * indexBytes;
  call.indexBytes = indexBytes;
  call.baseVertex = baseVertexIndex;
  call.minVertexIndex = minVertexIndex;
  call.numVertices = numVertices;
  if (!gathered) return Draw(call);
  // The vertices the indices may reach, [base + min, base + min + numVertices), gathered from vertex 0 of the copy.
  K_LONGLONG first = K_LONGLONG(baseVertexIndex) + minVertexIndex;
  // The first reached vertex must be non-negative, and the whole range must fit in 32 bits.
  if (first < 0 || first + numVertices > 0xFFFFFFFFll) return K_D3DERR_INVALIDCALL;
  // The copy starts at source vertex base + min, so a baseVertex of -min maps index i to copy
  // vertex i - min. With base 100 and min 5, index 7 reads copy vertex 2, which is source vertex
  // 107.
  call.baseVertex = -K_INT(minVertexIndex);
  return DrawGathered(call, K_UINT(first), numVertices, true);
}

void KD3D9Device::UnbindStreamZero() {  // as Direct3D does after drawing from memory
  // Stream 0's buffer, offset and stride are all cleared.
  Bind(streams_[0].buffer, static_cast<KD3D9VertexBuffer*>(nullptr));
  streams_[0].offset = streams_[0].stride = 0;
}

// Settings: 1; INDEXEDDATA | n (n >= 1) for the geometry; INSTANCEDATA | d (d >= 1) on streams 1-15.
// instances.
bool KD3D9Device::Gathers(bool indexed) const {
  // Instancing counts only for indexed draws: INDEXEDDATA on stream 0 sends an indexed draw
  // through the copy even without a declaration.
  if (indexed && (streams_[0].frequency & K_D3DSTREAMSOURCE_INDEXEDDATA)) return true;
  if (declaration_ == nullptr) return false;
  // Any element on a stream other than 0 needs the copy, indexed or not.
  for (const K_D3DVERTEXELEMENT9& e : declaration_->Elements())
    if (e.Stream != 0) return true;
  return false;
}

// Copies the declaration's elements of vertices [first, first + count) (instance streams: the instance's vertex)
// from their streams into one interleaved copy read as stream 0, and draws it once per instance. Every element
// read must lie inside its stream's buffer, else D3DERR_INVALIDCALL and nothing is drawn.
K_HRESULT KD3D9Device::DrawGathered(K_D3D9DrawCall call, K_UINT first, K_UINT count, bool indexed) {
  // With an FVF there is nothing to gather; stream 0 is read in place.
  if (declaration_ == nullptr) {  // an FVF reads stream 0 alone: an instanced FVF draw reads it per vertex
    const StreamSource& s0 = streams_[0];
    if (!StreamVertices(s0.buffer, s0.offset, s0.stride, &call)) return K_D3DERR_INVALIDCALL;
    // first shifts the base vertex. DrawPrimitive passes 0, so it becomes startVertex; for an
    // indexed draw, -min plus base + min becomes base.
    call.baseVertex += K_INT(first);
  }
  K_UINT instances = 1;
  // Stream 0's low bits give the instance count: INDEXEDDATA | 4 draws 4 times.
  if (indexed && (streams_[0].frequency & K_D3DSTREAMSOURCE_INDEXEDDATA))
    instances = streams_[0].frequency & ~K_D3DSTREAMSOURCE_INDEXEDDATA;
  if (declaration_ == nullptr) {
    for (K_UINT k = 0; k < instances; ++k)
      if (K_HRESULT hr = Draw(call); hr != K_D3D_OK) return hr;
    return K_D3D_OK;
  }
  // A copy of the elements is rewritten to read from stream 0; the original offsets are kept in
  // sourceOffset for reading the sources.
  std::vector<K_D3DVERTEXELEMENT9> elements = declaration_->Elements();
  std::vector<K_UINT> sourceOffset(elements.size());
  K_UINT stride = 0;
  for (K_SIZE_T i = 0; i < elements.size(); ++i) {
    sourceOffset[i] = elements[i].Offset;
    elements[i].Stream = 0;
    elements[i].Offset = static_cast<K_WORD>(stride);
    // Elements are packed in declaration order: if the types take 12 and 4 bytes, the offsets are
    // 0 and 12 and the stride is 16.
    stride += K_D3D9DeclTypeBytes(elements[i].Type);
  }
  const std::vector<K_D3DVERTEXELEMENT9>& declared = declaration_->Elements();
  // Each element's last read, checked once: the highest vertex (or instance vertex) inside its buffer.
  for (K_SIZE_T i = 0; i < declared.size(); ++i) {
    const StreamSource& s = streams_[declared[i].Stream];
    if (s.buffer == nullptr) return K_D3DERR_INVALIDCALL;
    // Instance data applies only to indexed draws; otherwise the stream is read per vertex.
    bool perInstance = (s.frequency & K_D3DSTREAMSOURCE_INSTANCEDATA) != 0 && indexed;
    // A per-instance element's last read is (instances - 1) divided by the stream's divisor: 10
    // instances with divisor 3 reach element 3.
    K_ULONGLONG last = perInstance ? (instances - 1) / (s.frequency & ~K_D3DSTREAMSOURCE_INSTANCEDATA)
                                   : K_ULONGLONG(first) + count - 1;
    // The end of the last byte read, computed in 64 bits, is compared with the buffer's length.
    K_ULONGLONG end = s.offset + last * s.stride + sourceOffset[i] + K_D3D9DeclTypeBytes(declared[i].Type);
    if (end > s.buffer->Body().length_) return K_D3DERR_INVALIDCALL;
  }
  // Copies over 256 MiB are refused as out of memory before any allocation.
  if (K_ULONGLONG(count) * stride > (256ull << 20)) return K_E_OUTOFMEMORY;
  std::unique_ptr<K_BYTE[]> bytes(new (std::nothrow) K_BYTE[K_SIZE_T(count) * stride]);
  if (bytes == nullptr) return K_E_OUTOFMEMORY;
  call.vertices = bytes.get();
  call.vertexStride = stride;
  call.vertexCount = count;
  // The copy is refilled for each instance, since per-instance elements change with k.
  for (K_UINT k = 0; k < instances; ++k) {
    for (K_SIZE_T i = 0; i < declared.size(); ++i) {
      const StreamSource& s = streams_[declared[i].Stream];
      const K_BYTE* base = s.buffer->Body().bytes_.get() + s.offset + sourceOffset[i];
      K_UINT size = K_D3D9DeclTypeBytes(declared[i].Type);
      bool perInstance = (s.frequency & K_D3DSTREAMSOURCE_INSTANCEDATA) != 0 && indexed;
      for (K_UINT v = 0; v < count; ++v) {
        // A per-instance element repeats the value of element k / divisor in every vertex;
        // per-vertex elements read vertex first + v.
        K_ULONGLONG index = perInstance ? k / (s.frequency & ~K_D3DSTREAMSOURCE_INSTANCEDATA) : K_ULONGLONG(first) + v;
        std::memcpy(bytes.get() + K_SIZE_T(v) * stride + elements[i].Offset, base + index * s.stride, size);
      }
    }
    // Each instance is drawn from the copy with the rewritten elements; a failure stops the
    // remaining instances.
    if (K_HRESULT hr = Draw(call, &elements); hr != K_D3D_OK) return hr;
  }
  return K_D3D_OK;
}
