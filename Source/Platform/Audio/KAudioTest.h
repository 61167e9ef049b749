// Test interface of the audio family: manual render (no audio device, no mixing thread: the test pulls mixed
// passes itself) and failures of the XAudio2 start-up calls. Programs never call these.
#pragma once

#include "Platform/KTypes.h"

// Set before the mastering voice is made: later mastering voices render only through K_TestRenderAudioPasses.
void K_TestSetAudioManualRender(bool manual);
bool K_TestIsAudioManualRender();

// Renders `passCount` passes of the mastering voice made in manual render, on the calling thread, voice callbacks
// included. Writes passCount x K_AUDIO_PASS_FRAMES stereo frames (left, right floats) to `frames` when it is not
// null. false when no manual-render mastering voice exists.
bool K_TestRenderAudioPasses(unsigned passCount, float* frames);

enum class K_TestAudioCall {
  XAudio2Create,         // the 2.8 export
  Initialize27,          // IXAudio2 2.7 Initialize
  CreateMasteringVoice,  // both versions
  ReopenOutputDevice,    // the SDL output's opening of its device again after an idle close
};
// Makes the call fail with `result` until cleared with K_S_OK.
void K_TestSetAudioCallResult(K_TestAudioCall call, K_HRESULT result);
void K_TestResetAudioCallResults();

// The manual-render mixer's idle state: whether its next pass has work (1, 0; -1 without such a mixer), and how
// many times it would have woken a sleeping output since its mastering voice was made.
int K_TestAudioMixerHasWork();
int K_TestGetAudioWakeCount();

// Voices alive in all mixers (source and mastering): 0 after a clean shut-down.
int K_TestGetLiveAudioVoiceCount();

// The SDL output closes its device once it has played this many frames of silence with nothing to mix, and opens
// it again when a voice starts; 0 restores the default (one second).
void K_TestSetAudioIdleCloseFrames(unsigned frames);
// Openings of the output device since the process started, the first one of each output included.
int K_TestGetAudioDeviceOpenCount();
// Waits at most limitMs for the newest output to be at rest: its device closed, its mixing thread waiting for
// work; false when it did not come to that.
bool K_TestWaitAudioOutputAtRest(unsigned limitMs);
// The first `count` (at most K_AUDIO_PASS_FRAMES) stereo frames the device played after its newest opening, once
// it has played them; false when it did not within limitMs.
bool K_TestWaitAudioFramesAfterOpen(float* frames, unsigned count, unsigned limitMs);
