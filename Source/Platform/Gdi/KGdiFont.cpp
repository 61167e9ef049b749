// Gdi fonts: not built yet; every call fails.
#include "Platform/Gdi/KGdi.h"

K_HFONT K_CreateFontA(int, int, int, int, int, K_DWORD, K_DWORD, K_DWORD, K_DWORD, K_DWORD, K_DWORD, K_DWORD,
                      K_DWORD, const char*) {
  return nullptr;
}
K_BOOL K_GetTextMetricsA(K_HDC, K_TEXTMETRICA*) { return K_FALSE; }
K_DWORD K_GetGlyphOutlineA(K_HDC, K_UINT, K_UINT, K_GLYPHMETRICS*, K_DWORD, void*, const K_MAT2*) {
  return K_GDI_ERROR;
}
K_BOOL K_TextOutA(K_HDC, int, int, const char*, int) { return K_FALSE; }
K_BOOL K_GetTextExtentPoint32A(K_HDC, const char*, int, K_SIZE*) { return K_FALSE; }
K_COLORREF K_SetTextColor(K_HDC, K_COLORREF) { return K_CLR_INVALID; }
K_COLORREF K_SetBkColor(K_HDC, K_COLORREF) { return K_CLR_INVALID; }
int K_SetBkMode(K_HDC, int) { return 0; }
int K_EnumFontFamiliesExA(K_HDC, const K_LOGFONTA*, K_FONTENUMPROCA, K_LPARAM, K_DWORD) { return 0; }
void KGdiFontFailGlyphOutlinesForTest(const char*) {}
