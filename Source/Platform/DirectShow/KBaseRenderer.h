// The base classes of a renderer filter (a sink), for filters that programs write themselves: the filter with its one
// input pin named "In" on the filter and pin bases (KBaseFilter.h). A derived filter says which types it takes
// (CheckMediaType), hears of the connected type (SetMediaType) and renders each sample (DoRenderSample) on the
// streaming thread. The graph's own streams deliver a sample when it is due on the clock, so the renderer draws at
// once; samples that come while the filter is stopped, or before a connection, are refused.
//
// Pause cueing: paused from stopped, the filter draws the first sample it gets and is then cued (GetState says
// VFW_S_STATE_INTERMEDIATE until then, or until its end of stream); a sample that comes while it is cued is held
// (its Receive waits, between OnWaitStart and OnWaitEnd) until the filter runs, when it is drawn, or stops, when it
// is dropped. Paused from running, a filter that has drawn is cued on its picture. An unconnected filter is never
// waited for.
//
// End of stream: the filter tells its graph EC_COMPLETE once per run, when it runs with its end of stream (at once,
// or when paused at the end, once it runs).
//
// Quality: the filter keeps its figures (IQualProp) from the stream time at which each sample is drawn, read from
// the layer's clock against the start time the graph passes to Run (the clock's time, in 100 ns, at stream time 0),
// and after each sample drawn tells its quality sink, when one is set (IQualityControl::SetSink), how late it was:
// Flood when late (it gets more than it can draw in time), Famine otherwise. Setup (IAMovieSetup) has nothing to
// register.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Platform/DirectShow/KBaseFilter.h"

class K_CBaseRenderer : public K_CBaseFilter, public K_IQualityControl, public K_IQualProp, public K_IAMovieSetup {
 public:
  // `result` (when not null) receives S_OK.
  K_CBaseRenderer(const K_CLSID& classId, const char* objectName, K_IUnknown* outer, K_HRESULT* result);
  ~K_CBaseRenderer() override;

  // The filter's hooks. CheckMediaType: S_OK to accept the type, a failure to refuse it. OnWaitStart and OnWaitEnd
  // frame the wait of a sample held while the filter is cued.
  virtual K_HRESULT CheckMediaType(const K_CMediaType* mediaType) = 0;
  virtual K_HRESULT SetMediaType(const K_CMediaType* mediaType);
  virtual K_HRESULT DoRenderSample(K_IMediaSample* sample) = 0;
  virtual void OnWaitStart() {}
  virtual void OnWaitEnd() {}

  // IUnknown, delegating to the outer object when aggregated.
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    return K_CBaseFilter::QueryInterface(iid, object);
  }
  K_ULONG AddRef() override { return K_CBaseFilter::AddRef(); }
  K_ULONG Release() override { return K_CBaseFilter::Release(); }
  K_HRESULT NonDelegatingQueryInterface(const K_IID& iid, void** object) override;

  // IBaseFilter: the state with its cueing. GetState waits up to the timeout (INFINITE: without limit) for the cue.
  K_HRESULT Stop() override;
  K_HRESULT Pause() override;
  K_HRESULT Run(K_REFERENCE_TIME start) override;
  K_HRESULT GetState(K_DWORD timeoutMilliseconds, K_OAFilterState* state) override;
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override;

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
  bool HasEndOfStream();  // since the last run from stopped or connection

 private:
  class InputPin;
  friend class InputPin;

  K_HRESULT ReceiveSample(K_IMediaSample* sample);
  K_HRESULT ReceiveEndOfStream();
  void ResetForStream();  // under the filter's lock

  InputPin* pin_;
  // Under the filter's lock.
  bool endOfStream_ = false;
  bool completeSent_ = false;  // EC_COMPLETE told since the last run from stopped
  bool cued_ = false;          // paused with a picture drawn
  unsigned flushes_ = 0;       // flushes begun: a sample held across one is dropped
  std::condition_variable cueChanged_;  // the state or the cue changed

  // Quality, under the filter's lock.
  struct Figures {
    int Drawn = 0;
    int Dropped = 0;
    K_REFERENCE_TIME LastDrawn = 0;  // stream time of the last sample drawn
    double GapSum = 0, GapSquares = 0;    // milliseconds between frames drawn
    double LateSum = 0, LateSquares = 0;  // milliseconds late, per frame drawn
  };
  void RecordSample(K_IMediaSample* sample, K_HRESULT drawn);
  K_REFERENCE_TIME StreamTime() const;  // now, under the filter's lock
  Figures figures_;
  K_IQualityControl* sink_ = nullptr;
};

// The video renderer: the renderer base, which delivers each picture when it is due.
class K_CBaseVideoRenderer : public K_CBaseRenderer {
 public:
  using K_CBaseRenderer::K_CBaseRenderer;
};
