// Gdi fonts: font objects over the system's outline fonts (fontconfig lists them, FreeType reads and renders
// them), their metrics, the family enumeration, and the selection of fonts into DCs. Glyph bitmaps and text
// drawing are in KGdiFontGlyph.cpp.
//
// Names: every family answers to each of its fontconfig names, in UTF-8 and in the code pages of the supported
// character sets (so a Japanese name is matched in CP932). A null, empty or unknown face resolves to IPAGothic.
// Metrics: a positive height is the cell height, over which the face's OS/2 winAscent + winDescent are spread;
// the em in pixels (the size glyphs are rendered at) is that height scaled by unitsPerEm / (winAscent +
// winDescent), rounded. Weight 600 and more on a family without a bold style is emboldened by one pixel.
//
// Font files are outside input: a file FreeType refuses fails CreateFontA; names are copied bounded.
// All FreeType, fontconfig and iconv work runs under one lock: the layer's calls come from several threads.
//
// Dependencies: FreeType, fontconfig, iconv, the family's object registry (KGdiInternal.h).
#include "Platform/Gdi/KGdiFontInternal.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Largest cell height or em a font is created with, in pixels.
constexpr long kMaxPixelHeight = 8192;
// Cell height of a font asked for with height 0, and of the stock font.
constexpr int kDefaultCellHeight = 16;

// The character sets the layer knows, with their code page, the language a family must cover to offer them, and
// the script name enumeration reports.
struct CharSetInfo {
  K_BYTE charSet;
  int codePage;
  const char* lang;
  bool exactLang;  // the language's territory matters (Chinese)
  const char* script;
};
constexpr CharSetInfo kCharSets[] = {
    {K_ANSI_CHARSET, 1252, "en", false, "Western"},
    {K_SHIFTJIS_CHARSET, 932, "ja", false, "Japanese"},
    {K_HANGUL_CHARSET, 949, "ko", false, "Hangul"},
    {K_GB2312_CHARSET, 936, "zh-cn", true, "CHINESE_GB2312"},
    {K_CHINESEBIG5_CHARSET, 950, "zh-tw", true, "CHINESE_BIG5"},
};

// One font file as fontconfig lists it.
struct FontFile {
  std::vector<std::string> names;      // UTF-8 family names; names[0] is the family it is grouped under
  std::vector<std::string> nameLangs;  // the language of each name ("" when fontconfig gives none)
  std::vector<std::string> aliases;    // every name in UTF-8 and in each code page it converts to
  std::string path;
  int index = 0;
  int weight = FC_WEIGHT_REGULAR;
  int slant = FC_SLANT_ROMAN;
  int width = FC_WIDTH_NORMAL;
  bool outline = true;
  unsigned charSets = 0;  // bit i: kCharSets[i] is covered
};

// The module's state: the catalogue of font files, built once, and the test switches.
struct FontCatalogue {
  bool built = false;
  std::vector<FontFile> testFiles;  // added by tests, searched first
  std::vector<FontFile> files;
  std::string failOutlineFace;      // test switch of GetGlyphOutlineA
};
FontCatalogue catalogue;

K_HFONT__ stockFont = {KGdiKind::Font, nullptr, true};

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Face names compare without case when both are ASCII, byte for byte otherwise (a trail byte may be a letter).
bool SameFaceName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (!IsAscii(a) || !IsAscii(b)) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// At most maxBytes bytes of a C string that may lack its terminator within them.
std::string BoundedName(const char* name, std::size_t maxBytes) {
  if (name == nullptr) return std::string();
  std::size_t n = 0;
  while (n < maxBytes && name[n] != '\0') ++n;
  return std::string(name, n);
}

void AddAlias(FontFile& file, std::string alias) {
  if (alias.empty()) return;
  for (const std::string& a : file.aliases)
    if (a == alias) return;
  file.aliases.push_back(std::move(alias));
}

void AddAliases(FontFile& file) {
  for (const std::string& name : file.names) {
    AddAlias(file, name);
    for (const CharSetInfo& c : kCharSets) AddAlias(file, KGdiFontEncodeName(name, c.codePage));
  }
}

void ReadPattern(FcPattern* pattern) {
  FontFile file;
  FcChar8* text = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &text) != FcResultMatch || text == nullptr) return;
  file.path = reinterpret_cast<const char*>(text);
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &text) == FcResultMatch; ++i) {
    file.names.emplace_back(reinterpret_cast<const char*>(text));
    FcChar8* lang = nullptr;
    file.nameLangs.emplace_back(FcPatternGetString(pattern, FC_FAMILYLANG, i, &lang) == FcResultMatch && lang
                                    ? reinterpret_cast<const char*>(lang)
                                    : "");
  }
  if (file.names.empty()) return;
  int value = 0;
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &value) == FcResultMatch) file.index = value;
  if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &value) == FcResultMatch) file.weight = value;
  if (FcPatternGetInteger(pattern, FC_SLANT, 0, &value) == FcResultMatch) file.slant = value;
  if (FcPatternGetInteger(pattern, FC_WIDTH, 0, &value) == FcResultMatch) file.width = value;
  FcBool outline = FcTrue;
  if (FcPatternGetBool(pattern, FC_OUTLINE, 0, &outline) == FcResultMatch) file.outline = outline != FcFalse;
  FcLangSet* langs = nullptr;
  if (FcPatternGetLangSet(pattern, FC_LANG, 0, &langs) == FcResultMatch && langs != nullptr) {
    for (std::size_t i = 0; i < std::size(kCharSets); ++i) {
      FcLangResult r = FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(kCharSets[i].lang));
      if (r == FcLangEqual || (!kCharSets[i].exactLang && r == FcLangDifferentTerritory)) file.charSets |= 1u << i;
    }
  }
  AddAliases(file);
  catalogue.files.push_back(std::move(file));
}

// Lists the system's fonts once. Called under the lock.
void BuildCatalogue() {
  if (catalogue.built) return;
  catalogue.built = true;
  if (!FcInit()) return;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT,
                                          FC_WIDTH, FC_OUTLINE, FC_LANG, nullptr);
  FcFontSet* set = pattern != nullptr && objects != nullptr ? FcFontList(nullptr, pattern, objects) : nullptr;
  try {
    if (set != nullptr)
      for (int i = 0; i < set->nfont; ++i) ReadPattern(set->fonts[i]);
  } catch (...) {
  }
  if (set != nullptr) FcFontSetDestroy(set);
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  // A stable order: enumeration and the choice between equal styles do not depend on fontconfig's cache order.
  std::stable_sort(catalogue.files.begin(), catalogue.files.end(), [](const FontFile& a, const FontFile& b) {
    return a.names[0] != b.names[0] ? a.names[0] < b.names[0] : a.path < b.path;
  });
}

bool FileAnswersTo(const FontFile& file, const std::string& name) {
  for (const std::string& a : file.aliases)
    if (SameFaceName(a, name)) return true;
  return false;
}

std::vector<const FontFile*> FilesNamed(const std::string& name) {
  std::vector<const FontFile*> found;
  for (const FontFile& f : catalogue.testFiles)
    if (FileAnswersTo(f, name)) found.push_back(&f);
  if (!found.empty()) return found;
  for (const FontFile& f : catalogue.files)
    if (FileAnswersTo(f, name)) found.push_back(&f);
  return found;
}

// The family's file closest to the requested weight and slant, normal width preferred.
const FontFile* ChooseStyle(const std::vector<const FontFile*>& files, int weight, bool italic) {
  int target = FcWeightFromOpenType(weight <= 0 ? K_FW_NORMAL : std::min(weight, 1000));
  if (target < 0) target = FC_WEIGHT_REGULAR;
  const FontFile* best = nullptr;
  long bestScore = 0;
  for (const FontFile* f : files) {
    long score = std::labs(static_cast<long>(f->weight) - target) + 2 * std::labs(f->width - FC_WIDTH_NORMAL);
    if ((f->slant != FC_SLANT_ROMAN) != italic) score += 100000;
    if (!f->outline) score += 1000000;  // an outline face of the family is preferred to a bitmap one
    if (best == nullptr || score < bestScore) {
      best = f;
      bestScore = score;
    }
  }
  return best;
}

long RoundToLong(double v) { return std::lround(v); }

// Fills the face's TEXTMETRIC for the requested height; false when the face cannot be sized.
bool SizeFace(KGdiFontFace& font, int height) {
  FT_Face face = font.face;
  if (!FT_IS_SCALABLE(face)) {
    // A bitmap face: the strike nearest to the requested height, its own metrics.
    if (face->num_fixed_sizes <= 0) return false;
    long want = height == 0 ? kDefaultCellHeight : std::labs(static_cast<long>(height));
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i)
      if (std::labs(face->available_sizes[i].height - want) < std::labs(face->available_sizes[best].height - want))
        best = i;
    if (FT_Select_Size(face, best) != 0) return false;
    const FT_Size_Metrics& m = face->size->metrics;
    font.ppem = m.y_ppem;
    K_TEXTMETRICA& tm = font.metrics;
    tm.tmAscent = static_cast<K_LONG>((m.ascender + 63) >> 6);
    tm.tmDescent = static_cast<K_LONG>((-m.descender + 63) >> 6);
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
    tm.tmInternalLeading = std::max<K_LONG>(0, tm.tmHeight - m.y_ppem);
    tm.tmMaxCharWidth = static_cast<K_LONG>((m.max_advance + 63) >> 6) + (font.embolden ? 1 : 0);
    tm.tmAveCharWidth = std::max<K_LONG>(1, m.y_ppem / 2);
    return true;
  }
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  long upem = face->units_per_EM > 0 ? face->units_per_EM : 1000;
  long winAscent = os2 != nullptr && os2->version != 0xFFFF ? os2->usWinAscent : face->ascender;
  long winDescent = os2 != nullptr && os2->version != 0xFFFF ? os2->usWinDescent : -face->descender;
  if (winAscent + winDescent <= 0) {
    winAscent = upem * 4 / 5;
    winDescent = upem - winAscent;
  }
  const double units = static_cast<double>(winAscent + winDescent);
  long cell = 0;
  long em = 0;
  if (height < 0) {
    em = -static_cast<long>(height);
    if (em > kMaxPixelHeight) return false;
    cell = std::max(1L, RoundToLong(em * units / upem));
  } else {
    cell = height == 0 ? kDefaultCellHeight : height;
    if (cell > kMaxPixelHeight) return false;
    em = std::max(1L, RoundToLong(cell * static_cast<double>(upem) / units));
  }
  if (cell > kMaxPixelHeight || em > kMaxPixelHeight) return false;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(em)) != 0) return false;
  font.ppem = static_cast<int>(em);
  const double scale = static_cast<double>(em) / upem;  // pixels per font unit of the rendered glyphs
  K_TEXTMETRICA& tm = font.metrics;
  tm.tmHeight = static_cast<K_LONG>(cell);
  tm.tmAscent = static_cast<K_LONG>(RoundToLong(winAscent * static_cast<double>(cell) / units));
  tm.tmDescent = tm.tmHeight - tm.tmAscent;
  tm.tmInternalLeading = static_cast<K_LONG>(cell - em);
  if (hhea != nullptr) {
    // The part of hhea's line gap that lies beyond the cell the win metrics already span.
    long gap = hhea->Line_Gap - ((winAscent + winDescent) - (hhea->Ascender - hhea->Descender));
    tm.tmExternalLeading = static_cast<K_LONG>(std::max(0L, RoundToLong(gap * scale)));
  }
  long widest = hhea != nullptr ? hhea->advance_Width_Max : face->max_advance_width;
  tm.tmMaxCharWidth = static_cast<K_LONG>(RoundToLong(widest * scale)) + (font.embolden ? 1 : 0);
  long average = os2 != nullptr && os2->version != 0xFFFF ? os2->xAvgCharWidth : 0;
  tm.tmAveCharWidth = average > 0 ? static_cast<K_LONG>(RoundToLong(average * scale)) : std::max(1L, em / 2);
  return true;
}

void FillCommonMetrics(KGdiFontFace& font, int weight, bool italic, K_BYTE charSet) {
  K_TEXTMETRICA& tm = font.metrics;
  tm.tmWeight = weight <= 0 ? K_FW_NORMAL : weight;
  tm.tmOverhang = 0;
  tm.tmDigitizedAspectX = 96;
  tm.tmDigitizedAspectY = 96;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFF;
  tm.tmDefaultChar = 0x1F;
  tm.tmBreakChar = 0x20;
  tm.tmItalic = italic ? 1 : 0;
  tm.tmUnderlined = 0;
  tm.tmStruckOut = 0;
  // Low bit set means variable pitch; 0x06: vector, TrueType-style outlines.
  tm.tmPitchAndFamily = static_cast<K_BYTE>((FT_IS_FIXED_WIDTH(font.face) ? 0 : 1) |
                                            (FT_IS_SCALABLE(font.face) ? 0x06 : 0) | K_FF_MODERN);
  tm.tmCharSet = charSet;
}

// A loaded font; null when the file cannot be read or sized. Called under the lock.
std::shared_ptr<KGdiFontFace> LoadFont(const std::string& requested, int height, int weight, bool italic,
                                       K_DWORD charSet) {
  FT_Library library = KGdiFontLibrary();
  if (library == nullptr) return nullptr;
  BuildCatalogue();
  std::vector<const FontFile*> files;
  if (!requested.empty()) files = FilesNamed(requested);
  if (files.empty()) files = FilesNamed("IPAGothic");
  if (files.empty()) {
    // Without IPAGothic, any family with outlines serves.
    for (const FontFile& f : catalogue.files)
      if (f.outline) {
        files = FilesNamed(f.names[0]);
        break;
      }
  }
  const FontFile* file = ChooseStyle(files, weight, italic);
  if (file == nullptr) return nullptr;
  auto font = std::shared_ptr<KGdiFontFace>(new (std::nothrow) KGdiFontFace, [](KGdiFontFace* f) { delete f; });
  if (font == nullptr) return nullptr;
  if (FT_New_Face(library, file->path.c_str(), file->index, &font->face) != 0) {
    font->face = nullptr;
    return nullptr;
  }
  FT_Select_Charmap(font->face, FT_ENCODING_UNICODE);  // fonts without a Unicode map keep their own
  font->requestedName = requested;
  font->familyName = file->names[0];
  font->charSet = charSet == K_DEFAULT_CHARSET ? K_SHIFTJIS_CHARSET : static_cast<K_BYTE>(charSet);
  font->codePage = KGdiFontCodePage(charSet);
  font->scalable = FT_IS_SCALABLE(font->face);
  font->embolden = weight >= K_FW_SEMIBOLD && file->weight < FC_WEIGHT_DEMIBOLD && font->scalable;
  if (!SizeFace(*font, height)) return nullptr;
  FillCommonMetrics(*font, weight, italic, font->charSet);
  return font;
}

std::shared_ptr<KGdiFontFace> StockFace() {
  static std::shared_ptr<KGdiFontFace> face;
  static bool tried = false;
  if (!tried) {
    tried = true;
    try {
      face = LoadFont(std::string(), kDefaultCellHeight, K_FW_NORMAL, false, K_DEFAULT_CHARSET);
    } catch (...) {
      face = nullptr;  // out of memory: DCs then have no usable font
    }
  }
  return face;
}

K_HFONT StockFontHandle() {
  static const bool registered = [] {
    KGdiRegisterObject(&stockFont);
    return true;
  }();
  (void)registered;
  return &stockFont;
}

// The name a family is reported under for a character set: its name in the set's language when it has one that
// converts to the set's code page, else its first name that converts; empty when none does.
std::string ReportedName(const FontFile& file, const CharSetInfo& info) {
  for (std::size_t i = 0; i < file.names.size(); ++i) {
    if (file.nameLangs[i].rfind(std::string(info.lang).substr(0, 2), 0) != 0) continue;
    std::string encoded = KGdiFontEncodeName(file.names[i], info.codePage);
    if (!encoded.empty()) return encoded;
  }
  for (const std::string& name : file.names) {
    std::string encoded = KGdiFontEncodeName(name, info.codePage);
    if (!encoded.empty()) return encoded;
  }
  return std::string();
}

// Copies a name into a fixed field, cut at a character boundary of its code page, always terminated.
void CopyName(void* field, std::size_t fieldSize, const std::string& name, int codePage) {
  std::size_t n = 0;
  while (n < name.size()) {
    std::size_t step = KGdiFontIsLeadByte(codePage, static_cast<unsigned char>(name[n])) ? 2 : 1;
    if (n + step > fieldSize - 1 || n + step > name.size()) break;
    n += step;
  }
  std::memcpy(field, name.data(), n);
  static_cast<char*>(field)[n] = '\0';
}

}  // namespace

// ---- Shared with KGdiFontGlyph.cpp ----------------------------------------------------------------------------

std::recursive_mutex& KGdiFontLock() {
  static std::recursive_mutex lock;
  return lock;
}

FT_Library KGdiFontLibrary() {
  static FT_Library library = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  return library;
}

KGdiFontFace::~KGdiFontFace() {
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  if (face != nullptr) FT_Done_Face(face);
}

int KGdiFontCodePage(K_DWORD charSet) {
  for (const CharSetInfo& c : kCharSets)
    if (c.charSet == charSet) return c.codePage;
  return 932;  // DEFAULT_CHARSET and the sets the layer does not know: the ANSI code page of the system, 932
}

bool KGdiFontIsLeadByte(int codePage, unsigned char byte) {
  switch (codePage) {
    case 932:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

namespace {

struct Converters {
  std::vector<std::pair<int, iconv_t>> decoders;  // code page -> UTF-32LE
  std::vector<std::pair<int, iconv_t>> encoders;  // UTF-8 -> code page
  ~Converters() {
    for (auto* list : {&decoders, &encoders})
      for (auto& [page, cd] : *list)
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};
Converters converters;

iconv_t Converter(std::vector<std::pair<int, iconv_t>>& list, int codePage, bool decode) {
  for (auto& [page, cd] : list)
    if (page == codePage) return cd;
  std::string name = "CP" + std::to_string(codePage);  // CP932, never SHIFT_JIS: 0x5C stays a backslash
  iconv_t cd = decode ? iconv_open("UTF-32LE", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
  try {
    list.emplace_back(codePage, cd);
  } catch (...) {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return reinterpret_cast<iconv_t>(-1);
  }
  return cd;
}

}  // namespace

char32_t KGdiFontDecode(int codePage, K_UINT code) {
  unsigned char bytes[2];
  std::size_t count = 0;
  if (code > 0xFF) {
    if (code > 0xFFFF) return 0;
    bytes[count++] = static_cast<unsigned char>(code >> 8);
  }
  bytes[count++] = static_cast<unsigned char>(code & 0xFF);
  iconv_t cd = Converter(converters.decoders, codePage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return code < 0x80 ? code : 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(bytes);
  std::size_t inLeft = count;
  unsigned char out[8] = {};
  char* outPtr = reinterpret_cast<char*>(out);
  std::size_t outLeft = sizeof(out);
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0 ||
      sizeof(out) - outLeft != 4)
    return 0;
  return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
}

std::string KGdiFontEncodeName(const std::string& utf8, int codePage) {
  iconv_t cd = Converter(converters.encoders, codePage, false);
  if (cd == reinterpret_cast<iconv_t>(-1) || utf8.empty()) return std::string();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[256];
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* out = buffer;
  std::size_t outLeft = sizeof(buffer);
  if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return std::string();
  return std::string(buffer, sizeof(buffer) - outLeft);
}

std::shared_ptr<KGdiFontFace> KGdiFontOf(K_HDC dc) {
  if (dc->fontFace != nullptr) return dc->fontFace;
  return StockFace();
}

bool KGdiFontOutlinesRefusedForTest(const KGdiFontFace& font) {
  const std::string& fail = catalogue.failOutlineFace;
  if (fail.empty()) return false;
  return SameFaceName(fail, font.requestedName) || SameFaceName(fail, font.familyName);
}

// ---- Objects ---------------------------------------------------------------------------------------------------

K_HGDIOBJ KGdiSelectFont(K_HDC dc, K_HFONT font) {
  if (!KGdiIsLiveDc(dc) || !KGdiIsLiveObject(font, KGdiKind::Font)) return nullptr;
  std::shared_ptr<KGdiFontFace> face;
  {
    std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
    face = font->stock ? nullptr : font->face;
  }
  K_HFONT previous = dc->font != nullptr ? dc->font : StockFontHandle();
  dc->font = font->stock ? nullptr : font;
  dc->fontFace.swap(face);  // the previous face is released outside the lock
  return previous;
}

K_BOOL KGdiDeleteFont(K_HGDIOBJ object) {
  if (object == &stockFont) return K_TRUE;
  if (!KGdiIsLiveObject(object, KGdiKind::Font)) return K_FALSE;
  auto* font = static_cast<K_HFONT>(object);
  KGdiUnregisterObject(font);
  delete font;  // DCs that still hold the font keep its face
  return K_TRUE;
}

// ---- Public calls ----------------------------------------------------------------------------------------------

K_HFONT K_CreateFontA(int height, int width, int escapement, int orientation, int weight, K_DWORD italic,
                      K_DWORD underline, K_DWORD strikeOut, K_DWORD charSet, K_DWORD outPrecision,
                      K_DWORD clipPrecision, K_DWORD quality, K_DWORD pitchAndFamily, const char* face) {
  // Widths, rotations, decorations, precisions, quality and pitch requests are not honoured: text is rendered
  // upright at the face's own proportions, not antialiased unless a grey format is asked for.
  (void)width, (void)escapement, (void)orientation, (void)underline, (void)strikeOut, (void)outPrecision;
  (void)clipPrecision, (void)quality, (void)pitchAndFamily;
  if (height == INT_MIN || weight < 0 || charSet > 0xFF) return nullptr;
  std::string requested = BoundedName(face, 31);
  std::shared_ptr<KGdiFontFace> loaded;
  {
    std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
    try {
      loaded = LoadFont(requested, height, weight, italic != 0, charSet);
    } catch (...) {
      return nullptr;
    }
  }
  if (loaded == nullptr) return nullptr;
  auto* made = new (std::nothrow) K_HFONT__{KGdiKind::Font, std::move(loaded), false};
  if (made == nullptr) return nullptr;
  KGdiRegisterObject(made);
  return made;
}

K_BOOL K_GetTextMetricsA(K_HDC dc, K_TEXTMETRICA* metrics) {
  if (!KGdiIsLiveDc(dc) || metrics == nullptr) return K_FALSE;
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  std::shared_ptr<KGdiFontFace> font = KGdiFontOf(dc);
  if (font == nullptr) return K_FALSE;
  *metrics = font->metrics;
  return K_TRUE;
}

K_COLORREF K_SetTextColor(K_HDC dc, K_COLORREF color) {
  if (!KGdiIsLiveDc(dc)) return K_CLR_INVALID;
  K_COLORREF previous = dc->textColor;
  dc->textColor = color & 0x00FFFFFF;
  return previous;
}

K_COLORREF K_SetBkColor(K_HDC dc, K_COLORREF color) {
  if (!KGdiIsLiveDc(dc)) return K_CLR_INVALID;
  K_COLORREF previous = dc->bkColor;
  dc->bkColor = color & 0x00FFFFFF;
  return previous;
}

int K_SetBkMode(K_HDC dc, int mode) {
  if (!KGdiIsLiveDc(dc) || (mode != K_TRANSPARENT && mode != K_OPAQUE)) return 0;
  int previous = dc->bkMode;
  dc->bkMode = mode;
  return previous;
}

int K_EnumFontFamiliesExA(K_HDC dc, const K_LOGFONTA* font, K_FONTENUMPROCA callback, K_LPARAM param,
                          K_DWORD flags) {
  (void)flags;
  if (!KGdiIsLiveDc(dc) || font == nullptr || callback == nullptr) return 0;
  const std::string name = BoundedName(font->lfFaceName, 31);
  struct Entry {
    K_ENUMLOGFONTEXA logFont;
    K_NEWTEXTMETRICEXA metrics;
    K_DWORD type;
  };
  // The entries are gathered under the lock and handed out after it, so that a callback may call the layer.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
    try {
      BuildCatalogue();
      std::vector<std::string> seen;  // (family, charset) pairs already reported
      for (int pass = 0; pass < 2; ++pass) {
        const std::vector<FontFile>& files = pass == 0 ? catalogue.testFiles : catalogue.files;
        for (const FontFile& f : files) {
          if (!name.empty() && !FileAnswersTo(f, name)) continue;
          for (std::size_t i = 0; i < std::size(kCharSets); ++i) {
            const CharSetInfo& info = kCharSets[i];
            if (font->lfCharSet != K_DEFAULT_CHARSET && font->lfCharSet != info.charSet) continue;
            if ((f.charSets & (1u << i)) == 0) continue;
            std::string key = f.names[0] + '\n' + std::to_string(info.charSet);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            std::string reported = name.empty() ? ReportedName(f, info) : name;
            if (reported.empty()) continue;
            seen.push_back(key);
            Entry e = {};
            CopyName(e.logFont.elfFullName, sizeof(e.logFont.elfFullName), reported, info.codePage);
            CopyName(e.logFont.elfLogFont.lfFaceName, sizeof(e.logFont.elfLogFont.lfFaceName), reported,
                     info.codePage);
            CopyName(e.logFont.elfStyle, sizeof(e.logFont.elfStyle), "Regular", info.codePage);
            CopyName(e.logFont.elfScript, sizeof(e.logFont.elfScript), info.script, info.codePage);
            e.logFont.elfLogFont.lfCharSet = info.charSet;
            e.logFont.elfLogFont.lfWeight = K_FW_NORMAL;
            e.logFont.elfLogFont.lfPitchAndFamily = static_cast<K_BYTE>(K_FF_MODERN);
            e.metrics.ntmTm.tmCharSet = info.charSet;
            e.metrics.ntmTm.tmWeight = K_FW_NORMAL;
            e.metrics.ntmTm.tmPitchAndFamily = static_cast<K_BYTE>(K_FF_MODERN | (f.outline ? 0x07 : 0x01));
            e.metrics.ntmTm.ntmFlags = 0x40;  // regular
            e.type = f.outline ? K_TRUETYPE_FONTTYPE : K_RASTER_FONTTYPE;
            entries.push_back(e);
          }
        }
      }
    } catch (...) {
      return 0;
    }
  }
  int result = 1;
  for (const Entry& e : entries) {
    result = callback(&e.logFont.elfLogFont, reinterpret_cast<const K_TEXTMETRICA*>(&e.metrics), e.type, param);
    if (result == 0) break;
  }
  return result;
}

void KGdiFontFailGlyphOutlinesForTest(const char* face) {
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  catalogue.failOutlineFace = BoundedName(face, 31);
}

bool KGdiFontAddFaceForTest(const char* family, const char* path) {
  if (family == nullptr || path == nullptr || family[0] == '\0') return false;
  std::lock_guard<std::recursive_mutex> guard(KGdiFontLock());
  try {
    FontFile file;
    file.names.push_back(BoundedName(family, 31));
    file.nameLangs.emplace_back("en");
    file.path = path;
    file.charSets = 0x3;  // Western and Japanese
    AddAliases(file);
    catalogue.testFiles.push_back(std::move(file));
  } catch (...) {
    return false;
  }
  return true;
}
