// The layer's MPEG audio decoder filter (KMpegAudioDecoder.h).
#include "Platform/DirectShow/KMpegAudioDecoder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Platform/Audio/KWaveFormat.h"
#include "Platform/DirectShow/KFfmpegSource.h"
#include "Platform/DirectShow/KGraphSample.h"

namespace {

constexpr K_CLSID kMpegAudioDecoderClassId = {0x4A2286E0, 0x7BEF, 0x11CE, {0x9B, 0xD9, 0x00, 0x00, 0xE2, 0x02, 0x59, 0x9C}};
constexpr K_LONGLONG kSecond = 10000000;  // 100 ns
// A floor on the allocator's buffer count, so that several seconds of decoded sound can be
// downstream at once.
constexpr K_LONG kSamplesInFlight = 4;

class KMpegAudioDecoder final : public K_CBaseFilter {
 public:
  KMpegAudioDecoder() : K_CBaseFilter(kMpegAudioDecoderClassId, nullptr), input_(this), output_(this) {}
  ~KMpegAudioDecoder() override {
    // The output pin and the streaming thread are wound down before the members go, since the
    // thread reads source_ and delivers through output_.
    output_.Inactive();
    EndStreaming();
  }

  int GetPinCount() override { return 2; }
  K_CBasePin* GetPin(int n) override {
    if (n == 0) return &input_;
    return n == 1 ? &output_ : nullptr;
  }

  // The order matters: the thread is ended before the source is rewound to zero under the lock, so
  // the next Pause streams from the start.
  K_HRESULT Stop() override {
    output_.Inactive();  // lets go of the streaming thread waiting for a free sample
    EndStreaming();
    std::lock_guard<std::mutex> guard(sourceLock_);
    if (source_ != nullptr) source_->Seek(0);
    position_ = 0;
    return K_CBaseFilter::Stop();
  }
  K_HRESULT Pause() override {
    // The base's state change comes first; a thread that fails to start shows up as an event, not
    // in the returned result.
    const K_HRESULT hr = K_CBaseFilter::Pause();
    StartStreaming();
    return hr;
  }
  K_HRESULT Run(K_REFERENCE_TIME start) override {
    const K_HRESULT hr = K_CBaseFilter::Run(start);
    StartStreaming();
    return hr;
  }

 private:
  class Input final : public K_CBasePin {
   public:
    explicit Input(KMpegAudioDecoder* owner) : K_CBasePin(owner, u"Input", K_PINDIR_INPUT), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      // Only an MPEG-1 audio byte stream is taken; S_FALSE refuses any other type.
      return type->majortype == K_MEDIATYPE_Stream && type->subtype == K_MEDIASUBTYPE_MPEG1Audio ? K_S_OK : K_S_FALSE;
    }
    // The stream is opened here, so that a connection stands only for data that decodes.
    K_HRESULT CompleteConnect(K_IPin* peer) override {
      // The peer must offer IAsyncReader. On success the reference from QueryInterface is kept in
      // reader_, and if the stream fails to open it is released.
      K_IAsyncReader* reader = nullptr;
      if (peer == nullptr || peer->QueryInterface(K_IID_IAsyncReader, reinterpret_cast<void**>(&reader)) < 0 ||
          reader == nullptr)
        return K_E_NOINTERFACE;
      std::unique_ptr<KFfmpegSource> source;
      const K_HRESULT hr = KFfmpegSource::OpenMpegAudio(reader, &source);
      if (hr < 0) {
        reader->Release();
        return hr;
      }
      // The source and reader are stored under the lock that Stream and GetMediaType take.
      std::lock_guard<std::mutex> guard(owner_->sourceLock_);
      owner_->reader_ = reader;
      owner_->source_ = std::move(source);
      return K_S_OK;
    }
    K_HRESULT BreakConnect() override {
      // This follows the order of Stop: the output goes inactive and the thread ends before the
      // source and reader are dropped, so the thread never reads a freed source.
      owner_->output_.Inactive();
      owner_->EndStreaming();
      std::lock_guard<std::mutex> guard(owner_->sourceLock_);
      owner_->source_.reset();  // before the reader it reads through
      if (owner_->reader_ != nullptr) owner_->reader_->Release();
      owner_->reader_ = nullptr;
      return K_S_OK;
    }

   private:
    KMpegAudioDecoder* owner_;
  };

  class Output final : public K_CBaseOutputPin {
   public:
    explicit Output(KMpegAudioDecoder* owner) : K_CBaseOutputPin(owner, u"Output"), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Audio && type->subtype == K_MEDIASUBTYPE_PCM &&
                     type->formattype == K_FORMAT_WaveFormatEx
                 ? K_S_OK
                 : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      std::lock_guard<std::mutex> guard(owner_->sourceLock_);
      // There is one type only, offered only once a source is open: 16-bit PCM at the source's
      // rate and channels. At 44100 Hz stereo, that gives a 4-byte block and 176400 bytes a
      // second.
      if (position != 0 || owner_->source_ == nullptr) return K_VFW_S_NO_MORE_ITEMS;
      K_WAVEFORMATEX& format = owner_->format_;
      format = K_WAVEFORMATEX{};
      format.wFormatTag = 1;
      format.nChannels = static_cast<K_WORD>(owner_->source_->SoundChannels());
      format.nSamplesPerSec = static_cast<K_DWORD>(owner_->source_->SoundRate());
      format.wBitsPerSample = 16;
      format.nBlockAlign = static_cast<K_WORD>(format.nChannels * 2);
      format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
      *type = {K_MEDIATYPE_Audio, K_MEDIASUBTYPE_PCM, 1, 0, format.nBlockAlign, K_FORMAT_WaveFormatEx, nullptr,
               sizeof format, reinterpret_cast<K_BYTE*>(&format)};
      // The format block points into the filter's own format_, which Stream later reads for the
      // block size and the rate.
      return K_S_OK;
    }
    // A few samples of a second of sound each.
    K_HRESULT DecideBufferSize(K_IMemAllocator* allocator, K_ALLOCATOR_PROPERTIES* request) override {
      const auto* format = reinterpret_cast<const K_WAVEFORMATEX*>(CurrentMediaType().pbFormat);
      // The connected format must be a whole WAVEFORMATEX.
      if (format == nullptr || CurrentMediaType().cbFormat < sizeof(K_WAVEFORMATEX)) return K_E_UNEXPECTED;
      // The peer's request is raised but never lowered: at least four buffers, each at least one
      // second of PCM, such as 176400 bytes at 44.1 kHz stereo.
      if (request->cBuffers < kSamplesInFlight) request->cBuffers = kSamplesInFlight;
      if (request->cbBuffer < static_cast<K_LONG>(format->nAvgBytesPerSec))
        request->cbBuffer = static_cast<K_LONG>(format->nAvgBytesPerSec);
      return K_CBaseOutputPin::DecideBufferSize(allocator, request);
    }

   private:
    KMpegAudioDecoder* owner_;
  };

  void StartStreaming() {
    // With either pin unconnected, a Pause or Run starts no thread.
    if (!input_.IsConnected() || !output_.IsConnected()) return;
    // A thread that cannot start aborts the graph with an error-abort event carrying
    // E_OUTOFMEMORY.
    if (!streamer_.Start([this] { Stream(); })) NotifyEvent(K_EC_ERRORABORT, K_E_OUTOFMEMORY, 0);
  }

  // Ends the streaming thread; its filter downstream is stopped first (the graph stops filters downstream first),
  // which lets a held sample go.
  void EndStreaming() { streamer_.Stop(); }

  // Each pass decodes up to a second past position_, takes what was decoded and stamps it from
  // position_ to position_ plus its duration. The lock covers only the source step, so delivery
  // downstream may block without holding it.
  void Stream() {
    std::vector<std::int16_t> pcm;
    for (;;) {
      K_LONGLONG start = 0, end = 0;
      bool ended = false;
      {
        std::lock_guard<std::mutex> guard(sourceLock_);
        // This is checked under the lock on every pass, so Stop or BreakConnect ends the loop
        // before the source goes.
        if (streamer_.Quitting() || source_ == nullptr) return;
        source_->ReadSoundUntil(position_ + kSecond);
        source_->TakeSound(&pcm);
        // The end of stream is reached only when a pass takes nothing and the source reports its
        // sound ended.
        ended = pcm.empty() && source_->SoundEnded();
        start = position_;
        // The time comes from frames, not values: 88200 stereo values are 44100 frames, which at
        // 44100 Hz add 44100 * 10000000 / 44100 = 10000000 units, one second.
        end = position_ + static_cast<K_LONGLONG>(pcm.size() / source_->SoundChannels()) * kSecond /
                              source_->SoundRate();
        position_ = end;
      }
      // After end of stream the thread ends, and a later Stop rewinds the source. Delivery uses
      // the block size and rate in format_ as GetMediaType filled them.
      if (ended) {
        output_.DeliverEndOfStream();
        return;
      }
      // Stopped or disconnected downstream: the thread ends.
      if (!KDeliverPcm(&output_, reinterpret_cast<const std::uint8_t*>(pcm.data()),
                       static_cast<K_LONG>(pcm.size() * sizeof(std::int16_t)), format_.nBlockAlign,
                       static_cast<int>(format_.nSamplesPerSec), start))
        return;
    }
  }

  Input input_;
  Output output_;
  std::mutex sourceLock_;  // the source, its reader, the position and the format block
  std::unique_ptr<KFfmpegSource> source_;
  K_IAsyncReader* reader_ = nullptr;  // referenced while the source reads through it
  K_LONGLONG position_ = 0;
  K_WAVEFORMATEX format_{};
  KStreamingThread streamer_;
};

}  // namespace

K_CBaseFilter* KCreateMpegAudioDecoderFilter() {
  // The filter comes back holding one reference, or null when allocation fails.
  auto* filter = new (std::nothrow) KMpegAudioDecoder;
  if (filter != nullptr) filter->NonDelegatingAddRef();
  return filter;
}
