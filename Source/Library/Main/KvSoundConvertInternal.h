// Between the conversion framework (KvSoundConvert.cpp) and its methods: the method operations and the record's
// stream calls. Not for the game.
#pragma once

#include <cstddef>

#include "Library/Main/KvSoundConvert.h"

// The record's stream. Reads use element size 1, so the result is the number of bytes that really arrived.
long long TellConvertStream(SoundConvertRecord* record);
int SeekConvertStream(SoundConvertRecord* record, long long offset, int origin);  // origin 0 start, 1 current, 2 end
std::size_t ReadConvertStream(SoundConvertRecord* record, void* buffer, std::size_t bytes);
int CheckConvertStreamEof(SoundConvertRecord* record);

// WAVE, PCM or IEEE float (method 0).
int OpenWaveConversion(SoundConvertRecord* record);  // 0, -1 when not such a file
int DecodeWaveBlock(SoundConvertRecord* record);      // refills the output buffer; 0, -1 at the end
int SeekWaveConversion(SoundConvertRecord* record, int frame);  // 0
int GetWavePcmSize(SoundConvertRecord* record);                  // total output bytes
int CloseWaveConversion(SoundConvertRecord* record);            // 0

// Ogg Vorbis (method 2), in KvUseCLibOgg.cpp.
int OpenOggConversion(SoundConvertRecord* record);  // 0, -1 when the decoder does not accept the stream
int DecodeOggBlock(SoundConvertRecord* record);      // 0, -1 at the end
int SeekOggConversion(SoundConvertRecord* record, int frame);  // 0
int GetOggPcmSize(SoundConvertRecord* record);                  // the total computed at open
int CloseOggConversion(SoundConvertRecord* record);            // 0

// Float sample to signed 16-bit: f x 32768 truncated toward zero, then clamped; NaN gives 0.
short ConvertFloatSampleToPcm16(float sample);

// ACM-coded WAVE and MP3 by ACM (method 1), in KvSoundConvertAcm.cpp.
int OpenAcmWaveConversion(SoundConvertRecord* record);  // 0, -1 when not such a file or no codec takes it
int OpenAcmMp3Conversion(SoundConvertRecord* record);   // 0, -1 when no MPEG audio frame is found
int DecodeAcmBlock(SoundConvertRecord* record);         // 0, -1 at the end or on a codec failure
int SeekAcmConversion(SoundConvertRecord* record, int frame);  // 0, -1 when no fresh stream can be had
int GetAcmPcmSize(SoundConvertRecord* record);                  // total output bytes
int CloseAcmConversion(SoundConvertRecord* record);            // 0

// MP3 decoded at once through a filter graph into PCM in memory (method 3), in KvSoundConvertGraph.cpp.
int ConvertMp3ThroughGraph(SoundConvertRecord* record);  // 0, -1 after its log message
int DecodeMemoryPcmBlock(SoundConvertRecord* record);     // 0, -1 at the end
int SeekMemoryPcmConversion(SoundConvertRecord* record, int frame);  // 0
int GetMemoryPcmSize(SoundConvertRecord* record);                    // the used size
int CloseMemoryPcmConversion(SoundConvertRecord* record);            // 0
// Test switches of the graph method: the waits of 100 ms without a new sample after which the graph is taken as
// stuck (0: the normal hundred), a function the grabber's callback calls first for each sample, on the graph's
// streaming thread, and one the open calls on its own thread when it takes the graph as stuck, before it takes the
// callback away (null: none). Set them while no conversion runs.
extern int Mp3GraphIdleWaitLimitForTest;
extern void (*Mp3GraphSampleHookForTest)();
extern void (*Mp3GraphStuckHookForTest)();

// One MPEG audio frame header.
struct Mp3FrameInfo {
  unsigned char Layer;            // 0 Layer I, 1 Layer II, 2 Layer III
  unsigned char Mpeg2;            // 1 for the MPEG-2 low-sampling-rate version
  unsigned char BitrateIndex;
  unsigned char SampleRateIndex;
  unsigned char Padding;
  unsigned char Channels;         // 1 or 2
  unsigned int SampleRate;        // Hz
  unsigned int Bitrate;           // kbit/s
  unsigned int FrameLength;       // bytes, header included
  unsigned int SamplesPerFrame;
};
// 0; -2 when the bytes are not a frame sync; -1 when a field holds a value that is not allowed.
int ParseMp3FrameHeader(Mp3FrameInfo* info, const unsigned char* header);
