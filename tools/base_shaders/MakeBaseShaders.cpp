// make_base_shaders: writes the assembly of the engine's 2D base pixel shaders into a folder.
//
//   make_base_shaders <folder> <size table file>
//
// Each program gives, in one pass, the colour and alpha that the fixed-function texture stages give for the same
// stage kind and blend graphic, and takes its steps in the same order with the same saturations, so that both
// paths round alike. What a program cannot tell from its inputs it takes from the vertex colour: a draw without
// colour or alpha modulation has a white, opaque vertex colour, so multiplying by it changes nothing.
//
// Inputs: v0 the vertex colour D, t0 the drawn texture's coordinates (without a blend graphic) or the blend
// graphic's (with one, the drawn texture's then in t1); sampler 0 the drawn texture T, sampler 1 the blend texture
// B; c5 the texture factor F as (blue, green, red, alpha), or for border blending (0, 0, scale, +-factor alpha).
//
// The second file is the filter archive's size table: 64 entries of four 16-bit sizes, all 0 while the archive
// holds no precompiled program.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The blend-graphic kinds: none, cross-fade, border, alpha mask.
enum BlendKind { kNone = 0, kCrossFade = 1, kBorder = 2, kAlphaMask = 3 };

std::string Header(const std::string& what) {
  return "// " + what + "\n// Written by make_base_shaders; edit the generator, not this file.\nps_2_0\n"
         "def c31, 1.0, 4.0, 0.0, 0.0\n";
}

// Colour steps on r0.xyz for the stage kinds that complement the texture or multiply by four, then by D.
std::string ColourTimesDiffuse(int kind) {
  std::string s;
  if (kind == 2 || kind == 5) s += "add r0.xyz, c31.x, -r0\n";
  s += "mul r0.xyz, r0, v0\n";
  if (kind == 3 || kind == 6) s += "mul_sat r0.xyz, r0, c31.y\n";
  return s;
}

// The untextured program of a stage kind: everything from the vertex colour.
std::string Untextured(int kind) {
  static const char* const kWhat[7] = {
      "D", "D x D.a + F x (1 - D.a)", "1 - D", "4 x D", "D x D.a", "(1 - D) x D.a", "4 x D, then x D.a"};
  std::string s = Header(std::string("Untextured stage kind ") + std::to_string(kind) + ": colour " + kWhat[kind] +
                         ", alpha D.a.") +
                  "dcl v0\n";
  switch (kind) {
    case 1:
      s += "add r1, c31.x, -v0.w\nmul r1, r1, c5\nmad r0.xyz, v0, v0.w, r1\n";
      break;
    case 2: s += "add r0.xyz, c31.x, -v0\n"; break;
    case 3: s += "mul_sat r0.xyz, v0, c31.y\n"; break;
    case 4: s += "mul r0.xyz, v0, v0.w\n"; break;
    case 5: s += "add r1, c31.x, -v0\nmul r0.xyz, r1, v0.w\n"; break;
    case 6: s += "mul_sat r1, v0, c31.y\nmul r0.xyz, r1, v0.w\n"; break;
    default: s += "mov r0.xyz, v0\n"; break;
  }
  s += "mov r0.w, v0.w\nmov oC0, r0\n";
  return s;
}

// The program of a textured draw: blend-graphic kind, stage kind (or the blend graphic's variant 0, 2 or 3) and
// whether the texture's alpha is ignored (the vertex alpha taken instead).
std::string Textured(int blend, int kind, int ignoreTextureAlpha) {
  std::string s = Header("Textured, blend graphic kind " + std::to_string(blend) + ", stage kind " +
                         std::to_string(kind) + (ignoreTextureAlpha != 0 ? ", texture alpha ignored." : "."));
  if (blend == kNone) {
    s += "dcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n";
    s += ColourTimesDiffuse(kind);
    s += ignoreTextureAlpha != 0 ? "mov r0.w, v0.w\n" : "mul r0.w, r0.w, v0.w\n";
    if (kind == 1) s += "add r1, c31.x, -r0.w\nmul r1, r1, c5\nmad r0.xyz, r0, r0.w, r1\n";
    if (kind >= 4) s += "mul r0.xyz, r0, v0.w\n";
    return s + "mov oC0, r0\n";
  }
  s += "dcl t0.xy\ndcl t1.xy\ndcl v0\ndcl_2d s0\ndcl_2d s1\ntexld r0, t1, s0\ntexld r1, t0, s1\n";
  switch (blend) {
    case kCrossFade:
      // X = B x F.a + T x (1 - F.a), colour and alpha alike; the texture alpha is always X's.
      s += "mul r2, r1, c5.w\nadd r3, c31.x, -c5.w\nmad r0, r0, r3, r2\n";
      if (kind == 2) s += "add r0.xyz, c31.x, -r0\n";
      s += "mul r0, r0, v0\n";
      if (kind == 3) s += "mul_sat r0.xyz, r0, c31.y\n";
      break;
    case kBorder:
      // The ramp: the blend alpha moved by the factor, scaled; by the vertex alpha before the scale when the
      // texture's alpha is not used, else by the texture's alpha (and the vertex's) after it.
      s += "add_sat r1.w, r1.w, c5.w\n";
      if (ignoreTextureAlpha != 0)
        s += "mul r1.w, r1.w, v0.w\nmul_sat r1.w, r1.w, c5.z\n";
      else
        s += "mul_sat r1.w, r1.w, c5.z\nmul r1.w, r1.w, r0.w\nmul r1.w, r1.w, v0.w\n";
      s += ColourTimesDiffuse(kind) + "mov r0.w, r1.w\n";
      break;
    default:
      // Alpha mask: the texture's alpha times the blend texture's.
      if (kind == 0) {
        s += "mul r0.w, r1.w, r0.w\nmul r0, r0, v0\n";
      } else {
        if (kind == 2) s += "add r0.xyz, c31.x, -r0\n";
        s += "mul r0, r0, v0\n";
        if (kind == 3) s += "mul_sat r0.xyz, r0, c31.y\n";
        s += "mul r0.w, r1.w, r0.w\n";
      }
      break;
  }
  return s + "mov oC0, r0\n";
}

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "make_base_shaders: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_base_shaders <folder> <size table file>\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = true;
  char name[96];
  // Only the programs a draw can select: the ignore-colour flag and the last index are never set.
  for (int kind = 0; kind < 7; ++kind) {
    std::snprintf(name, sizeof name, "ps_nonetex_type%d_ach0.asm", kind);
    ok = Write(folder + "/" + name, Untextured(kind)) && ok;
  }
  for (int blend = 0; blend < 4; ++blend)
    for (int kind = 0; kind < 7; ++kind) {
      if (blend != kNone && kind != 0 && kind != 2 && kind != 3) continue;
      for (int ignoreAlpha = 0; ignoreAlpha < 2; ++ignoreAlpha) {
        std::snprintf(name, sizeof name, "ps_blend%d_type%d_igcolor0_igtalpha%d_ach0.asm", blend, kind, ignoreAlpha);
        ok = Write(folder + "/" + name, Textured(blend, kind, ignoreAlpha)) && ok;
      }
    }
  ok = Write(argv[2], std::string(64 * 4 * 2, '\0')) && ok;
  return ok ? 0 : 1;
}
