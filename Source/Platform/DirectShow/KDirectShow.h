// DirectShow of the platform layer (quartz.dll): the filter graph, absent with its module. RenderFile opens a movie
// or sound file by OS path through a source over libavformat with decoders over libavcodec: video to 32-bit XRGB
// (libswscale), sound to 16-bit PCM (libswresample). Only the containers and codecs a Windows machine plays without
// extra codecs are let in (AVI, MP4/MOV, MPEG program and transport streams, MP3, WAVE; MPEG-1/2, MPEG-4 part 2,
// H.264, MPEG audio, AAC, PCM), read through the file protocol only, pictures up to 8192 x 8192; anything else fails
// RenderFile with VFW_E_UNSUPPORTED_STREAM, a file that does not open with VFW_E_NOT_FOUND.
//
// Playback follows the layer's one clock (timeGetTime; tests step it with the settable clock): while running, the
// position is where Run started plus the clock's advance, up to the stop position. Once it reaches the stop position
// the graph posts EC_COMPLETE once, and stays running, as a graph whose renderers all had their end of stream.
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/KTypes.h"

using K_REFERENCE_TIME = K_LONGLONG;  // 100-nanosecond units
using K_OAFilterState = K_LONG;

inline constexpr K_CLSID K_CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaEvent = {0x56A868B6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaSeeking = {0x36B73880, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr K_IID K_IID_IBasicAudio = {0x56A868B3, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

inline constexpr K_HRESULT K_VFW_E_NOT_FOUND = static_cast<K_HRESULT>(0x80040216u);
inline constexpr K_HRESULT K_VFW_E_UNSUPPORTED_STREAM = static_cast<K_HRESULT>(0x80040265u);
inline constexpr K_HRESULT K_VFW_E_WRONG_STATE = static_cast<K_HRESULT>(0x80040227u);
inline constexpr K_HRESULT K_E_ABORT = static_cast<K_HRESULT>(0x80004004u);

inline constexpr K_LONG K_EC_COMPLETE = 0x01;
inline constexpr K_LONG K_EC_ERRORABORT = 0x03;

inline constexpr K_OAFilterState K_State_Stopped = 0;
inline constexpr K_OAFilterState K_State_Paused = 1;
inline constexpr K_OAFilterState K_State_Running = 2;

inline constexpr K_DWORD K_AM_SEEKING_NoPositioning = 0x0;
inline constexpr K_DWORD K_AM_SEEKING_AbsolutePositioning = 0x1;
inline constexpr K_DWORD K_AM_SEEKING_RelativePositioning = 0x2;
inline constexpr K_DWORD K_AM_SEEKING_PositioningBitsMask = 0x3;

inline constexpr K_LONG K_INFINITE_WAIT = -1;

struct K_IGraphBuilder : K_IUnknown {
  // Opens the file and builds its streams; playList must be null. Fails on a second call (VFW_E_WRONG_STATE).
  virtual K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) = 0;

 protected:
  ~K_IGraphBuilder() = default;
};

struct K_IMediaControl : K_IUnknown {
  virtual K_HRESULT Run() = 0;
  virtual K_HRESULT Pause() = 0;
  virtual K_HRESULT Stop() = 0;  // back to the start of the stream
  virtual K_HRESULT GetState(K_LONG timeoutMilliseconds, K_OAFilterState* state) = 0;

 protected:
  ~K_IMediaControl() = default;
};

struct K_IMediaEvent : K_IUnknown {
  // The next event: E_ABORT when none comes within the timeout. The graph never waits on its own: the clock only
  // moves when its owner moves it, so a wait ends at once.
  virtual K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG timeoutMilliseconds) = 0;
  virtual K_HRESULT WaitForCompletion(K_LONG timeoutMilliseconds, K_LONG* code) = 0;  // E_ABORT until complete
  virtual K_HRESULT FreeEventParams(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) = 0;

 protected:
  ~K_IMediaEvent() = default;
};

struct K_IMediaSeeking : K_IUnknown {
  virtual K_HRESULT GetDuration(K_LONGLONG* duration) = 0;
  virtual K_HRESULT GetStopPosition(K_LONGLONG* stop) = 0;
  virtual K_HRESULT GetCurrentPosition(K_LONGLONG* current) = 0;
  // Either position by its flags (absolute, relative, or none); positions are clamped to 0 .. duration.
  virtual K_HRESULT SetPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) = 0;

 protected:
  ~K_IMediaSeeking() = default;
};

struct K_IBasicAudio : K_IUnknown {
  virtual K_HRESULT put_Volume(K_LONG volume) = 0;  // hundredths of a decibel, -10000 .. 0
  virtual K_HRESULT get_Volume(K_LONG* volume) = 0;
  virtual K_HRESULT put_Balance(K_LONG balance) = 0;  // -10000 .. 10000
  virtual K_HRESULT get_Balance(K_LONG* balance) = 0;

 protected:
  ~K_IBasicAudio() = default;
};

// The class factory of the table (KComClassTable.cpp).
K_HRESULT KCreateFilterGraphObject(K_IUnknown* outer, const K_IID& interfaceId, void** object);
