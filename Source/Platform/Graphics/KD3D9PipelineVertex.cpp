// Graphics family: the pipeline's vertex stage. Decodes FVF codes and declarations, transforms positions through
// world, view and projection, lights in view space (directional, point and spot lights, material and colour
// sources, global ambient, specular), computes vertex fog and the texture coordinates of each stage (coordinate
// index, generation, texture transform). Arithmetic in double; colours leave saturated to 0..1 as floats.
//
// Lighting, per enabled light with L the unit vector from the vertex towards the light, N the transformed normal
// (normalised with NORMALIZENORMALS), d the distance and att = 1 / (a0 + a1 d + a2 d^2) (1 for directional
// lights; nothing beyond Range), spot = 1 inside Theta / 2, 0 outside Phi / 2, else
// ((rho - cos(Phi / 2)) / (cos(Theta / 2) - cos(Phi / 2)))^Falloff with rho the cosine to the spot direction:
//   diffuse = Me + Ma * (Ga + sum att spot La) + sum att spot max(N.L, 0) Ld Md, alpha Md.a
//   specular = sum att spot max(N.H, 0)^Power Ls Ms over lights with N.L > 0, H = unit(L + V), V the unit vector
//   to the camera (LOCALVIEWER) or (0, 0, -1).
// Fog (vertex or table mode, computed per vertex from the view-space z, or the distance with RANGEFOGENABLE):
// LINEAR (end - d) / (end - start), EXP exp(-density d), EXP2 exp(-(density d)^2), saturated.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "Platform/Graphics/KD3D9PipelineInternal.h"

namespace kd3d9 {
namespace {

// Gives how many values ReadElement yields for a declaration type, and 0 for any type it does not
// know; DecodeDeclaration and DecodeShaderInputs reject elements whose type gives 0.
int TypeComponents(K_BYTE type) {
  switch (type) {
    case K_D3DDECLTYPE_FLOAT1: return 1;
    case K_D3DDECLTYPE_FLOAT2:
    case K_D3DDECLTYPE_SHORT2:
    case K_D3DDECLTYPE_SHORT2N:
    case K_D3DDECLTYPE_USHORT2N:
    case K_D3DDECLTYPE_FLOAT16_2: return 2;
    case K_D3DDECLTYPE_FLOAT3:
    case K_D3DDECLTYPE_UDEC3:
    case K_D3DDECLTYPE_DEC3N: return 3;
    case K_D3DDECLTYPE_FLOAT4:
    case K_D3DDECLTYPE_D3DCOLOR:
    case K_D3DDECLTYPE_UBYTE4:
    case K_D3DDECLTYPE_SHORT4:
    case K_D3DDECLTYPE_UBYTE4N:
    case K_D3DDECLTYPE_SHORT4N:
    case K_D3DDECLTYPE_USHORT4N:
    case K_D3DDECLTYPE_FLOAT16_4: return 4;
    default: return 0;
  }
}

// Byte size of one element of a type, used to find where elements end and to step FVF offsets.
// Every type not listed, including FLOAT1-sized packed types such as D3DCOLOR, UBYTE4, SHORT2 and
// FLOAT16_2, takes 4 bytes.
K_UINT TypeBytes(K_BYTE type) {
  switch (type) {
    case K_D3DDECLTYPE_FLOAT1: return 4;
    case K_D3DDECLTYPE_FLOAT2: return 8;
    case K_D3DDECLTYPE_FLOAT3: return 12;
    case K_D3DDECLTYPE_FLOAT4: return 16;
    case K_D3DDECLTYPE_SHORT4:
    case K_D3DDECLTYPE_SHORT4N:
    case K_D3DDECLTYPE_USHORT4N:
    case K_D3DDECLTYPE_FLOAT16_4: return 8;
    default: return 4;
  }
}

// Assembles the four bytes little-endian whatever the host order or alignment, so vertex data can
// sit at any offset inside the buffer.
float ReadFloat(const K_BYTE* p) {
  K_DWORD bits = K_DWORD(p[0]) | (K_DWORD(p[1]) << 8) | (K_DWORD(p[2]) << 16) | (K_DWORD(p[3]) << 24);
  return FloatFromBits(bits);
}
// The cast through int16_t sign-extends, so bytes 0xFF 0xFF read as -1 rather than 65535.
int ReadS16(const K_BYTE* p) { return int(std::int16_t(K_WORD(p[0] | (p[1] << 8)))); }
int ReadU16(const K_BYTE* p) { return p[0] | (p[1] << 8); }
// Decodes a 16-bit half float. For example, exponent 15 with mantissa 0 gives ldexp(1024, -10) =
// 1.0. Exponent 0 gives a subnormal, mantissa times 2^-24, and exponent 31 gives infinity or NaN.
float HalfToFloat(int h) {
  int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float v = exponent == 0
                ? std::ldexp(float(mantissa), -24)
                : (exponent == 31 ? (mantissa ? NAN : INFINITY) : std::ldexp(float(mantissa | 0x400), exponent - 25));
  return (h & 0x8000) ? -v : v;
}

// Reads one element as four floats (missing components 0, 0, 0, 1).
void ReadElement(const K_BYTE* p, K_BYTE type, double out[4]) {
  out[0] = out[1] = out[2] = 0.0;
  out[3] = 1.0;
  switch (type) {
    case K_D3DDECLTYPE_FLOAT1:
    case K_D3DDECLTYPE_FLOAT2:
    case K_D3DDECLTYPE_FLOAT3:
    case K_D3DDECLTYPE_FLOAT4:
      for (int i = 0; i < TypeComponents(type); ++i) out[i] = ReadFloat(p + 4 * i);
      return;
    case K_D3DDECLTYPE_D3DCOLOR:  // stored B, G, R, A
      out[0] = ByteToUnit(p[2]);
      out[1] = ByteToUnit(p[1]);
      out[2] = ByteToUnit(p[0]);
      out[3] = ByteToUnit(p[3]);
      return;
    // UBYTE4 keeps the raw byte values 0..255, unlike UBYTE4N, which scales them to 0..1.
    case K_D3DDECLTYPE_UBYTE4:
      for (int i = 0; i < 4; ++i) out[i] = p[i];
      return;
    case K_D3DDECLTYPE_UBYTE4N:
      for (int i = 0; i < 4; ++i) out[i] = ByteToUnit(p[i]);
      return;
    case K_D3DDECLTYPE_SHORT2:
    case K_D3DDECLTYPE_SHORT4:
      for (int i = 0; i < TypeComponents(type); ++i) out[i] = ReadS16(p + 2 * i);
      return;
    case K_D3DDECLTYPE_SHORT2N:
    case K_D3DDECLTYPE_SHORT4N:
      // The clamp maps -32768, which would give about -1.00003, to exactly -1, so both of the two
      // most negative codes mean -1.
      for (int i = 0; i < TypeComponents(type); ++i) out[i] = std::fmax(ReadS16(p + 2 * i) / 32767.0, -1.0);
      return;
    case K_D3DDECLTYPE_USHORT2N:
    case K_D3DDECLTYPE_USHORT4N:
      for (int i = 0; i < TypeComponents(type); ++i) out[i] = ReadU16(p + 2 * i) / 65535.0;
      return;
    case K_D3DDECLTYPE_UDEC3:
    case K_D3DDECLTYPE_DEC3N: {
      // Three 10-bit fields are packed from the low bits up, and the top two bits are ignored.
      // UDEC3 keeps each field as 0..1023; DEC3N sign-extends it, so 0x200 becomes -512, then
      // divides by 511 and clamps, so -512 and -511 both give -1.
      K_DWORD v = K_DWORD(p[0]) | (K_DWORD(p[1]) << 8) | (K_DWORD(p[2]) << 16) | (K_DWORD(p[3]) << 24);
      for (int i = 0; i < 3; ++i) {
        int c = int((v >> (10 * i)) & 0x3FF);
        if (type == K_D3DDECLTYPE_UDEC3) {
          out[i] = c;
        } else {
          if (c & 0x200) c -= 0x400;
          out[i] = std::fmax(c / 511.0, -1.0);
        }
      }
      return;
    }
    case K_D3DDECLTYPE_FLOAT16_2:
    case K_D3DDECLTYPE_FLOAT16_4:
      for (int i = 0; i < TypeComponents(type); ++i) out[i] = HalfToFloat(ReadU16(p + 2 * i));
      return;
    default: return;
  }
}

// out must be a separate array from a and b, because each entry is written while later entries
// still read both inputs.
void MultiplyMatrices(const double a[4][4], const double b[4][4], double out[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c] + a[r][3] * b[3][c];
}

void ToDouble(const K_D3DMATRIX& m, double out[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = m.m[r][c];
}

// Row vector times matrix (the interface's convention).
void TransformPoint(const double v[4], const double m[4][4], double out[4]) {
  // out must not be v, since v is read for every output component; TextureCoordinates uses a
  // separate out array for this reason.
  for (int c = 0; c < 4; ++c) out[c] = v[0] * m[0][c] + v[1] * m[1][c] + v[2] * m[2][c] + v[3] * m[3][c];
}

double Dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// A zero-length vector is left as it is, all zeros, instead of dividing by zero.
void Normalize3(double v[3]) {
  double length = std::sqrt(Dot3(v, v));
  if (length > 0.0) {
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
  }
}

void ColourValue(const K_D3DCOLORVALUE& c, double out[4]) {
  out[0] = c.r;
  out[1] = c.g;
  out[2] = c.b;
  out[3] = c.a;
}
// The packed colour keeps alpha in the top byte, then red, green and blue, and each channel is
// scaled to 0..1.
void ColourDword(K_DWORD c, double out[4]) {
  out[0] = ByteToUnit((c >> 16) & 0xFF);
  out[1] = ByteToUnit((c >> 8) & 0xFF);
  out[2] = ByteToUnit(c & 0xFF);
  out[3] = ByteToUnit(c >> 24);
}

// Lays out the vertex in fixed order: position, normal, point size, diffuse, specular, then the
// texture sets. Each present part starts where the previous one ends. Returns false for an unknown
// position mask or more than 8 texture sets. Example: XYZ, NORMAL, DIFFUSE and one 2D set gives
// offsets 0, 12, 24 and 28, and a size of 36.
bool DecodeFvf(K_DWORD fvf, VertexLayout* l) {
  K_UINT offset = 0;
  switch (fvf & K_D3DFVF_POSITION_MASK) {
    case K_D3DFVF_XYZ:
      l->positionType = K_D3DDECLTYPE_FLOAT3;
      offset = 12;
      break;
    case K_D3DFVF_XYZRHW:
      l->positionType = K_D3DDECLTYPE_FLOAT4;
      l->pretransformed = true;
      offset = 16;
      break;
    case K_D3DFVF_XYZW:
      l->positionType = K_D3DDECLTYPE_FLOAT4;
      offset = 16;
      break;
    case 0x6:
    case 0x8:
    case 0xA:
    case 0xC:
    case K_D3DFVF_XYZB5:  // blend weights are skipped: no vertex blending
      l->positionType = K_D3DDECLTYPE_FLOAT3;
      // The floats after x, y and z are skipped: (mask - 4) / 2 of them. For example, mask 0x8
      // gives 12 + 4 * 2 = 20 bytes before the next part.
      offset = 12 + 4 * (((fvf & K_D3DFVF_POSITION_MASK) - 4) / 2);
      break;
    default: return false;
  }
  // Position always starts the FVF vertex. The other fields keep the -1 the caller stored when
  // their flag is absent.
  l->position = 0;
  if (fvf & K_D3DFVF_NORMAL) {
    l->normal = int(offset);
    l->normalType = K_D3DDECLTYPE_FLOAT3;
    offset += 12;
  }
  if (fvf & K_D3DFVF_PSIZE) {
    l->psize = int(offset);
    l->psizeType = K_D3DDECLTYPE_FLOAT1;
    offset += 4;
  }
  if (fvf & K_D3DFVF_DIFFUSE) {
    l->diffuse = int(offset);
    l->diffuseType = K_D3DDECLTYPE_D3DCOLOR;
    offset += 4;
  }
  if (fvf & K_D3DFVF_SPECULAR) {
    l->specular = int(offset);
    l->specularType = K_D3DDECLTYPE_D3DCOLOR;
    offset += 4;
  }
  // The texture set count is checked before the loop because tex and texType hold 8 entries.
  K_UINT texCount = (fvf & K_D3DFVF_TEXCOUNT_MASK) >> K_D3DFVF_TEXCOUNT_SHIFT;
  if (texCount > 8) return false;
  static const K_BYTE kSizeTypes[4] = {K_D3DDECLTYPE_FLOAT2, K_D3DDECLTYPE_FLOAT3, K_D3DDECLTYPE_FLOAT4,
                                       K_D3DDECLTYPE_FLOAT1};
  for (K_UINT i = 0; i < texCount; ++i) {
    l->tex[i] = int(offset);
    // Two bits per set, starting at bit 16, pick the set's size: 0 gives FLOAT2, 1 FLOAT3, 2
    // FLOAT4 and 3 FLOAT1. So with set 0's bits at 1, set 0 is read as three floats.
    l->texType[i] = kSizeTypes[(fvf >> (16 + 2 * i)) & 3];
    offset += TypeBytes(l->texType[i]);
  }
  l->size = offset;
  return true;
}

// Fills the layout from stream-0 elements. Size is the furthest element end, not the sum of sizes,
// so gaps and overlaps are allowed. A later element of the same usage and index overwrites an
// earlier one. POSITIONT is taken at any usage index and marks the vertex pretransformed.
bool DecodeDeclaration(const K_D3DVERTEXELEMENT9* elements, K_UINT count, VertexLayout* l) {
  K_UINT size = 0;
  for (K_UINT i = 0; i < count; ++i) {
    const K_D3DVERTEXELEMENT9& e = elements[i];
    // A stream of 0xFF ends the list before count is reached; elements after it are never read.
    if (e.Stream == 0xFF) break;
    if (e.Stream != 0 || TypeComponents(e.Type) == 0) return false;
    K_UINT end = K_UINT(e.Offset) + TypeBytes(e.Type);
    if (end > size) size = end;
    switch (e.Usage) {
      case K_D3DDECLUSAGE_POSITION:
        if (e.UsageIndex == 0) {
          l->position = e.Offset;
          l->positionType = e.Type;
        }
        break;
      case K_D3DDECLUSAGE_POSITIONT:
        l->position = e.Offset;
        l->positionType = e.Type;
        l->pretransformed = true;
        break;
      case K_D3DDECLUSAGE_NORMAL:
        if (e.UsageIndex == 0) {
          l->normal = e.Offset;
          l->normalType = e.Type;
        }
        break;
      case K_D3DDECLUSAGE_COLOR:
        if (e.UsageIndex == 0) {
          l->diffuse = e.Offset;
          l->diffuseType = e.Type;
        } else if (e.UsageIndex == 1) {
          l->specular = e.Offset;
          l->specularType = e.Type;
        }
        break;
      case K_D3DDECLUSAGE_TEXCOORD:
        if (e.UsageIndex < 8) {
          l->tex[e.UsageIndex] = e.Offset;
          l->texType[e.UsageIndex] = e.Type;
        }
        break;
      case K_D3DDECLUSAGE_PSIZE:
        if (e.UsageIndex == 0) {
          l->psize = e.Offset;
          l->psizeType = e.Type;
        }
        break;
      default: break;
    }
  }
  l->size = size;
  // This only means something because the caller set position to -1 first. A declaration with no
  // usable position fails here.
  return l->position >= 0;
}

}  // namespace

// Builds one list of stream-0 elements, either copied from the declaration or made from the FVF in
// DecodeFvf's order, capped at 32. Each shader input is then bound to the first element with the
// same usage and usage index. Inputs with no match get no entry, so ReadShaderInputs leaves them
// at (0, 0, 0, 1).
bool DecodeShaderInputs(const K_D3D9PipelineState& state, const KShaderProgramInfo& info, ShaderInputMap* out) {
  K_D3DVERTEXELEMENT9 elements[32];
  int count = 0;
  K_UINT size = 0;
  auto add = [&](K_WORD offset, K_BYTE type, K_BYTE usage, K_BYTE index) {
    if (count < 32) elements[count++] = K_D3DVERTEXELEMENT9{0, offset, type, 0, usage, index};
  };
  if (state.declarationCount > 0) {
    for (K_UINT i = 0; i < state.declarationCount && count < 32; ++i) {
      const K_D3DVERTEXELEMENT9& e = state.declaration[i];
      if (e.Stream == 0xFF) break;
      // Unlike the FVF path, an element on another stream or of an unknown type fails the whole
      // mapping here.
      if (e.Stream != 0 || TypeComponents(e.Type) == 0) return false;
      elements[count++] = e;
    }
  } else {
    VertexLayout l;
    std::memset(&l, 0, sizeof l);
    l.position = l.normal = l.diffuse = l.specular = l.psize = -1;
    for (int& t : l.tex) t = -1;
    if (!DecodeFvf(state.fvf, &l)) return false;
    // A pretransformed FVF position is listed as POSITIONT, and the matching loop below still
    // binds it to a POSITION input.
    add(K_WORD(l.position), l.positionType, l.pretransformed ? K_D3DDECLUSAGE_POSITIONT : K_D3DDECLUSAGE_POSITION, 0);
    if (l.normal >= 0) add(K_WORD(l.normal), l.normalType, K_D3DDECLUSAGE_NORMAL, 0);
    if (l.psize >= 0) add(K_WORD(l.psize), K_D3DDECLTYPE_FLOAT1, K_D3DDECLUSAGE_PSIZE, 0);
    if (l.diffuse >= 0) add(K_WORD(l.diffuse), l.diffuseType, K_D3DDECLUSAGE_COLOR, 0);
    if (l.specular >= 0) add(K_WORD(l.specular), l.specularType, K_D3DDECLUSAGE_COLOR, 1);
    for (int t = 0; t < 8; ++t)
      if (l.tex[t] >= 0) add(K_WORD(l.tex[t]), l.texType[t], K_D3DDECLUSAGE_TEXCOORD, K_BYTE(t));
    size = l.size;
  }
  ShaderInputMap m;
  m.count = 0;
  // The stride size covers both the FVF total and every element's end. In the declaration path it
  // is just the furthest element end.
  for (int i = 0; i < count; ++i) size = std::max<K_UINT>(size, K_UINT(elements[i].Offset) + TypeBytes(elements[i].Type));
  for (int k = 0; k < info.inputCount && k < kShaderVertexInputs; ++k) {
    const KShaderSemantic& in = info.inputs[k];
    for (int i = 0; i < count; ++i) {
      const K_D3DVERTEXELEMENT9& e = elements[i];
      bool positionT = in.usage == K_D3DDECLUSAGE_POSITION && e.Usage == K_D3DDECLUSAGE_POSITIONT;
      if ((e.Usage != in.usage && !positionT) || e.UsageIndex != in.usageIndex) continue;
      m.reg[m.count] = in.slot;
      m.offset[m.count] = e.Offset;
      m.type[m.count] = e.Type;
      ++m.count;
      break;
    }
  }
  m.size = size;
  *out = m;
  return true;
}

void ReadShaderInputs(const ShaderInputMap& map, const K_BYTE* vertex, KShaderVertex* v) {
  // Every register is reset to (0, 0, 0, 1) first, so registers the map does not name hold
  // defaults, not values from the previous vertex. map.reg values must index v->input.
  for (auto& reg : v->input) reg[0] = reg[1] = reg[2] = 0.0f, reg[3] = 1.0f;
  for (int k = 0; k < map.count; ++k) {
    double value[4];
    ReadElement(vertex + map.offset[k], map.type[k], value);
    for (int c = 0; c < 4; ++c) v->input[map.reg[k]][c] = float(value[c]);
  }
}

bool DecodeVertexLayout(const K_D3D9PipelineState& state, VertexLayout* out) {
  VertexLayout l;
  std::memset(&l, 0, sizeof l);
  // -1 marks a part as absent, and the decoders and RunVertexStage test for >= 0. On failure out
  // is left untouched.
  l.position = l.normal = l.diffuse = l.specular = l.psize = -1;
  for (int& t : l.tex) t = -1;
  bool ok = state.declarationCount > 0 ? DecodeDeclaration(state.declaration, state.declarationCount, &l)
                                       : DecodeFvf(state.fvf, &l);
  if (!ok) return false;
  *out = l;
  return true;
}

void PrepareVertexStage(const K_D3D9PipelineState& state, const VertexLayout& layout, VertexStage* out) {
  VertexStage& s = *out;
  // Only a pointer to state is kept, so state must outlive the stage and must not change while
  // vertices run through it.
  s.state = &state;
  s.layout = layout;
  double world[4][4], view[4][4], projection[4][4];
  ToDouble(state.world, world);
  ToDouble(state.view, view);
  ToDouble(state.projection, projection);
  MultiplyMatrices(world, view, s.worldView);
  MultiplyMatrices(s.worldView, projection, s.worldViewProjection);
  // Normals go through the inverse transpose of world-view's 3x3 part (cofactors over the determinant).
  const double(*m)[4] = s.worldView;
  double cof[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      // Each cofactor is the 2x2 determinant of the rows and columns other than r and c, taken in
      // cyclic order so the sign comes out right without a separate sign flip. Since the inverse
      // is the transposed cofactor matrix over det, cof / det is the inverse transpose, which
      // suits row-vector normals.
      cof[r][c] = m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1];
    }
  double det = m[0][0] * cof[0][0] + m[0][1] * cof[0][1] + m[0][2] * cof[0][2];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s.normalMatrix[r][c] = det != 0.0 ? cof[r][c] / det : 0.0;
  const K_DWORD* rs = state.renderStates;
  // Lighting and fog are skipped for pretransformed vertices, because no view-space position
  // exists for them.
  s.lighting = rs[K_D3DRS_LIGHTING] != 0 && !layout.pretransformed;
  s.fog = !layout.pretransformed &&
          (rs[K_D3DRS_FOGTABLEMODE] != K_D3DFOG_NONE || rs[K_D3DRS_FOGVERTEXMODE] != K_D3DFOG_NONE);
  K_UINT lights = state.lightCount < K_D3D9_PIPELINE_LIGHTS ? state.lightCount : K_D3D9_PIPELINE_LIGHTS;
  for (K_UINT i = 0; i < lights; ++i) {
    const K_D3DLIGHT9& light = state.lights[i];
    // Light positions and directions are given in world space and moved into view space by the
    // view matrix alone, to match viewPos, which is world-view transformed.
    double p[4] = {light.Position.x, light.Position.y, light.Position.z, 1.0}, pv[4];
    TransformPoint(p, view, pv);
    for (int k = 0; k < 3; ++k) s.lightPosition[i][k] = pv[k];
    // The direction is negated so that it points towards the light, which is L for a directional
    // light. w = 0 drops the view translation.
    double d[4] = {-double(light.Direction.x), -double(light.Direction.y), -double(light.Direction.z), 0.0}, dv[4];
    TransformPoint(d, view, dv);
    for (int k = 0; k < 3; ++k) s.lightDirection[i][k] = dv[k];
    Normalize3(s.lightDirection[i]);
  }
}

namespace {

// Light i's unit vector L from the vertex towards it and its attenuation times its spot factor; false when the
// vertex lies beyond the light's range.
bool LightAt(const VertexStage& stage, K_UINT i, const double viewPos[4], double L[3], double* scale) {
  const K_D3DLIGHT9& light = stage.state->lights[i];
  double att = 1.0, spot = 1.0;
  // For a directional light, att and spot stay 1 and L is the stored direction towards the light.
  if (light.Type == K_D3DLIGHT_DIRECTIONAL) {
    for (int k = 0; k < 3; ++k) L[k] = stage.lightDirection[i][k];
  } else {
    for (int k = 0; k < 3; ++k) L[k] = stage.lightPosition[i][k] - viewPos[k];
    double distance = std::sqrt(Dot3(L, L));
    // A vertex beyond Range is excluded, so a Range of 0 excludes every vertex not sitting exactly
    // on the light. At distance 0, L stays the zero vector.
    if (distance > double(light.Range)) return false;
    if (distance > 0.0)
      for (int k = 0; k < 3; ++k) L[k] /= distance;
    double denominator =
        light.Attenuation0 + light.Attenuation1 * distance + light.Attenuation2 * distance * distance;
    // A zero or negative denominator gives att = 0, so the light then adds nothing, not even
    // ambient.
    att = denominator > 0.0 ? 1.0 / denominator : 0.0;
    if (light.Type == K_D3DLIGHT_SPOT) {
      // rho: cosine between the spot direction and the direction from the light to the vertex.
      double rho = Dot3(L, stage.lightDirection[i]);
      double cosTheta = std::cos(light.Theta / 2.0), cosPhi = std::cos(light.Phi / 2.0);
      // Example: Theta = pi/2 and Phi = pi give cosTheta of about 0.707 and cosPhi = 0. Then rho =
      // 0.35 with Falloff 1 gives spot = 0.35 / 0.707, about 0.495.
      if (rho > cosTheta) {
        spot = 1.0;
      } else if (rho <= cosPhi) {
        spot = 0.0;
      } else {
        spot = std::pow((rho - cosPhi) / (cosTheta - cosPhi), double(light.Falloff));
      }
    }
  }
  *scale = att * spot;
  return true;
}

// The lit diffuse and specular colours (replacing the vertex's, which the material's colour sources may read).
void LightVertex(const VertexStage& stage, const double viewPos[4], const double normal[3], double diffuse[4],
                 double specular[4]) {
  const K_D3D9PipelineState& state = *stage.state;
  const K_DWORD* rs = state.renderStates;
  const VertexLayout& l = stage.layout;
  // Material colours, from the vertex where the sources say so.
  auto source = [&](K_DWORD which, const K_D3DCOLORVALUE& material, double out[4]) {
    // The vertex colours are read as they were before lighting, so all four sources must be
    // resolved before the final loop overwrites diffuse and specular. A source of COLOR1 or COLOR2
    // falls back to the material when the vertex lacks that colour or COLORVERTEX is off.
    if (rs[K_D3DRS_COLORVERTEX] && which == K_D3DMCS_COLOR1 && l.diffuse >= 0) {
      for (int i = 0; i < 4; ++i) out[i] = diffuse[i];
    } else if (rs[K_D3DRS_COLORVERTEX] && which == K_D3DMCS_COLOR2 && l.specular >= 0) {
      for (int i = 0; i < 4; ++i) out[i] = specular[i];
    } else {
      ColourValue(material, out);
    }
  };
  double md[4], ma[4], ms[4], me[4], ga[4];
  source(rs[K_D3DRS_DIFFUSEMATERIALSOURCE], state.material.Diffuse, md);
  source(rs[K_D3DRS_AMBIENTMATERIALSOURCE], state.material.Ambient, ma);
  source(rs[K_D3DRS_SPECULARMATERIALSOURCE], state.material.Specular, ms);
  source(rs[K_D3DRS_EMISSIVEMATERIALSOURCE], state.material.Emissive, me);
  ColourDword(rs[K_D3DRS_AMBIENT], ga);
  // The ambient sum starts at the global ambient, and each light in range adds att * spot * its
  // ambient whatever the normal's facing.
  double ambient[3] = {ga[0], ga[1], ga[2]}, dsum[3] = {0, 0, 0}, ssum[3] = {0, 0, 0};
  // Without LOCALVIEWER the viewer direction is a fixed (0, 0, -1) instead of the per-vertex
  // direction to the eye at the view-space origin.
  double toViewer[3] = {0.0, 0.0, -1.0};
  if (rs[K_D3DRS_LOCALVIEWER]) {
    toViewer[0] = -viewPos[0];
    toViewer[1] = -viewPos[1];
    toViewer[2] = -viewPos[2];
    Normalize3(toViewer);
  }
  bool specularOn = rs[K_D3DRS_SPECULARENABLE] != 0;
  K_UINT lights = state.lightCount < K_D3D9_PIPELINE_LIGHTS ? state.lightCount : K_D3D9_PIPELINE_LIGHTS;
  for (K_UINT i = 0; i < lights; ++i) {
    const K_D3DLIGHT9& light = state.lights[i];
    double L[3], scale;
    // Lights that LightAt excludes by range add no ambient, diffuse or specular.
    if (!LightAt(stage, i, viewPos, L, &scale)) continue;
    double lambert = Dot3(normal, L);
    ambient[0] += scale * light.Ambient.r;
    ambient[1] += scale * light.Ambient.g;
    ambient[2] += scale * light.Ambient.b;
    // A light facing away from the surface still adds its ambient, but it adds no diffuse and no
    // specular.
    if (lambert > 0.0) {
      dsum[0] += scale * lambert * light.Diffuse.r * md[0];
      dsum[1] += scale * lambert * light.Diffuse.g * md[1];
      dsum[2] += scale * lambert * light.Diffuse.b * md[2];
      if (specularOn) {
        double H[3] = {L[0] + toViewer[0], L[1] + toViewer[1], L[2] + toViewer[2]};
        Normalize3(H);
        double nh = Dot3(normal, H);
        double highlight = nh > 0.0 ? std::pow(nh, double(state.material.Power)) : 0.0;
        ssum[0] += scale * highlight * light.Specular.r * ms[0];
        ssum[1] += scale * highlight * light.Specular.g * ms[1];
        ssum[2] += scale * highlight * light.Specular.b * ms[2];
      }
    }
  }
  // Example: Me = 0, Ma = 1, global ambient 0.2, and one directional light with ambient 0, Ld = 1,
  // Md = 0.5 and N.L = 0.6 give 0 + 0.2 + 0.3 = 0.5. Values over 1 are saturated later in
  // RunVertexStage.
  for (int k = 0; k < 3; ++k) {
    diffuse[k] = me[k] + ma[k] * ambient[k] + dsum[k];
    specular[k] = ssum[k];
  }
  // Alpha is not lit. Diffuse alpha is the diffuse source's alpha and specular alpha the specular
  // source's, either of which may come from the vertex.
  diffuse[3] = md[3];
  specular[3] = ms[3];
}

// The vertex fog factor, from the view-space depth (or distance with RANGEFOGENABLE).
double VertexFog(const K_DWORD* rs, const double viewPos[4]) {
  // Table mode takes precedence over vertex mode when both are set. The caller only calls this
  // when at least one is not NONE.
  K_DWORD mode = rs[K_D3DRS_FOGTABLEMODE] != K_D3DFOG_NONE ? rs[K_D3DRS_FOGTABLEMODE] : rs[K_D3DRS_FOGVERTEXMODE];
  double d = rs[K_D3DRS_RANGEFOGENABLE] ? std::sqrt(Dot3(viewPos, viewPos)) : viewPos[2];
  double start = FloatFromBits(rs[K_D3DRS_FOGSTART]), end = FloatFromBits(rs[K_D3DRS_FOGEND]);
  double density = FloatFromBits(rs[K_D3DRS_FOGDENSITY]);
  // Example: start 0, end 100 and d = 25 give 0.75. Equal start and end give 1, meaning no fog,
  // instead of dividing by zero. The result is not clamped here; RunVertexStage saturates it.
  if (mode == K_D3DFOG_LINEAR) return end != start ? (end - d) / (end - start) : 1.0;
  if (mode == K_D3DFOG_EXP) return std::exp(-density * d);
  // Every mode other than LINEAR and EXP takes this squared-exponential formula.
  return std::exp(-(density * d) * (density * d));
}

// The point size: the vertex's or the state's, scaled by the distance from the eye with POINTSCALEENABLE.
double PointSize(const VertexStage& stage, const K_BYTE* vertex, const double viewPos[4]) {
  const K_DWORD* rs = stage.state->renderStates;
  const VertexLayout& l = stage.layout;
  // A point size in the vertex replaces the POINTSIZE state, using only the element's first
  // component.
  double size = FloatFromBits(rs[K_D3DRS_POINTSIZE]);
  if (l.psize >= 0) {
    double s[4];
    ReadElement(vertex + l.psize, l.psizeType, s);
    size = s[0];
  }
  if (rs[K_D3DRS_POINTSCALEENABLE] && !l.pretransformed) {
    double a = FloatFromBits(rs[K_D3DRS_POINTSCALE_A]), b = FloatFromBits(rs[K_D3DRS_POINTSCALE_B]);
    double c = FloatFromBits(rs[K_D3DRS_POINTSCALE_C]), de = std::sqrt(Dot3(viewPos, viewPos));
    // Example: Height 480, size 1, A = 1 and B = C = 0 give 480 * 1 * sqrt(1 / 1) = 480. The size
    // is returned without any clamp.
    size = double(stage.state->viewport.Height) * size * std::sqrt(1.0 / (a + b * de + c * de * de));
  }
  return size;
}

// The texture coordinates of each stage: its coordinate set or generation, then its texture transform.
void TextureCoordinates(const VertexStage& stage, const K_BYTE* vertex, const double viewPos[4],
                        const double normal[3], float attr[kAttrCount]) {
  const K_D3D9PipelineState& state = *stage.state;
  const VertexLayout& l = stage.layout;
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_STAGES; ++s) {
    // The low 16 bits choose the coordinate set and the high 16 bits a generation mode. A
    // generation mode wins over the set. A set of 8 or more, or one the vertex lacks, leaves (0,
    // 0, 0, 0).
    K_DWORD index = state.stageStates[s][K_D3DTSS_TEXCOORDINDEX];
    K_DWORD set = index & 0xFFFF, generation = index & 0xFFFF0000u;
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    if (generation == K_D3DTSS_TCI_CAMERASPACENORMAL) {
      t[0] = normal[0], t[1] = normal[1], t[2] = normal[2], t[3] = 1.0;
    } else if (generation == K_D3DTSS_TCI_CAMERASPACEPOSITION) {
      t[0] = viewPos[0], t[1] = viewPos[1], t[2] = viewPos[2], t[3] = 1.0;
    } else if (generation == K_D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR) {
      double e[3] = {viewPos[0], viewPos[1], viewPos[2]};
      Normalize3(e);
      double en = Dot3(e, normal);
      // The reflection r = e - 2(e.n)n uses e, the unit vector from the eye at the origin to the
      // vertex, and the transformed normal. The normal is unit length only when NORMALIZENORMALS
      // is on.
      for (int k = 0; k < 3; ++k) t[k] = e[k] - 2.0 * en * normal[k];
      t[3] = 1.0;
    } else if (set < 8 && l.tex[set] >= 0) {
      ReadElement(vertex + l.tex[set], l.texType[set], t);
      // The component after the last given one is 1, so that a 2D transform's third row translates.
      int n = TypeComponents(l.texType[set]);
      // Example: a FLOAT2 set (u, v) becomes (u, v, 1, 0), overriding ReadElement's w = 1 default.
      for (int k = n; k < 4; ++k) t[k] = k == n ? 1.0 : 0.0;
    }
    K_DWORD flags = state.stageStates[s][K_D3DTSS_TEXTURETRANSFORMFLAGS];
    // Any non-zero count in the low byte applies the whole 4x4 matrix to the row vector. The count
    // itself does not limit which components are transformed here.
    if ((flags & 0xFF) != K_D3DTTFF_DISABLE) {
      double m[4][4], out[4];
      ToDouble(state.textureTransforms[s], m);
      TransformPoint(t, m, out);
      for (int k = 0; k < 4; ++k) t[k] = out[k];
    }
    // Every stage writes 4 slots starting at kAttrTex + 4 * s, so attr must hold
    // K_D3D9_PIPELINE_STAGES * 4 texture values.
    for (int k = 0; k < 4; ++k) attr[kAttrTex + 4 * int(s) + k] = float(t[k]);
  }
}

}  // namespace

void RunVertexStage(const VertexStage& stage, const K_BYTE* vertex, double position[4], float attr[kAttrCount]) {
  const K_DWORD* rs = stage.state->renderStates;
  const VertexLayout& l = stage.layout;
  double raw[4];
  ReadElement(vertex + l.position, l.positionType, raw);
  // Position w is forced to 1 for three-component positions, so the translation row of the
  // matrices applies.
  if (l.positionType == K_D3DDECLTYPE_FLOAT3) raw[3] = 1.0;

  double diffuse[4] = {1.0, 1.0, 1.0, 1.0}, specular[4] = {0.0, 0.0, 0.0, 0.0};
  if (l.diffuse >= 0) ReadElement(vertex + l.diffuse, l.diffuseType, diffuse);
  if (l.specular >= 0) ReadElement(vertex + l.specular, l.specularType, specular);
  // Without fog enabled, the fog factor is the vertex's own specular alpha, read before lighting
  // can replace specular. A vertex without specular gets 1, meaning unfogged.
  double fog = l.specular >= 0 ? specular[3] : 1.0;

  double viewPos[4] = {0.0, 0.0, 0.0, 1.0}, normal[3] = {0.0, 0.0, 0.0};
  // A pretransformed position is passed through unchanged. viewPos then stays at the origin and
  // normal at zero, but point size and generated texture coordinates still read them.
  if (l.pretransformed) {
    for (int i = 0; i < 4; ++i) position[i] = raw[i];
  } else {
    TransformPoint(raw, stage.worldView, viewPos);
    TransformPoint(raw, stage.worldViewProjection, position);
    // Without a normal element, the normal stays zero, so lighting gives only emissive and ambient
    // terms.
    if (l.normal >= 0) {
      double n[4];
      ReadElement(vertex + l.normal, l.normalType, n);
      for (int c = 0; c < 3; ++c)
        normal[c] = n[0] * stage.normalMatrix[0][c] + n[1] * stage.normalMatrix[1][c] + n[2] * stage.normalMatrix[2][c];
      if (rs[K_D3DRS_NORMALIZENORMALS]) Normalize3(normal);
    }
  }
  // Lighting must run before saturation, because it sums terms that can exceed 1. Fog reads
  // viewPos, not the lit colours, so its order relative to lighting does not matter.
  if (stage.lighting) LightVertex(stage, viewPos, normal, diffuse, specular);
  if (stage.fog) fog = VertexFog(rs, viewPos);
  for (int i = 0; i < 4; ++i) {
    attr[kAttrDiffuse + i] = SaturateUnit(float(diffuse[i]));
    attr[kAttrSpecular + i] = SaturateUnit(float(specular[i]));
  }
  attr[kAttrFog] = SaturateUnit(float(fog));
  attr[kAttrPointSize] = float(PointSize(stage, vertex, viewPos));
  TextureCoordinates(stage, vertex, viewPos, normal, attr);
}

}  // namespace kd3d9

using namespace kd3d9;

K_UINT K_D3D9DeclTypeBytes(K_BYTE type) { return TypeBytes(type); }

// The whole state is zeroed first; only the non-zero defaults are set below. Float render states
// are stored as their bit patterns, which f makes and FloatFromBits reads back.
void K_D3D9InitPipelineState(K_D3D9PipelineState* state, K_UINT width, K_UINT height) {
  std::memset(state, 0, sizeof *state);
  K_DWORD* rs = state->renderStates;
  auto f = [](float v) {
    K_DWORD bits;
    std::memcpy(&bits, &v, 4);
    return bits;
  };
  rs[K_D3DRS_ZENABLE] = K_D3DZB_FALSE;
  rs[K_D3DRS_FILLMODE] = K_D3DFILL_SOLID;
  rs[K_D3DRS_SHADEMODE] = K_D3DSHADE_GOURAUD;
  rs[K_D3DRS_ZWRITEENABLE] = 1;
  rs[K_D3DRS_LASTPIXEL] = 1;
  rs[K_D3DRS_SRCBLEND] = K_D3DBLEND_ONE;
  rs[K_D3DRS_DESTBLEND] = K_D3DBLEND_ZERO;
  rs[K_D3DRS_CULLMODE] = K_D3DCULL_CCW;
  rs[K_D3DRS_ZFUNC] = K_D3DCMP_LESSEQUAL;
  rs[K_D3DRS_ALPHAFUNC] = K_D3DCMP_ALWAYS;
  rs[K_D3DRS_STENCILFUNC] = rs[K_D3DRS_CCW_STENCILFUNC] = K_D3DCMP_ALWAYS;
  rs[K_D3DRS_STENCILFAIL] = rs[K_D3DRS_STENCILZFAIL] = rs[K_D3DRS_STENCILPASS] = K_D3DSTENCILOP_KEEP;
  rs[K_D3DRS_CCW_STENCILFAIL] = rs[K_D3DRS_CCW_STENCILZFAIL] = rs[K_D3DRS_CCW_STENCILPASS] = K_D3DSTENCILOP_KEEP;
  rs[K_D3DRS_STENCILMASK] = rs[K_D3DRS_STENCILWRITEMASK] = 0xFFFFFFFFu;
  rs[K_D3DRS_FOGSTART] = f(0.0f);
  rs[K_D3DRS_FOGEND] = f(1.0f);
  rs[K_D3DRS_FOGDENSITY] = f(1.0f);
  rs[K_D3DRS_TEXTUREFACTOR] = 0xFFFFFFFFu;
  rs[K_D3DRS_CLIPPING] = 1;
  rs[K_D3DRS_LIGHTING] = 1;
  rs[K_D3DRS_COLORVERTEX] = 1;
  rs[K_D3DRS_LOCALVIEWER] = 1;
  rs[K_D3DRS_DIFFUSEMATERIALSOURCE] = K_D3DMCS_COLOR1;
  rs[K_D3DRS_SPECULARMATERIALSOURCE] = K_D3DMCS_COLOR2;
  rs[K_D3DRS_POINTSIZE] = f(1.0f);
  rs[K_D3DRS_POINTSIZE_MIN] = f(1.0f);
  rs[K_D3DRS_POINTSIZE_MAX] = f(kMaxPointSize);
  rs[K_D3DRS_POINTSCALE_A] = f(1.0f);
  rs[K_D3DRS_COLORWRITEENABLE] = 0xF;
  rs[K_D3DRS_COLORWRITEENABLE1] = rs[K_D3DRS_COLORWRITEENABLE2] = rs[K_D3DRS_COLORWRITEENABLE3] = 0xF;
  rs[K_D3DRS_BLENDOP] = K_D3DBLENDOP_ADD;
  rs[K_D3DRS_BLENDFACTOR] = 0xFFFFFFFFu;
  rs[K_D3DRS_SRCBLENDALPHA] = K_D3DBLEND_ONE;
  rs[K_D3DRS_DESTBLENDALPHA] = K_D3DBLEND_ZERO;
  rs[K_D3DRS_BLENDOPALPHA] = K_D3DBLENDOP_ADD;
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_STAGES; ++s) {
    K_DWORD* ts = state->stageStates[s];
    ts[K_D3DTSS_COLOROP] = s == 0 ? K_D3DTOP_MODULATE : K_D3DTOP_DISABLE;
    ts[K_D3DTSS_COLORARG1] = K_D3DTA_TEXTURE;
    ts[K_D3DTSS_COLORARG2] = K_D3DTA_CURRENT;
    ts[K_D3DTSS_ALPHAOP] = s == 0 ? K_D3DTOP_SELECTARG1 : K_D3DTOP_DISABLE;
    ts[K_D3DTSS_ALPHAARG1] = K_D3DTA_TEXTURE;
    ts[K_D3DTSS_ALPHAARG2] = K_D3DTA_CURRENT;
    // Stage s reads coordinate set s, with no generation mode and no texture transform.
    ts[K_D3DTSS_TEXCOORDINDEX] = s;
    ts[K_D3DTSS_COLORARG0] = K_D3DTA_CURRENT;
    ts[K_D3DTSS_ALPHAARG0] = K_D3DTA_CURRENT;
    ts[K_D3DTSS_RESULTARG] = K_D3DTA_CURRENT;
  }
  // Covers every pixel sampler and then the four vertex samplers that follow them, giving each
  // wrap addressing and point filtering.
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_SAMPLERS + 4; ++s) {
    K_DWORD* ss = s < K_D3D9_PIPELINE_SAMPLERS ? state->samplerStates[s] : state->vertexSamplerStates[s - 16];
    ss[K_D3DSAMP_ADDRESSU] = ss[K_D3DSAMP_ADDRESSV] = ss[K_D3DSAMP_ADDRESSW] = K_D3DTADDRESS_WRAP;
    ss[K_D3DSAMP_MAGFILTER] = ss[K_D3DSAMP_MINFILTER] = K_D3DTEXF_POINT;
    ss[K_D3DSAMP_MIPFILTER] = K_D3DTEXF_NONE;
    ss[K_D3DSAMP_MAXANISOTROPY] = 1;
  }
  // World, view, projection and every texture transform start as identity matrices, so untouched
  // vertices reach clip space unchanged.
  for (K_D3DMATRIX* m : {&state->world, &state->view, &state->projection})
    for (int i = 0; i < 4; ++i) m->m[i][i] = 1.0f;
  for (K_D3DMATRIX& m : state->textureTransforms)
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
  // The viewport covers the whole target with depth 0..1, and the scissor rectangle matches it.
  state->viewport = {0, 0, width, height, 0.0f, 1.0f};
  state->scissor = {0, 0, K_LONG(width), K_LONG(height)};
}

K_HRESULT K_D3D9ProcessVertex(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, K_UINT index,
                              K_D3D9ProcessedVertex* out) {
  VertexLayout layout;
  // Each check fails before any vertex byte is read. The stride must be at least the layout size
  // so the vertex's last element stays inside its slot. On failure out is left untouched.
  if (!out || !call.vertices || !DecodeVertexLayout(state, &layout) || index >= call.vertexCount ||
      call.vertexStride < layout.size)
    return K_D3DERR_INVALIDCALL;
  VertexStage stage;
  PrepareVertexStage(state, layout, &stage);
  float attr[kAttrCount];
  // The layout is decoded and the stage prepared again on every call, so each call reflects the
  // current state. The clip output gets the clip-space position, or the raw position for
  // pretransformed vertices.
  RunVertexStage(stage, static_cast<const K_BYTE*>(call.vertices) + K_SIZE_T(index) * call.vertexStride, out->clip,
                 attr);
  out->pretransformed = layout.pretransformed;
  for (int i = 0; i < 4; ++i) {
    out->diffuse[i] = attr[kAttrDiffuse + i];
    out->specular[i] = attr[kAttrSpecular + i];
  }
  out->fog = attr[kAttrFog];
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_STAGES; ++s)
    for (int k = 0; k < 4; ++k) out->tex[s][k] = attr[kAttrTex + 4 * int(s) + k];
  return K_D3D_OK;
}
