// Shader assembly text to Direct3D 9 bytecode (see KShaderAsm.h). One pass over the lines builds the instruction
// tokens; the constant table is made from what the instructions read and declare; the device's validator then
// checks the whole stream, and its complaint is reported at the line of the instruction it names.
#include "tools/shaderasm/KShaderAsm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Platform/Graphics/Shader/KShader.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace {

using namespace KShaderToken;

// One token of a line. The column is the 1-based position of its first character. Every list that
// Lex returns ends with a kEnd lexeme, so a parser can look one lexeme ahead without a bounds
// check.
struct Lexeme {
  enum Kind { kIdent, kNumber, kPunct, kEnd } kind;
  std::string text;
  int column;
};

// The first failure of a run: its 1-based line and column and a message, which Assemble prefixes
// with the file name.
struct AsmError {
  int line, column;
  std::string message;
};

// Splits one line (comments already removed) into identifiers, numbers and punctuation.
std::vector<Lexeme> Lex(const std::string& line) {
  std::vector<Lexeme> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const unsigned char ch = static_cast<unsigned char>(line[i]);
    if (std::isspace(ch)) {
      ++i;
      continue;
    }
    const int column = int(i) + 1;
    if (std::isalpha(ch) || ch == '_') {
      std::size_t j = i;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
      out.push_back({Lexeme::kIdent, line.substr(i, j - i), column});
      i = j;
    } else if (std::isdigit(ch) || (ch == '.' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])))) {
      std::size_t j = i;
      while (j < line.size()) {
        const char c = line[j];
        const bool exponentSign = (c == '+' || c == '-') && j > i && (line[j - 1] == 'e' || line[j - 1] == 'E');
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || exponentSign)) break;
        ++j;
      }
      out.push_back({Lexeme::kNumber, line.substr(i, j - i), column});
      i = j;
    } else {
      // Every other character is one-character punctuation, including '-', '+', '!', '(' and '['.
      // So "-1" lexes as '-' then 1, and Parser::Number folds the sign back in.
      out.push_back({Lexeme::kPunct, std::string(1, char(ch)), column});
      ++i;
    }
  }
  // This closing kEnd is what lets IsNextBracket and the version check read lx[at + 1] and lx[1]
  // safely.
  out.push_back({Lexeme::kEnd, "", int(line.size()) + 1});
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A parsed register. relType and relComponent name the address register used inside brackets, and
// they only matter when relative is set.
struct Register {
  std::uint32_t type = 0, number = 0;
  bool relative = false;
  std::uint32_t relType = 0, relComponent = 0;
};

// A cursor over one line's lexemes. It holds a reference to the lexeme vector, so it must not
// outlive it. Fail writes through error, which for the Assembler points at its own error member.
struct Parser {
  const std::vector<Lexeme>& lx;
  std::size_t at = 0;
  int line;
  AsmError* error;

  const Lexeme& Peek() const { return lx[at]; }
  bool IsPunct(char c) const { return Peek().kind == Lexeme::kPunct && Peek().text[0] == c; }
  bool Fail(const Lexeme& where, const std::string& message) {
    *error = AsmError{line, where.column, message};
    return false;
  }
  bool Expect(char c) {
    if (!IsPunct(c)) return Fail(Peek(), std::string("expected '") + c + "'");
    ++at;
    return true;
  }
  // Takes an optional sign lexeme and then a number lexeme, dropping a trailing f. For example,
  // "-0.5f" becomes '-' and "0.5f", then strtod of "0.5", then -0.5.
  bool Number(double* value) {
    bool negative = false;
    if (IsPunct('-') || IsPunct('+')) negative = lx[at++].text[0] == '-';
    const Lexeme& l = Peek();
    if (l.kind != Lexeme::kNumber) return Fail(l, "expected a number");
    std::string text = l.text;
    if (!text.empty() && (text.back() == 'f' || text.back() == 'F')) text.pop_back();
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text, so "1.2.3" or "3x" is refused.
    if (!end || *end) return Fail(l, "bad number '" + l.text + "'");
    if (negative) *value = -*value;
    ++at;
    return true;
  }

  // A register name: r0, c12, oPos, vFace, aL, ... with an optional "_abs" suffix.
  bool RegisterName(Register* r, bool* abs) {
    const Lexeme& l = Peek();
    if (l.kind != Lexeme::kIdent) return Fail(l, "expected a register");
    std::string name = Lower(l.text);
    *abs = false;
    // The size must exceed 4, so a name that is only "_abs" is not cut down to an empty name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_abs") == 0) {
      name.resize(name.size() - 4);
      *abs = true;
    }
    static const struct {
      const char* name;
      std::uint32_t type, number;
    } named[] = {{"opos", kRastOut, 0}, {"ofog", kRastOut, 1}, {"opts", kRastOut, 2}, {"odepth", kDepthOut, 0},
                 {"vpos", kMiscType, 0}, {"vface", kMiscType, 1}, {"al", kLoop, 0},      {"a0", kAddress, 0},
                 {"p0", kPredicate, 0}};
    // Whole names such as oPos and aL are matched before the letter prefixes are tried.
    for (const auto& n : named)
      if (name == n.name) {
        r->type = n.type, r->number = n.number;
        ++at;
        return true;
      }
    static const struct {
      const char* prefix;
      std::uint32_t type;
    } prefixes[] = {{"od", kAttrOut}, {"ot", kTexCrdOut}, {"oc", kColorOut}, {"r", kTemp},     {"v", kInput},
                    {"c", kConst},    {"i", kConstInt},   {"b", kConstBool}, {"s", kSampler},  {"t", kTexture},
                    {"o", kOutput},   {"l", kLabel}};
    // Prefixes are tried in table order, so "od", "ot" and "oc" come before "o". A prefix whose
    // remainder is not 1 to 5 digits is skipped and the next one is tried. A bare prefix is
    // accepted only before '[', which gives register 0 for RelativeIndex to offset.
    for (const auto& p : prefixes) {
      const std::size_t n = std::strlen(p.prefix);
      if (name.compare(0, n, p.prefix) != 0) continue;
      const std::string digits = name.substr(n);
      if (digits.empty() && IsNextBracket()) {  // c[a0.x + 4]
        r->type = p.type, r->number = 0;
        ++at;
        return true;
      }
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      r->type = p.type, r->number = std::uint32_t(std::atoi(digits.c_str()));
      // The number must fit in kRegisterNumberMask, because it is ORed straight into the register
      // token.
      if (r->number > kRegisterNumberMask) return Fail(l, "register number too large");
      ++at;
      return true;
    }
    return Fail(l, "unknown register '" + l.text + "'");
  }
  // Peek is an identifier whenever this is called, never kEnd, so lx[at + 1] exists.
  bool IsNextBracket() const { return lx[at + 1].kind == Lexeme::kPunct && lx[at + 1].text[0] == '['; }

  // [a0.x + n], [n + a0.x], [aL], [aL + n]
  bool RelativeIndex(Register* r) {
    if (!IsPunct('[')) return true;
    ++at;
    bool haveAddress = false;
    // Terms joined by '+' come in any order. Each number adds to r->number, and at most one
    // address register is allowed. For example, c2[a0.y + 3] ends with number 5, relType kAddress
    // and relComponent 1.
    for (;;) {
      if (Peek().kind == Lexeme::kNumber) {
        double v;
        const Lexeme& l = Peek();
        // An offset must be whole and not negative. So 1.5 is refused here, and a '-' fails as a
        // bad relative address.
        if (!Number(&v) || v < 0 || v != double(int(v))) return Fail(l, "bad register offset");
        r->number += std::uint32_t(v);
      } else if (Peek().kind == Lexeme::kIdent) {
        const Lexeme& l = Peek();
        const std::string name = Lower(l.text);
        if (haveAddress) return Fail(l, "two address registers");
        haveAddress = true;
        ++at;
        if (name == "al") {
          r->relType = kLoop, r->relComponent = 0;
        } else if (name == "a0") {
          r->relType = kAddress;
          if (!Expect('.')) return false;
          const Lexeme& c = Peek();
          const std::string comp = Lower(c.text);
          static const char* const letters = "xyzw";
          if (c.kind != Lexeme::kIdent || comp.size() != 1 || !std::strchr(letters, comp[0]))
            return Fail(c, "a0 takes one component");
          // The component index is the letter's position in "xyzw": x is 0 and w is 3.
          r->relComponent = std::uint32_t(std::strchr(letters, comp[0]) - letters);
          ++at;
        } else {
          return Fail(l, "relative addressing goes through a0 or aL");
        }
      } else {
        return Fail(Peek(), "bad relative address");
      }
      if (IsPunct('+')) {
        ++at;
        continue;
      }
      break;
    }
    if (!Expect(']')) return false;
    if (!haveAddress) return true;  // c[4] is c4
    r->relative = true;
    return true;
  }

  // ".xyzw" components: a write mask (in order, no repeat) or a swizzle (1 to 4, the last one repeated).
  bool Components(bool mask, std::uint32_t* out) {
    *out = mask ? 0xF : kIdentitySwizzle;
    if (!IsPunct('.')) return true;
    ++at;
    const Lexeme& l = Peek();
    // The whole ".xyzw" part must be one identifier of at most 4 letters.
    if (l.kind != Lexeme::kIdent || l.text.size() > 4) return Fail(l, "bad components");
    std::uint32_t value = 0;
    int last = -1;
    for (std::size_t k = 0; k < 4; ++k) {
      int comp = last;
      if (k < l.text.size()) {
        const char c = char(std::tolower(static_cast<unsigned char>(l.text[k])));
        const char* xyzw = std::strchr("xyzw", c);
        const char* rgba = std::strchr("rgba", c);
        if (!xyzw && !rgba) return Fail(l, "bad component '" + std::string(1, l.text[k]) + "'");
        comp = int(xyzw ? xyzw - "xyzw" : rgba - "rgba");
      }
      if (mask) {
        if (k < l.text.size()) {
          if (comp <= last) return Fail(l, "write mask components out of order");
          value |= 1u << comp;
        }
      } else {
        value |= std::uint32_t(comp) << (2 * k);
      }
      last = comp;
    }
    *out = value;
    ++at;
    return true;
  }
};

// Builds the extra token of a relative register. Multiplying the a0 component by 0x55 copies it
// into all four 2-bit swizzle fields, so .y (1) gives 0x55 and .w (3) gives 0xFF. aL always gets
// the identity swizzle.
std::uint32_t RelativeToken(const Register& r) {
  const std::uint32_t swizzle = r.relType == kLoop ? kIdentitySwizzle : r.relComponent * 0x55u;
  return kParameterBit | RegisterTypeBits(r.relType) | (swizzle << kSwizzleShift);
}

// firstToken is the offset of the instruction's opcode token within Assembler::body, not within
// the final stream. line and column belong to the line's first lexeme, and they are used to map a
// validator refusal back to the source.
struct Instruction {
  std::size_t firstToken;
  int line, column;
};

// One byte flag per constant register: 256 float, 16 integer and 16 boolean. The Assembler keeps
// one set for registers read and one for registers given by def, defi and defb. ConstantTable
// lists those that are read but not defined.
struct ConstantUse {
  std::uint8_t floats[256] = {}, ints[16] = {}, bools[16] = {};
};

// Run fills body, lines, version, target and the use flags, and ConstantTable and Assemble read
// them afterwards. When Run fails, error holds the first problem.
class Assembler {
 public:
  bool Run(std::string_view source);
  std::vector<std::uint32_t> body;  // instructions, after the version token and the constant table
  std::vector<Instruction> lines;
  std::uint32_t version = 0;
  std::string target;
  AsmError error{0, 0, ""};
  ConstantUse used, defined;
  // Sampler kind per sampler register, taken from dcl_2d, dcl_cube or dcl_volume. A value of 0
  // means none was declared.
  std::uint8_t samplers[16] = {};

 private:
  bool Line(const std::string& text, int line);
  bool Destination(Parser& p, std::uint32_t resultModifier, std::vector<std::uint32_t>& out, std::uint32_t* mask);
  bool Source(Parser& p, std::vector<std::uint32_t>& out);
  void NoteUse(const Register& r, int rows);
};

// Flags rows consecutive registers starting at r.number. Indices past the array sizes are ignored.
// For a relative read only the base number and the rows after it are flagged.
void Assembler::NoteUse(const Register& r, int rows) {
  for (int k = 0; k < rows; ++k) {
    const std::uint32_t n = r.number + std::uint32_t(k);
    if (r.type == kConst && n < 256) used.floats[n] = 1;
    if (r.type == kConstInt && n < 16) used.ints[n] = 1;
    if (r.type == kConstBool && n < 16) used.bools[n] = 1;
  }
}

bool Assembler::Destination(Parser& p, std::uint32_t resultModifier, std::vector<std::uint32_t>& out,
                            std::uint32_t* mask) {
  Register r;
  bool abs;
  const Lexeme& start = p.Peek();
  if (!p.RegisterName(&r, &abs) || !p.RelativeIndex(&r) || !p.Components(true, mask)) return false;
  if (abs) return p.Fail(start, "_abs on a destination");
  out.push_back(kParameterBit | RegisterTypeBits(r.type) | r.number | (r.relative ? kRelative : 0) |
                (*mask << kWriteMaskShift) | (resultModifier << kResultModifierShift));
  // A relative register takes two tokens, the register and then RelativeToken. The dcl branch and
  // the matrix row count detect relative addressing this way.
  if (r.relative) out.push_back(RelativeToken(r));
  return true;
}

bool Assembler::Source(Parser& p, std::vector<std::uint32_t>& out) {
  std::uint32_t modifier = kModNone;
  if (p.IsPunct('-')) {
    ++p.at;
    modifier = kModNegate;
  } else if (p.IsPunct('!')) {
    ++p.at;
    modifier = KShaderToken::kModNot;
  }
  Register r;
  bool abs;
  std::uint32_t swizzle;
  if (!p.RegisterName(&r, &abs) || !p.RelativeIndex(&r) || !p.Components(false, &swizzle)) return false;
  // "-r0_abs" gives abs-negate and "r0_abs" gives abs.
  if (abs) modifier = modifier == kModNegate ? kModAbsNegate : KShaderToken::kModAbs;
  out.push_back(kParameterBit | RegisterTypeBits(r.type) | r.number | (r.relative ? kRelative : 0) |
                (swizzle << kSwizzleShift) | (modifier << kSourceModifierShift));
  if (r.relative) out.push_back(RelativeToken(r));
  // Every source goes through NoteUse, including a predicate in parentheses, so each constant
  // register read reaches the constant table.
  NoteUse(r, 1);
  return true;
}

bool Assembler::Line(const std::string& text, int line) {
  const std::vector<Lexeme> lx = Lex(text);
  Parser p{lx, 0, line, &error};
  // A line that is blank once comments are stripped is accepted before or after the version line.
  if (lx[0].kind == Lexeme::kEnd) return true;

  // The first non-blank line must be a single version word. "vs_3_0" lexes as one identifier
  // because underscores are identifier characters.
  if (version == 0) {
    const std::string v = Lower(lx[0].text);
    static const struct {
      const char* name;
      bool vertex;
      int major, minor;
    } versions[] = {{"vs_2_0", true, 2, 0},  {"vs_2_x", true, 2, 1},  {"vs_3_0", true, 3, 0},
                    {"ps_2_0", false, 2, 0}, {"ps_2_x", false, 2, 1}, {"ps_3_0", false, 3, 0}};
    for (const auto& entry : versions)
      if (v == entry.name && lx[1].kind == Lexeme::kEnd) {
        version = Version(entry.vertex, entry.major, entry.minor);
        target = entry.name;
        return true;
      }
    return p.Fail(lx[0], "expected a version line (vs_2_0, vs_2_x, vs_3_0, ps_2_0, ps_2_x, ps_3_0)");
  }

  std::vector<std::uint32_t> params;
  std::uint32_t predicate = 0;
  bool predicated = false;
  // The predicate is parsed as a source, so its '!' and swizzle end up in one token. Line keeps
  // that token and places it after the destination.
  if (p.IsPunct('(')) {  // (p0.x) or (!p0)
    ++p.at;
    std::vector<std::uint32_t> pred;
    const Lexeme& l = p.Peek();
    if (!Source(p, pred) || !p.Expect(')')) return false;
    if (RegisterTypeOf(pred[0]) != kPredicate) return p.Fail(l, "an instruction is predicated by p0");
    predicate = pred[0];
    predicated = true;
  }
  const Lexeme& mnemonicLexeme = p.Peek();
  if (mnemonicLexeme.kind != Lexeme::kIdent) return p.Fail(mnemonicLexeme, "expected an instruction");
  ++p.at;
  // The mnemonic is split at underscores. "mad_sat_pp" gives mad, sat and pp, and "dcl_texcoord3"
  // gives dcl and texcoord3.
  std::vector<std::string> parts;
  {
    const std::string m = Lower(mnemonicLexeme.text);
    std::size_t start = 0;
    for (;;) {
      const std::size_t u = m.find('_', start);
      parts.push_back(m.substr(start, u == std::string::npos ? std::string::npos : u - start));
      if (u == std::string::npos) break;
      start = u + 1;
    }
  }
  std::string base = parts[0];
  std::uint32_t control = 0, resultModifier = 0;
  std::uint32_t usage = 0, usageIndex = 0, samplerType = 0;
  bool hasUsage = false;
  static const char* const comparisons[] = {"", "gt", "eq", "ge", "lt", "ne", "le"};
  static const char* const usages[] = {"position", "blendweight", "blendindices", "normal", "psize",
                                       "texcoord", "tangent",     "binormal",     "tessfactor", "positiont",
                                       "color",    "fog",         "depth",        "sample"};
  if (base == "texldp") base = "texld", control = kTexldProject;
  if (base == "texldb") base = "texld", control = kTexldBias;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string& s = parts[k];
    bool known = true;
    if (s == "sat") {
      resultModifier |= kSaturate;
    } else if (s == "pp") {
      resultModifier |= kPartialPrecision;
    } else if (s == "centroid") {
      resultModifier |= kCentroid;
    } else if (base == "dcl" && (s == "2d" || s == "cube" || s == "volume")) {
      samplerType = s == "2d" ? kSampler2D : (s == "cube" ? kSamplerCube : kSamplerVolume);
    } else {
      known = false;
      // Comparison suffixes are allowed only on if, ifc, break, breakc and setp. The control value
      // is the suffix's index in comparisons, 1 to 6; slot 0 is never matched.
      for (std::uint32_t c = 1; c < 7 && !known; ++c)
        if (s == comparisons[c] && (base == "if" || base == "ifc" || base == "break" || base == "breakc" || base == "setp"))
          control = c, known = true;
      // Usages are tried in table order as a prefix plus at most two digits. "positiont" is
      // skipped under "position" because "t" is not a digit, and then it matches positiont. usage
      // is the table index, so "texcoord3" gives usage 5 with index 3.
      for (std::uint32_t u = 0; u < kUsageCount && !known && base == "dcl"; ++u) {
        const std::size_t n = std::strlen(usages[u]);
        if (s.compare(0, n, usages[u]) != 0) continue;
        const std::string digits = s.substr(n);
        if (!digits.empty() && (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos))
          continue;
        usage = u, usageIndex = digits.empty() ? 0 : std::uint32_t(std::atoi(digits.c_str()));
        if (usageIndex > 15) return p.Fail(mnemonicLexeme, "usage index beyond 15");
        hasUsage = known = true;
      }
    }
    if (!known) return p.Fail(mnemonicLexeme, "unknown suffix '_" + s + "' of " + base);
  }
  // A comparison suffix turns if into ifc and break into breakc. setp, ifc and breakc without a
  // comparison are refused just below.
  if (base == "if" && control) base = "ifc";
  if (base == "break" && control) base = "breakc";
  if ((base == "setp" || base == "ifc" || base == "breakc") && !control)
    return p.Fail(mnemonicLexeme, base + " needs a comparison (" + base + "_gt, ...)");
  const OpcodeInfo* info = nullptr;
  // The loop does not stop at the first match, so the last entry with this name wins.
  for (const OpcodeInfo& entry : kOpcodes)
    if (base == entry.name) info = &entry;
  if (!info) return p.Fail(mnemonicLexeme, "unknown instruction '" + mnemonicLexeme.text + "'");
  if (base != "dcl" && (resultModifier & kCentroid)) return p.Fail(mnemonicLexeme, "_centroid only on dcl");

  auto comma = [&] { return p.Expect(','); };
  // The opcode token is pushed to body only after all operands are parsed. So body.size() at this
  // point is where that token will land.
  const std::size_t firstToken = body.size();
  lines.push_back({firstToken, line, lx[0].column});
  // A dcl has two parameters: the usage and sampler-type token, then the register token. A second
  // destination token would mean the register is relative, and that is refused.
  if (info->form == kFormDcl) {
    std::uint32_t mask;
    std::vector<std::uint32_t> dst;
    const Lexeme& regLexeme = p.Peek();
    if (!Destination(p, resultModifier, dst, &mask)) return false;
    if (dst.size() != 1) return p.Fail(regLexeme, "dcl of an indexed register");
    params.push_back(kParameterBit | (samplerType << kDclSamplerTypeShift) |
                     (hasUsage ? usage | (usageIndex << kDclUsageIndexShift) : 0));
    params.push_back(dst[0]);
    if (RegisterTypeOf(dst[0]) == kSampler && samplerType) samplers[dst[0] & kRegisterNumberMask] = std::uint8_t(samplerType);
  } else if (info->form != kFormPlain) {
    std::uint32_t mask;
    const Lexeme& regLexeme = p.Peek();
    if (!Destination(p, 0, params, &mask)) return false;
    const std::uint32_t number = params[0] & kRegisterNumberMask;
    const int count = info->form == kFormDefB ? 1 : 4;
    for (int k = 0; k < count; ++k) {
      if (!comma()) return false;
      const Lexeme& l = p.Peek();
      if (info->form == kFormDefB) {
        const std::string word = Lower(l.text);
        if (word == "true" || word == "false") {
          params.push_back(word == "true" ? 1 : 0);
          ++p.at;
          continue;
        }
      }
      double v;
      if (!p.Number(&v)) return false;
      // def stores the bit pattern of the value narrowed to float. The integer forms need a whole
      // number in 32-bit signed range, stored as two's complement, so -1 becomes 0xFFFFFFFF.
      if (info->form == kFormDef) {
        float f = float(v);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        params.push_back(bits);
      } else {
        if (v != double(std::int64_t(v)) || v < -2147483648.0 || v > 2147483647.0)
          return p.Fail(l, "expected an integer");
        params.push_back(std::uint32_t(std::int32_t(v)));
      }
    }
    if (number < 256 && info->form == kFormDef) defined.floats[number] = 1;
    if (number < 16 && info->form == kFormDefI) defined.ints[number] = 1;
    if (number < 16 && info->form == kFormDefB) defined.bools[number] = 1;
    (void)regLexeme;
  } else {
    int sources = info->sourceCount;
    // Bits 8 to 15 of the version token are compared with 3. In that case sincos takes one source
    // instead of sourceCount.
    const bool model3 = (version & 0xFF00) == 0x300;
    if (info->opcode == kSinCos && model3) sources = 1;
    if (info->hasDestination) {
      std::uint32_t mask;
      if (!Destination(p, resultModifier, params, &mask)) return false;
      // The predicate token goes right after the destination token or tokens, before the sources.
      if (predicated) params.push_back(predicate);
      if (sources && !comma()) return false;
    } else if (resultModifier) {
      return p.Fail(mnemonicLexeme, "modifier on an instruction without a destination");
    } else if (predicated) {
      return p.Fail(mnemonicLexeme, "this instruction cannot be predicated");
    }
    const std::size_t firstSource = params.size();
    for (int k = 0; k < sources; ++k) {
      if (k && !comma()) return false;
      if (!Source(p, params)) return false;
    }
    // Matrix instructions read as many constant registers as they have rows.
    if (info->opcode >= kM4x4 && info->opcode <= kM3x2 && params.size() > firstSource) {
      std::size_t second = firstSource + 1;
      if (params[firstSource] & kRelative) ++second;
      if (second < params.size()) {
        Register r;
        r.type = RegisterTypeOf(params[second]);
        r.number = params[second] & kRegisterNumberMask;
        NoteUse(r, info->opcode == kM3x2 ? 2 : (info->opcode == kM4x3 || info->opcode == kM3x3 ? 3 : 4));
      }
    }
  }
  // Anything left on the line after the operands is refused.
  if (p.Peek().kind != Lexeme::kEnd) return p.Fail(p.Peek(), "unexpected '" + p.Peek().text + "'");
  if (params.size() > 15) return p.Fail(mnemonicLexeme, "too many parameter tokens");
  // The opcode token packs the opcode, the control, the number of parameter tokens (the opcode
  // token itself not counted) and the predicated bit. For example, "add r0, r1, r2" has a length
  // of 3.
  body.push_back(info->opcode | (control << kControlShift) | (std::uint32_t(params.size()) << kLengthShift) |
                 (predicated ? kPredicated : 0));
  body.insert(body.end(), params.begin(), params.end());
  return true;
}

bool Assembler::Run(std::string_view source) {
  // Block comments become spaces (keeping lines and columns), then each line loses its // or ; comment.
  std::string text(source);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '/' && text[i + 1] == '*') {
      std::size_t j = i;
      for (; j < text.size() && !(text[j] == '*' && j + 1 < text.size() && text[j + 1] == '/' && j > i + 1); ++j)
        if (text[j] != '\n') text[j] = ' ';
      if (j >= text.size()) {
        int line = 1;
        for (std::size_t k = 0; k < i; ++k) line += source[k] == '\n';
        error = AsmError{line, 1, "unterminated /* comment"};
        return false;
      }
      text[j] = text[j + 1] = ' ';
      i = j + 1;
    }
  }
  int line = 0;
  std::size_t start = 0;
  // The test uses <= so a last line without a newline is still read. Text ending in '\n' yields
  // one more empty line, which Line accepts.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    ++line;
    const std::size_t slashes = l.find("//"), semicolon = l.find(';');
    // npos is larger than any position, so the line is cut at whichever of "//" and ";" comes
    // first, and only if one is present.
    const std::size_t cut = slashes < semicolon ? slashes : semicolon;
    if (cut != std::string::npos) l.resize(cut);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!Line(l, line)) return false;
    start = end + 1;
  }
  // The source had no non-blank line, so the version line never came.
  if (version == 0) {
    error = AsmError{line, 1, "no version line"};
    return false;
  }
  return true;
}

// Writes v low byte first into b at offset at; PutU32 does the same with two halves.
void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  PutU16(b, at, v & 0xFFFF);
  PutU16(b, at + 2, v >> 16);
}

// The constant table: one entry per run of consecutive registers read (and not defined by the shader) and one per
// declared sampler; offsets count from the header that follows "CTAB".
std::vector<std::uint32_t> ConstantTable(const Assembler& a) {
  struct Entry {
    std::string name;
    std::uint16_t set, index, count, cls, type, rows, columns;
  };
  std::vector<Entry> entries;
  // Emits one entry per run of registers that are read and not defined. If c0 to c2 are read and
  // c1 is defined, this gives c0 and c2, each with a count of 1. If c4 to c7 are read, it gives
  // one entry "c4" with a count of 4.
  auto runs = [&](const std::uint8_t* use, const std::uint8_t* def, int n, char letter, std::uint16_t set,
                  std::uint16_t cls, std::uint16_t type, std::uint16_t columns) {
    for (int r = 0; r < n;) {
      if (!use[r] || def[r]) {
        ++r;
        continue;
      }
      int e = r;
      while (e < n && use[e] && !def[e]) ++e;
      entries.push_back({letter + std::to_string(r), set, std::uint16_t(r), std::uint16_t(e - r), cls, type, 1, columns});
      r = e;
    }
  };
  // Booleans, integers and floats are passed with set 0, 1 and 2, and sampler entries use set 3.
  runs(a.used.bools, a.defined.bools, 16, 'b', 0, 0, 1, 1);
  runs(a.used.ints, a.defined.ints, 16, 'i', 1, 1, 2, 4);
  runs(a.used.floats, a.defined.floats, 256, 'c', 2, 1, 3, 4);
  for (int s = 0; s < 16; ++s)
    if (a.samplers[s]) {
      // 2D samplers get 12, volume samplers get 13, and any other kind, which is cube, gets 14.
      const std::uint16_t type = a.samplers[s] == kSampler2D ? 12 : (a.samplers[s] == kSamplerVolume ? 13 : 14);
      entries.push_back({"s" + std::to_string(s), 3, std::uint16_t(s), 1, 4, type, 1, 1});
    }
  // The layout is a 28-byte header, 20 bytes per entry and 16 bytes per type record, with strings
  // appended after that. With two entries, the entries span bytes 28 to 67, the types span 68 to
  // 99, and the first string starts at 100.
  const std::size_t entryBytes = entries.size() * 20, typeStart = 28 + entryBytes;
  std::vector<std::uint8_t> t(typeStart + entries.size() * 16, 0);
  // Appends s with a trailing NUL and returns its offset from the start of t. That is the form
  // every name and string field stores.
  auto addText = [&](const std::string& s) {
    const std::size_t at = t.size();
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
    return std::uint32_t(at);
  };
  PutU32(t, 0, 28);
  PutU32(t, 8, a.version);
  PutU32(t, 12, std::uint32_t(entries.size()));
  PutU32(t, 16, 28);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    const std::size_t at = 28 + k * 20, type = typeStart + k * 16;
    PutU32(t, at, addText(e.name));
    PutU16(t, at + 4, e.set);
    PutU16(t, at + 6, e.index);
    PutU16(t, at + 8, e.count);
    PutU32(t, at + 12, std::uint32_t(type));
    PutU16(t, type, e.cls);
    PutU16(t, type + 2, e.type);
    PutU16(t, type + 4, e.rows);
    PutU16(t, type + 6, e.columns);
    // The element count is the run length for multi-register constant runs and 1 for samplers.
    PutU16(t, type + 8, e.count > 1 && e.set != 3 ? e.count : 1);
  }
  // The creator and target strings follow the entry names. Header bytes 20 to 23 and type-record
  // bytes 10 to 15 stay zero.
  PutU32(t, 4, addText("Kelvo shaderasm"));
  PutU32(t, 24, addText(a.target));
  while (t.size() % 4) t.push_back(0);
  std::vector<std::uint32_t> out;
  // The comment length in words counts the FourCC word plus the padded table. A 100-byte table,
  // for example, gives 26.
  out.push_back(kCommentOpcode | (std::uint32_t(1 + t.size() / 4) << kCommentLengthShift));
  out.push_back(kCTabFourCC);
  for (std::size_t k = 0; k < t.size(); k += 4)
    out.push_back(std::uint32_t(t[k]) | (std::uint32_t(t[k + 1]) << 8) | (std::uint32_t(t[k + 2]) << 16) |
                  (std::uint32_t(t[k + 3]) << 24));
  return out;
}

}  // namespace

namespace {

// Builds the stream as the version token, the constant table, the body and kEnd. The table can
// only be made after Run, because it depends on every register read and defined.
bool Assemble(std::string_view source, std::string_view fileName, bool validate, std::vector<std::uint32_t>* tokens,
              std::string* error) {
  Assembler a;
  auto report = [&](int line, int column, const std::string& message) {
    *error = std::string(fileName) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": error: " + message;
    return false;
  };
  if (!a.Run(source)) return report(a.error.line, a.error.column, a.error.message);
  const std::vector<std::uint32_t> table = ConstantTable(a);
  tokens->clear();
  tokens->push_back(a.version);
  tokens->insert(tokens->end(), table.begin(), table.end());
  // bodyStart is the stream index of the first body token. It is needed to turn
  // Instruction::firstToken into the stream index the validator reports.
  const std::size_t bodyStart = tokens->size();
  tokens->insert(tokens->end(), a.body.begin(), a.body.end());
  tokens->push_back(kEnd);
  if (!validate) return true;

  KShaderError refusal{};
  // The stage is chosen by comparing the upper 16 bits of the version token with
  // kVertexVersionTag.
  const KShaderStage stage = (a.version & 0xFFFF0000u) == kVertexVersionTag ? KShaderStage::Vertex : KShaderStage::Pixel;
  KShaderProgram* program =
      KShaderCreateProgram(tokens->data(), tokens->size() * 4, stage, KShaderModel3Caps(), &refusal);
  if (program) {
    KShaderDestroyProgram(program);
    return true;
  }
  int line = 1, column = 1;
  for (const Instruction& i : a.lines)
    if (bodyStart + i.firstToken <= refusal.token) line = i.line, column = i.column;
  return report(line, column, std::string("the device refuses this shader: ") + refusal.message);
}

}  // namespace

// Assembles and then passes the stream to the device's validator.
bool KShaderAssemble(std::string_view source, std::string_view fileName, std::vector<std::uint32_t>* tokens,
                     std::string* error) {
  return Assemble(source, fileName, true, tokens, error);
}

// Assembles without the validator, so only the assembler's own checks apply.
bool KShaderAssembleUnchecked(std::string_view source, std::string_view fileName, std::vector<std::uint32_t>* tokens,
                              std::string* error) {
  return Assemble(source, fileName, false, tokens, error);
}
