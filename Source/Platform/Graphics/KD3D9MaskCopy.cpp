// The select copy through a mask texture as one loop over the quad's pixels (see KD3D9MaskCopy.h). The general
// path gives each pixel of this draw the texel of texture 0 at the same offset as colour and the alpha of texture
// 1's texel as alpha, tests that alpha and writes the colour without blending; the loop does the same with the
// codec's rules, taking only draws whose every pixel it can show to sample a texel centre: vertices at pixel edges
// (x + 0.5 and y + 0.5 whole), texture coordinates at texel edges one texel per pixel, the whole clipped quad inside
// both textures. Anything else goes to the general path.
#include "Platform/Graphics/KD3D9MaskCopy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace {

std::atomic<unsigned long long> gDraws{0};

constexpr K_DWORD kFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX2;
constexpr K_SIZE_T kTexOffset = 20;  // after the position with rhw and the diffuse colour

struct Corner {
  float x, y, z, rhw;
  float tex[2][2];
};

// The strip's four corners: (left, top), (right, top), (left, bottom), (right, bottom), rhw alike.
bool ReadQuad(const K_D3D9DrawCall& call, Corner c[4]) {
  if (call.primitiveType != K_D3DPT_TRIANGLESTRIP || call.primitiveCount != 2 || call.indices != nullptr ||
      call.vertices == nullptr || call.vertexStride < kTexOffset + 16 || call.baseVertex < 0 ||
      K_ULONGLONG(call.baseVertex) + 4 > call.vertexCount)
    return false;
  const K_BYTE* v = static_cast<const K_BYTE*>(call.vertices) + K_SIZE_T(call.baseVertex) * call.vertexStride;
  for (int i = 0; i < 4; ++i) {
    const K_BYTE* p = v + K_SIZE_T(i) * call.vertexStride;
    std::memcpy(&c[i].x, p, 16);
    std::memcpy(c[i].tex, p + kTexOffset, 16);
  }
  const bool shape = c[0].x == c[2].x && c[1].x == c[3].x && c[0].y == c[1].y && c[2].y == c[3].y &&
                     c[0].x < c[1].x && c[0].y < c[2].y;
  bool depthAndRhw = true;
  for (int i = 0; i < 4; ++i)
    depthAndRhw = depthAndRhw && c[i].rhw == c[0].rhw && c[i].rhw > 0.0f && std::isfinite(c[i].rhw) &&
                  c[i].z >= 0.0f && c[i].z <= 1.0f;
  return shape && depthAndRhw;
}

// A whole number, and a small one.
bool Whole(double v) { return v == std::floor(v) && std::fabs(v) < 65536.0; }

// The texel offset along one axis of a coordinate set: at both edges of the quad (at `e0` and `e1`, pixel edges)
// the coordinate times the size must be the same whole offset from the edge, so that each pixel centre samples a
// texel centre and neighbouring pixels neighbouring texels.
bool AxisOffset(float e0, float e1, float t0, float t1, K_UINT size, int* offset) {
  const double o0 = double(t0) * size - (double(e0) + 0.5), o1 = double(t1) * size - (double(e1) + 0.5);
  if (!(o0 == o1) || !Whole(o0)) return false;
  *offset = int(o0);
  return true;
}

bool IsColourFormat(K_DWORD f) {
  return f == K_D3DFMT_X8R8G8B8 || f == K_D3DFMT_A8R8G8B8 || f == K_D3DFMT_R5G6B5 || f == K_D3DFMT_X1R5G5B5 ||
         f == K_D3DFMT_A1R5G5B5 || f == K_D3DFMT_A4R4G4B4;
}

// Texture s read texel for texel: a 2D texture of one of the formats above, point sampling of level 0 whatever the
// level of detail, its coordinate set taken as the vertex gives it.
bool PlainSampling(const K_D3D9PipelineState& st, int s) {
  const K_D3D9TextureBinding& t = st.textures[s];
  const K_DWORD* ss = st.samplerStates[s];
  const K_DWORD index = st.stageStates[s][K_D3DTSS_TEXCOORDINDEX];
  return t.levelCount > 0 && t.kind == K_D3D9_TEXTURE_2D && t.levels[0].bits != nullptr && t.levels[0].width > 0 &&
         t.levels[0].height > 0 && IsColourFormat(t.levels[0].format) && ss[K_D3DSAMP_MAGFILTER] == K_D3DTEXF_POINT &&
         ss[K_D3DSAMP_MINFILTER] == K_D3DTEXF_POINT &&
         (ss[K_D3DSAMP_MIPFILTER] == K_D3DTEXF_NONE || t.levelCount == 1) && ss[K_D3DSAMP_MAXMIPLEVEL] == 0 &&
         index < 2 && st.stageStates[s][K_D3DTSS_TEXTURETRANSFORMFLAGS] == K_D3DTTFF_DISABLE;
}

// The fixed-function stages: stage 0 selects its texture's colour, stage 1 the current colour and its texture's
// alpha, both into CURRENT, and stage 2 is off.
bool StagesSelect(const K_D3D9PipelineState& st) {
  const K_DWORD* s0 = st.stageStates[0];
  const K_DWORD* s1 = st.stageStates[1];
  const bool colour0 = (s0[K_D3DTSS_COLOROP] == K_D3DTOP_SELECTARG1 && s0[K_D3DTSS_COLORARG1] == K_D3DTA_TEXTURE) ||
                       (s0[K_D3DTSS_COLOROP] == K_D3DTOP_SELECTARG2 && s0[K_D3DTSS_COLORARG2] == K_D3DTA_TEXTURE);
  return colour0 && s0[K_D3DTSS_ALPHAOP] != K_D3DTOP_DISABLE && s0[K_D3DTSS_RESULTARG] == K_D3DTA_CURRENT &&
         s1[K_D3DTSS_COLOROP] == K_D3DTOP_SELECTARG1 && s1[K_D3DTSS_COLORARG1] == K_D3DTA_CURRENT &&
         s1[K_D3DTSS_ALPHAOP] == K_D3DTOP_SELECTARG1 && s1[K_D3DTSS_ALPHAARG1] == K_D3DTA_TEXTURE &&
         s1[K_D3DTSS_RESULTARG] == K_D3DTA_CURRENT && st.stageStates[2][K_D3DTSS_COLOROP] == K_D3DTOP_DISABLE &&
         st.renderStates[K_D3DRS_SPECULARENABLE] == 0;
}

// The pixel shader of the copy, exactly: texld rA, t0, s0; texld rB, t1, s1; mov rA.w, rB.w; mov oC0, rA (model
// 2.0, declarations and constants around it allowed).
bool ShaderSelects(const KShaderProgram& program) {
  using namespace KShaderToken;
  const KShaderProgramInfo& info = KShaderGetInfo(program);
  if (info.stage != KShaderStage::Pixel || info.major != 2 || info.writesDepth || info.usesTexKill ||
      info.colorOutputsWritten != 1 || info.samplerKinds[0] != kShaderTexture2D ||
      info.samplerKinds[1] != kShaderTexture2D)
    return false;
  auto reg = [](std::uint32_t p, std::uint32_t type) { return RegisterTypeOf(p) == type; };
  auto number = [](std::uint32_t p) { return p & kRegisterNumberMask; };
  auto mask = [](std::uint32_t p) { return (p & kWriteMaskBits) >> kWriteMaskShift; };
  auto swizzle = [](std::uint32_t p) { return (p & kSwizzleMask) >> kSwizzleShift; };
  auto plainDest = [](std::uint32_t p) { return (p & (kRelative | kResultModifierMask | kShiftScaleMask)) == 0; };
  auto plainSource = [](std::uint32_t p) { return (p & (kRelative | kSourceModifierMask)) == 0; };
  const std::uint32_t* t = info.tokens;
  const std::size_t n = info.tokenCount;
  std::size_t at = 1;
  int step = 0;
  std::uint32_t a = 0, b = 0;  // the two temporaries
  while (at < n && t[at] != kEnd) {
    const std::uint32_t token = t[at], opcode = token & kOpcodeMask;
    if (opcode == kCommentOpcode) {
      at += 1 + ((token & kCommentLengthMask) >> kCommentLengthShift);
      continue;
    }
    const std::size_t length = (token & kLengthMask) >> kLengthShift;
    if (at + length >= n || (token & (kPredicated | kCoIssue)) != 0) return false;
    const std::uint32_t* o = t + at + 1;
    at += 1 + length;
    if (opcode == kDcl || opcode == kDef || opcode == kDefI || opcode == kDefB) continue;
    const std::uint32_t control = (token & kControlMask) >> kControlShift;
    if (step < 2) {
      // texld rX, t<step>, s<step>, all four components, the coordinates as they are.
      if (opcode != kTexld || control != 0 || length != 3 || !reg(o[0], kTemp) || !plainDest(o[0]) ||
          mask(o[0]) != 0xF || !reg(o[1], kTexture) || number(o[1]) != std::uint32_t(step) || !plainSource(o[1]) ||
          (swizzle(o[1]) & 0xF) != (kIdentitySwizzle & 0xF) || !reg(o[2], kSampler) ||
          number(o[2]) != std::uint32_t(step))
        return false;
      (step == 0 ? a : b) = number(o[0]);
      if (step == 1 && b == a) return false;
    } else if (step == 2) {
      // mov rA.w, rB.w
      if (opcode != kMov || length != 2 || !reg(o[0], kTemp) || number(o[0]) != a || !plainDest(o[0]) ||
          mask(o[0]) != 0x8 || !reg(o[1], kTemp) || number(o[1]) != b || !plainSource(o[1]) ||
          ((swizzle(o[1]) >> 6) & 3) != 3)
        return false;
    } else if (step == 3) {
      // mov oC0, rA
      if (opcode != kMov || length != 2 || !reg(o[0], kColorOut) || number(o[0]) != 0 || !plainDest(o[0]) ||
          mask(o[0]) != 0xF || !reg(o[1], kTemp) || number(o[1]) != a || !plainSource(o[1]) ||
          swizzle(o[1]) != kIdentitySwizzle)
        return false;
    } else {
      return false;
    }
    ++step;
  }
  return step == 4;
}

// Whether two surfaces share memory (a texture that is also the target is read as it was before the draw, which
// the loop does not do).
bool Overlap(const K_D3D9SurfaceView& a, const K_D3D9SurfaceView& b) {
  const K_SIZE_T aBytes = K_SIZE_T(a.height) * K_SIZE_T(std::abs(a.pitch));
  const K_SIZE_T bBytes = K_SIZE_T(b.height) * K_SIZE_T(std::abs(b.pitch));
  return a.bits < b.bits + bBytes && b.bits < a.bits + aBytes;
}

// The 8-bit alpha of a texel, as the alpha test takes it (the channel widened to 8 bits).
inline K_DWORD AlphaByte(const K_D3D9SurfaceView& v, const K_BYTE* row, int x) {
  switch (v.format) {
    case K_D3DFMT_A8R8G8B8: return row[4 * x + 3];
    case K_D3DFMT_A1R5G5B5: return (row[2 * x + 1] & 0x80) != 0 ? 255 : 0;
    case K_D3DFMT_A4R4G4B4: return (row[2 * x + 1] >> 4) * 17u;
    default: return 255;  // no alpha channel reads 1
  }
}

// The comparison of the alpha test, for every byte.
void PassTable(K_DWORD func, K_DWORD reference, bool test, bool out[256]) {
  for (K_DWORD a = 0; a < 256; ++a) {
    bool pass = true;
    switch (func) {
      case K_D3DCMP_NEVER: pass = false; break;
      case K_D3DCMP_LESS: pass = a < reference; break;
      case K_D3DCMP_EQUAL: pass = a == reference; break;
      case K_D3DCMP_LESSEQUAL: pass = a <= reference; break;
      case K_D3DCMP_GREATER: pass = a > reference; break;
      case K_D3DCMP_NOTEQUAL: pass = a != reference; break;
      case K_D3DCMP_GREATEREQUAL: pass = a >= reference; break;
      default: break;
    }
    out[a] = !test || pass;
  }
}

}  // namespace

bool K_D3D9DrawMaskCopy(const K_D3D9PipelineState& st, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                        const K_D3D9SurfaceView* depth) {
  const K_DWORD* rs = st.renderStates;
  if (st.declarationCount != 0 || st.fvf != kFvf || target.bits == nullptr || target.pitch <= 0) return false;
  const K_DWORD tf = target.format;
  if (tf != K_D3DFMT_X8R8G8B8 && tf != K_D3DFMT_A8R8G8B8 && tf != K_D3DFMT_R5G6B5 && tf != K_D3DFMT_X1R5G5B5 &&
      tf != K_D3DFMT_A1R5G5B5)
    return false;
  if (rs[K_D3DRS_ALPHABLENDENABLE] != 0 || rs[K_D3DRS_FOGENABLE] != 0 || rs[K_D3DRS_FILLMODE] != K_D3DFILL_SOLID ||
      rs[K_D3DRS_CULLMODE] == K_D3DCULL_CW || (rs[K_D3DRS_COLORWRITEENABLE] & 0xF) != 0xF)
    return false;
  if (depth != nullptr && (rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE || rs[K_D3DRS_STENCILENABLE] != 0)) return false;
  if (!PlainSampling(st, 0) || !PlainSampling(st, 1)) return false;
  if (st.pixelShader != nullptr ? (st.pixelConstants == nullptr || !ShaderSelects(*st.pixelShader))
                                : !StagesSelect(st))
    return false;
  Corner c[4];
  if (!ReadQuad(call, c)) return false;
  // Pixel edges: the covered pixels are those whose centres lie inside, none on an edge.
  if (!Whole(double(c[0].x) + 0.5) || !Whole(double(c[1].x) + 0.5) || !Whole(double(c[0].y) + 0.5) ||
      !Whole(double(c[2].y) + 0.5))
    return false;
  const K_D3D9SurfaceView& t0 = st.textures[0].levels[0];
  const K_D3D9SurfaceView& t1 = st.textures[1].levels[0];
  const K_D3D9SurfaceView* views[2] = {&t0, &t1};
  int offsetX[2], offsetY[2];
  for (int s = 0; s < 2; ++s) {
    const int set = int(st.stageStates[s][K_D3DTSS_TEXCOORDINDEX]);
    if (c[0].tex[set][0] != c[2].tex[set][0] || c[1].tex[set][0] != c[3].tex[set][0] ||
        c[0].tex[set][1] != c[1].tex[set][1] || c[2].tex[set][1] != c[3].tex[set][1] ||
        !AxisOffset(c[0].x, c[1].x, c[0].tex[set][0], c[1].tex[set][0], views[s]->width, &offsetX[s]) ||
        !AxisOffset(c[0].y, c[2].y, c[0].tex[set][1], c[2].tex[set][1], views[s]->height, &offsetY[s]))
      return false;
    if (Overlap(*views[s], target)) return false;
  }
  // The quad inside the viewport, the target and the scissor rectangle.
  const K_D3DVIEWPORT9& vp = st.viewport;
  long long left = vp.X, top = vp.Y;
  long long right = std::min<long long>(K_LONGLONG(vp.X) + vp.Width, target.width);
  long long bottom = std::min<long long>(K_LONGLONG(vp.Y) + vp.Height, target.height);
  if (rs[K_D3DRS_SCISSORTESTENABLE] != 0) {
    left = std::max<long long>(left, st.scissor.left);
    top = std::max<long long>(top, st.scissor.top);
    right = std::min<long long>(right, st.scissor.right);
    bottom = std::min<long long>(bottom, st.scissor.bottom);
  }
  const long long x0 = std::max<long long>(left, (long long)(double(c[0].x) + 0.5));
  const long long x1 = std::min<long long>(right, (long long)(double(c[1].x) + 0.5));
  const long long y0 = std::max<long long>(top, (long long)(double(c[0].y) + 0.5));
  const long long y1 = std::min<long long>(bottom, (long long)(double(c[2].y) + 0.5));
  if (x0 < x1 && y0 < y1) {
    for (int s = 0; s < 2; ++s)
      if (x0 + offsetX[s] < 0 || x1 + offsetX[s] > views[s]->width || y0 + offsetY[s] < 0 ||
          y1 + offsetY[s] > views[s]->height)
        return false;
  }
  gDraws.fetch_add(1, std::memory_order_relaxed);
  if (x0 >= x1 || y0 >= y1) return true;

  bool pass[256];
  PassTable(rs[K_D3DRS_ALPHAFUNC], rs[K_D3DRS_ALPHAREF] & 0xFF, rs[K_D3DRS_ALPHATESTENABLE] != 0, pass);
  const int width = int(x1 - x0);
  const bool sameFormat = t0.format == tf || (tf == K_D3DFMT_X8R8G8B8 && t0.format == K_D3DFMT_A8R8G8B8) ||
                          (tf == K_D3DFMT_X1R5G5B5 && t0.format == K_D3DFMT_A1R5G5B5);
  for (long long y = y0; y < y1; ++y) {
    K_BYTE* out = target.bits + K_SIZE_T(y) * K_SIZE_T(target.pitch);
    const K_BYTE* colour = t0.bits + K_SIZE_T(y + offsetY[0]) * K_SIZE_T(t0.pitch);
    const K_BYTE* mask = t1.bits + K_SIZE_T(y + offsetY[1]) * K_SIZE_T(t1.pitch);
    const int cx = int(x0) + offsetX[0], mx = int(x0) + offsetX[1];
    for (int i = 0; i < width; ++i) {
      const K_DWORD alpha = AlphaByte(t1, mask, mx + i);
      if (!pass[alpha]) continue;
      const int x = int(x0) + i;
      if (sameFormat && tf == K_D3DFMT_X8R8G8B8) {
        // The colour bytes as they are; the spare byte is written as ones.
        std::memcpy(out + 4 * K_SIZE_T(x), colour + 4 * K_SIZE_T(cx + i), 3);
        out[4 * K_SIZE_T(x) + 3] = 0xFF;
      } else if (sameFormat && tf == K_D3DFMT_R5G6B5) {
        std::memcpy(out + 2 * K_SIZE_T(x), colour + 2 * K_SIZE_T(cx + i), 2);
      } else if (sameFormat && tf == K_D3DFMT_X1R5G5B5) {
        out[2 * K_SIZE_T(x)] = colour[2 * K_SIZE_T(cx + i)];
        out[2 * K_SIZE_T(x) + 1] = K_BYTE(colour[2 * K_SIZE_T(cx + i) + 1] | 0x80);
      } else {
        // Any other pair of formats: the texel's colour and the mask's alpha through the codec.
        float rgba[4], a[4];
        K_D3D9ReadTexel(t0, K_UINT(cx + i), K_UINT(y + offsetY[0]), rgba);
        K_D3D9ReadTexel(t1, K_UINT(mx + i), K_UINT(y + offsetY[1]), a);
        rgba[3] = a[3];
        K_D3D9WriteTexel(target, K_UINT(x), K_UINT(y), rgba);
      }
    }
  }
  return true;
}

unsigned long long K_D3D9MaskCopyDraws() { return gDraws.load(); }
