// Sound conversion: turns the bytes of a sound file, read through any DataStream, into PCM.
//
// Methods are tried in a fixed order and the first that accepts the data is kept: WAVE (PCM kept as it is, 32-bit
// IEEE float made 16-bit), ACM-coded WAVE, Ogg Vorbis (signed 16-bit or unsigned 8-bit), MP3 by ACM, MP3 through
// a filter graph. Every accepted output format has passed one check (see KvSoundConvert.cpp), so callers may
// divide by its channels, block align and rate.
#pragma once

#include "Library/Main/KvFile.h"
#include "Platform/Acm/KAcm.h"
#include "Platform/Audio/KWaveFormat.h"

// Bits of the disable mask of OpenSoundConversion.
inline constexpr int kSoundConvertDisableWave = 1;      // WAVE, PCM or IEEE float
inline constexpr int kSoundConvertDisableAcmWave = 2;   // ACM-coded WAVE
inline constexpr int kSoundConvertDisableOgg = 4;       // Ogg Vorbis
inline constexpr int kSoundConvertDisableAcmMp3 = 8;    // MP3 by ACM
inline constexpr int kSoundConvertDisableGraphMp3 = 16; // MP3 through a filter graph
// A movie's sound track is Ogg Vorbis only.
inline constexpr int kSoundConvertMovieMask = kSoundConvertDisableWave | kSoundConvertDisableAcmWave |
                                              kSoundConvertDisableAcmMp3 | kSoundConvertDisableGraphMp3;

// Values of SoundConvertRecord::Method.
inline constexpr int kSoundConvertMethodNone = -1;
inline constexpr int kSoundConvertMethodWave = 0;
inline constexpr int kSoundConvertMethodAcm = 1;
inline constexpr int kSoundConvertMethodOgg = 2;
inline constexpr int kSoundConvertMethodMemoryPcm = 3;

// Storage for the vorbisfile decoder state, kept inside the record so that this header needs no codec header
// (KvUseCLibOgg.cpp checks that the state fits).
inline constexpr int kOggDecoderStateBytes = 1024;

// Work area of the WAVE method.
struct SoundConvertWaveArea {
  unsigned char* FloatBuffer = nullptr;  // one second of float source data; none for PCM
  int FloatBufferSize = 0;
  K_WAVEFORMATEX SourceFormat{};  // the fmt chunk's first 18 bytes (missing ones 0)
};

// Work area of the Ogg Vorbis method.
struct SoundConvertOggArea {
  int DecoderOpen = 0;  // 1 while the decoder state must be cleared
  alignas(16) unsigned char DecoderState[kOggDecoderStateBytes] = {};
  int BytesPerSample = 0;  // 1 (unsigned 8-bit) or 2 (signed 16-bit)
};

// Work area of the ACM method (ACM-coded WAVE and MP3 by ACM).
struct SoundConvertAcmArea {
  unsigned char* SourceFormat = nullptr;  // the fmt chunk's copy, or the built MPEG Layer-3 format
  K_HACMSTREAM DecodingStream = nullptr;  // produces the output
  K_HACMSTREAM SpareStream = nullptr;     // fresh, at the start of the data, until a backward seek
  unsigned char* SourceData = nullptr;    // the whole data chunk or run of frames
  int SourceSize = 0;
  int SourcePosition = 0;       // source bytes the decoding stream has consumed
  long long TotalFrames = -1;   // -1: the codec's estimate gives the size; MP3: the frames' samples summed
  int SourcePieceBytes = 0;     // source bytes offered per refill: at least one whole source block
  int OutputBufferBytes = 0;    // the output buffer the method needs
};

// Work area of PCM held in memory (MP3 decoded at once through a filter graph).
struct SoundConvertMemoryPcmArea {
  unsigned char* Block = nullptr;  // the decoded PCM
  int Capacity = 0;
  int UsedSize = 0;  // after the open: the whole PCM
  int ReadPosition = 0;
};

// One conversion from its open to its close. The caller owns the record and keeps it in place while it is open:
// the Ogg Vorbis decoder holds the address of the record's stream copy, so the record can be neither copied nor
// moved. A zero-filled record is a closed one.
struct SoundConvertRecord {
  SoundConvertRecord() = default;
  SoundConvertRecord(const SoundConvertRecord&) = delete;
  SoundConvertRecord& operator=(const SoundConvertRecord&) = delete;

  int Opened = 0;     // 1 from a successful open until the close
  int EndOfData = 0;  // 1 once a conversion found the method out of data
  int Method = 0;     // kSoundConvertMethod..., valid while open
  DataStream Stream{};  // the caller's stream, copied; the record never closes it
  long long DataPosition = 0;  // stream offset of the first source byte
  long long DataSize = 0;      // source bytes from the data position; Ogg Vorbis: the total PCM size
  K_WAVEFORMATEX Format{};     // output format
  SoundConvertWaveArea Wave;
  SoundConvertOggArea Ogg;
  SoundConvertAcmArea Acm;
  SoundConvertMemoryPcmArea MemoryPcm;
  unsigned char* OutputBuffer = nullptr;  // refilled by the method
  int OutputBufferSize = 0;
  int ValidBytes = 0;           // bytes of the output buffer not delivered yet
  int ReadOffset = 0;           // where in the output buffer they begin
  long long OutputPosition = 0; // PCM byte position of the next byte to deliver
  int OggBytesPerSample = 0;    // the open's argument
  int MovieAudio = 0;           // the open's argument: the decoder serves a movie's sound track
};

int InitializeSoundDecoding();  // loads the ACM functions; 0, -1 when loaded already or msacm32.dll is missing
int TerminateSoundDecoding();   // unloads them; 0, -1 when not loaded
int OpenSoundConversion(SoundConvertRecord* record, const DataStream* stream, int disableMask,
                        int oggBytesPerSample, int movieAudio);  // 0, -1 when no enabled method accepts the data
int GetConvertedFormat(SoundConvertRecord* record, K_WAVEFORMATEX* format);  // copies the output format; 0
int GetConvertedSize(SoundConvertRecord* record);  // total PCM bytes; 0 for a closed record
int ConvertSoundBytes(SoundConvertRecord* record, void* destination,
                      int count);  // bytes delivered (fewer only at the end, 0 after it), -1 when not open
int SeekConversion(SoundConvertRecord* record, int frame);  // to a sample frame; 0, -1 when not open
int ConvertWholeSound(SoundConvertRecord* record, K_WAVEFORMATEX* format, void** block,
                      int* size);  // the whole PCM in a new block (caller frees), 0; -1 when not open or no memory
int CloseConversion(SoundConvertRecord* record);  // releases everything the conversion holds; 0, -1 when not open
