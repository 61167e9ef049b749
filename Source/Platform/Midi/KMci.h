// MCI of "winmm.dll" in the platform layer: the sequencer device, which plays standard MIDI files through the MIDI
// family's sequencer (KMidiSynth.h) into the audio family's mixer: the mixer of the newest mastering voice, or a
// mixer of the device's own when none exists. Its clock is the rendered output, so the end comes exactly when the
// mixer has played the music's last sample, also in the mixer's manual render.
//
// Commands: MCI_OPEN (type "sequencer" and/or a file element, MIDI by its content), MCI_PLAY (from a position in
// milliseconds, with notification), MCI_CLOSE. A play with MCI_NOTIFY posts MM_MCINOTIFY to its callback window:
// MCI_NOTIFY_SUCCESSFUL with the device id when the music ends; MCI_NOTIFY_ABORTED when a later play or the close
// interrupts it first. A file that is not a readable MIDI file is refused at open.
#pragma once

#include "Platform/KTypes.h"

using K_MCIDEVICEID = K_UINT;
using K_MCIERROR = K_DWORD;

inline constexpr K_UINT K_MM_MCINOTIFY = 0x3B9;
inline constexpr K_UINT K_MCI_OPEN = 0x0803;
inline constexpr K_UINT K_MCI_CLOSE = 0x0804;
inline constexpr K_UINT K_MCI_PLAY = 0x0806;

inline constexpr K_DWORD K_MCI_NOTIFY = 0x00000001;
inline constexpr K_DWORD K_MCI_WAIT = 0x00000002;
inline constexpr K_DWORD K_MCI_FROM = 0x00000004;
inline constexpr K_DWORD K_MCI_OPEN_ELEMENT = 0x00000200;
inline constexpr K_DWORD K_MCI_OPEN_TYPE = 0x00002000;

inline constexpr K_UINT K_MCI_NOTIFY_SUCCESSFUL = 0x0001;
inline constexpr K_UINT K_MCI_NOTIFY_SUPERSEDED = 0x0002;
inline constexpr K_UINT K_MCI_NOTIFY_ABORTED = 0x0004;
inline constexpr K_UINT K_MCI_NOTIFY_FAILURE = 0x0008;

inline constexpr K_MCIERROR K_MCIERR_BASE = 256;
inline constexpr K_MCIERROR K_MCIERR_INVALID_DEVICE_ID = K_MCIERR_BASE + 1;
inline constexpr K_MCIERROR K_MCIERR_UNRECOGNIZED_COMMAND = K_MCIERR_BASE + 5;
inline constexpr K_MCIERROR K_MCIERR_HARDWARE = K_MCIERR_BASE + 6;
inline constexpr K_MCIERROR K_MCIERR_INVALID_DEVICE_NAME = K_MCIERR_BASE + 7;
inline constexpr K_MCIERROR K_MCIERR_OUT_OF_MEMORY = K_MCIERR_BASE + 8;
inline constexpr K_MCIERROR K_MCIERR_UNSUPPORTED_FUNCTION = K_MCIERR_BASE + 18;
inline constexpr K_MCIERROR K_MCIERR_FILE_NOT_FOUND = K_MCIERR_BASE + 19;
inline constexpr K_MCIERROR K_MCIERR_FLAGS_NOT_COMPATIBLE = K_MCIERR_BASE + 28;
inline constexpr K_MCIERROR K_MCIERR_INVALID_FILE = K_MCIERR_BASE + 40;
inline constexpr K_MCIERROR K_MCIERR_NULL_PARAMETER_BLOCK = K_MCIERR_BASE + 41;

struct K_MCI_OPEN_PARMSA {
  K_DWORD_PTR dwCallback;
  K_MCIDEVICEID wDeviceID;  // out
  const char* lpstrDeviceType;
  const char* lpstrElementName;
  const char* lpstrAlias;
};

struct K_MCI_PLAY_PARMS {
  K_DWORD_PTR dwCallback;  // the window that receives MM_MCINOTIFY
  K_DWORD dwFrom;          // milliseconds
  K_DWORD dwTo;
};

struct K_MCI_GENERIC_PARMS {
  K_DWORD_PTR dwCallback;
};

K_MCIERROR K_mciSendCommandA(K_MCIDEVICEID device, K_UINT message, K_DWORD_PTR flags, K_DWORD_PTR parameters);
