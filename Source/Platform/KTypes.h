// Base types of the platform layer's Windows-shaped interfaces.
//
// The build is 64-bit: DWORD, LONG, UINT, HRESULT, BOOL stay 32-bit; HANDLE, window handles, WPARAM, LPARAM and
// every pointer-sized value take the pointer's width; K_WCHAR is char16_t (UTF-16LE, as Windows' wide text).
#pragma once

#include <cstddef>
#include <cstdint>

using K_BYTE = std::uint8_t;
using K_WORD = std::uint16_t;
using K_DWORD = std::uint32_t;
using K_LONG = std::int32_t;
using K_ULONG = std::uint32_t;
using K_UINT = std::uint32_t;
using K_INT = std::int32_t;
using K_BOOL = std::int32_t;
using K_HRESULT = std::int32_t;
using K_LONGLONG = std::int64_t;
using K_ULONGLONG = std::uint64_t;
using K_DWORD_PTR = std::uintptr_t;
using K_UINT_PTR = std::uintptr_t;
using K_INT_PTR = std::intptr_t;
using K_LONG_PTR = std::intptr_t;
using K_SIZE_T = std::size_t;
using K_WPARAM = std::uintptr_t;
using K_LPARAM = std::intptr_t;
using K_LRESULT = std::intptr_t;
using K_WCHAR = char16_t;
using K_HANDLE = void*;
using K_HMODULE = struct K_HMODULE__*;
using K_HINSTANCE = K_HMODULE;
using K_FARPROC = void (*)();

inline constexpr K_BOOL K_TRUE = 1;
inline constexpr K_BOOL K_FALSE = 0;
// The all-ones pointer value (-1 at pointer width), which is distinct from a null handle. It is
// const rather than constexpr because a reinterpret_cast may not appear in a constant expression.
inline const K_HANDLE K_INVALID_HANDLE_VALUE = reinterpret_cast<K_HANDLE>(static_cast<std::intptr_t>(-1));

// HRESULT values shared by several families.
inline constexpr K_HRESULT K_S_OK = 0;
// A success code: it is non-negative, so K_SUCCEEDED holds, yet it differs from K_S_OK. A caller
// that needs the "false" answer must compare with K_S_OK.
inline constexpr K_HRESULT K_S_FALSE = 1;
// The failure codes are written unsigned with the top bit set, and the cast makes them negative,
// which is all K_FAILED looks at.
inline constexpr K_HRESULT K_E_FAIL = static_cast<K_HRESULT>(0x80004005u);
inline constexpr K_HRESULT K_E_NOINTERFACE = static_cast<K_HRESULT>(0x80004002u);
inline constexpr K_HRESULT K_E_POINTER = static_cast<K_HRESULT>(0x80004003u);
inline constexpr K_HRESULT K_E_OUTOFMEMORY = static_cast<K_HRESULT>(0x8007000Eu);
inline constexpr K_HRESULT K_E_INVALIDARG = static_cast<K_HRESULT>(0x80070057u);
inline constexpr K_HRESULT K_E_NOTIMPL = static_cast<K_HRESULT>(0x80004001u);

// Only the sign decides: any code from 0 up, K_S_FALSE included, counts as success.
inline constexpr bool K_SUCCEEDED(K_HRESULT hr) { return hr >= 0; }
inline constexpr bool K_FAILED(K_HRESULT hr) { return hr < 0; }

struct K_GUID {
  K_DWORD Data1;
  K_WORD Data2;
  K_WORD Data3;
  K_BYTE Data4[8];
};
inline bool operator==(const K_GUID& a, const K_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using K_IID = K_GUID;
using K_CLSID = K_GUID;

// One 64-bit count split into two 32-bit halves, low first; KClock rebuilds it as (high << 32) |
// low.
struct K_FILETIME {
  K_DWORD dwLowDateTime;
  K_DWORD dwHighDateTime;
};

struct K_SYSTEMTIME {
  K_WORD wYear;
  K_WORD wMonth;
  K_WORD wDayOfWeek;
  K_WORD wDay;
  K_WORD wHour;
  K_WORD wMinute;
  K_WORD wSecond;
  K_WORD wMilliseconds;
};

// QuadPart shares storage with the u pair; on a little-endian target LowPart overlays its low 32
// bits and HighPart its signed high 32 bits.
union K_LARGE_INTEGER {
  struct {
    K_DWORD LowPart;
    K_LONG HighPart;
  } u;
  K_LONGLONG QuadPart;
};

struct K_RECT {
  K_LONG left;
  K_LONG top;
  K_LONG right;
  K_LONG bottom;
};

struct K_POINT {
  K_LONG x;
  K_LONG y;
};

struct K_SIZE {
  K_LONG cx;
  K_LONG cy;
};
