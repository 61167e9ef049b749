// IMM32 ("imm32.dll"): the input context of a window, its open state, the composition string with its cursor,
// clause and attributes, the result string and the candidate list. Compositions are the layer's (tests script
// them; see KImmTest.h); texts are code page 932.
#pragma once

#include "Platform/Window/KWindow.h"

using K_HIMC = struct K_HIMC__*;

inline constexpr K_UINT K_WM_IME_STARTCOMPOSITION = 0x010D;
inline constexpr K_UINT K_WM_IME_ENDCOMPOSITION = 0x010E;
inline constexpr K_UINT K_WM_IME_COMPOSITION = 0x010F;
inline constexpr K_UINT K_WM_IME_SETCONTEXT = 0x0281;
inline constexpr K_UINT K_WM_IME_NOTIFY = 0x0282;

inline constexpr K_DWORD K_GCS_COMPSTR = 0x0008;
inline constexpr K_DWORD K_GCS_COMPATTR = 0x0010;
inline constexpr K_DWORD K_GCS_COMPCLAUSE = 0x0020;
inline constexpr K_DWORD K_GCS_CURSORPOS = 0x0080;
inline constexpr K_DWORD K_GCS_RESULTSTR = 0x0800;

inline constexpr K_WPARAM K_IMN_CHANGECANDIDATE = 3;
inline constexpr K_WPARAM K_IMN_CLOSECANDIDATE = 4;
inline constexpr K_WPARAM K_IMN_OPENCANDIDATE = 5;
inline constexpr K_WPARAM K_IMN_SETOPENSTATUS = 8;
inline constexpr K_WPARAM K_IMN_SETCANDIDATEPOS = 9;

inline constexpr K_DWORD K_NI_COMPOSITIONSTR = 0x15;
inline constexpr K_DWORD K_CPS_CANCEL = 0x4;
inline constexpr K_DWORD K_SCS_SETSTR = 0x9;

inline constexpr K_BYTE K_ATTR_INPUT = 0;
inline constexpr K_BYTE K_ATTR_TARGET_CONVERTED = 1;

struct K_CANDIDATELIST {
  K_DWORD dwSize;  // of the whole block, the strings included
  K_DWORD dwStyle;
  K_DWORD dwCount;
  K_DWORD dwSelection;
  K_DWORD dwPageStart;
  K_DWORD dwPageSize;
  K_DWORD dwOffset[1];  // dwCount offsets from the block's start to NUL-terminated strings
};

K_HIMC K_ImmGetContext(K_HWND window);  // NULL for an unknown window or one whose IME is disabled
K_BOOL K_ImmReleaseContext(K_HWND window, K_HIMC context);
K_BOOL K_ImmGetOpenStatus(K_HIMC context);
K_BOOL K_ImmSetOpenStatus(K_HIMC context, K_BOOL open);  // WM_IME_NOTIFY IMN_SETOPENSTATUS on a change
K_BOOL K_ImmGetConversionStatus(K_HIMC context, K_DWORD* conversion, K_DWORD* sentence);
K_BOOL K_ImmNotifyIME(K_HIMC context, K_DWORD action, K_DWORD index, K_DWORD value);  // cancel only
// Bytes of the string (GCS_COMPSTR, GCS_RESULTSTR, GCS_COMPATTR, GCS_COMPCLAUSE) or the cursor (GCS_CURSORPOS,
// bytes). With a buffer: copies at most `size` bytes and returns what was copied; negative for a bad context.
K_LONG K_ImmGetCompositionStringA(K_HIMC context, K_DWORD index, void* buffer, K_DWORD size);
// SCS_SETSTR: the layer's composition becomes the text; the input method is not told.
K_BOOL K_ImmSetCompositionStringA(K_HIMC context, K_DWORD index, const void* composition, K_DWORD compositionSize,
                                  const void* reading, K_DWORD readingSize);
// The size of candidate list `index` (0 only) with no buffer; else copies it when it fits and returns its size.
K_DWORD K_ImmGetCandidateListA(K_HIMC context, K_DWORD index, K_CANDIDATELIST* list, K_DWORD size);
K_DWORD K_ImmGetCandidateListCountA(K_HIMC context, K_DWORD* listCount);
