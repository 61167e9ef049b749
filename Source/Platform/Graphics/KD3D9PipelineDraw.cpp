// Graphics family: the pipeline's draw (K_D3D9DrawPrimitives; rules in KD3D9Pipeline.h). A draw is checked whole
// before anything is drawn, then runs in three steps: the vertex stage on the calling thread (KD3D9PipelineVertex.cpp,
// or the vertex shader) over each vertex it uses once, primitive assembly into a list of rasterisable primitives
// (KD3D9PipelineClip.cpp), then the bands (KD3D9PipelineBands.cpp), each of which walks the whole list over its own
// rows. Before the general path, a draw may take a fast path, each behind the predicate that admits it: the mask
// copy (KD3D9MaskCopy.cpp), a pixel shader drawn as stage 0 (KD3D9PipelineShaderAsStages.cpp), the filter-shaped
// row kernels (KD3D9FilterShaped.cpp); and its triangles may take a span kernel (KD3D9PipelineSpans.cpp).
// K_D3D9SetPipelineFastPaths switches all of them off for the tests that compare them with the general path.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Graphics/KD3D9MaskCopy.h"
#include "Platform/Graphics/KD3D9PipelineShaded.h"
#include "Platform/Graphics/KD3D9PipelineSpans.h"

namespace kd3d9 {
namespace {

constexpr K_DWORD kMaxPrimitives = 0xFFFFF;

std::atomic<bool> gFastPaths{true};

K_UINT VerticesFor(K_DWORD type, K_UINT count) {
  switch (type) {
    case K_D3DPT_POINTLIST: return count;
    case K_D3DPT_LINELIST: return count * 2;
    case K_D3DPT_LINESTRIP: return count + 1;
    case K_D3DPT_TRIANGLELIST: return count * 3;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return count + 2;
    default: return 0;
  }
}

// A texture level that shares memory with a target is copied first, so the draw reads what was there before.
void SnapshotOverlappingTextures(const DrawConfig& dc, K_D3D9PipelineState& local,
                                 std::vector<std::vector<K_BYTE>>& copies,
                                 std::vector<std::vector<K_D3D9SurfaceView>>& faceCopies) {
  const K_D3D9SurfaceView* targets[kShaderColorOutputs] = {&dc.target, nullptr, nullptr, nullptr};
  if (dc.pixelShader)
    for (int r = 1; r < kShaderColorOutputs; ++r) targets[r] = dc.targets[r].bits ? &dc.targets[r] : nullptr;
  auto snapshotView = [&](K_D3D9SurfaceView& view) {
    K_SIZE_T bytes = K_D3D9SurfaceBytes(view.format, view.width, view.height, view.pitch);
    for (const K_D3D9SurfaceView* t : targets) {
      if (!t) continue;
      const K_BYTE* t0 = t->bits;
      const K_BYTE* t1 = t0 + K_D3D9SurfaceBytes(t->format, t->width, t->height, t->pitch);
      if (view.bits < t1 && view.bits + bytes > t0) {
        copies.emplace_back(view.bits, view.bits + bytes);
        view.bits = copies.back().data();
        return;
      }
    }
  };
  auto snapshot = [&](K_D3D9TextureBinding& b) {
    if (b.kind == K_D3D9_TEXTURE_VOLUME) return;  // never a render target
    for (K_UINT l = 0; l < b.levelCount && l < K_D3D9_PIPELINE_MAX_LEVELS; ++l) snapshotView(b.levels[l]);
    if (b.kind == K_D3D9_TEXTURE_CUBE && b.levelCount > 0) {  // the faces, in a copy of the caller's list
      faceCopies.emplace_back(b.faces, b.faces + 6 * K_SIZE_T(b.levelCount));
      for (K_D3D9SurfaceView& face : faceCopies.back()) snapshotView(face);
      b.faces = faceCopies.back().data();
    }
  };
  for (K_D3D9TextureBinding& b : local.textures) snapshot(b);
  if (dc.vertexShader)
    for (K_D3D9TextureBinding& b : local.vertexTextures) snapshot(b);
}

// Which vertex values become which attributes, when a shader sits on either side: copies from the source (a
// vertex shader's outputs, slot * 4 + component, or the fixed-function attributes) over defaults.
struct AttributeLink {
  int count = 0;
  K_BYTE dst[kAttrCount], src[kAttrCount];
  bool saturate[kAttrCount];
  float base[kAttrCount];

  void Apply(const float* source, float* out) const {
    for (int i = 0; i < kAttrCount; ++i) out[i] = base[i];
    for (int k = 0; k < count; ++k) out[dst[k]] = saturate[k] ? SaturateUnit(source[src[k]]) : source[src[k]];
  }
};

void BuildLink(const KShaderProgramInfo* vsInfo, const KShaderProgramInfo* psInfo, float pointSize,
               AttributeLink& link) {
  struct Want {
    int usage, index, dst, components;
  };
  Want wants[kShaderPixelInputs + K_D3D9_PIPELINE_STAGES + 4];
  int n = 0;
  for (float& b : link.base) b = 0.0f;
  if (psInfo) {
    for (int k = 0; k < psInfo->inputCount; ++k)
      wants[n++] = {psInfo->inputs[k].usage, psInfo->inputs[k].usageIndex, 4 * psInfo->inputs[k].slot, 4};
    wants[n++] = {K_D3DDECLUSAGE_FOG, 0, kAttrShaderFog, 1};
    link.base[kAttrShaderFog] = 1.0f;
  } else {
    wants[n++] = {K_D3DDECLUSAGE_COLOR, 0, kAttrDiffuse, 4};
    wants[n++] = {K_D3DDECLUSAGE_COLOR, 1, kAttrSpecular, 4};
    wants[n++] = {K_D3DDECLUSAGE_FOG, 0, kAttrFog, 1};
    for (int t = 0; t < int(K_D3D9_PIPELINE_STAGES); ++t) wants[n++] = {K_D3DDECLUSAGE_TEXCOORD, t, kAttrTex + 4 * t, 4};
    link.base[kAttrFog] = 1.0f;
  }
  wants[n++] = {K_D3DDECLUSAGE_PSIZE, 0, kAttrPointSize, 1};
  link.base[kAttrPointSize] = pointSize;  // a vertex shader that writes no size
  link.count = 0;
  for (int w = 0; w < n; ++w) {
    const Want& want = wants[w];
    int src = -1;
    bool saturate = false;
    if (vsInfo) {
      for (int j = 0; j < vsInfo->outputCount; ++j) {
        const KShaderSemantic& out = vsInfo->outputs[j];
        if (out.usage != want.usage || out.usageIndex != want.index) continue;
        if ((vsInfo->outputsWritten >> out.slot) & 1u) src = 4 * out.slot;
        saturate = vsInfo->major < 3 && want.usage == K_D3DDECLUSAGE_COLOR;  // 2.0 colour outputs are clamped
        break;
      }
    } else if (want.usage == K_D3DDECLUSAGE_COLOR && want.index < 2) {
      src = want.index == 0 ? kAttrDiffuse : kAttrSpecular;
    } else if (want.usage == K_D3DDECLUSAGE_FOG && want.index == 0) {
      src = kAttrFog;
    } else if (want.usage == K_D3DDECLUSAGE_TEXCOORD && want.index < int(K_D3D9_PIPELINE_STAGES)) {
      src = kAttrTex + 4 * want.index;
    } else if (want.usage == K_D3DDECLUSAGE_PSIZE) {
      src = kAttrPointSize;
    }
    if (src < 0) continue;
    for (int c = 0; c < want.components; ++c) {
      link.dst[link.count] = K_BYTE(want.dst + c);
      link.src[link.count] = K_BYTE(src + c);
      link.saturate[link.count] = saturate;
      ++link.count;
    }
  }
}

// The vertex shader over the distinct vertices, in groups: inputs from the vertex bytes, position and attributes
// from its outputs. False when the thread has no registers (out of memory).
bool RunVertexShader(const K_D3D9PipelineState& st, const DrawConfig& dc, const ShaderInputMap& inputs,
                     const K_BYTE* vb, K_UINT stride, const std::vector<K_UINT>& distinct,
                     std::vector<ClipVertex>& processed) {
  KShaderMachine* machine = ThreadMachine();
  if (!machine) return false;
  const KShaderProgramInfo& info = KShaderGetInfo(*st.vertexShader);
  int position = -1;
  for (int j = 0; j < info.outputCount; ++j)
    if (info.outputs[j].usage == K_D3DDECLUSAGE_POSITION && info.outputs[j].usageIndex == 0 &&
        ((info.outputsWritten >> info.outputs[j].slot) & 1u))
      position = info.outputs[j].slot;
  AttributeLink link;
  BuildLink(&info, dc.psInfo, FloatFromBits(st.renderStates[K_D3DRS_POINTSIZE]), link);
  ShaderSamplerContext context{dc.vertexSamplers, 4, dc.shaderKernels};
  KShaderSampler sampler{&context, SampleForShader};
  constexpr int kGroup = 64;
  std::vector<KShaderVertex> group(kGroup);
  for (K_SIZE_T first = 0; first < distinct.size(); first += kGroup) {
    int n = int(std::min<K_SIZE_T>(kGroup, distinct.size() - first));
    for (int i = 0; i < n; ++i) ReadShaderInputs(inputs, vb + K_SIZE_T(distinct[first + i]) * stride, &group[i]);
    if (dc.shaderKernels) {
      KShaderRunVertices(*st.vertexShader, *st.vertexConstants, &sampler, *machine, group.data(), n);
    } else {
      KShaderRunVerticesInterpreted(*st.vertexShader, *st.vertexConstants, &sampler, *machine, group.data(), n);
    }
    for (int i = 0; i < n; ++i) {
      ClipVertex& v = processed[first + i];
      for (int c = 0; c < 4; ++c) v.p[c] = position >= 0 ? double(group[i].output[position][c]) : 0.0;
      link.Apply(&group[i].output[0][0], v.attr);
    }
  }
  return true;
}

bool ValidView(const K_D3D9SurfaceView& v) { return v.bits && v.width > 0 && v.height > 0 && v.pitch > 0; }

// Whether the layout, the vertex shader's inputs and the targets are usable (D3D_OK), with the vertex shader on
// (vsActive) or off; a vertex shader without a vertex layout gets an empty one.
K_HRESULT CheckDraw(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                    const K_D3D9SurfaceView* depth, bool vsActive, bool haveLayout, VertexLayout* layout,
                    ShaderInputMap* shaderInputs) {
  if (vsActive) {
    if (!state.vertexConstants || !DecodeShaderInputs(state, KShaderGetInfo(*state.vertexShader), shaderInputs) ||
        call.vertexStride < shaderInputs->size)
      return K_D3DERR_INVALIDCALL;
    if (!haveLayout) {
      std::memset(layout, 0, sizeof *layout);
      layout->position = layout->normal = layout->diffuse = layout->specular = layout->psize = -1;
      for (int& t : layout->tex) t = -1;
    }
  } else if (!haveLayout || call.vertexStride < layout->size || layout->size == 0) {
    return K_D3DERR_INVALIDCALL;
  }
  if (state.pixelShader && !state.pixelConstants) return K_D3DERR_INVALIDCALL;
  if (!ValidView(target) || !K_D3D9IsRenderTargetFormat(target.format)) return K_D3DERR_INVALIDCALL;
  if (depth && (!ValidView(*depth) || !K_D3D9IsDepthFormat(depth->format))) return K_D3DERR_INVALIDCALL;
  if (state.pixelShader)
    for (const K_D3D9SurfaceView& extra : state.extraTargets)
      if (extra.bits && (!ValidView(extra) || !K_D3D9IsRenderTargetFormat(extra.format) ||
                         extra.width < target.width || extra.height < target.height))
        return K_D3DERR_INVALIDCALL;
  return K_D3D_OK;
}

// The vertex of each of the `needed` positions the primitives read. Every vertex the draw reads must exist: indices
// are checked before anything is drawn.
K_HRESULT ReadIndices(const K_D3D9DrawCall& call, K_UINT needed, std::vector<K_UINT>* out) {
  std::vector<K_UINT>& indices = *out;
  indices.resize(needed);
  if (call.indices) {
    if (call.indexBytes != 2 && call.indexBytes != 4) return K_D3DERR_INVALIDCALL;
    const K_BYTE* ib = static_cast<const K_BYTE*>(call.indices);
    K_ULONGLONG rangeEnd = K_ULONGLONG(call.minVertexIndex) + call.numVertices;
    for (K_UINT i = 0; i < needed; ++i) {
      K_UINT index =
          call.indexBytes == 2
              ? K_UINT(ib[2 * i] | (ib[2 * i + 1] << 8))
              : K_UINT(ib[4 * i] | (ib[4 * i + 1] << 8) | (ib[4 * i + 2] << 16) | (K_UINT(ib[4 * i + 3]) << 24));
      K_LONGLONG vertex = K_LONGLONG(index) + call.baseVertex;
      if (index < call.minVertexIndex || index >= rangeEnd || vertex < 0 || vertex >= K_LONGLONG(call.vertexCount))
        return K_D3DERR_INVALIDCALL;
      indices[i] = K_UINT(vertex);
    }
  } else {
    if (call.baseVertex < 0 || K_ULONGLONG(call.baseVertex) + needed > call.vertexCount) return K_D3DERR_INVALIDCALL;
    for (K_UINT i = 0; i < needed; ++i) indices[i] = K_UINT(call.baseVertex) + i;
  }
  return K_D3D_OK;
}

// The copies of texture levels a draw reads while it writes them (see SnapshotOverlappingTextures), and the state
// that points at them; they live through the draw.
struct Snapshots {
  K_D3D9PipelineState local;  // filled only when a texture must be snapshotted
  std::vector<std::vector<K_BYTE>> copies;
  std::vector<std::vector<K_D3D9SurfaceView>> faceCopies;
};

// The draw's configuration, over copies of the textures it also draws into; returns the state the draw reads.
const K_D3D9PipelineState& ConfigureDraw(const K_D3D9PipelineState& state, const K_D3D9SurfaceView& target,
                                         const K_D3D9SurfaceView* depth, const VertexLayout& layout, bool vsActive,
                                         Snapshots& snapshots, DrawConfig& dc) {
  BuildConfig(state, target, depth, layout, dc);
  if (!vsActive) dc.vertexShader = nullptr;
  bool sampled = false;
  for (int s = 0; s < dc.stageCount; ++s) sampled = sampled || dc.samplers[s].texture;
  if (dc.pixelShader)
    for (const SamplerConfig& sc : dc.shaderSamplers) sampled = sampled || sc.texture;
  if (dc.vertexShader)
    for (const SamplerConfig& sc : dc.vertexSamplers) sampled = sampled || sc.texture;
  if (!sampled) return state;
  std::memcpy(&snapshots.local, &state, sizeof snapshots.local);
  SnapshotOverlappingTextures(dc, snapshots.local, snapshots.copies, snapshots.faceCopies);
  if (snapshots.copies.empty()) return state;
  BuildConfig(snapshots.local, target, depth, layout, dc);
  if (!vsActive) dc.vertexShader = nullptr;
  return snapshots.local;
}

// Vertex stage: each vertex the draw uses, once, into *processed; the i-th position the primitives read is
// (*processed)[(*slotOf)[i]]. Indices may repeat and spread over a wide range: each distinct vertex is found by
// sorting the positions by index, so the work and memory follow the number of indices, not their range. False
// when a vertex shader's thread has no registers (out of memory): nothing is drawn.
bool ProcessVertices(const K_D3D9PipelineState& st, const DrawConfig& dc, const VertexLayout& layout, bool vsActive,
                     const ShaderInputMap& shaderInputs, const K_D3D9DrawCall& call, const std::vector<K_UINT>& indices,
                     std::vector<ClipVertex>* processed, std::vector<K_UINT>* slotOf) {
  const K_UINT needed = K_UINT(indices.size());
  std::vector<K_UINT> distinct;
  slotOf->resize(needed);
  if (call.indices) {
    std::vector<K_UINT> order(needed);
    for (K_UINT i = 0; i < needed; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](K_UINT a, K_UINT b) { return indices[a] < indices[b]; });
    for (K_UINT k = 0; k < needed; ++k) {
      if (k == 0 || indices[order[k]] != indices[order[k - 1]]) distinct.push_back(indices[order[k]]);
      (*slotOf)[order[k]] = K_UINT(distinct.size() - 1);
    }
  } else {
    distinct = indices;
    for (K_UINT i = 0; i < needed; ++i) (*slotOf)[i] = i;
  }
  processed->resize(distinct.size());
  const K_BYTE* vb = static_cast<const K_BYTE*>(call.vertices);
  if (vsActive) return RunVertexShader(st, dc, shaderInputs, vb, call.vertexStride, distinct, *processed);
  VertexStage vs;
  PrepareVertexStage(st, layout, &vs);
  for (K_SIZE_T i = 0; i < distinct.size(); ++i)
    RunVertexStage(vs, vb + K_SIZE_T(distinct[i]) * call.vertexStride, (*processed)[i].p, (*processed)[i].attr);
  if (dc.pixelShader) {
    AttributeLink link;
    BuildLink(nullptr, dc.psInfo, 1.0f, link);
    for (ClipVertex& v : *processed) {
      float fixed[kAttrCount];
      std::memcpy(fixed, v.attr, sizeof fixed);
      link.Apply(fixed, v.attr);
    }
  }
  return true;
}

// The primitives over the draw's bands: triangles through the pixel shader, a span kernel or the general path.
void RasterisePrimitives(const DrawConfig& dc, const VertexLayout& layout, bool vsActive, K_DWORD primitiveType,
                         const PrimitiveList& list) {
  bool fast = FastPathsEnabled() && !vsActive && !dc.pixelShader && FastPathApplies(dc, layout, primitiveType);
  FastSpanFunction fastSpan = fast ? ChooseFastSpan(dc) : nullptr;
  i64 pixels = 0;
  int top = int(dc.clip.bottom), bottom = int(dc.clip.top) - 1;
  for (const Prim& p : list.prims) {
    if (p.kind == kPrimTriangle) pixels += i64(p.maxX - p.minX + 1) * (p.maxY - p.minY + 1);
    top = std::min(top, p.kind == kPrimTriangle ? p.minY : int(dc.clip.top));
    bottom = std::max(bottom, p.kind == kPrimTriangle ? p.maxY : int(dc.clip.bottom) - 1);
  }
  const BandSplit split = SplitDraw(top, bottom, pixels);
  const float* arena = list.arena.data();
  const double* planeArena = list.planeArena.data();
  RunBands(split, [&](int index) {
    Band band = {index, split.bands};
    std::unique_ptr<PixelShaderRun> run;
    if (dc.pixelShader) {
      KShaderMachine* machine = ThreadMachine();
      if (!machine) return;
      run = std::make_unique<PixelShaderRun>(dc, machine);
    }
    for (const Prim& p : list.prims) {
      switch (p.kind) {
        case kPrimTriangle:
          if (run) RasterTriangleShaded(dc, *run, p, arena, planeArena, band);
          else RasterTriangle(dc, p, arena, planeArena, band, fastSpan);
          break;
        case kPrimLine: RasterLine(dc, run.get(), p, arena, band); break;
        case kPrimPoint: RasterPoint(dc, run.get(), p, arena, band); break;
      }
    }
  });
}

// A draw through the general path; floatTexCoords: the state is a pixel shader's stages (see DrawConfig).
K_HRESULT DrawPrimitives(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                         const K_D3D9SurfaceView* depth, bool floatTexCoords) {
  if (call.primitiveCount == 0 || call.primitiveCount > kMaxPrimitives || !call.vertices) return K_D3DERR_INVALIDCALL;
  // The copy of a mask screen through its mask takes a kernel of its own (KD3D9MaskCopy.cpp).
  if (FastPathsEnabled() && K_D3D9DrawMaskCopy(state, call, target, depth)) return K_D3D_OK;
  K_UINT needed = VerticesFor(call.primitiveType, call.primitiveCount);
  if (needed == 0) return K_D3DERR_INVALIDCALL;
  VertexLayout layout;
  bool haveLayout = DecodeVertexLayout(state, &layout);
  // Pre-transformed vertices skip the vertex shader as they skip the fixed-function transform.
  bool vsActive = state.vertexShader != nullptr && !(haveLayout && layout.pretransformed);
  if (state.pixelShader && !vsActive && haveLayout && FastPathsEnabled() && ValidView(target))
    if (auto fixed = ShaderAsStages(state, call.primitiveType, target, depth))
      return DrawPrimitives(*fixed, call, target, depth, true);
  if (state.pixelShader && FastPathsEnabled() && K_D3D9DrawFilterShaped(state, call, target, depth)) return K_D3D_OK;
  ShaderInputMap shaderInputs;
  K_HRESULT checked = CheckDraw(state, call, target, depth, vsActive, haveLayout, &layout, &shaderInputs);
  if (checked != K_D3D_OK) return checked;
  std::vector<K_UINT> indices;
  if (ReadIndices(call, needed, &indices) != K_D3D_OK) return K_D3DERR_INVALIDCALL;

  DrawConfig dc;
  Snapshots snapshots;
  const K_D3D9PipelineState& st = ConfigureDraw(state, target, depth, layout, vsActive, snapshots, dc);
  if (dc.clip.left >= dc.clip.right || dc.clip.top >= dc.clip.bottom) return K_D3D_OK;
  dc.floatTexCoords = floatTexCoords;
  std::vector<ClipVertex> processed;
  std::vector<K_UINT> slotOf;
  if (!ProcessVertices(st, dc, layout, vsActive, shaderInputs, call, indices, &processed, &slotOf)) return K_D3D_OK;
  PrimitiveList list;
  AssemblePrimitives(dc, st, layout.pretransformed, call, processed, slotOf, &list);
  if (list.prims.empty()) return K_D3D_OK;
  RasterisePrimitives(dc, layout, vsActive, call.primitiveType, list);
  return K_D3D_OK;
}

}  // namespace

bool FastPathsEnabled() { return gFastPaths.load(); }

}  // namespace kd3d9

using namespace kd3d9;

K_HRESULT K_D3D9DrawPrimitives(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                               const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth) {
  return DrawPrimitives(state, call, target, depth, false);
}

void K_D3D9SetPipelineFastPaths(bool enabled) { gFastPaths.store(enabled); }
