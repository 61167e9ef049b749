// DirectShow of the platform layer (quartz.dll): the filter graph, absent with its module. RenderFile opens a movie
// or sound file by OS path through a source over libavformat with decoders over libavcodec: video to 32-bit XRGB
// (libswscale), sound to 16-bit PCM (libswresample). Only the containers and codecs a Windows machine plays without
// extra codecs are let in (AVI, MP4/MOV, MPEG program and transport streams, MP3, WAVE; MPEG-1/2, MPEG-4 part 2,
// H.264, MPEG audio, AAC, PCM), read through the file protocol only, pictures up to 8192 x 8192; anything else fails
// RenderFile with VFW_E_UNSUPPORTED_STREAM, a file that does not open with VFW_E_NOT_FOUND.
//
// Playback follows the layer's one clock (timeGetTime; tests step it with the settable clock): while running, the
// position is where Run started plus the clock's advance, up to the stop position. Once it reaches the stop position
// the graph posts EC_COMPLETE once, and stays running, as a graph whose renderers all had their end of stream.
//
// Filters a program adds and connects itself (ConnectDirect, Connect; the base classes of KBaseFilter.h and the
// files beside it) stream on their own threads: the graph changes their states, downstream filters first, and posts
// EC_COMPLETE once every renderer among them (a filter fed by another, with no output pin) has told it its end of
// stream. Paused, a renderer shows its first sample and holds the stream there until the graph runs.
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/Gdi/KGdi.h"
#include "Platform/KTypes.h"

using K_REFERENCE_TIME = K_LONGLONG;  // 100-nanosecond units
using K_OAFilterState = K_LONG;

inline constexpr K_CLSID K_CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaEvent = {0x56A868B6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaSeeking = {0x36B73880, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr K_IID K_IID_IBasicAudio = {0x56A868B3, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IAsyncReader = {0x56A868AA, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_CLSID K_CLSID_NullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr K_IID K_IID_IMemAllocator = {0x56A8689C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IQualityControl = {0x56A868A5, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IQualProp = {0x1BD0ECB0, 0xF8E2, 0x11CE, {0xAA, 0xC6, 0x00, 0x20, 0xAF, 0x0B, 0x99, 0xA3}};
inline constexpr K_IID K_IID_IAMovieSetup = {0xA3D8CEC0, 0x7E5A, 0x11CF, {0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20}};
inline constexpr K_IID K_IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IEnumFilters = {0x56A86893, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_IID K_IID_IMediaEventSink = {0x56A868A2, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// Media types: the major type, the format block's type and the subtypes of the pictures a renderer is offered.
inline constexpr K_GUID K_MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr K_GUID K_MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr K_GUID K_MEDIATYPE_Stream = {0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_GUID K_MEDIASUBTYPE_MPEG1Audio = {0xE436EB87, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_GUID K_MEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr K_GUID K_FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr K_GUID K_FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr K_GUID K_MEDIASUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr K_GUID K_MEDIASUBTYPE_RGB32 = {0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// The FOURCC subtypes: the code in the first field of the common FOURCC base.
constexpr K_GUID KFourccSubtype(K_DWORD fourcc) {
  return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline constexpr K_GUID K_MEDIASUBTYPE_YV12 = KFourccSubtype(0x32315659);
inline constexpr K_GUID K_MEDIASUBTYPE_NV12 = KFourccSubtype(0x3231564E);
inline constexpr K_GUID K_MEDIASUBTYPE_YUY2 = KFourccSubtype(0x32595559);
inline constexpr K_GUID K_MEDIASUBTYPE_UYVY = KFourccSubtype(0x59565955);
inline constexpr K_GUID K_MEDIASUBTYPE_YVYU = KFourccSubtype(0x55595659);
inline constexpr K_GUID K_MEDIASUBTYPE_NV11 = KFourccSubtype(0x3131564E);

inline constexpr K_HRESULT K_VFW_E_NOT_FOUND = static_cast<K_HRESULT>(0x80040216u);
inline constexpr K_HRESULT K_VFW_E_UNSUPPORTED_STREAM = static_cast<K_HRESULT>(0x80040265u);
inline constexpr K_HRESULT K_VFW_E_WRONG_STATE = static_cast<K_HRESULT>(0x80040227u);
inline constexpr K_HRESULT K_E_ABORT = static_cast<K_HRESULT>(0x80004004u);
inline constexpr K_HRESULT K_E_UNEXPECTED = static_cast<K_HRESULT>(0x8000FFFFu);
inline constexpr K_HRESULT K_VFW_E_NOT_CONNECTED = static_cast<K_HRESULT>(0x80040209u);
inline constexpr K_HRESULT K_VFW_E_ALREADY_CONNECTED = static_cast<K_HRESULT>(0x80040204u);
inline constexpr K_HRESULT K_VFW_E_TYPE_NOT_ACCEPTED = static_cast<K_HRESULT>(0x8004022Au);
inline constexpr K_HRESULT K_VFW_E_ENUM_OUT_OF_SYNC = static_cast<K_HRESULT>(0x80040203u);
inline constexpr K_HRESULT K_VFW_E_NO_ACCEPTABLE_TYPES = static_cast<K_HRESULT>(0x80040207u);
inline constexpr K_HRESULT K_VFW_E_INVALID_DIRECTION = static_cast<K_HRESULT>(0x80040208u);
inline constexpr K_HRESULT K_VFW_E_CANNOT_CONNECT = static_cast<K_HRESULT>(0x80040217u);
inline constexpr K_HRESULT K_VFW_E_CANNOT_RENDER = static_cast<K_HRESULT>(0x80040218u);
inline constexpr K_HRESULT K_VFW_S_PARTIAL_RENDER = static_cast<K_HRESULT>(0x00040242u);
inline constexpr K_HRESULT K_VFW_E_NOT_STOPPED = static_cast<K_HRESULT>(0x80040224u);
inline constexpr K_HRESULT K_VFW_E_NOT_IN_GRAPH = static_cast<K_HRESULT>(0x8004025Fu);
inline constexpr K_HRESULT K_VFW_E_NO_ALLOCATOR = static_cast<K_HRESULT>(0x8004020Au);
inline constexpr K_HRESULT K_VFW_E_BUFFER_OVERFLOW = static_cast<K_HRESULT>(0x8004020Du);
inline constexpr K_HRESULT K_VFW_E_BADALIGN = static_cast<K_HRESULT>(0x8004020Eu);
inline constexpr K_HRESULT K_VFW_E_ALREADY_COMMITTED = static_cast<K_HRESULT>(0x8004020Fu);
inline constexpr K_HRESULT K_VFW_E_BUFFERS_OUTSTANDING = static_cast<K_HRESULT>(0x80040210u);
inline constexpr K_HRESULT K_VFW_E_NOT_COMMITTED = static_cast<K_HRESULT>(0x80040211u);
inline constexpr K_HRESULT K_VFW_E_SIZENOTSET = static_cast<K_HRESULT>(0x80040212u);
inline constexpr K_HRESULT K_VFW_E_TIMEOUT = static_cast<K_HRESULT>(0x8004022Eu);
inline constexpr K_HRESULT K_VFW_E_SAMPLE_TIME_NOT_SET = static_cast<K_HRESULT>(0x80040249u);
inline constexpr K_HRESULT K_VFW_S_NO_STOP_TIME = 0x00040270;  // a sample with a start time and no end
inline constexpr K_HRESULT K_VFW_S_STATE_INTERMEDIATE = 0x00040237;  // a state change not finished (a renderer cueing)
inline constexpr K_HRESULT K_VFW_S_NO_MORE_ITEMS = 0x00040103;

inline constexpr K_LONG K_EC_COMPLETE = 0x01;
inline constexpr K_LONG K_EC_USERABORT = 0x02;
inline constexpr K_LONG K_EC_ERRORABORT = 0x03;

inline constexpr K_OAFilterState K_State_Stopped = 0;
inline constexpr K_OAFilterState K_State_Paused = 1;
inline constexpr K_OAFilterState K_State_Running = 2;

inline constexpr K_DWORD K_AM_SEEKING_NoPositioning = 0x0;
inline constexpr K_DWORD K_AM_SEEKING_AbsolutePositioning = 0x1;
inline constexpr K_DWORD K_AM_SEEKING_RelativePositioning = 0x2;
inline constexpr K_DWORD K_AM_SEEKING_PositioningBitsMask = 0x3;

inline constexpr K_LONG K_INFINITE_WAIT = -1;

struct K_AM_MEDIA_TYPE {
  K_GUID majortype;
  K_GUID subtype;
  K_BOOL bFixedSizeSamples;
  K_BOOL bTemporalCompression;
  K_ULONG lSampleSize;
  K_GUID formattype;
  K_IUnknown* pUnk;
  K_ULONG cbFormat;
  K_BYTE* pbFormat;
};

struct K_VIDEOINFOHEADER {
  K_RECT rcSource;
  K_RECT rcTarget;
  K_DWORD dwBitRate;
  K_DWORD dwBitErrorRate;
  K_REFERENCE_TIME AvgTimePerFrame;
  K_BITMAPINFOHEADER bmiHeader;  // biHeight > 0: RGB rows bottom-up; YUV pictures are always top-down
};

// One buffer of media data handed to an input pin. A sample of an allocator's pool goes back to the pool on its last
// Release; a filter that keeps one past the call that handed it over takes a reference.
struct K_IMediaSample : K_IUnknown {
  virtual K_HRESULT GetPointer(K_BYTE** buffer) = 0;
  virtual K_LONG GetSize() = 0;  // the buffer's bytes
  // The stream times (100 ns) of the data: VFW_E_SAMPLE_TIME_NOT_SET when none was set, VFW_S_NO_STOP_TIME (end =
  // start + 1) when only the start was.
  virtual K_HRESULT GetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) = 0;
  virtual K_LONG GetActualDataLength() = 0;  // the bytes of data in the buffer
  // Null start: no times; null end: the start alone.
  virtual K_HRESULT SetTime(K_REFERENCE_TIME* start, K_REFERENCE_TIME* end) = 0;
  virtual K_HRESULT SetActualDataLength(K_LONG bytes) = 0;  // VFW_E_BUFFER_OVERFLOW past the buffer, or below 0
  // The flags: S_OK when set, S_FALSE otherwise. A sync point starts a unit decodable on its own (a key frame); a
  // discontinuity follows a break in the stream (a seek, a flush); a preroll sample is decoded but not shown.
  virtual K_HRESULT IsSyncPoint() = 0;
  virtual K_HRESULT SetSyncPoint(K_BOOL isSyncPoint) = 0;
  virtual K_HRESULT IsDiscontinuity() = 0;
  virtual K_HRESULT SetDiscontinuity(K_BOOL isDiscontinuity) = 0;
  virtual K_HRESULT IsPreroll() = 0;
  virtual K_HRESULT SetPreroll(K_BOOL isPreroll) = 0;

 protected:
  ~K_IMediaSample() = default;
};

// What an allocator's pool is made of: the number of buffers, the bytes of each, their alignment (a power of two) and
// the bytes reserved before each buffer's data.
struct K_ALLOCATOR_PROPERTIES {
  K_LONG cBuffers;
  K_LONG cbBuffer;
  K_LONG cbAlign;
  K_LONG cbPrefix;
};

inline constexpr K_DWORD K_AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr K_DWORD K_AM_GBF_NOTASYNCPOINT = 2;
inline constexpr K_DWORD K_AM_GBF_NOWAIT = 4;  // GetBuffer fails with VFW_E_TIMEOUT instead of waiting

// A pool of samples that two connected pins agree on (K_IMemInputPin). Committed, it hands out free samples; each
// comes back when its last reference goes. Decommitted, GetBuffer fails and a caller waiting in it is let go; the
// memory goes once every sample is back.
struct K_IMemAllocator : K_IUnknown {
  // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while samples are out, VFW_E_BADALIGN for an
  // alignment that is no power of two; `actual` receives what the pool will be.
  virtual K_HRESULT SetProperties(const K_ALLOCATOR_PROPERTIES* request, K_ALLOCATOR_PROPERTIES* actual) = 0;
  virtual K_HRESULT GetProperties(K_ALLOCATOR_PROPERTIES* properties) = 0;
  virtual K_HRESULT Commit() = 0;  // VFW_E_SIZENOTSET before SetProperties; E_OUTOFMEMORY
  virtual K_HRESULT Decommit() = 0;
  // A free sample, referenced, with no times and no flags and its whole buffer as data; waits while none is free
  // (unless AM_GBF_NOWAIT). VFW_E_NOT_COMMITTED when not committed or decommitted while waiting. The times are hints.
  virtual K_HRESULT GetBuffer(K_IMediaSample** sample, K_REFERENCE_TIME* start, K_REFERENCE_TIME* end,
                              K_DWORD flags) = 0;
  virtual K_HRESULT ReleaseBuffer(K_IMediaSample* sample) = 0;  // called by a sample of the pool when it comes back

 protected:
  ~K_IMemAllocator() = default;
};

struct K_IGraphBuilder;

enum K_PIN_DIRECTION { K_PINDIR_INPUT = 0, K_PINDIR_OUTPUT = 1 };

struct K_IBaseFilter;

// Who a pin is: its filter (referenced, for the caller to release), its direction and its name.
struct K_PIN_INFO {
  K_IBaseFilter* pFilter;
  K_PIN_DIRECTION dir;
  K_WCHAR achName[128];
};

// A filter's pin. An output pin connects to an input pin (Connect), which accepts or refuses the proposed type
// (ReceiveConnection); samples then go from the one to the other through the input's K_IMemInputPin. Connected
// pins hold a reference on each other's filter until they are disconnected, each side on its own. An input pin may
// also be given a type with a null connector, without a peer (a sender that hands it samples itself). The graph makes and breaks connections only while
// stopped; the pins themselves take them in any state (a renderer may be given a new type while it runs).
struct K_IPin : K_IUnknown {
  virtual K_HRESULT ReceiveConnection(K_IPin* connector, const K_AM_MEDIA_TYPE* mediaType) = 0;
  virtual K_HRESULT Disconnect() = 0;  // S_FALSE when not connected
  virtual K_HRESULT QueryAccept(const K_AM_MEDIA_TYPE* mediaType) = 0;  // S_OK when accepted, S_FALSE otherwise
  virtual K_HRESULT EndOfStream() = 0;
  virtual K_HRESULT QueryDirection(K_PIN_DIRECTION* direction) = 0;
  // Output pins: connects to `receivePin` with `mediaType` or, when it is null or leaves major type, subtype or
  // format type null, the first of the pin's own types that both sides take. VFW_E_NO_ACCEPTABLE_TYPES when none.
  virtual K_HRESULT Connect(K_IPin* receivePin, const K_AM_MEDIA_TYPE* mediaType) = 0;
  virtual K_HRESULT ConnectedTo(K_IPin** pin) = 0;  // referenced; VFW_E_NOT_CONNECTED (also without a peer)
  // The connected type, its format block in memory of CoTaskMemAlloc (K_FreeMediaType); VFW_E_NOT_CONNECTED.
  virtual K_HRESULT ConnectionMediaType(K_AM_MEDIA_TYPE* mediaType) = 0;
  virtual K_HRESULT QueryPinInfo(K_PIN_INFO* info) = 0;
  // Input pins: between the two, samples are dropped and a renderer lets go of what it holds and of its cue (after
  // a seek, the stream starts anew); a filter passes the flush on downstream. E_UNEXPECTED on an output pin.
  virtual K_HRESULT BeginFlush() = 0;
  virtual K_HRESULT EndFlush() = 0;
  // Input pins: the samples that follow belong to a stream played from `start` to `stop` (its own times, in which the
  // samples stay timed) at `rate`; a source tells it when its streams start and again after each seek. What ends at
  // or before `start` is there only to decode what follows (a filter passes it on marked preroll, or trims it) and
  // is not shown. A filter passes it on downstream. E_UNEXPECTED on an output pin.
  virtual K_HRESULT NewSegment(K_REFERENCE_TIME start, K_REFERENCE_TIME stop, double rate) = 0;

 protected:
  ~K_IPin() = default;
};

// Frees the format block of a media type that a pin filled (ConnectionMediaType) and clears it.
void K_FreeMediaType(K_AM_MEDIA_TYPE* mediaType);
// Copies `source` into `target` with its own format block from CoTaskMemAlloc; E_OUTOFMEMORY leaves it empty.
K_HRESULT K_CopyMediaType(K_AM_MEDIA_TYPE* target, const K_AM_MEDIA_TYPE* source);

// The pins of a filter in order; each pin handed out holds a reference.
struct K_IEnumPins : K_IUnknown {
  virtual K_HRESULT Next(K_ULONG count, K_IPin** pins, K_ULONG* fetched) = 0;  // S_FALSE when fewer came
  virtual K_HRESULT Reset() = 0;

 protected:
  ~K_IEnumPins() = default;
};

// A source's output pin that the graph reads from (a file or memory image): random access by byte.
struct K_IAsyncReader : K_IUnknown {
  // The pool a caller reads into, to be committed by the caller. `properties` as asked, with the alignment raised to
  // the reader's where it is none or no multiple of it, and the prefix to a multiple of that alignment: `preferred`
  // (may be null) when, set to them, its buffers lie on the reader's alignment; else the reader's own pool of them.
  // `actual` gets the allocator, referenced. E_POINTER; VFW_E_BADALIGN for an alignment that is no power of two or
  // a pool that would not lie on the reader's; the reader's pool's refusal (E_INVALIDARG for sizes past its bounds).
  virtual K_HRESULT RequestAllocator(K_IMemAllocator* preferred, const K_ALLOCATOR_PROPERTIES* properties,
                                     K_IMemAllocator** actual) = 0;
  // S_OK when all `length` bytes came, S_FALSE when the data ended first (the rest is not written).
  virtual K_HRESULT SyncRead(K_LONGLONG position, K_LONG length, K_BYTE* buffer) = 0;
  virtual K_HRESULT Length(K_LONGLONG* total, K_LONGLONG* available) = 0;
  // Queues a read into `sample`, served in order on the reader's own thread. The sample's times say which bytes:
  // from start / 10 000 000 to end / 10 000 000 (byte offsets in the unit of stream time), which its buffer must hold
  // (VFW_E_BUFFER_OVERFLOW). The position, the buffer's address and the length (unless the read reaches the end of
  // the data) must be multiples of the reader's alignment (VFW_E_BADALIGN). The reader holds a reference on the
  // sample until WaitForNext hands it back. VFW_E_WRONG_STATE while flushing; VFW_E_SAMPLE_TIME_NOT_SET.
  virtual K_HRESULT Request(K_IMediaSample* sample, K_DWORD_PTR user) = 0;
  // The next request done, in the order they were made, with its `user` value; the sample's data length is the bytes
  // read. Returns the read's result: S_OK, S_FALSE when the data ended first, VFW_E_WRONG_STATE for a request that a
  // flush ended unread. Waits up to `timeoutMilliseconds` (INFINITE: without limit; real time) for one: VFW_E_TIMEOUT,
  // the sample null. While flushing with nothing left to hand back: VFW_E_WRONG_STATE at once, the sample null.
  virtual K_HRESULT WaitForNext(K_DWORD timeoutMilliseconds, K_IMediaSample** sample, K_DWORD_PTR* user) = 0;
  // Reads the bytes a sample's times say, as Request would, at once; its data length is the bytes read.
  virtual K_HRESULT SyncReadAligned(K_IMediaSample* sample) = 0;
  // From BeginFlush to EndFlush requests are refused, those not yet read end with VFW_E_WRONG_STATE and a caller
  // waiting in WaitForNext is let go.
  virtual K_HRESULT BeginFlush() = 0;
  virtual K_HRESULT EndFlush() = 0;

 protected:
  ~K_IAsyncReader() = default;
};

// An input pin's side of the sample traffic. On connection the output pin asks it for its requirements and its
// allocator, settles the pool (its own allocator when the input has none) and tells the input which one it chose.
struct K_IMemInputPin : K_IUnknown {
  virtual K_HRESULT GetAllocator(K_IMemAllocator** allocator) = 0;  // referenced; VFW_E_NO_ALLOCATOR when it has none
  // The pool the samples will come from (referenced by the pin); `readOnly`: the pin must not write into them.
  virtual K_HRESULT NotifyAllocator(K_IMemAllocator* allocator, K_BOOL readOnly) = 0;
  virtual K_HRESULT GetAllocatorRequirements(K_ALLOCATOR_PROPERTIES* properties) = 0;  // E_NOTIMPL: none
  virtual K_HRESULT Receive(K_IMediaSample* sample) = 0;

 protected:
  ~K_IMemInputPin() = default;
};

struct K_IBaseFilter : K_IUnknown {
  virtual K_HRESULT GetClassID(K_CLSID* classId) = 0;
  virtual K_HRESULT Stop() = 0;
  virtual K_HRESULT Pause() = 0;
  virtual K_HRESULT Run(K_REFERENCE_TIME start) = 0;
  virtual K_HRESULT GetState(K_DWORD timeoutMilliseconds, K_OAFilterState* state) = 0;
  virtual K_HRESULT FindPin(const K_WCHAR* id, K_IPin** pin) = 0;  // a renderer's input pin is "In"
  virtual K_HRESULT EnumPins(K_IEnumPins** pins) = 0;
  // The graph that holds the filter (null when it leaves it), which the filter does not reference.
  virtual K_HRESULT JoinFilterGraph(K_IGraphBuilder* graph, const K_WCHAR* name) = 0;

 protected:
  ~K_IBaseFilter() = default;
};

enum K_QualityMessageType { K_Famine = 0, K_Flood = 1 };

// A renderer's word on how it keeps up: Late is how far (100 ns) behind its due time the sample at TimeStamp was
// drawn (negative: early); Proportion the share of the data it can take, in thousandths (1000: all of it).
struct K_Quality {
  K_QualityMessageType Type;
  K_LONG Proportion;
  K_REFERENCE_TIME Late;
  K_REFERENCE_TIME TimeStamp;
};

struct K_IQualityControl : K_IUnknown {
  virtual K_HRESULT Notify(K_IBaseFilter* self, K_Quality quality) = 0;
  virtual K_HRESULT SetSink(K_IQualityControl* sink) = 0;  // null: none; the sink is not referenced

 protected:
  ~K_IQualityControl() = default;
};

// A video renderer's figures since it last started from stopped: frames drawn and dropped, the frame rate (frames a
// second x 100), and in milliseconds the jitter of the time between frames and the mean and deviation of how late
// frames were drawn.
struct K_IQualProp : K_IUnknown {
  virtual K_HRESULT get_FramesDroppedInRenderer(int* frames) = 0;
  virtual K_HRESULT get_FramesDrawn(int* frames) = 0;
  virtual K_HRESULT get_AvgFrameRate(int* hundredthsPerSecond) = 0;
  virtual K_HRESULT get_Jitter(int* milliseconds) = 0;
  virtual K_HRESULT get_AvgSyncOffset(int* milliseconds) = 0;
  virtual K_HRESULT get_DevSyncOffset(int* milliseconds) = 0;

 protected:
  ~K_IQualProp() = default;
};

// A filter's registration with the system's list of filters. The layer keeps no such list (a filter is used by
// adding it to a graph), so a filter has nothing to register: S_FALSE.
struct K_IAMovieSetup : K_IUnknown {
  virtual K_HRESULT Register() = 0;
  virtual K_HRESULT Unregister() = 0;

 protected:
  ~K_IAMovieSetup() = default;
};

// The graph's filters in the order they were added, each handed out with a reference; the enumerator holds one on
// the graph. Once a filter is added or removed, Next and Skip fail with VFW_E_ENUM_OUT_OF_SYNC until Reset, which
// starts again from the first filter of the graph as it now is.
struct K_IEnumFilters : K_IUnknown {
  virtual K_HRESULT Next(K_ULONG count, K_IBaseFilter** filters, K_ULONG* fetched) = 0;  // S_FALSE when fewer came
  virtual K_HRESULT Skip(K_ULONG count) = 0;                                            // S_FALSE past the end
  virtual K_HRESULT Reset() = 0;
  virtual K_HRESULT Clone(K_IEnumFilters** copy) = 0;  // at the same place

 protected:
  ~K_IEnumFilters() = default;
};

// What a filter of the graph tells it (from JoinFilterGraph's graph, QueryInterface): a renderer's EC_COMPLETE
// (param2 the filter) at its end of stream, EC_ERRORABORT (param1 the error) when its stream fails.
struct K_IMediaEventSink : K_IUnknown {
  virtual K_HRESULT Notify(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) = 0;

 protected:
  ~K_IMediaEventSink() = default;
};

struct K_IGraphBuilder : K_IUnknown {
  // Takes a reference on the filter for the graph's life; its input pin is offered the video stream of the file
  // rendered next, before the layer's own renderer. E_POINTER for a null filter.
  virtual K_HRESULT AddFilter(K_IBaseFilter* filter, const K_WCHAR* name) = 0;
  // Disconnects the filter's pins (both sides of each connection), tells it it left and lets go of the graph's
  // reference. VFW_E_NOT_FOUND when the graph does not hold it; VFW_E_NOT_STOPPED unless the graph is stopped.
  virtual K_HRESULT RemoveFilter(K_IBaseFilter* filter) = 0;
  virtual K_HRESULT EnumFilters(K_IEnumFilters** filters) = 0;
  // Connects an output pin straight to an input pin, both of filters in the graph (VFW_E_NOT_IN_GRAPH), with the
  // given type or the first both take; the graph must be stopped (VFW_E_NOT_STOPPED).
  virtual K_HRESULT ConnectDirect(K_IPin* output, K_IPin* input, const K_AM_MEDIA_TYPE* mediaType) = 0;
  // The same with filters put between when the two do not connect directly: the graph's own free filters first (a
  // chain of up to three), then the layer's filter that takes the output's type (an MPEG audio stream read through
  // an IAsyncReader pin, decoded to 16-bit PCM; a stream of the layer's source filter, decoded to pictures or
  // 16-bit PCM), which the graph adds. VFW_E_CANNOT_CONNECT when nothing does.
  virtual K_HRESULT Connect(K_IPin* output, K_IPin* input) = 0;
  // Disconnects that one pin (its peer stays connected until it is disconnected too). VFW_E_NOT_STOPPED.
  virtual K_HRESULT Disconnect(K_IPin* pin) = 0;
  // Renders an output pin completely: it goes to the first free input pin of the graph's other filters that takes
  // it, directly or through filters as Connect puts them between (an MPEG audio stream read through an IAsyncReader
  // pin is parsed and decoded to 16-bit PCM that way), else to a new audio renderer of the layer's (the mixer); then
  // each output left free on the filters it reached, added by the graph or there before, is rendered in turn down to
  // renderers, each filter once. A try whose stream reaches no renderer is taken back and the next one made.
  // S_OK when every end of the stream reaches a renderer; VFW_S_PARTIAL_RENDER when some do, the other outputs left
  // free; VFW_E_CANNOT_CONNECT when nothing takes the pin, VFW_E_CANNOT_RENDER when its stream reaches no renderer,
  // the graph then as it was. VFW_E_ALREADY_CONNECTED, VFW_E_NOT_IN_GRAPH, VFW_E_NOT_STOPPED.
  virtual K_HRESULT Render(K_IPin* output) = 0;
  // Opens the file and renders each of its streams as Render does: S_OK when each is rendered completely,
  // VFW_S_PARTIAL_RENDER when some are rendered, in part or whole, VFW_E_CANNOT_RENDER (the graph as it was) when
  // none is. playList must be null. Fails on a second call (VFW_E_WRONG_STATE).
  virtual K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) = 0;
  // Adds the layer's source filter for the file (an OS path, opened as RenderFile opens it) under `name`, with one
  // output pin per stream it can decode ("Video", "Audio"...), which Connect joins to a renderer through the layer's
  // decoders. `filter` receives it referenced. VFW_E_NOT_FOUND, VFW_E_UNSUPPORTED_STREAM as RenderFile.
  virtual K_HRESULT AddSourceFilter(const K_WCHAR* file, const K_WCHAR* name, K_IBaseFilter** filter) = 0;

 protected:
  ~K_IGraphBuilder() = default;
};

// The graph's clock: with no sync source (SetSyncSource(null)) the streaming thread runs through the data as fast
// as the sinks take it, with no regard for the clock, and WaitForCompletion waits (real time) for its end.
struct K_IMediaFilter : K_IUnknown {
  virtual K_HRESULT SetSyncSource(K_IUnknown* clock) = 0;  // null: none; anything else: the layer's clock

 protected:
  ~K_IMediaFilter() = default;
};

// Run and Pause fail (VFW_E_WRONG_STATE) on a graph that holds nothing. Paused, the renderer of a file's pictures is
// given the picture at the position at once.
struct K_IMediaControl : K_IUnknown {
  virtual K_HRESULT Run() = 0;
  virtual K_HRESULT Pause() = 0;
  virtual K_HRESULT Stop() = 0;  // back to the start of the stream
  // VFW_S_STATE_INTERMEDIATE while a filter has not finished its change (a paused renderer waiting for its first
  // sample) after waiting up to the timeout (negative: without limit) in real time.
  virtual K_HRESULT GetState(K_LONG timeoutMilliseconds, K_OAFilterState* state) = 0;

 protected:
  ~K_IMediaControl() = default;
};

struct K_IMediaEvent : K_IUnknown {
  // The next event: the filters' own (EC_ERRORABORT...) in order, then EC_COMPLETE; E_ABORT when none comes within
  // the timeout. The clock only moves when its owner moves it, so a wait for the file's streams ends at once; the
  // ends of the program's filters' streams are waited for in real time.
  virtual K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG timeoutMilliseconds) = 0;
  // EC_COMPLETE, or a filter's abort event, as `code`; E_ABORT until then; VFW_E_WRONG_STATE unless running.
  virtual K_HRESULT WaitForCompletion(K_LONG timeoutMilliseconds, K_LONG* code) = 0;
  virtual K_HRESULT FreeEventParams(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) = 0;

 protected:
  ~K_IMediaEvent() = default;
};

struct K_IMediaSeeking : K_IUnknown {
  virtual K_HRESULT GetDuration(K_LONGLONG* duration) = 0;
  virtual K_HRESULT GetStopPosition(K_LONGLONG* stop) = 0;
  virtual K_HRESULT GetCurrentPosition(K_LONGLONG* current) = 0;
  // Either position by its flags (absolute, relative, or none); positions are clamped to 0 .. duration.
  virtual K_HRESULT SetPositions(K_LONGLONG* current, K_DWORD currentFlags, K_LONGLONG* stop, K_DWORD stopFlags) = 0;

 protected:
  ~K_IMediaSeeking() = default;
};

struct K_IBasicAudio : K_IUnknown {
  virtual K_HRESULT put_Volume(K_LONG volume) = 0;  // hundredths of a decibel, -10000 .. 0
  virtual K_HRESULT get_Volume(K_LONG* volume) = 0;
  virtual K_HRESULT put_Balance(K_LONG balance) = 0;  // -10000 .. 10000
  virtual K_HRESULT get_Balance(K_LONG* balance) = 0;

 protected:
  ~K_IBasicAudio() = default;
};

// The class factories of the table (KComClassTable.cpp): the filter graph (quartz.dll) and the null renderer
// (qedit.dll), a filter whose input pin takes any media type and drops every sample.
K_HRESULT KCreateFilterGraphObject(K_IUnknown* outer, const K_IID& interfaceId, void** object);
K_HRESULT KCreateNullRendererObject(K_IUnknown* outer, const K_IID& interfaceId, void** object);
