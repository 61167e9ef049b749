// The on-screen log: up to 80 lines of text drawn over the picture at each present, in white with a black edge,
// in a font of size 16 that it makes for itself. Nothing in the engine writes lines into it or enables it yet.
#pragma once

inline constexpr int kOnScreenLogLines = 80;
inline constexpr int kOnScreenLogLineBytes = 255;  // 254 characters and the NUL

struct OnScreenLogState {
  int Initialised;
  int FontHandle;   // -1 when none
  int FontMissing;  // 1 when the font must be made; the font code raises it when the font is deleted
  int LineCount;
  int LineCursor;
  char Lines[kOnScreenLogLines][kOnScreenLogLineBytes];
  int Enabled;      // read by the present
  int FontSize;
  int EdgeSetting;
  int Counter;
};
extern OnScreenLogState OnScreenLog;

int CanDrawLogOnScreen();      // 1 when the DirectDraw object and the main window exist
int InitializeOnScreenLog();   // 0, -1 when the screen cannot show it yet
int TerminateOnScreenLog();    // 0
int CreateOnScreenLogFont();   // 0
int IsOnScreenLogEnabled();    // the enable flag
int DrawOnScreenLog();         // 0
