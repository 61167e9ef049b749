// The base classes of a renderer filter (a sink), for filters that programs write themselves: the filter with its one
// input pin named "In", COM identity with aggregation, and the media-type and sample hand-over. A derived filter
// says which types it takes (CheckMediaType), hears of the connected type (SetMediaType) and renders each sample
// (DoRenderSample) on the graph's streaming thread. The graph delivers a sample when it is due on its clock, so the
// renderer draws at once; samples that come while the filter is stopped, or before a connection, are refused.
//
// A new filter holds no reference: the first one is taken by whoever adds it to a graph, and the filter destroys
// itself when its last reference goes. Aggregated, its IUnknown methods go to the outer object; the outer object
// reaches the filter's own through K_INonDelegatingUnknown.
//
// Quality: the filter keeps its figures (IQualProp) from the stream time at which each sample is drawn, read from
// the layer's clock against the start time the graph passes to Run (the clock's time, in 100 ns, at stream time 0),
// and after each sample drawn tells its quality sink, when one is set (IQualityControl::SetSink), how late it was:
// Flood when late (it gets more than it can draw in time), Famine otherwise. Setup (IAMovieSetup) has nothing to
// register.
#pragma once

#include <atomic>
#include <mutex>

#include "Platform/DirectShow/KDirectShow.h"

struct K_INonDelegatingUnknown {
  virtual K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) = 0;
  virtual K_ULONG NonDelegatingAddRef() = 0;
  virtual K_ULONG NonDelegatingRelease() = 0;

 protected:
  ~K_INonDelegatingUnknown() = default;
};

using K_CMediaType = K_AM_MEDIA_TYPE;

class K_CBaseRenderer : public K_INonDelegatingUnknown,
                        public K_IBaseFilter,
                        public K_IQualityControl,
                        public K_IQualProp,
                        public K_IAMovieSetup {
 public:
  // `result` (when not null) receives S_OK.
  K_CBaseRenderer(const K_CLSID& classId, const char* objectName, K_IUnknown* outer, K_HRESULT* result);
  virtual ~K_CBaseRenderer();
  K_CBaseRenderer(const K_CBaseRenderer&) = delete;
  K_CBaseRenderer& operator=(const K_CBaseRenderer&) = delete;

  // The filter's hooks. CheckMediaType: S_OK to accept the type, a failure to refuse it.
  virtual K_HRESULT CheckMediaType(const K_CMediaType* mediaType) = 0;
  virtual K_HRESULT SetMediaType(const K_CMediaType* mediaType);
  virtual K_HRESULT DoRenderSample(K_IMediaSample* sample) = 0;

  // IUnknown, delegating to the outer object when aggregated.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override;
  K_ULONG Release() override;
  K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) override;
  K_ULONG NonDelegatingAddRef() override;
  K_ULONG NonDelegatingRelease() override;

  // IBaseFilter
  K_HRESULT GetClassID(K_CLSID* classId) override;
  K_HRESULT Stop() override;
  K_HRESULT Pause() override;
  K_HRESULT Run(K_REFERENCE_TIME start) override;
  K_HRESULT GetState(K_DWORD timeoutMilliseconds, K_OAFilterState* state) override;
  K_HRESULT FindPin(const K_WCHAR* id, K_IPin** pin) override;
  K_HRESULT EnumPins(K_IEnumPins** pins) override;
  K_HRESULT JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR* name) override;

  // IQualityControl: a renderer is the last filter, so a message sent to it goes on to its sink; E_FAIL without one.
  K_HRESULT Notify(K_IBaseFilter* self, K_Quality quality) override;
  K_HRESULT SetSink(K_IQualityControl* sink) override;

  // IQualProp
  K_HRESULT get_FramesDroppedInRenderer(int* frames) override;  // samples the filter failed to draw
  K_HRESULT get_FramesDrawn(int* frames) override;
  K_HRESULT get_AvgFrameRate(int* hundredthsPerSecond) override;
  K_HRESULT get_Jitter(int* milliseconds) override;
  K_HRESULT get_AvgSyncOffset(int* milliseconds) override;
  K_HRESULT get_DevSyncOffset(int* milliseconds) override;

  // IAMovieSetup
  K_HRESULT Register() override { return K_S_FALSE; }
  K_HRESULT Unregister() override { return K_S_FALSE; }

  bool IsConnected();
  bool HasEndOfStream();  // since the last run or connection

 private:
  class InputPin;
  friend class InputPin;

  K_CLSID classId_;
  K_IUnknown* outer_;  // null: not aggregated
  std::atomic<K_ULONG> references_{0};
  std::mutex lock_;  // the state and connection below
  K_OAFilterState state_ = 0;
  bool connected_ = false;
  bool endOfStream_ = false;
  K_IGraphBuilder* graph_ = nullptr;
  InputPin* pin_;

  // Quality, under lock_.
  struct Figures {
    int Drawn = 0;
    int Dropped = 0;
    K_REFERENCE_TIME LastDrawn = 0;  // stream time of the last sample drawn
    double GapSum = 0, GapSquares = 0;    // milliseconds between frames drawn
    double LateSum = 0, LateSquares = 0;  // milliseconds late, per frame drawn
  };
  void RecordSample(K_IMediaSample* sample, K_HRESULT drawn);
  K_REFERENCE_TIME StreamTime() const;  // now, under lock_
  K_REFERENCE_TIME start_ = 0;          // the clock's time (100 ns) at stream time 0, as Run gave it
  Figures figures_;
  K_IQualityControl* sink_ = nullptr;
};

// The video renderer: the renderer base, which delivers each picture when it is due.
class K_CBaseVideoRenderer : public K_CBaseRenderer {
 public:
  using K_CBaseRenderer::K_CBaseRenderer;
};

// A filter's pins listed one after the other, each handed out with a reference. Holds a reference on the filter.
class KPinEnumerator final : public K_IEnumPins {
 public:
  // `pins` (at most 4) are the filter's, which the enumerator does not reference itself.
  static K_HRESULT Make(K_IUnknown* filter, K_IPin* const* pins, int count, K_IEnumPins** result);
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override;
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override;
  K_HRESULT Next(K_ULONG count, K_IPin** pins, K_ULONG* fetched) override;
  K_HRESULT Reset() override {
    next_ = 0;
    return K_S_OK;
  }

 private:
  KPinEnumerator() = default;
  ~KPinEnumerator() = default;
  std::atomic<K_ULONG> references_{1};
  K_IUnknown* filter_ = nullptr;
  K_IPin* pins_[4] = {};
  int count_ = 0;
  int next_ = 0;
};
