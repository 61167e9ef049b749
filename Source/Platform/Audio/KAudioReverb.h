// The audio family's reverb: the algorithm (KAudioReverb), and the effect object that carries it into a submix
// voice's effect chain (KAudioEffect, made by CreateAudioReverb or the 2.7 reverb class). Private to the family.
//
// The algorithm, at 44100 Hz, one frame at a time, every field of the native record acting:
//   input     the mean of the frame's channels, through the room filter: a one-pole low-pass at RoomFilterFreq,
//             the part above it scaled by RoomFilterHF dB, the whole by RoomFilterMain dB; then a pre-delay line.
//   early     six taps of the pre-delay line, the first exactly ReflectionsDelay ms after the input, the others
//             spread over 23 ms scaled by RoomSize / 100 feet, falling by 0.85 a tap; a feed-forward diffuser
//             (EarlyDiffusion / 15) and the ReflectionsGain dB; PositionLeft and PositionRight weight the two
//             sides (0.5 + position / 60).
//   late      read ReverbDelay ms after the early reflections, through four all-pass diffusers (gain 0.7 x
//             LateDiffusion / 15) into a feedback delay network of eight lines mixed by a Householder matrix.
//             The line lengths (30 to 67 ms) scale by RoomSize / 100 and by 1.5 - Density / 200. Each line's
//             feedback gain is 10^(-3 length / (DecayTime x rate)), so the tail falls 60 dB in DecayTime. Above
//             the high cut-off (1000 + 500 HighEQCutoff Hz) the decay time is scaled by (1 + HighEQGain) / 9, below
//             the low cut-off (50 + 50 LowEQCutoff Hz) by (1 + LowEQGain) / 9: 8 keeps the middle's decay. The
//             even lines make the left side, the odd ones the right, weighted by PositionMatrixLeft and
//             PositionMatrixRight (0.5 + position / 60) unless DisableLateField is set, and by ReverbGain dB.
//   output    channel c takes the left side when even, the right when odd (a mono voice takes their mean); the
//             rear channels (from the third of four, from the fifth of six or more) are delayed by RearDelay ms.
//             out = in x (1 - WetDryMix / 100) + wet x WetDryMix / 100, so WetDryMix 0 passes the input exactly.
// State values that fall below 1e-20 are flushed to 0, so a silent tail costs no denormal arithmetic and the
// result does not depend on the processor's flush mode.
//
// Process runs mono and stereo frames in blocks, stage by stage over the whole block rather than frame by frame,
// with the eight feedback lines side by side in vector lanes. The numbers are ProcessFrame's, frame for frame: each
// value goes through the same operations in the same order, and a block is never longer than the shortest delay
// through which a stage reads what a later stage of the same block writes (the diffusers and the feedback lines).
#pragma once

#include <vector>

#include "Platform/Audio/KXAudio2Fx.h"
#include "Platform/Com/KCom.h"

class KAudioReverb {
 public:
  KAudioReverb();  // default parameters (KAudioReverbDefaults); throws std::bad_alloc
  static bool IsValid(const K_XAUDIO2FX_REVERB_PARAMETERS& p);
  void Configure(const K_XAUDIO2FX_REVERB_PARAMETERS& p);  // keeps the state; no allocation
  void Reset();                                              // silence in every line
  bool IsQuiet() const;  // every line and filter holds 0: silence in gives silence out, the state unchanged
  void ProcessFrame(float* frame, int channels);             // in place, 1 to 8 channels
  void Process(float* frames, int count, int channels);      // the same as ProcessFrame on each frame in turn

 private:
  struct Ring {
    std::vector<float> Data;
    unsigned Mask = 0;
    unsigned Write = 0;
    void Allocate(unsigned capacity);  // a power of two
    float Read(unsigned delay) const { return Data[(Write - 1 - delay) & Mask]; }  // 0: the latest
    void Push(float v) { Data[Write++ & Mask] = v; }
    // `count` values from position `from` on (before masking): in place, or copied into `scratch` where they
    // wrap; and `count` values pushed at once.
    const float* ReadRun(unsigned from, int count, float* scratch) const;
    void PushRun(const float* values, int count);
  };
  template <int Fixed>
  void Step(float* frame, int channelCount);
  template <int Channels>
  void Block(float* frames, int count);
  static constexpr int kMaxBlock = 96;
  void FeedbackLines(const float* late, int count, float (*scratch)[kMaxBlock], const float** out);
  static constexpr int kTaps = 6;
  static constexpr int kLines = 8;
  static constexpr int kDiffusers = 4;

  Ring pre_;
  Ring early_;
  Ring diffusers_[kDiffusers];
  Ring lines_[kLines];
  Ring rear_;
  float roomLp_ = 0;
  float lineLpHigh_[kLines]{};
  float lineLpLow_[kLines]{};
  float lineOut_[kLines]{};
  // derived from the parameters
  float wet_ = 1, dry_ = 0;
  float roomA_ = 0, roomMain_ = 1, roomHf_ = 1;
  unsigned tapDelay_[kTaps]{};
  float tapGain_[kTaps]{};
  float earlyDiffusion_ = 0, earlyGain_ = 1, earlyLeft_ = 1, earlyRight_ = 1;
  unsigned lateDelay_ = 0;
  float lateDiffusion_ = 0;
  unsigned lineLength_[kLines]{};
  int block_ = 16;  // the longest block Process may run: see Configure
  float lineGain_[kLines]{};
  float lineHighKeep_[kLines]{};  // the high band's gain relative to the middle's
  float lineLowExtra_[kLines]{};  // the low band's gain relative to the middle's, minus 1
  float highA_ = 0, lowA_ = 0;
  float lateLeft_ = 1, lateRight_ = 1;
  unsigned rearDelay_ = 0;
};

// The record a reverb starts with: WetDryMix 100, delays 5 ms, positions 6 and 27, diffusion 8, EQ gains 8 with
// cut-offs 4, room filter 5000 Hz at 0 dB, gains 0 dB, DecayTime 1 s, Density 100, RoomSize 100.
K_XAUDIO2FX_REVERB_PARAMETERS KAudioReverbDefaults();

// The layer's effect interface, reached from the IUnknown of an effect object through K_IID_KAudioEffect. The
// mixer calls it under its lock.
struct KAudioEffect : K_IUnknown {
  // Stores a record of the object's own size (56 or 52 bytes) to be applied at the next pass; E_INVALIDARG for a
  // wrong size or a field out of range.
  virtual K_HRESULT SetParameters(const void* parameters, K_UINT bytes) = 0;
  virtual void Process(float* frames, int count, int channels) = 0;  // applies stored parameters first
  virtual void Reset() = 0;
  // True when processing silence would give silence and change nothing that can be heard later, so that the mixer
  // may skip the effect while its input is silent.
  virtual bool IsQuiet() const = 0;

 protected:
  ~KAudioEffect() = default;
};
inline constexpr K_IID K_IID_KAudioEffect = {0x4B3C1A63, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x00, 0xEF, 0x4B, 0x56, 0x41, 0x01}};

// The reverb effect objects: version 2.8 (56-byte record) and the 2.7 class (52-byte record).
K_HRESULT KCreateReverbEffect(int version, K_IUnknown** effect);
K_HRESULT KCreateReverbObject27(K_IUnknown* outer, const K_IID& iid, void** object);  // class factory
