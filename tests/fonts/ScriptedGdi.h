// A scripted GDI for the font tests: the layer's font calls (and the DirectDraw object graphics gives) are linked
// to the fakes of ScriptedGdi.cpp (--wrap in this folder's CMakeLists.txt), which answer from a script the test
// sets: metrics, glyph bitmaps, refusals and the faces to enumerate. Memory DCs and bitmaps other than the
// fall-back DIB stay the real layer's.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Gdi/KGdi.h"

struct ScriptedGlyph {
  int BlackBoxX = 6, BlackBoxY = 8;
  int OriginX = 1, OriginY = 8;  // origin.y above the baseline
  int CellIncX = 8;
  // Coverage of a black-box pixel, 0..16 (the 1-bit formats take non-zero as ink). Null: every pixel full.
  std::function<int(int x, int y)> Level;
};

struct ScriptedFontRequest {
  int Height, Weight, Italic, CharSet;
  std::string Face;  // "<null>" for no face
};

struct ScriptedGdiState {
  bool DirectDraw = true;  // GetDirectDrawObject gives an object

  // Metrics of a font of GDI height h.
  int InternalLeadingPercent = 0;  // of the height
  int ExternalLeading = 0;
  int MaxCharWidthPercent = 50;
  int AscentPercent = 80;

  std::map<unsigned int, ScriptedGlyph> Glyphs;  // by GDI code (lead x 256 + trail)
  ScriptedGlyph DefaultGlyph;
  std::vector<unsigned int> RefusedCodes;  // GDI_ERROR for these
  bool NoOutlines = false;                 // every GetGlyphOutlineA fails: the TextOutA fall-back
  bool RefuseSecondCall = false;           // the call with a buffer fails
  int FailCreateFonts = 0;                 // the next n CreateFontA calls fail
  int FallbackExtentX = 7, FallbackExtentY = 9;

  std::vector<ScriptedFontRequest> Requests;      // every CreateFontA
  std::map<unsigned int, int> OutlineCalls;       // GetGlyphOutlineA calls with a buffer, by code
  int TextOutCalls = 0;
  std::vector<std::pair<std::string, int>> Faces;  // enumerated (full name, charset)
  int EnumCallbacks = 0;
  int LiveFonts = 0;
};

extern ScriptedGdiState Gdi;

void ResetScriptedGdi();
