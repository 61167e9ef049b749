// The on-screen log: its start once graphics and the window exist, its font (made at the first draw and again
// after the font was deleted, for example by a screen-mode change), and its drawing inside the present.
//
// Dependencies: the DirectDraw object of graphics, the window state, fonts, the screen colours, the movie layer's
// handle-deletion forwarder.
#include "Library/Main/KvOnScreenLog.h"

#include <cstring>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/Windows/KvWindow.h"

OnScreenLogState OnScreenLog = {0, -1, 1, 0, 0, {}, 0, 16, 4, 0};

namespace {

constexpr int kFontSize = 16;
constexpr int kEdgeSetting = 4;

}  // namespace

int CanDrawLogOnScreen() { return GetDirectDrawObject() != nullptr && GetEngineWindowHandle() != nullptr ? 1 : 0; }

int InitializeOnScreenLog() {
  if (OnScreenLog.Initialised != 0) return 0;
  if (CanDrawLogOnScreen() == 0) return -1;
  OnScreenLog.Initialised = 1;
  OnScreenLog.FontMissing = 1;
  OnScreenLog.FontSize = kFontSize;
  OnScreenLog.FontHandle = -1;
  OnScreenLog.Enabled = 0;
  OnScreenLog.LineCount = 0;
  OnScreenLog.LineCursor = 0;
  OnScreenLog.Counter = 0;
  OnScreenLog.EdgeSetting = kEdgeSetting;
  std::memset(OnScreenLog.Lines, 0, sizeof OnScreenLog.Lines);
  return 0;
}

int TerminateOnScreenLog() {
  if (OnScreenLog.Initialised == 0) return 0;
  if (OnScreenLog.FontMissing == 0 && OnScreenLog.FontHandle != -1) DeleteHandleForwarder(OnScreenLog.FontHandle);
  OnScreenLog.FontMissing = 1;
  OnScreenLog.FontHandle = -1;
  OnScreenLog.Initialised = 0;
  return 0;
}

int CreateOnScreenLogFont() {
  if (OnScreenLog.FontMissing == 0) return 0;
  FontCreateParams params;
  GetFontCreateParams(&params);
  const int font = CreateFontHandleWithParams(&params, nullptr, OnScreenLog.FontSize, 4, 1, -1, -1, 0, -1, 0);
  if (font != -1) {
    OnScreenLog.FontHandle = font;
    OnScreenLog.FontMissing = 0;
    SetFontDeletedFlagPointer(font, &OnScreenLog.FontMissing);
  }
  return 0;
}

int IsOnScreenLogEnabled() {
  if (OnScreenLog.Initialised == 0 && InitializeOnScreenLog() != 0) return 0;
  return OnScreenLog.Enabled;
}

int DrawOnScreenLog() {
  if (OnScreenLog.Initialised == 0 && InitializeOnScreenLog() != 0) return 0;
  CreateOnScreenLogFont();
  int height = 0;
  QueryWindowClientSize(nullptr, &height);
  int lines = height / OnScreenLog.FontSize;
  if (lines > kOnScreenLogLines) lines = kOnScreenLogLines;
  const unsigned int white = PackScreenColor(255, 255, 255), black = PackScreenColor(0, 0, 0);
  for (int i = 0; i < lines; ++i)
    DrawTextWithFont(0, OnScreenLog.FontSize * i, OnScreenLog.Lines[i], white, OnScreenLog.FontHandle, black, 0);
  return 0;
}
