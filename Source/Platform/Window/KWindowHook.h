// Two hooks of the window backends, named by environment variables, for running a program unattended: a key
// script that presses and releases keys at given frames, and screenshots of given frames saved as PNG files.
//
// A presented frame is one picture that a backend is asked to show for a visible top-level window: every
// ReleaseDC and every EndPaint of a DC of such a window. The engine's present (GetDC, SetDIBitsToDevice or
// StretchDIBits, ReleaseDC) is therefore one frame; a repaint of the window through BeginPaint and EndPaint is
// one as well, because it too puts a picture on screen. Presents of hidden or child windows are not counted.
// Frames are numbered from 1 in the order they are presented, over every window of the process, from the start
// of the window system (a backend's Start) on.
//
// KELVO_KEY_SCRIPT names a text file of lines "<frame> <down|up> <key>" (spaces or tabs between the words;
// '#' starts a comment; empty lines are skipped). An event of frame N is delivered by the first pump after the
// N-th presented frame, to the window that presented last, as the user's own key would be (the window with the
// focus takes it); events of one frame keep the order of the file. A key is a letter A-Z, a digit 0-9, or one of
// the names of KWindowHookKeyNames (RETURN, SPACE, ESCAPE, LEFT, ...), in any case.
//
// KELVO_SCREENSHOT holds entries "<frame>:<path>" separated by ';'. The picture of frame N is written to the path
// as an 8-bit RGB PNG of the window's client size (640x480 for the game), by a writer thread of its own, so that
// the present does not wait for it; the file is dated (modification time) at the moment the frame was presented.
// The path is only ever opened as the file to write; a file that cannot be written is reported and the program
// goes on.
//
// Both are outside input: a line or entry that cannot be read is refused with one message on standard error
// naming the variable, the line or entry and the reason, and the rest is kept. Frame numbers run from 1 to
// kWindowHookMaxFrame; a script file is read up to kWindowHookMaxScriptBytes, lines up to
// kWindowHookMaxLineBytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"

constexpr std::uint32_t kWindowHookMaxFrame = 100000000;      // about 19 days at 60 frames a second
constexpr std::size_t kWindowHookMaxScriptBytes = 4u << 20;  // a longer file is refused as a whole
constexpr std::size_t kWindowHookMaxLineBytes = 256;         // a longer line is refused

struct KWindowHookKey {
  std::uint32_t frame = 0;
  K_BYTE virtualKey = 0;
  bool down = false;
};

struct KWindowHookShot {
  std::uint32_t frame = 0;
  std::string path;
};

// Reads a key script's text into events in file order; each refused line adds one message to `messages`.
std::vector<KWindowHookKey> KWindowHookParseKeyScript(const std::string& text, std::vector<std::string>* messages);
// Reads the screenshot variable's value into requests; each refused entry adds one message.
std::vector<KWindowHookShot> KWindowHookParseScreenshots(const std::string& value, std::vector<std::string>* messages);
// The virtual key of a key name of the script (case ignored); 0 for an unknown name.
K_BYTE KWindowHookKeyFromName(const std::string& name);
// The names KWindowHookKeyFromName knows beside letters and digits, for messages and documentation.
const std::vector<std::string>& KWindowHookKeyNames();
// Writes a picture (0x00RRGGBB pixels, top-down) as an 8-bit RGB PNG; false, with `error` set, on failure.
bool KWindowHookWritePng(const std::string& path, int width, int height, const std::uint32_t* pixels,
                         std::string* error);

// Backend calls. Start reads both variables afresh (a backend's Start); Stop writes the screenshots still pending
// and forgets both variables and the frame count.
void KWindowHookStart();
void KWindowHookStop();
// Called by a backend's Present with the picture it was asked to show: counts the frame when it is one (see
// above) and saves the screenshots asked for it.
void KWindowHookPresented(K_HWND window, int width, int height, const std::uint32_t* pixels);
// Waits until every screenshot of the frames presented so far is written (or reported). Stop and the process end
// call it as well.
void KWindowHookFlushScreenshots();
// Called by a backend's Pump: appends the script's key events that are due for windows of the calling thread.
void KWindowHookTakeDueKeys(K_DWORD threadId, std::vector<KWindowEvent>* out);
// The number of frames presented since the start (for tests and messages).
std::uint32_t KWindowHookFrameCount();
