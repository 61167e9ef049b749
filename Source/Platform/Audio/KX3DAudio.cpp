// X3DAudio of the audio family: the instance records the speaker mask and the speed of sound; the calculation
// follows the rules in KX3DAudio.h.
#include "Platform/Audio/KX3DAudio.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "Platform/Audio/KXAudio2.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 2.0f * kPi;
constexpr int kMaxSpeakers = 18;  // the bits of a speaker mask that name a speaker

// Azimuth of each speaker bit, 0 ahead and pi/2 right; a negative value marks the low-frequency speaker.
constexpr float kSpeakerAzimuth[kMaxSpeakers] = {
    7 * kPi / 4, kPi / 4, 0, -1, 5 * kPi / 4, 3 * kPi / 4, 15 * kPi / 8, kPi / 8, kPi, 3 * kPi / 2, kPi / 2,
    0,           0,       0, 0,  0,           0,           0};

// Default curves used when the emitter gives none. Curve returns the last point's setting past the
// end, so the direct low-pass falls linearly from 1 at scaled distance 0 to 0.75 at 1 and stays at
// 0.75 beyond. The reverb low-pass is a flat 0.75, and the reverb level falls from 1 to 0.
K_X3DAUDIO_DISTANCE_CURVE_POINT kDefaultLpfDirectPoints[] = {{0.0f, 1.0f}, {1.0f, 0.75f}};
K_X3DAUDIO_DISTANCE_CURVE_POINT kDefaultLpfReverbPoints[] = {{0.0f, 0.75f}, {1.0f, 0.75f}};
K_X3DAUDIO_DISTANCE_CURVE_POINT kDefaultReverbPoints[] = {{0.0f, 1.0f}, {1.0f, 0.0f}};
K_X3DAUDIO_DISTANCE_CURVE kDefaultLpfDirect = {kDefaultLpfDirectPoints, 2};
K_X3DAUDIO_DISTANCE_CURVE kDefaultLpfReverb = {kDefaultLpfReverbPoints, 2};
K_X3DAUDIO_DISTANCE_CURVE kDefaultReverb = {kDefaultReverbPoints, 2};

struct Instance {
  K_UINT Mask;
  float SpeedOfSound;
  K_UINT Count;
};

// Copies the three fields out byte-wise rather than casting the handle, so the alignment of the
// caller's byte array does not matter. A handle with a zero mask, or a speed below FLT_MIN or NaN,
// is refused, and K_X3DAudioCalculate then returns leaving the settings untouched.
bool ReadInstance(const K_X3DAUDIO_HANDLE handle, Instance& out) {
  std::memcpy(&out.Mask, handle, 4);
  std::memcpy(&out.SpeedOfSound, handle + 4, 4);
  std::memcpy(&out.Count, handle + 8, 4);
  return out.Mask != 0 && out.SpeedOfSound >= FLT_MIN;
}

struct Vec {
  float x, y, z;
};
Vec V(const K_X3DAUDIO_VECTOR& v) { return {v.x, v.y, v.z}; }
Vec Sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec Add(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec Scale(Vec a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Length(Vec a) { return std::sqrt(Dot(a, a)); }
// A zero vector gives zeros rather than dividing by zero. The direction u at the listener and zero
// orientation vectors rely on this.
Vec Normalised(Vec a) {
  float l = Length(a);
  return l > 0 ? Scale(a, 1.0f / l) : Vec{0, 0, 0};
}
bool Finite(Vec a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

// Piecewise-linear lookup over points taken in ascending distance. Example: points {0,1},{1,0.75}
// and x 0.5 give span 1 and t 0.5, so 1 + (0.75 - 1) * 0.5 = 0.875. A null or empty curve yields
// 1. Where two points share a distance (span 0), the later point's setting is used.
float Curve(const K_X3DAUDIO_DISTANCE_CURVE* curve, float x) {
  const K_X3DAUDIO_DISTANCE_CURVE_POINT* p = curve->pPoints;
  K_UINT n = curve->PointCount;
  if (p == nullptr || n == 0) return 1.0f;
  if (x <= p[0].Distance) return p[0].DSPSetting;
  for (K_UINT i = 1; i < n; ++i) {
    if (x <= p[i].Distance) {
      float span = p[i].Distance - p[i - 1].Distance;
      float t = span > 0 ? (x - p[i - 1].Distance) / span : 1.0f;
      return p[i - 1].DSPSetting + (p[i].DSPSetting - p[i - 1].DSPSetting) * t;
    }
  }
  return p[n - 1].DSPSetting;
}

// The volume curve, or the default inverse law.
float VolumeAt(const K_X3DAUDIO_DISTANCE_CURVE* curve, float x) {
  // The default inverse law: x 4 gives 0.25, and anything at 1 or nearer plays at full volume.
  if (curve != nullptr) return Curve(curve, x);
  return x <= 1.0f ? 1.0f : 1.0f / x;
}

// Where `angle` (from the cone's axis, 0..pi) falls in the cone: 0 inside the inner half-angle, 1 past the outer,
// linear in between.
float ConePosition(const K_X3DAUDIO_CONE& cone, float angle) {
  // The cone angles are full widths, halved here. Example: inner pi/2 and outer pi give 0.785 and
  // 1.571, so an angle of 1.178 yields 0.5. The division only runs when inner < angle < outer, so
  // outer - inner is positive.
  float inner = cone.InnerAngle * 0.5f;
  float outer = cone.OuterAngle * 0.5f;
  if (angle <= inner) return 0.0f;
  if (angle >= outer) return 1.0f;
  return (angle - inner) / (outer - inner);
}

// Accumulates both the listener's and the emitter's cone: the volume and reverb factors multiply,
// while the low-pass subtractions add.
struct ConeEffect {
  float Volume = 1, LpfSubtract = 0, Reverb = 1;
};

void ApplyCone(const K_X3DAUDIO_CONE* cone, Vec axis, Vec toOther, ConeEffect& e) {
  // A null cone, or one whose OuterAngle is not positive (NaN included), changes nothing. toOther
  // is expected to be unit length, and the clamp keeps rounding from pushing acos outside its
  // domain.
  if (cone == nullptr || !(cone->OuterAngle > 0.0f)) return;
  float c = Dot(Normalised(axis), toOther);
  c = c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
  float t = ConePosition(*cone, std::acos(c));
  e.Volume *= cone->InnerVolume + (cone->OuterVolume - cone->InnerVolume) * t;
  e.LpfSubtract += cone->InnerLPF + (cone->OuterLPF - cone->InnerLPF) * t;
  e.Reverb *= cone->InnerReverb + (cone->OuterReverb - cone->InnerReverb) * t;
}

// fmod keeps the dividend's sign, so negative results are shifted into [0, 2pi): -pi/2 becomes
// 3pi/2.
float WrapAzimuth(float a) {
  a = std::fmod(a, kTwoPi);
  return a < 0 ? a + kTwoPi : a;
}

// Constant-power gains of one direction over the speakers (destination channels), low-frequency one excluded.
void PanAzimuth(float azimuth, const float* speakerAz, const bool* isLfe, K_UINT speakers, bool frontPairOnly,
                float* gains) {
  for (K_UINT d = 0; d < speakers; ++d) gains[d] = 0.0f;
  if (frontPairOnly) {
    // Left is the first speaker, right the second.
    float pan = std::sin(azimuth);  // -1 left .. 1 right
    // Maps pan -1..1 to theta 0..pi/2, so the squared gains always sum to 1. Azimuth 0 gives 0.707
    // on both sides, and pi/2 gives left 0 and right 1. Because sin folds the angle, a source
    // behind pans like its mirror in front.
    float theta = (pan + 1.0f) * kPi / 4.0f;
    gains[0] = std::cos(theta);
    gains[1] = std::sin(theta);
    return;
  }
  // The two speakers around the azimuth going clockwise.
  int before = -1;
  int after = -1;
  float bestBefore = kTwoPi + 1;
  float bestAfter = kTwoPi + 1;
  int placed = 0;
  int only = -1;
  for (K_UINT d = 0; d < speakers; ++d) {
    if (isLfe[d]) continue;
    ++placed;
    only = static_cast<int>(d);
    float back = WrapAzimuth(azimuth - speakerAz[d]);
    float ahead = WrapAzimuth(speakerAz[d] - azimuth);
    if (back < bestBefore) {
      bestBefore = back;
      before = static_cast<int>(d);
    }
    if (ahead < bestAfter) {
      bestAfter = ahead;
      after = static_cast<int>(d);
    }
  }
  // With no non-LFE speaker, every gain stays 0. With one speaker, or a source exactly on a
  // speaker (back and ahead both 0 there, so before equals after), that speaker takes gain 1.
  if (placed == 0) return;
  if (placed == 1 || before == after) {
    gains[before >= 0 ? before : only] = 1.0f;
    return;
  }
  // t is the fraction of the gap already covered. Example: speakers at 7pi/4 and pi/4 with the
  // source at 0 give 0.785 on each side, so t is 0.5 and both gains are 0.707.
  float t = bestBefore / (bestBefore + bestAfter);
  gains[before] = std::cos(t * kPi / 2);
  gains[after] = std::sin(t * kPi / 2);
}

// The result for unusable input: matrix and delays are zeroed only when requested and present, but
// the scalar fields are written whatever the flags.
void SilentResult(K_UINT flags, K_X3DAUDIO_DSP_SETTINGS* s) {
  if ((flags & K_X3DAUDIO_CALCULATE_MATRIX) && s->pMatrixCoefficients != nullptr)
    for (K_UINT i = 0; i < s->SrcChannelCount * s->DstChannelCount; ++i) s->pMatrixCoefficients[i] = 0.0f;
  if ((flags & K_X3DAUDIO_CALCULATE_DELAY) && s->pDelayTimes != nullptr)
    for (K_UINT i = 0; i < s->DstChannelCount; ++i) s->pDelayTimes[i] = 0.0f;
  s->LPFDirectCoefficient = 1.0f;
  s->LPFReverbCoefficient = 1.0f;
  s->ReverbLevel = 0.0f;
  s->DopplerFactor = 1.0f;
  s->EmitterToListenerAngle = 0.0f;
  s->EmitterToListenerDistance = 0.0f;
  s->EmitterVelocityComponent = 0.0f;
  s->ListenerVelocityComponent = 0.0f;
}

// A null cone passes because ApplyCone ignores it.
bool FiniteCone(const K_X3DAUDIO_CONE* c) {
  if (c == nullptr) return true;
  const float v[] = {c->InnerAngle, c->OuterAngle, c->InnerVolume, c->OuterVolume,
                     c->InnerLPF,   c->OuterLPF,   c->InnerReverb, c->OuterReverb};
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

K_HRESULT K_X3DAudioInitialize(K_UINT speakerChannelMask, float speedOfSound, K_X3DAUDIO_HANDLE instance) {
  // The negated >= test also rejects a NaN speed.
  if (instance == nullptr || speakerChannelMask == 0 || !(speedOfSound >= FLT_MIN)) return K_E_INVALIDARG;
  // Layout of the 20 bytes: u32 speaker mask, float speed of sound, u32 speaker count, 8 bytes zero.
  std::memset(instance, 0, K_X3DAUDIO_HANDLE_BYTESIZE);
  K_UINT count = 0;
  // Counts the set bits by clearing the lowest one each pass: mask 0x3 gives 2.
  for (K_UINT m = speakerChannelMask; m != 0; m &= m - 1) ++count;
  std::memcpy(instance, &speakerChannelMask, 4);
  std::memcpy(instance + 4, &speedOfSound, 4);
  std::memcpy(instance + 8, &count, 4);
  return K_S_OK;
}

void K_X3DAudioCalculate(const K_X3DAUDIO_HANDLE handle, const K_X3DAUDIO_LISTENER* listener,
                         const K_X3DAUDIO_EMITTER* emitter, K_UINT flags, K_X3DAUDIO_DSP_SETTINGS* s) {
  // Null pointers or an unusable handle leave s unchanged. So does a matrix request with channel
  // counts outside 1..64, which keeps the 64-entry local arrays below in bounds.
  if (handle == nullptr || listener == nullptr || emitter == nullptr || s == nullptr) return;
  Instance inst{};
  if (!ReadInstance(handle, inst)) return;
  const K_UINT src = s->SrcChannelCount;
  const K_UINT dst = s->DstChannelCount;
  if ((flags & K_X3DAUDIO_CALCULATE_MATRIX) && (src == 0 || dst == 0 || src > 64 || dst > 64)) return;

  Vec lp = V(listener->Position);
  Vec ep = V(emitter->Position);
  // The listener's orientation is normalised here, so callers need not pass unit vectors.
  Vec lf = Normalised(V(listener->OrientFront));
  Vec lt = Normalised(V(listener->OrientTop));
  Vec lv = V(listener->Velocity);
  Vec ev = V(emitter->Velocity);
  Vec ef = V(emitter->OrientFront);
  bool finite = Finite(lp) && Finite(ep) && Finite(V(listener->OrientFront)) && Finite(V(listener->OrientTop)) &&
                Finite(V(emitter->OrientTop)) && Finite(lv) && Finite(ev) && Finite(ef) &&
                std::isfinite(emitter->CurveDistanceScaler) && std::isfinite(emitter->DopplerScaler) &&
                std::isfinite(emitter->InnerRadius) && std::isfinite(emitter->ChannelRadius) &&
                FiniteCone(listener->pCone) && FiniteCone(emitter->pCone);
  // Only the azimuths of channels the matrix uses (below both ChannelCount and src) are checked.
  for (K_UINT c = 0; finite && emitter->pChannelAzimuths != nullptr && c < emitter->ChannelCount && c < src; ++c)
    finite = std::isfinite(emitter->pChannelAzimuths[c]);
  if (!finite || !(emitter->CurveDistanceScaler > 0.0f)) {
    SilentResult(flags, s);
    return;
  }

  Vec toEmitter = Sub(ep, lp);
  float distance = Length(toEmitter);
  Vec u = Normalised(toEmitter);  // 0 at the listener
  // x is the distance in curve units: distance 10 with scaler 5 gives 2, past the last point of
  // every default curve.
  float x = distance / emitter->CurveDistanceScaler;
  // With front +z and top +y, top × front is +x, so right is +x.
  Vec right = Normalised(Cross(lt, lf));

  ConeEffect cone;
  // The listener's cone is measured along the direction to the emitter; the emitter's cone along
  // the direction back to the listener.
  if (distance > 0) {
    ApplyCone(listener->pCone, lf, u, cone);
    ApplyCone(emitter->pCone, ef, Scale(u, -1.0f), cone);
  } else {
    // At the listener every direction is the axis: the inner values.
    ApplyCone(listener->pCone, lf, lf, cone);
    // At zero distance, each non-zero axis is compared with itself, so the angle is 0 and the
    // inner values apply.
    if (emitter->pCone != nullptr) ApplyCone(emitter->pCone, ef, Normalised(ef), cone);
  }

  float volume = VolumeAt(emitter->pVolumeCurve, x) * cone.Volume;
  // The LFE level uses its own curve when one is given, otherwise the volume law; both are scaled
  // by the cone volume.
  float lfe = (emitter->pLFECurve != nullptr ? Curve(emitter->pLFECurve, x) : VolumeAt(emitter->pVolumeCurve, x)) *
              cone.Volume;

  if (flags & K_X3DAUDIO_CALCULATE_MATRIX) {
    float* m = s->pMatrixCoefficients;
    if (m != nullptr) {
      float speakerAz[64];
      bool isLfe[64];
      K_UINT n = 0;
      int lfeIndex = -1;
      bool hasFrontLeft = false, hasFrontRight = false;
      // Set mask bits are assigned to destination channels from the lowest bit up, stopping at
      // dst. Bits 18 and above get azimuth 0, as do any channels left over past the mask.
      for (int bit = 0; bit < 32 && n < dst; ++bit) {
        if ((inst.Mask & (1u << bit)) == 0) continue;
        float az = bit < kMaxSpeakers ? kSpeakerAzimuth[bit] : 0.0f;
        isLfe[n] = az < 0;
        if (isLfe[n]) lfeIndex = static_cast<int>(n);
        speakerAz[n] = az < 0 ? 0.0f : az;
        hasFrontLeft = hasFrontLeft || (1u << bit) == K_SPEAKER_FRONT_LEFT;
        hasFrontRight = hasFrontRight || (1u << bit) == K_SPEAKER_FRONT_RIGHT;
        ++n;
      }
      for (; n < dst; ++n) {
        speakerAz[n] = 0;
        isLfe[n] = false;
      }
      K_UINT placed = 0;
      for (K_UINT d = 0; d < dst; ++d) placed += isLfe[d] ? 0 : 1;
      // The sine pan is used only when exactly two non-LFE channels exist, both front speakers are
      // in the mask, and neither of the first two channels is the LFE.
      bool frontPair = placed == 2 && hasFrontLeft && hasFrontRight && !isLfe[0] && !isLfe[1];
      // Inside the inner radius, the panned gains blend toward an even share. Example: with 2
      // placed speakers, spread 0.5 and gains 1 and 0 give sqrt(0.5 + 0.25) = 0.866 and sqrt(0.25)
      // = 0.5, whose squares still sum to 1.
      float spread = emitter->InnerRadius > 0 && distance < emitter->InnerRadius ? 1.0f - distance / emitter->InnerRadius
                                                                                  : 0.0f;
      float even = placed > 0 ? 1.0f / std::sqrt(static_cast<float>(placed)) : 0.0f;
      Vec eRight = Normalised(Cross(Normalised(V(emitter->OrientTop)), Normalised(ef)));
      for (K_UINT c = 0; c < src; ++c) {
        Vec at = ep;
        // Each channel of a multichannel emitter sits on a circle of ChannelRadius, its azimuth
        // measured from the emitter's front toward eRight. A mono emitter, or one without
        // azimuths, uses the emitter's own position.
        if (src > 1 && emitter->pChannelAzimuths != nullptr && c < emitter->ChannelCount) {
          float a = emitter->pChannelAzimuths[c];
          at = Add(ep, Scale(Add(Scale(Normalised(ef), std::cos(a)), Scale(eRight, std::sin(a))),
                             emitter->ChannelRadius));
        }
        Vec dir = Sub(at, lp);
        // Straight ahead of the listener gives 0, to the right pi/2, and behind pi.
        float az = Length(dir) > 0 ? std::atan2(Dot(dir, right), Dot(dir, lf)) : 0.0f;
        float gains[64];
        PanAzimuth(WrapAzimuth(az), speakerAz, isLfe, dst, frontPair, gains);
        for (K_UINT d = 0; d < dst; ++d) {
          float g = 0.0f;
          if (!isLfe[d]) g = std::sqrt((1.0f - spread) * gains[d] * gains[d] + spread * even * even);
          // The matrix is destination-major: entry d * src + c is the gain from source channel c
          // into destination d.
          m[d * src + c] = g * volume;
        }
        // The LFE row gets the LFE level only under the redirect flag; otherwise it is 0.
        if (lfeIndex >= 0)
          m[static_cast<K_UINT>(lfeIndex) * src + c] = (flags & K_X3DAUDIO_CALCULATE_REDIRECT_TO_LFE) ? lfe : 0.0f;
      }
    }
  }
  // Delays, when requested, are always zero.
  if ((flags & K_X3DAUDIO_CALCULATE_DELAY) && s->pDelayTimes != nullptr)
    for (K_UINT d = 0; d < dst; ++d) s->pDelayTimes[d] = 0.0f;

  auto clamp01 = [](float v) { return v < 0 ? 0.0f : (v > 1 ? 1.0f : v); };
  if (flags & K_X3DAUDIO_CALCULATE_LPF_DIRECT) {
    const K_X3DAUDIO_DISTANCE_CURVE* c = emitter->pLPFDirectCurve != nullptr ? emitter->pLPFDirectCurve : &kDefaultLpfDirect;
    // Both low-pass coefficients are clamped to [0, 1] after the cone subtraction; the reverb
    // level below is not clamped.
    s->LPFDirectCoefficient = clamp01(Curve(c, x) - cone.LpfSubtract);
  }
  if (flags & K_X3DAUDIO_CALCULATE_LPF_REVERB) {
    const K_X3DAUDIO_DISTANCE_CURVE* c = emitter->pLPFReverbCurve != nullptr ? emitter->pLPFReverbCurve : &kDefaultLpfReverb;
    s->LPFReverbCoefficient = clamp01(Curve(c, x) - cone.LpfSubtract);
  }
  if (flags & K_X3DAUDIO_CALCULATE_REVERB) {
    const K_X3DAUDIO_DISTANCE_CURVE* c = emitter->pReverbCurve != nullptr ? emitter->pReverbCurve : &kDefaultReverb;
    s->ReverbLevel = Curve(c, x) * cone.Reverb;
  }
  float c = inst.SpeedOfSound;
  float scaler = emitter->DopplerScaler;
  // These are the velocity components along u, the direction from listener to emitter. Clamping
  // them to half the speed of sound keeps c + ve at least c / 2. Example: c 343, a still listener
  // and an emitter approaching at 10 give ve -10 and a factor of 343 / 333 ≈ 1.03.
  float vl = Dot(lv, u) * scaler;
  float ve = Dot(ev, u) * scaler;
  float limit = c * 0.5f;
  vl = vl > limit ? limit : (vl < -limit ? -limit : vl);
  ve = ve > limit ? limit : (ve < -limit ? -limit : ve);
  s->ListenerVelocityComponent = vl;
  s->EmitterVelocityComponent = ve;
  if (flags & K_X3DAUDIO_CALCULATE_DOPPLER) s->DopplerFactor = (c + vl) / (c + ve);
  // The distance and both velocity components are written whatever the flags.
  s->EmitterToListenerDistance = distance;
  if (flags & K_X3DAUDIO_CALCULATE_EMITTER_ANGLE) {
    // This is the angle between the emitter's front and the direction to the listener: 0 when
    // facing the listener or at zero distance.
    float cosAngle = distance > 0 ? Dot(Normalised(ef), Scale(u, -1.0f)) : 1.0f;
    cosAngle = cosAngle > 1 ? 1 : (cosAngle < -1 ? -1 : cosAngle);
    s->EmitterToListenerAngle = std::acos(cosAngle);
  }
}
