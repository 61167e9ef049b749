// Audio Compression Manager (msacm32.dll) of the platform layer: decoding streams from PCM, MS ADPCM, IMA ADPCM,
// A-law, mu-law, MPEG audio (through libmpg123) and WAVE_FORMAT_EXTENSIBLE (PCM of 8 to 32 bits or 32-bit IEEE
// float) to 16-bit PCM (8- and 16-bit PCM sources keep their own format).
//
// Formats are outside input: acmStreamOpen and acmFormatSuggest check every field and extra byte a codec relies
// on. A conversion reads no byte past the source length and writes none past the destination length.
#pragma once

#include "Platform/Audio/KWaveFormat.h"
#include "Platform/Input/KJoystick.h"  // K_MMSYSERR_INVALPARAM, shared by the multimedia families
#include "Platform/KTypes.h"

using K_MMRESULT = K_UINT;
using K_HACMSTREAM = struct K_HACMSTREAM__*;
using K_HACMDRIVER = struct K_HACMDRIVER__*;
using K_HACMOBJ = struct K_HACMOBJ__*;

inline constexpr K_WORD K_WAVE_FORMAT_ADPCM = 2;
inline constexpr K_WORD K_WAVE_FORMAT_ALAW = 6;
inline constexpr K_WORD K_WAVE_FORMAT_MULAW = 7;
inline constexpr K_WORD K_WAVE_FORMAT_IMA_ADPCM = 0x11;
inline constexpr K_WORD K_WAVE_FORMAT_MPEGLAYER3 = 85;
// Extra bytes: valid bits (16-bit), channel mask (32-bit), sub-format GUID whose first 32 bits are the tag.
inline constexpr K_WORD K_WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr K_MMRESULT K_MMSYSERR_NOERROR = 0;
inline constexpr K_MMRESULT K_MMSYSERR_INVALHANDLE = 5;
inline constexpr K_MMRESULT K_MMSYSERR_NOMEM = 7;
inline constexpr K_MMRESULT K_MMSYSERR_INVALFLAG = 10;
inline constexpr K_MMRESULT K_ACMERR_NOTPOSSIBLE = 512;
inline constexpr K_MMRESULT K_ACMERR_UNPREPARED = 515;

inline constexpr K_DWORD K_ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
inline constexpr K_DWORD K_ACM_STREAMOPENF_NONREALTIME = 0x00000004;
inline constexpr K_DWORD K_ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
inline constexpr K_DWORD K_ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr K_DWORD K_ACM_STREAMCONVERTF_END = 0x00000020;
inline constexpr K_DWORD K_ACM_STREAMSIZEF_SOURCE = 0x00000000;
inline constexpr K_DWORD K_ACM_STREAMSIZEF_DESTINATION = 0x00000001;
inline constexpr K_UINT K_ACM_METRIC_MAX_SIZE_FORMAT = 50;
inline constexpr K_DWORD K_ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr K_DWORD K_ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

// The header of one conversion. cbStruct must be at least sizeof(K_ACMSTREAMHEADER).
struct K_ACMSTREAMHEADER {
  K_DWORD cbStruct;
  K_DWORD fdwStatus;
  K_DWORD_PTR dwUser;
  K_BYTE* pbSrc;
  K_DWORD cbSrcLength;
  K_DWORD cbSrcLengthUsed;
  K_DWORD_PTR dwSrcUser;
  K_BYTE* pbDst;
  K_DWORD cbDstLength;
  K_DWORD cbDstLengthUsed;
  K_DWORD_PTR dwDstUser;
  K_DWORD dwReservedDriver[10];
};

// Fills *pwfxDst (cbwfxDst bytes, at least 16) with the PCM format the source decodes to. With
// ACM_FORMATSUGGESTF_WFORMATTAG the destination's tag must be PCM.
K_MMRESULT K_acmFormatSuggest(K_HACMDRIVER had, K_WAVEFORMATEX* pwfxSrc, K_WAVEFORMATEX* pwfxDst, K_DWORD cbwfxDst,
                              K_DWORD fdwSuggest);
// A format's extra bytes follow the 18-byte record in the same block (cbSize of them).
K_MMRESULT K_acmStreamOpen(K_HACMSTREAM* phas, K_HACMDRIVER had, K_WAVEFORMATEX* pwfxSrc, K_WAVEFORMATEX* pwfxDst,
                           void* pwfltr, K_DWORD_PTR dwCallback, K_DWORD_PTR dwInstance, K_DWORD fdwOpen);
K_MMRESULT K_acmStreamClose(K_HACMSTREAM has, K_DWORD fdwClose);
K_MMRESULT K_acmMetrics(K_HACMOBJ hao, K_UINT uMetric, void* pMetric);
K_MMRESULT K_acmStreamSize(K_HACMSTREAM has, K_DWORD cbInput, K_DWORD* pdwOutputBytes, K_DWORD fdwSize);
K_MMRESULT K_acmStreamPrepareHeader(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwPrepare);
K_MMRESULT K_acmStreamUnprepareHeader(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwUnprepare);
// With ACM_STREAMCONVERTF_BLOCKALIGN only whole source blocks (MPEG audio: whole frames) are decoded, and only as
// many as the destination holds; cbSrcLengthUsed counts the source bytes whose output was delivered.
K_MMRESULT K_acmStreamConvert(K_HACMSTREAM has, K_ACMSTREAMHEADER* pash, K_DWORD fdwConvert);
