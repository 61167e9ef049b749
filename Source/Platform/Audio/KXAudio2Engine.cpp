// The two XAudio2 facades over the software mixer: the 2.8 engine made by the export XAudio2Create of
// "XAudio2_8.dll", and the 2.7 COM class served by "xaudio2_7.dll". Each engine object owns one mixer.
#include <new>

#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioReverb.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Com/KComInternal.h"

// A broken sequence becomes U+FFFD.
void KAudioUtf8ToWide(const char* text, K_WCHAR* out, int capacity) {
  // Writes at most capacity - 1 units and keeps the last slot for the terminating 0.
  int n = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != 0 && n < capacity - 1) {
    char32_t c = *s;
    // The lead byte gives the count of continuation bytes: 0xC3 >> 5 is 6, so 1 follows, and 0xE2
    // >> 4 is 0xE, so 2 follow. A stray continuation byte or a byte from 0xF8 up gives -1 and
    // becomes one U+FFFD.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) {
      out[n++] = 0xFFFD;
      ++s;
      continue;
    }
    // Keeps only the payload bits of the lead byte, with masks 0x1F, 0x0F and 0x07 for 1, 2 and 3
    // continuation bytes. For example, 0xC3 becomes 3.
    c = extra == 0 ? c : c & (0x3F >> extra);
    ++s;
    bool broken = false;
    for (int i = 0; i < extra; ++i) {
      // A byte that is not a continuation byte is left unread, so the next round takes it as a new
      // lead byte.
      if ((*s & 0xC0) != 0x80) {
        broken = true;
        break;
      }
      // Each continuation byte adds six bits. For C3 A9, (3 << 6) | 0x29 gives U+00E9.
      c = (c << 6) | (*s++ & 0x3F);
    }
    if (broken || c > 0x10FFFF) c = 0xFFFD;
    // A code point above the BMP becomes a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD800 + 0x3D and 0xDC00 + 0x200, so D83D DE00.
    if (c >= 0x10000) {
      // If the pair does not fit, the conversion ends rather than writing half of it.
      if (n + 2 > capacity - 1) break;
      c -= 0x10000;
      out[n++] = static_cast<K_WCHAR>(0xD800 + (c >> 10));
      out[n++] = static_cast<K_WCHAR>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<K_WCHAR>(c);
    }
  }
  out[n] = 0;
}

namespace {

// The manual-render device: no audio device exists, so its name is fixed.
constexpr char kManualDeviceName[] = "Kelvo manual render";

// Holds what both engine versions share: voice creation goes to the one mixer each object owns,
// but only once Ready allows it. The derived classes add mastering-voice creation and the
// interface id.
template <typename Base>
class KXAudio2Object : public KComObject<Base> {
 public:
  K_HRESULT CreateSourceVoice(K_IXAudio2SourceVoice** voice, const K_WAVEFORMATEX* format, K_UINT flags,
                              float maxFrequencyRatio, K_IXAudio2VoiceCallback* callback,
                              const K_XAUDIO2_VOICE_SENDS* sends, const K_XAUDIO2_EFFECT_CHAIN* effects) override {
    if (!Ready()) return K_XAUDIO2_E_INVALID_CALL;
    return mixer_.CreateSourceVoice(voice, format, flags, maxFrequencyRatio, callback, sends, effects);
  }
  K_HRESULT CreateSubmixVoice(K_IXAudio2SubmixVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                              K_UINT flags, K_UINT processingStage, const K_XAUDIO2_VOICE_SENDS* sends,
                              const K_XAUDIO2_EFFECT_CHAIN* effects) override {
    if (!Ready()) {
      if (voice != nullptr) *voice = nullptr;
      return K_XAUDIO2_E_INVALID_CALL;
    }
    return mixer_.CreateSubmixVoice(voice, inputChannels, inputSampleRate, flags, processingStage, sends, effects);
  }

 protected:
  // A 2.8 engine is usable as soon as it exists, while the 2.7 class overrides this to wait for
  // Initialize.
  virtual bool Ready() const { return true; }
  KAudioMixer mixer_;
};

class KXAudio2Engine28 final : public KXAudio2Object<K_IXAudio2> {
 public:
  K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                                 K_UINT, const K_WCHAR* deviceId, const K_XAUDIO2_EFFECT_CHAIN* effects,
                                 int) override {
    // No device id or effect chain is served, so either one refuses the call with the out pointer
    // cleared. The flags and the stream category are ignored.
    if (deviceId != nullptr || effects != nullptr) {
      if (voice != nullptr) *voice = nullptr;
      return K_XAUDIO2_E_INVALID_CALL;
    }
    return mixer_.CreateMasteringVoice(voice, inputChannels, inputSampleRate);
  }

 private:
  const K_IID& OwnIid() const override { return kIid; }
  static constexpr K_IID kIid = {0x4B3C1A61, 0x7D21, 0x4E7A, {0x9A, 0x11, 0x28, 0x00, 0x4B, 0x56, 0x41, 0x03}};
};

// The 2.7 class shows a single device at index 0, and it refuses every voice until Initialize has
// succeeded once.
class KXAudio2Engine27 final : public KXAudio2Object<K_IXAudio2_27> {
 public:
  K_HRESULT GetDeviceCount(K_UINT* count) override {
    if (count == nullptr) return K_E_POINTER;
    *count = 1;
    return K_S_OK;
  }
  K_HRESULT GetDeviceDetails(K_UINT index, K_XAUDIO2_DEVICE_DETAILS* details) override {
    if (details == nullptr || index != 0) return K_E_INVALIDARG;
    *details = {};
    // Three bytes per wide character is enough, since a 3-byte sequence gives one unit and a
    // 4-byte sequence gives two.
    char name[K_XAUDIO2_DEVICE_NAME_CHARS * 3];
    // In manual render mode, or when the name lookup fails, the fixed name is used.
    if (KAudioManualRender() || !KSdlGetAudioDeviceName(name, sizeof name)) {
      KAudioUtf8ToWide(kManualDeviceName, details->DisplayName, K_XAUDIO2_DEVICE_NAME_CHARS);
    } else {
      KAudioUtf8ToWide(name, details->DisplayName, K_XAUDIO2_DEVICE_NAME_CHARS);
    }
    KAudioUtf8ToWide("default", details->DeviceID, K_XAUDIO2_DEVICE_NAME_CHARS);
    details->Role = 0xF;  // the default device for every role
    K_WAVEFORMATEX& f = details->OutputFormat.Format;
    f.wFormatTag = 0xFFFE;  // extensible
    f.nChannels = K_AUDIO_OUTPUT_CHANNELS;
    f.nSamplesPerSec = K_AUDIO_OUTPUT_RATE;
    f.wBitsPerSample = 32;
    f.nBlockAlign = K_AUDIO_OUTPUT_CHANNELS * 4;
    // With 2 channels a frame is 8 bytes, which is 352800 bytes a second at 44100 Hz.
    f.nAvgBytesPerSec = f.nBlockAlign * K_AUDIO_OUTPUT_RATE;
    // The extensible tail is 22 bytes: 2 for the valid bits, 4 for the mask and 16 for SubFormat.
    f.cbSize = 22;
    details->OutputFormat.wValidBitsPerSample = 32;
    details->OutputFormat.dwChannelMask = K_SPEAKER_FRONT_LEFT | K_SPEAKER_FRONT_RIGHT;
    details->OutputFormat.SubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    return K_S_OK;
  }
  K_HRESULT Initialize(K_UINT, K_UINT) override {
    // An injected test failure is returned before the state changes, so a later Initialize can
    // still succeed.
    K_HRESULT injected = KAudioTestCallResult(K_TestAudioCall::Initialize27);
    if (K_FAILED(injected)) return injected;
    // A second Initialize is refused.
    if (initialized_) return K_XAUDIO2_E_INVALID_CALL;
    initialized_ = true;
    return K_S_OK;
  }
  K_HRESULT CreateMasteringVoice(K_IXAudio2MasteringVoice** voice, K_UINT inputChannels, K_UINT inputSampleRate,
                                 K_UINT, K_UINT deviceIndex, const K_XAUDIO2_EFFECT_CHAIN* effects) override {
    // The mastering voice needs Initialize, device 0 and no effect chain. On refusal the out
    // pointer is cleared.
    if (!initialized_ || deviceIndex != 0 || effects != nullptr) {
      if (voice != nullptr) *voice = nullptr;
      return K_XAUDIO2_E_INVALID_CALL;
    }
    return mixer_.CreateMasteringVoice(voice, inputChannels, inputSampleRate);
  }

 private:
  const K_IID& OwnIid() const override { return K_IID_IXAudio2_27; }
  bool Ready() const override { return initialized_; }
  bool initialized_ = false;
};

}  // namespace

// The export of "XAudio2_8.dll".
K_HRESULT K_XAudio2Create(K_IXAudio2** engine, K_UINT, K_UINT) {
  if (engine == nullptr) return K_E_POINTER;
  *engine = nullptr;
  K_HRESULT injected = KAudioTestCallResult(K_TestAudioCall::XAudio2Create);
  if (K_FAILED(injected)) return injected;
  // The nothrow new turns an allocation failure into K_E_OUTOFMEMORY instead of an exception.
  auto* object = new (std::nothrow) KXAudio2Engine28;
  if (object == nullptr) return K_E_OUTOFMEMORY;
  *engine = object;
  return K_S_OK;
}

// The export of "XAudio2_8.dll": a reverb taking the 56-byte record.
K_HRESULT K_CreateAudioReverb(K_IUnknown** effect) { return KCreateReverbEffect(28, effect); }

// Class factory of K_CLSID_XAudio2_27 (and its debug class), in the COM class table.
K_HRESULT KCreateXAudio2Object27(K_IUnknown* outer, const K_IID& iid, void** object) {
  return KCreateComObject<KXAudio2Engine27>(outer, iid, object);
}
