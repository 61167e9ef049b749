// The base classes of a renderer filter (a sink), for filters that programs write themselves: the filter with its one
// input pin named "In" on the filter and pin bases (KBaseFilter.h). A derived filter says which types it takes
// (CheckMediaType), hears of the connected type (SetMediaType) and renders each sample (DoRenderSample) on the
// streaming thread; samples that come while the filter is stopped, or before a connection, are refused.
//
// Scheduling: running with a clock (the graph gives its filters the layer's clock, IMediaFilter::SetSyncSource, unless
// the program set none), a sample with a time is drawn when the stream time reaches its start: its Receive waits
// until then (between OnWaitStart and OnWaitEnd), woken by the clock, and a stop, a flush or a disconnection sends it
// back undrawn at once. The clock counts milliseconds: a sample is due once the clock is in the millisecond its start
// falls in. A sample without a time, or any sample while the filter has no clock, is drawn at once; so are the
// samples of an input connected without a peer pin (a null connector), whose sender times them itself. A sample that comes late
// is drawn or dropped by ShouldDrawLateSample (the base draws every one; the video renderer drops a picture whose time
// has passed).
//
// Preroll: a sample marked preroll (what a decoder passes on between the key frame a seek went back to and the time
// sought) is taken and dropped at once: it is not drawn, not a cue, and counts in no figure.
//
// Pause cueing: paused from stopped, the filter draws the first sample it gets at once and is then cued (GetState
// says VFW_S_STATE_INTERMEDIATE until then, or until its end of stream); a sample that comes while it is cued is held
// (its Receive waits) until the filter runs, when it is scheduled as above, or stops, when it is dropped. Paused from
// running, a filter that has drawn is cued on its picture, and a sample waiting for its time is held; one that has
// not drawn yet draws the waiting sample as its cue. An unconnected filter is never waited for.
//
// End of stream: it comes after the last sample: one that arrives while a sample is still waiting for its time is
// taken once that sample is drawn or dropped by lateness (a stop or flush drops it with the sample). The filter tells
// its graph EC_COMPLETE once per run, when it runs with its end of stream (at once, or when paused at the end, once
// it runs).
//
// Quality: the filter keeps its figures (IQualProp) from the stream time at which each sample is drawn, read from
// the layer's clock against the start time the graph passes to Run (the clock's time, in 100 ns, at stream time 0).
// After each sample drawn or dropped for lateness it tells its quality sink, when one is set
// (IQualityControl::SetSink), how late it was: Flood when late (it gets more than it can draw in time), Famine
// otherwise. Samples dropped, for lateness or because DoRenderSample failed, count in FramesDroppedInRenderer. Setup
// (IAMovieSetup) has nothing to register.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Platform/DirectShow/KBaseFilter.h"

class K_CBaseRenderer : public K_CBaseFilter,
                        public K_IQualityControl,
                        public K_IQualProp,
                        public K_IAMovieSetup,
                        public K_IMediaFilter {
 public:
  // `result` (when not null) receives S_OK.
  K_CBaseRenderer(const K_CLSID& classId, const char* objectName, K_IUnknown* outer, K_HRESULT* result);
  ~K_CBaseRenderer() override;

  // The filter's hooks. CheckMediaType: S_OK to accept the type, a failure to refuse it. BreakConnect hears that the
  // input is disconnected (without the filter's lock), to let go of what the connection made. OnWaitStart and
  // OnWaitEnd frame each wait of a sample, held while the filter is cued or waiting for its time.
  virtual K_HRESULT CheckMediaType(const K_CMediaType* mediaType) = 0;
  virtual K_HRESULT SetMediaType(const K_CMediaType* mediaType);
  virtual K_HRESULT BreakConnect();
  virtual K_HRESULT DoRenderSample(K_IMediaSample* sample) = 0;
  virtual void OnWaitStart() {}
  virtual void OnWaitEnd() {}
  // Whether a sample that comes `late` (100 ns, above 0) after its start is drawn; `span` is its end less its start
  // and `sinceShown` the clock's time since the filter last drew (-1 when it has not drawn since the stream started).
  // The base draws every sample.
  virtual bool ShouldDrawLateSample(K_REFERENCE_TIME late, K_REFERENCE_TIME span, K_REFERENCE_TIME sinceShown);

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

  // IMediaFilter: the clock the samples are timed by; null: none, anything else the layer's one clock, which the
  // filter reads itself (the object is not kept). A filter starts without one.
  K_HRESULT SetSyncSource(K_IUnknown* clock) override;

  bool IsConnected();
  bool HasEndOfStream();  // since the last run from stopped or connection
  bool HasClock();
  // Whether the stream cannot move on before the clock or the graph does: stopped, unconnected, at its end of
  // stream, paused with its cue, or running with a sample waiting for a time the clock has not reached.
  bool IsSettled();

 private:
  class InputPin;
  friend class InputPin;

  K_HRESULT ReceiveSample(K_IMediaSample* sample);
  K_HRESULT ReceiveEndOfStream();
  void ResetForStream();  // under the filter's lock
  // Under the filter's lock: the end of stream taken; true when EC_COMPLETE is to be told (outside the lock).
  bool TakeEndOfStream();
  void TellComplete();
  // Waits, the lock held by `lock` let go meanwhile, until `woken` holds; with `dueClock` (100 ns of the clock, -1:
  // none) also until the clock reaches it. Framed by OnWaitStart and OnWaitEnd.
  template <typename Woken>
  void Wait(std::unique_lock<std::mutex>& lock, K_REFERENCE_TIME dueClock, Woken woken);
  static void ClockMoved(void* renderer);

  InputPin* pin_;
  // Under the filter's lock.
  bool endOfStream_ = false;
  bool completeSent_ = false;  // EC_COMPLETE told since the last run from stopped
  bool cued_ = false;          // paused with a picture drawn
  bool shown_ = false;         // a picture drawn since the stream started (connection, stop or flush)
  unsigned stream_ = 0;        // bumped by a stop, a flush or a disconnection: a sample waiting across one is dropped
  bool clocked_ = false;       // a sync source set
  bool fedByGraph_ = false;    // connected without a peer pin: the sender times its samples itself
  int inFlight_ = 0;           // samples in Receive
  bool endPending_ = false;    // an end of stream that came while a sample was in Receive
  K_REFERENCE_TIME shownClock_ = 0;  // the clock's time (100 ns) when the filter last drew, while shown_
  bool waiting_ = false;             // a sample in Wait
  K_REFERENCE_TIME waitDue_ = -1;    // its due clock (-1: none) and the start it was due by
  K_REFERENCE_TIME waitStart_ = 0;
  std::condition_variable cueChanged_;  // the state or the cue changed

  // Quality, under the filter's lock.
  struct Figures {
    int Drawn = 0;
    int Dropped = 0;
    K_REFERENCE_TIME LastDrawn = 0;  // stream time of the last sample drawn
    double GapSum = 0, GapSquares = 0;    // milliseconds between frames drawn
    double LateSum = 0, LateSquares = 0;  // milliseconds late, per frame drawn
  };
  // The figures of a sample drawn (`drawn` its DoRenderSample's result) or dropped for lateness (`late`), and the
  // quality message; takes the filter's lock.
  void RecordSample(bool timed, K_REFERENCE_TIME due, K_HRESULT drawn, bool lateDrop);
  K_REFERENCE_TIME StreamTime() const;  // now, under the filter's lock
  Figures figures_;
  K_IQualityControl* sink_ = nullptr;
};

// The video renderer: the renderer base, with pictures that come late dropped when their time has passed (the stream
// time is at or past their end, so that the next one is due), unless none was drawn in the last tenth of a second
// (or since the stream started): a picture stays moving however late everything comes.
class K_CBaseVideoRenderer : public K_CBaseRenderer {
 public:
  using K_CBaseRenderer::K_CBaseRenderer;
  bool ShouldDrawLateSample(K_REFERENCE_TIME late, K_REFERENCE_TIME span, K_REFERENCE_TIME sinceShown) override;
};
