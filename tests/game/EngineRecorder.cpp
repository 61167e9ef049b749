#include "EngineRecorder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvInput.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/Windows/KvWindow.h"

EngineRecorder recorder;

// Assigning a default-constructed recorder clears the calls, the names and the held keys, and sets
// nextHandle back to 100 and quitAfterFrames back to -1.
void EngineRecorder::Reset() { *this = EngineRecorder(); }

// `from` must not exceed calls.size().
std::vector<std::string> EngineRecorder::CallsSince(std::size_t from) const {
  return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end());
}

// compare looks only at the first prefix.size() characters, so an empty prefix matches every call.
std::vector<std::string> EngineRecorder::Matching(const std::string& prefix, std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i].compare(0, prefix.size(), prefix) == 0) out.push_back(calls[i]);
  return out;
}

// A handle that was never loaded is shown as its number, so 7 gives "7".
std::string EngineRecorder::Name(int handle) const {
  auto it = handleNames.find(handle);
  return it == handleNames.end() ? std::to_string(handle) : it->second;
}

int LetterKeyCode(char letter) {
  static const unsigned char codes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                          0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  // Indexes by the distance from 'a', so the letter must be lowercase 'a' to 'z'.
  return codes[letter - 'a'];
}

namespace {
// Lets the compiler check each Record call's arguments against its format.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Text longer than 511 characters is cut off, and the line is recorded as cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  recorder.calls.emplace_back(text);
}

// Each load gets a new handle even when the path repeats. The name is the part after the last
// backslash, so "SE\select.ogg" becomes "select.ogg", and a path without a backslash is kept
// whole.
int NewHandle(const char* path) {
  int handle = recorder.nextHandle++;
  const char* slash = std::strrchr(path, '\\');
  recorder.handleNames[handle] = slash != nullptr ? slash + 1 : path;
  return handle;
}

// Returns text from one of eight slots used in turn, so one Record call can use several names; the
// ninth call reuses the first slot.
const char* N(int handle) {
  static std::string names[8];
  static int next = 0;
  std::string& slot = names[next++ % 8];
  slot = recorder.Name(handle);
  return slot.c_str();
}
}  // namespace

// Shell and input.
int ChangeWindowMode(int windowed) { Record("ChangeWindowMode(%d)", windowed); return 0; }
int SetWindowCaption(const char* text) { Record("SetWindowCaption(%s)", text); return 0; }
// Lets a test make start-up fail.
int InitializeEngine() { Record("InitializeEngine()"); return recorder.initializeResult; }
int TerminateEngine() { Record("TerminateEngine()"); return 0; }
int WriteLogText(const char* text) { Record("WriteLogText(%s)", text); return 0; }
int WriteLogFormat(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Record("WriteLogText(%s\n)", text);  // the engine ends a formatted entry with a line end
  return 0;
}
int ProcessFrameMessages() {
  // With quitAfterFrames at 3, the first three calls count a frame and return 0, and every later
  // call returns -1.
  if (recorder.quitAfterFrames >= 0 && recorder.framesProcessed >= recorder.quitAfterFrames) return -1;
  recorder.framesProcessed += 1;
  return 0;
}
int IsKeyPressed(int keyCode) { return recorder.keysDown.count(keyCode) != 0 ? 1 : 0; }
int ReadAllKeyStates(unsigned char* keyStates) {
  std::memset(keyStates, 0, kKeyStateCount);
  // Every held code must be below kKeyStateCount.
  for (int key : recorder.keysDown) keyStates[key] = 1;
  return 0;
}
int FindFirstPressedInput(int) { return recorder.firstPressedInput; }

// Graphics. Colours are recorded as 0xRRGGBB.
int SetScreenMode(int w, int h, int bits, int rate) { Record("SetScreenMode(%d,%d,%d,%d)", w, h, bits, rate); return -1; }
// Returns the target it was given.
int SelectDrawTarget(int target) { Record("SelectDrawTarget(%d)", target); return target; }
int SetClearColor(int r, int g, int b) { Record("SetClearColor(%d,%d,%d)", r, g, b); return 0; }
// Not recorded, so clears never show in the call lists.
int ClearDrawTarget(const K_RECT*) { return 0; }
int PresentFrame() { Record("PresentFrame()"); return 0; }
// (255, 128, 0) gives 0xFF8000, which the draw lines write as "ff8000".
unsigned int PackScreenColor(int r, int g, int b) {
  return (static_cast<unsigned>(r) << 16) | (static_cast<unsigned>(g) << 8) | static_cast<unsigned>(b);
}
int SetDrawBlending(int mode, int parameter) { Record("SetDrawBlending(%d,%d)", mode, parameter); return 0; }
int LoadGraphicFile(const char* path, int flag) {
  Record("LoadGraphicFile(%s,%d)", path, flag);
  return NewHandle(path);
}
int DrawGraphicAt(int x, int y, int graphic, int transparent) {
  Record("DrawGraphicAt(%d,%d,%s,%d)", x, y, N(graphic), transparent);
  return 0;
}
int DrawGraphicRotated(int x, int y, double scale, double angle, int graphic, int transparent, int mirror) {
  // Angles are written to six decimals, so a rotated draw compares as exact text.
  Record("DrawGraphicRotated(%d,%d,%g,%.6f,%s,%d,%d)", x, y, scale, angle, N(graphic), transparent, mirror);
  return 0;
}
int DrawRectangle(int x1, int y1, int x2, int y2, unsigned int color, int fill) {
  Record("DrawRectangle(%d,%d,%d,%d,%06x,%d)", x1, y1, x2, y2, color, fill);
  return 0;
}

// Fonts.
int CreateFontToHandle(const char* face, int size, int thickness, int type, int charSet, int edge, int italic,
                       int reuse) {
  Record("CreateFontToHandle(%s,%d,%d,%d,%d,%d,%d,%d)", face == nullptr ? "null" : face, size, thickness, type,
         charSet, edge, italic, reuse);
  // Font handles are named by size: 32 gives "font32", 96 gives "font96", and any other size gives
  // "font".
  return NewHandle(size == 32 ? "font32" : size == 96 ? "font96" : "font");
}
int DrawTextWithFont(int x, int y, const char* text, unsigned int color, int font, unsigned int edge, int vertical) {
  Record("DrawTextWithFont(%d,%d,%s,%06x,%s,%u,%d)", x, y, text, color, N(font), edge, vertical);
  return 0;
}
int DrawTextWithDefaultFont(int x, int y, const char* text, unsigned int color, unsigned int edge) {
  Record("DrawTextWithDefaultFont(%d,%d,%s,%06x,%u)", x, y, text, color, edge);
  return 0;
}
int DrawFormattedTextWithDefaultFont(int x, int y, unsigned int color, const char* format, ...) {
  // Formatted draws are cut to 255 characters before they are recorded.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Record("DrawFormattedTextWithDefaultFont(%d,%d,%06x,%s)", x, y, color, text);
  return 0;
}
int DrawFormattedTextWithFont(int x, int y, unsigned int color, int font, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Record("DrawFormattedTextWithFont(%d,%d,%06x,%s,%s)", x, y, color, N(font), text);
  return 0;
}

// Sound.
int LoadSoundFile(const char* path, int buffers, int share) {
  Record("LoadSoundFile(%s,%d,%d)", path, buffers, share);
  return NewHandle(path);
}
int PlaySoundHandle(int handle, int type, int top) { Record("PlaySoundHandle(%s,%d,%d)", N(handle), type, top); return 0; }
int StopSoundHandle(int handle) { Record("StopSoundHandle(%s)", N(handle)); return 0; }
// The same answer for every handle.
int IsSoundHandlePlaying(int) { return recorder.bgmPlaying; }

// Handles.
int DeleteHandle(int handle) { Record("DeleteHandle(%s)", N(handle)); return 0; }
