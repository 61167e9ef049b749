// make_filter_shaders: writes the assembly of the filter programs that come in families, and packs the
// precompiled channel-mix programs with their size table.
//
//   make_filter_shaders <folder> <mix folder>        writes the programs; the 256 precompiled channel-mix
//                                                   programs go to the mix folder as mix_NNN.asm
//   make_filter_shaders --table <pso folder> <file>  writes the size table of mix_000.pso .. mix_255.pso: 256
//                                                   little-endian 16-bit sizes, then the programs in order
//
// The programs follow the software forms' integer steps: every value is taken in bytes (a texel x 255, rounded),
// and where software truncates the program floors (x - frc(x)), a small epsilon first where a reciprocal may land
// just below an exact quotient. Registers: t0 / s0 the source, t1 / s1 the blend graphic (or the table); c0 and up
// the filter's constants; c2 and c3 of the blends the blend graphic's first and last texel centres, which its
// coordinates are clamped to. c28 to c31 are the programs' own numbers.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kNumbers =
    "def c28, 255.0, 0.003921568627451, 256.0, 0.00390625\n"
    "def c29, 0.0, 0.001, 1.0, 128.0\n"
    "def c30, 0.0000152587890625, 512.0, 0.5, 1536.0\n"
    "def c31, 2048.0, 0.00048828125, 0.001953125, 1024.0\n";

std::string Header(const std::string& what, const char* model = "ps_2_x") {
  return "// " + what + "\n// Written by make_filter_shaders; edit the generator, not this file.\n" + model + "\n" +
         kNumbers;
}

// dst = floor(dst) on the given mask, through the temporary `tmp`.
std::string Floor(const std::string& reg, const std::string& mask, const std::string& tmp) {
  return "frc " + tmp + mask + ", " + reg + "\nadd " + reg + mask + ", " + reg + ", -" + tmp + "\n";
}
// A sampled texel into bytes: x 255, rounded.
std::string ToBytes(const std::string& reg, const std::string& tmp) {
  return "mad " + reg + ", " + reg + ", c28.x, c30.z\n" + Floor(reg, "", tmp);
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  if (!out) std::fprintf(stderr, "make_filter_shaders: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// ---- Gauss ----
// c1..c4 the weights w[0..15], c5..c20 the tap offsets in texture units along the pass, c21 / c22 the first and
// last texel centres of the rectangle the taps stay in.
std::string Gauss(int width) {
  const int n = width / 2;
  std::ostringstream s;
  s << Header("Gauss blur over " + std::to_string(width) + " pixels, one direction: w0 x centre + wk x (the "
              "bilinear taps at +-offset k), clamped to the rectangle, floored to bytes.");
  s << "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, c1.x\n";
  static const char kLane[] = "xyzw";
  for (int k = 1; k < n; ++k) {
    const std::string offset = "c" + std::to_string(5 + k);
    s << "add r1.xy, t0, " << offset << "\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\n";
    s << "add r2.xy, t0, -" << offset << "\nmax r2.xy, r2, c21\nmin r2.xy, r2, c22\n";
    s << "texld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\n";
    s << "mad r0, r3, c" << 1 + k / 4 << "." << kLane[k % 4] << ", r0\n";
  }
  s << "mad r0, r0, c28.x, c29.y\n" << Floor("r0", "", "r1") << "mul r0, r0, c28.y\nmov oC0, r0\n";
  return s.str();
}

// ---- Bright clip ----
// c0.x the threshold, c1 the luminance weights, c2 the fill colour. A pixel equal to the threshold is kept.
std::string BrightClip(bool greater, bool fill) {
  const std::string where = greater ? "above" : "below";
  std::string s = Header("Bright clip: " + std::string(fill ? "the fill colour c2" : "nothing (the destination keeps "
                                                                                     "its pixel)") +
                             " where the luminance lies " + where + " the threshold c0.x, the source pixel elsewhere.",
                         "ps_2_0") +
                  "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\ndp3 r1.x, r0, c1\n";
  s += greater ? "add r1, c0.x, -r1.x\n" : "add r1, r1.x, -c0.x\n";
  s += fill ? "cmp r0, r1, r0, c2\n" : "texkill r1\n";
  return s + "mov oC0, r0\n";
}

// ---- Gradient map ----
// The luminance byte i (at most 254) picks entry i (255 - i reversed) of a 256-entry table spread over the
// gradient's first row: texel floor(entry x width / 256). c0 the luminance weights; c1 = (width / 256,
// 1 / texture width, the row's v, the row's first texel in the texture).
std::string GradientMap(bool reverse) {
  std::string s = Header(std::string("Gradient map") + (reverse ? ", reversed" : "") +
                         ": the gradient's first row looked up at the luminance.") +
                  "dcl t0.xy\ndcl_2d s0\ndcl_2d s1\ntexld r0, t0, s0\ndp3 r1.x, r0, c0\nmad r1.x, r1.x, c28.x, c29.y\n" +
                  Floor("r1", ".x", "r2") + "add r2.y, c28.x, -c29.z\nmin r1.x, r1.x, r2.y\n";
  if (reverse) s += "add r1.x, c28.x, -r1.x\n";
  s += "mad r1.x, r1.x, c1.x, c29.y\n" + Floor("r1", ".x", "r2") +
       "add r1.x, r1.x, c1.w\nadd r1.x, r1.x, c30.z\nmul r1.x, r1.x, c1.y\nmov r1.y, c1.z\ntexld r0, r1, s1\n";
  return s + "mov oC0, r0\n";
}

// ---- Down-scale ----
// c0.. the sample offsets (1, 4 or 16 registers); each sample is the bilinear mean of 2 x 2 texels.
std::string DownScale(int factor) {
  const int samples = factor == 2 ? 1 : (factor == 4 ? 4 : 16);
  std::ostringstream s;
  s << Header("Down-scale by " + std::to_string(factor) + ": the mean of the block's " + std::to_string(samples) +
              " bilinear samples, floored.");
  s << "def c27, 1.0, 0.25, 0.0625, 0.0\ndcl t0.xy\ndcl_2d s0\n";
  for (int i = 0; i < samples; ++i) {
    s << "add r1.xy, t0, c" << i << "\ntexld r2, r1, s0\n";
    s << (i == 0 ? "mov r0, r2\n" : "add r0, r0, r2\n");
  }
  s << "mul r0, r0, c27." << (samples == 1 ? "x" : (samples == 4 ? "y" : "z")) << "\n";
  s << "mad r0, r0, c28.x, c29.y\n" << Floor("r0", "", "r1") << "mul r0, r0, c28.y\nmov oC0, r0\n";
  return s.str();
}

// ---- Blends of two graphics ----
// c0 the blend ratio, c2 / c3 the blend graphic's first and last texel centres. In bytes: r1 the source pixel s,
// r2 the blend pixel b, r3.x k = ratio x 256 floored; r9 the source texel as sampled.
std::string BlendPrologue() {
  return "dcl t0.xy\ndcl t1.xy\ndcl_2d s0\ndcl_2d s1\n"
         "max r0.xy, t1, c2\nmin r0.xy, r0, c3\n"
         "texld r1, t0, s0\ntexld r2, r0, s1\nmov r9, r1\n" +
         ToBytes("r1", "r8") + ToBytes("r2", "r8") + "mul r3.x, c0.x, c28.z\n" + Floor("r3", ".x", "r8");
}

// F of the layer modes into r4.xyz.
std::string LayerModeF(int type) {
  // ((256 - x) y + 256 x) / 128 floored, less 255: the upper half of overlay and hard light, x the byte tested.
  auto upper = [](const char* x, const char* y) {
    return std::string("add r5.xyz, c28.z, -") + x + "\nmul r5.xyz, r5, " + y + "\nmad r5.xyz, " + x +
           ", c28.z, r5\nmul r5.xyz, r5, c28.w\nadd r5.xyz, r5, r5\n" + Floor("r5", ".xyz", "r8") +
           "add r5.xyz, r5, -c28.x\n";
  };
  const std::string lower = "mul r6.xyz, r1, r2\nmul r6.xyz, r6, c28.w\nadd r6.xyz, r6, r6\n" +
                            Floor("r6", ".xyz", "r8");
  switch (type) {
    case 0: return "mov r4.xyz, r2\n";
    case 2: return "mul r4.xyz, r1, r2\nmul r4.xyz, r4, c28.w\n" + Floor("r4", ".xyz", "r8");
    case 3: return "add r4.xyz, r1, -r2\nmax r4.xyz, r4, c29.x\n";
    case 4: return "add r4.xyz, r1, r2\nmin r4.xyz, r4, c28.x\n";
    case 5:
      return "add r5.xyz, c28.x, -r2\nadd r6.xyz, c28.x, -r1\nmul r5.xyz, r5, r6\nmul r5.xyz, r5, c28.w\n" +
             Floor("r5", ".xyz", "r8") + "add r4.xyz, c28.x, -r5\n";
    case 6:
      return upper("r1", "r2") + lower + "add r7.xyz, r1, -c29.w\ncmp r4.xyz, r7, r5, r6\nmin r4.xyz, r4, c28.x\n";
    case 7: {
      std::string s = "add r5.xyz, c28.x, -r2\n";
      for (const char* c : {"x", "y", "z"})
        s += std::string("rcp r6.") + c + ", r5." + c + "\n";
      s += "mul r6.xyz, r6, r1\nmad r6.xyz, r6, c28.z, c29.y\n" + Floor("r6", ".xyz", "r8") +
           "min r6.xyz, r6, c28.x\nadd r7.xyz, r2, -c28.x\ncmp r4.xyz, r7, c28.x, r6\n";
      return s;
    }
    case 8: {
      // t = (s - 255) x 256 / (b + 1) toward zero = -floor((255 - s) x 256 / (b + 1)); F = max(t + 255, 0).
      std::string s = "add r5.xyz, r2, c29.z\n";
      for (const char* c : {"x", "y", "z"})
        s += std::string("rcp r6.") + c + ", r5." + c + "\n";
      s += "add r7.xyz, c28.x, -r1\nmul r6.xyz, r6, r7\nmad r6.xyz, r6, c28.z, c29.y\n" + Floor("r6", ".xyz", "r8") +
           "add r4.xyz, c28.x, -r6\nmax r4.xyz, r4, c29.x\n";
      return s;
    }
    case 9: return "min r4.xyz, r1, r2\n";
    case 10: return "max r4.xyz, r1, r2\n";
    case 11: {
      // e = (1 - b / 255) x 2 below 128, else 0.5 / (b / 255); F = (s / 255)^e x 255 floored.
      std::string s = "mul r5.xyz, r2, c28.y\nadd r6.xyz, c29.z, -r5\nadd r6.xyz, r6, r6\n";
      for (const char* c : {"x", "y", "z"})
        s += std::string("rcp r7.") + c + ", r5." + c + "\n";
      s += "mul r7.xyz, r7, c30.z\nadd r5.xyz, r2, -c29.w\ncmp r5.xyz, r5, r7, r6\n";
      for (const char* c : {"x", "y", "z"})
        s += std::string("pow r6.") + c + ", r9." + c + ", r5." + c + "\n";
      s += "mul r4.xyz, r6, c28.x\n" + Floor("r4", ".xyz", "r8") + "max r4.xyz, r4, c29.x\nmin r4.xyz, r4, c28.x\n";
      return s;
    }
    case 12:
      return upper("r1", "r2") + lower + "add r7.xyz, r2, -c29.w\ncmp r4.xyz, r7, r5, r6\nmin r4.xyz, r4, c28.x\n";
    default:  // 13 exclusion: ((128 - s) b + 128 s) / 128 floored
      return "add r5.xyz, c29.w, -r1\nmul r5.xyz, r5, r2\nmad r5.xyz, r1, c29.w, r5\nmul r5.xyz, r5, c28.w\n"
             "add r4.xyz, r5, r5\n" +
             Floor("r4", ".xyz", "r8") + "min r4.xyz, r4, c28.x\n";
  }
}

std::string Blend(int type) {
  static const char* const kWhat[17] = {"normal",  "", "multiply", "difference", "add",  "screen",
                                        "overlay", "dodge", "burn", "darken", "lighten", "soft light",
                                        "hard light", "exclusion", "normal with alpha", "add with alpha",
                                        "multiply alpha only"};
  std::string s = Header(std::string("Blend of two graphics, ") + kWhat[type] + ".") + BlendPrologue();
  if (type <= 13) {
    // s + floor((F - s) x ba x k / 65536); alpha the source's.
    s += LayerModeF(type);
    s += "add r5.xyz, r4, -r1\nmul r5.xyz, r5, r2.w\nmul r5.xyz, r5, r3.x\nmul r5.xyz, r5, c30.x\n" +
         Floor("r5", ".xyz", "r8") + "add r1.xyz, r1, r5\n";
  } else if (type == 16) {
    // alpha = sa + floor((floor(ba x sa / 256) - sa) x k x 255 / 65536)
    s += "mul r5.x, r2.w, r1.w\nmul r5.x, r5.x, c28.w\n" + Floor("r5", ".x", "r8") +
         "add r5.x, r5.x, -r1.w\nmul r5.x, r5.x, r3.x\nmul r5.x, r5.x, c28.x\nmul r5.x, r5.x, c30.x\n" +
         Floor("r5", ".x", "r8") + "add r1.w, r1.w, r5.x\n";
  } else {
    // a = floor(ba x k / 256); T = sa (256 - a) + 256 a.
    s += "mul r4.x, r2.w, r3.x\nmul r4.x, r4.x, c28.w\n" + Floor("r4", ".x", "r8") +
         "add r4.y, c28.z, -r4.x\nmul r4.z, r1.w, r4.y\nmad r4.z, r4.x, c28.z, r4.z\n";
    if (type == 14) {
      // colour = floor((s sa (256 - a) + 256 a b) / T), alpha = floor(T / 256); nothing where T is 0.
      s += "mul r5.xyz, r1, r1.w\nmul r5.xyz, r5, r4.y\nmul r6.x, r4.x, c28.z\nmad r5.xyz, r2, r6.x, r5\n"
           "rcp r6.y, r4.z\nmul r5.xyz, r5, r6.y\nadd r5.xyz, r5, c29.y\n" +
           Floor("r5", ".xyz", "r8") + "mul r5.w, r4.z, c28.w\n" + Floor("r5", ".w", "r8") +
           "cmp r1, -r4.z, c29.x, r5\n";
    } else {
      // A = floor(T / 256); colour = min(floor((s sa + a b) / A), 255), alpha A; nothing where A is 0.
      s += "mul r5.w, r4.z, c28.w\n" + Floor("r5", ".w", "r8") +
           "mul r6.xyz, r1, r1.w\nmad r6.xyz, r2, r4.x, r6\nrcp r6.w, r5.w\nmul r5.xyz, r6, r6.w\n"
           "add r5.xyz, r5, c29.y\n" +
           Floor("r5", ".xyz", "r8") + "min r5.xyz, r5, c28.x\ncmp r1, -r5.w, c29.x, r5\n";
    }
  }
  return s + "mul r1, r1, c28.y\nmov oC0, r1\n";
}

// ---- Channel mix ----
constexpr char kLetters[] = "RGBA";
constexpr char kLanes[] = "xyzw";

// Precompiled: every result channel from the source's channel the selector names.
std::string MixPrecompiled(int number) {
  const int sel[4] = {number >> 6 & 3, number >> 4 & 3, number >> 2 & 3, number & 3};
  std::string s = Header(std::string("Channel mix: R, G, B, A from the source's ") + kLetters[sel[0]] + ", " +
                             kLetters[sel[1]] + ", " + kLetters[sel[2]] + ", " + kLetters[sel[3]] + ".",
                         "ps_2_0") +
                  "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\n";
  for (int i = 0; i < 4; ++i) s += std::string("mov r1.") + kLanes[i] + ", r0." + kLanes[sel[i]] + "\n";
  return s + "mov oC0, r1\n";
}

// Named: the colour from the source (one channel in all three, or R, G, B as they are), alpha from the blend
// graphic's channel `alpha`.
std::string MixNamed(int colour, int alpha) {
  std::string s = Header(std::string("Channel mix: colour from the source's ") +
                         (colour < 0 ? std::string("R, G, B") : std::string(1, kLetters[colour])) +
                         ", alpha from the blend graphic's " + kLetters[alpha] + ".") +
                  "dcl t0.xy\ndcl t1.xy\ndcl_2d s0\ndcl_2d s1\nmax r3.xy, t1, c2\nmin r3.xy, r3, c3\n"
                  "texld r0, t0, s0\ntexld r1, r3, s1\n";
  s += colour < 0 ? "mov r2.xyz, r0\n" : std::string("mov r2.xyz, r0.") + kLanes[colour] + "\n";
  return s + "mov r2.w, r1." + kLanes[alpha] + "\nmov oC0, r2\n";
}

// Base: each result channel chosen by c1 (selector + 0.5) among the source's and the blend graphic's channels.
std::string MixBase() {
  std::string s = Header("Channel mix, any pattern: each channel chosen by its selector in c1.") +
                  "dcl t0.xy\ndcl t1.xy\ndcl_2d s0\ndcl_2d s1\nmax r3.xy, t1, c2\nmin r3.xy, r3, c3\n"
                  "texld r0, t0, s0\ntexld r1, r3, s1\nmov r2, r0.x\nmov r4, c1\n";
  for (int k = 1; k < 8; ++k)
    s += std::string("add r4, r4, -c29.z\ncmp r2, r4, ") + (k < 4 ? "r0." : "r1.") + kLanes[k % 4] + ", r2\n";
  return s + "mov oC0, r2\n";
}

// ---- HSB ----
// c3 = (Hi, Sf, Bi, 0): the hue turn in 1536 steps, the saturation factor (256 = unchanged) and the brightness
// in 256ths, as the software form takes them. The first half leaves bytes r0.xyz (brightened), r1.w the lightness
// L, r2.z the new saturation s' and r3.x the hue h; r0.w keeps the texel's alpha throughout.
std::string HsbToModel(bool lockHue) {
  std::string s = "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmad r0.xyz, r0, c28.x, c30.z\n" + Floor("r0", ".xyz", "r8");
  // Brightness: c + floor((255 - c) Bi / 256) above 0, else floor(c (Bi + 256) / 256).
  s += "add r1.xyz, c28.x, -r0\nmul r1.xyz, r1, c3.z\nmul r1.xyz, r1, c28.w\n" + Floor("r1", ".xyz", "r8") +
       "add r1.xyz, r0, r1\nadd r2.x, c3.z, c28.z\nmul r2.xyz, r0, r2.x\nmul r2.xyz, r2, c28.w\n" +
       Floor("r2", ".xyz", "r8") + "cmp r0.xyz, -c3.z, r2, r1\n";
  // mx, mn, L, d and the saturation.
  s += "max r1.x, r0.x, r0.y\nmax r1.x, r1.x, r0.z\nmin r1.y, r0.x, r0.y\nmin r1.y, r1.y, r0.z\n"
       "add r1.z, r1.x, r1.y\nmul r1.w, r1.z, c30.z\n" +
       Floor("r1", ".w", "r8") +
       "add r2.x, r1.x, -r1.y\nadd r2.y, c30.y, -r1.z\nadd r2.z, r1.w, -c29.w\ncmp r2.y, -r2.z, r1.z, r2.y\n"
       "max r2.y, r2.y, c29.z\nrcp r2.y, r2.y\nmul r2.z, r2.x, c28.z\nmad r2.z, r2.z, r2.y, c29.y\n" +
       Floor("r2", ".z", "r8") + "cmp r2.z, -r2.x, c29.x, r2.z\n";
  // s' = min(floor(Sf x saturation / 256), 256)
  s += "mul r2.z, r2.z, c3.y\nmul r2.z, r2.z, c28.w\n" + Floor("r2", ".z", "r8") + "min r2.z, r2.z, c28.z\n";
  if (lockHue) return s + "mov r3.x, c3.x\nadd r4.x, r3.x, -c30.w\ncmp r3.x, r4.x, r4.x, r3.x\n";
  // Hue: (r', g', b') = floor((mx - c) 256 / d); by the largest channel b' - g', r' - b' + 512 or g' - r' + 1024.
  s += "max r3.w, r2.x, c29.z\nrcp r3.w, r3.w\nadd r4.xyz, r1.x, -r0\nmul r4.xyz, r4, c28.z\n"
       "mul r4.xyz, r4, r3.w\nadd r4.xyz, r4, c29.y\n" +
       Floor("r4", ".xyz", "r8") +
       "add r5.x, r4.z, -r4.y\nadd r5.y, r4.x, -r4.z\nadd r5.y, r5.y, c30.y\nadd r5.z, r4.y, -r4.x\n"
       "add r5.z, r5.z, c31.w\nadd r6.x, r0.y, -r1.x\ncmp r3.x, r6.x, r5.y, r5.z\nadd r6.x, r0.x, -r1.x\n"
       "cmp r3.x, r6.x, r5.x, r3.x\nadd r6.x, r3.x, c30.w\ncmp r3.x, r3.x, r3.x, r6.x\n"
       "cmp r3.x, -r2.x, c29.x, r3.x\n";
  // Turned by Hi and wrapped into 0..1535.
  s += "add r3.x, r3.x, c3.x\nadd r6.x, r3.x, -c30.w\ncmp r3.x, r6.x, r6.x, r3.x\nadd r6.x, r3.x, c30.w\n"
       "cmp r3.x, r3.x, r3.x, r6.x\n";
  return s;
}

// The second half: from h (r3.x), s' (r2.z) and L (r1.w), or the registers named, to the colour in r0.xyz (r0.w,
// the alpha, untouched).
std::string HsbFromModel(const std::string& h = "r3.x", const std::string& saturation = "r2.z",
                         const std::string& lightness = "r1.w") {
  // The pure colour of h.
  std::string s =
      "add r4.x, c30.y, -r3.x\nadd r4.x, r4.x, -c29.z\nadd r5.x, r3.x, -c31.w\nmax r0.x, r4.x, r5.x\n"
      "add r4.y, c31.w, -r3.x\nadd r4.y, r4.y, -c29.z\nmin r0.y, r3.x, r4.y\n"
      "add r4.z, r3.x, -c30.y\nadd r5.z, c30.w, -r3.x\nadd r5.z, r5.z, -c29.z\nmin r0.z, r4.z, r5.z\n"
      "max r0.xyz, r0, c29.x\nmin r0.xyz, r0, c28.x\n";
  // Toward grey: c + floor((128 - c) (256 - s') / 256).
  s += "add r4.xyz, c29.w, -r0\nadd r5.x, c28.z, -r2.z\nmul r4.xyz, r4, r5.x\nmul r4.xyz, r4, c28.w\n" +
       Floor("r4", ".xyz", "r8") + "add r0.xyz, r0, r4\n";
  // Lightness: floor(2 L c / 256) up to 128, else c + floor((255 - c) (L - 128) 2 / 256).
  s += "mul r4.xyz, r0, r1.w\nmul r4.xyz, r4, c28.w\nadd r4.xyz, r4, r4\n" + Floor("r4", ".xyz", "r8") +
       "add r5.xyz, c28.x, -r0\nadd r6.x, r1.w, -c29.w\nmul r5.xyz, r5, r6.x\nmul r5.xyz, r5, c28.w\n"
       "add r5.xyz, r5, r5\n" +
       Floor("r5", ".xyz", "r8") + "add r5.xyz, r0, r5\ncmp r0.xyz, -r6.x, r4, r5\n";
  s += "mul r0.xyz, r0, c28.y\nmov oC0, r0\n";
  for (const auto& rename : {std::make_pair("r3.x", h), std::make_pair("r2.z", saturation),
                             std::make_pair("r1.w", lightness)})
    for (std::size_t at = 0; (at = s.find(rename.first, at)) != std::string::npos; at += rename.second.size())
      s.replace(at, 4, rename.second);
  return s;
}

std::string HsbPass(int which) {
  if (which == 0)
    // Into a floating-point target: h / 2048, s' / 512, L / 512, alpha; every value exact in 16-bit floats.
    return Header("HSB, first pass: brightness, then hue, saturation and lightness into a floating-point "
                  "target.") +
           HsbToModel(false) +
           "mul r0.x, r3.x, c31.y\nmul r0.y, r2.z, c31.z\nmul r0.z, r1.w, c31.z\nmov oC0, r0\n";
  if (which == 1)
    return Header("HSB, second pass: from hue, saturation and lightness back to a colour.") +
           "def c27, 2048.0, 512.0, 512.0, 0.0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\n"
           "mul r7.xyz, r0, c27\nadd r7.xyz, r7, c30.z\n" +
           Floor("r7", ".xyz", "r8") + HsbFromModel("r7.x", "r7.y", "r7.z");
  return Header("HSB with the hue set: one pass.") + HsbToModel(true) + HsbFromModel();
}

}  // namespace

namespace {

int WritePrograms(const std::string& folder, const std::string& mixFolder) {
  bool ok = true;
  auto put = [&](const std::string& name, const std::string& text) { ok = Write(folder + "/" + name, text) && ok; };
  put("Gauss_08Pixel_PS.asm", Gauss(8));
  put("Gauss_16Pixel_PS.asm", Gauss(16));
  put("Gauss_32Pixel_PS.asm", Gauss(32));
  for (int f : {2, 4, 8}) put("DownScaleX" + std::to_string(f) + ".asm", DownScale(f));
  for (int greater = 0; greater < 2; ++greater)
    for (int fill = 0; fill < 2; ++fill)
      put(std::string("BrightClip") + (fill ? "Fill" : "") + (greater ? "Greater" : "Less") + ".asm",
          BrightClip(greater != 0, fill != 0));
  put("GradientMap.asm", GradientMap(false));
  put("GradientMapRev.asm", GradientMap(true));
  static const char* const kBlendNames[17] = {
      "Normal", "", "Multiple", "Difference", "Add", "Screen", "Overlay", "Dodge", "Burn", "Darken",
      "Lighten", "SoftLight", "HardLight", "Exclusion", "Normal_AlphaCh", "Add_AlphaCh", "Multiple_AOnly"};
  for (int t = 0; t < 17; ++t)
    if (t != 1) put(std::string("BasBF_") + kBlendNames[t] + ".asm", Blend(t));
  for (int alpha = 0; alpha < 4; ++alpha) {
    for (int colour = 0; colour < 3; ++colour) {
      const char x = kLetters[colour];
      put(std::string("RGBAMix_S") + x + "S" + x + "S" + x + "B" + kLetters[alpha] + ".asm", MixNamed(colour, alpha));
    }
    put(std::string("RGBAMix_SRSGSBB") + kLetters[alpha] + ".asm", MixNamed(-1, alpha));
  }
  put("RGBAMix_Base.asm", MixBase());
  put("Hsb_RGB_TO_HSB.asm", HsbPass(0));
  put("Hsb_HSB_TO_RGB.asm", HsbPass(1));
  put("Hsb_HSB_HLOCK.asm", HsbPass(2));
  char name[32];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(name, sizeof name, "/mix_%03d.asm", i);
    ok = Write(mixFolder + name, MixPrecompiled(i)) && ok;
  }
  return ok ? 0 : 1;
}

int WriteTable(const std::string& psoFolder, const std::string& file) {
  std::string table, data;
  char name[32];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(name, sizeof name, "/mix_%03d.pso", i);
    std::ifstream in(psoFolder + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string program = bytes.str();
    if (!in || program.empty() || program.size() > 0xFFFF) {
      std::fprintf(stderr, "make_filter_shaders: cannot read %s%s\n", psoFolder.c_str(), name);
      return 1;
    }
    table.push_back(char(program.size() & 0xFF));
    table.push_back(char(program.size() >> 8));
    data += program;
  }
  return Write(file, table + data) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--table") return WriteTable(argv[2], argv[3]);
  if (argc == 3) return WritePrograms(argv[1], argv[2]);
  std::fprintf(stderr, "usage: make_filter_shaders <folder> <mix folder> | --table <pso folder> <file>\n");
  return 2;
}
