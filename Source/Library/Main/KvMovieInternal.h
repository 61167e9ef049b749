// Movies inside the engine: the movie handle record, the Ogg Theora decoder (its record, the decode thread's frame
// stock, the YUV conversion) and the calls between the movie module, the decoder and graphics.
#pragma once

#include <cstdint>

#include <ogg/ogg.h>
#include <theora/theora.h>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/KvThread.h"

inline constexpr int kMovieHandleType = 6;
inline constexpr int kMovieHandleLimit = 100;
inline constexpr int kMovieFrameStock = 10;
inline constexpr int kMoviePathCapacity = 260;  // UTF-16 units of the path handed to the movie framework, with NUL

struct MovieHandleRecord;
using MovieFrameCallback = int (*)(MovieHandleRecord* record, int userValue);

struct TheoraDecoder;
class MovieRendererFilter;
struct MainThreadRequest;
struct K_IGraphBuilder;
struct K_IMediaControl;
struct K_IMediaSeeking;
struct K_IBasicAudio;

struct MovieHandleRecord {
  HandleRecordHeader Header;
  int PlayType;  // 1 once, 3 loop; bit 2 loops
  int TheoraFlag;
  TheoraDecoder* Theora;
  std::uint64_t StartTime;  // microseconds
  int LengthMilliseconds;
  FileValue File;
  double FramesPerSecond;
  int MovieShorterThanSound;
  int SoundHandle;
  int SoundMilliseconds;
  K_IGraphBuilder* Graph;
  K_IMediaControl* Control;
  K_IMediaSeeking* Seeking;
  K_IBasicAudio* Audio;
  MovieRendererFilter* Renderer;
  int TemporaryCopy;
  K_WCHAR Path[kMoviePathCapacity];
  long long StopPosition;  // 100 ns
  int FrameWidth, FrameHeight;
  int RightHalfAlpha;
  int AlphaWanted;
  int Resume;
  int Stopped;
  BaseImage OwnImage;
  int RendererOwnsPixels;
  BaseImage* FrameImage;
  MovieFrameCallback Callback;
  int CallbackValue;
  int FrameLost;  // 1 once the graphic's copy of the frame went with the device: the next update hands it again
};

struct TheoraMovieInfo {
  double FramesPerSecond;
  int FrameCount;
  int Width;   // the picture, not the coded frame
  int Height;
};

// One Ogg page of the Theora stream on which a data packet completes.
struct TheoraPageEntry {
  long long FileOffset;
  int FirstDataFrame;
  int KeyframeMark;
  int PacketCount;
};

struct TheoraFrameStockEntry {
  int Used;
  int DataFrame;
  std::uint8_t* Planes[3];  // Y, Cb, Cr, rows top-down at the strides below
  int YWidth, YHeight, YStride;
  int UvWidth, UvHeight, UvStride;
};

// Decode thread states.
inline constexpr int kTheoraIdle = 0;
inline constexpr int kTheoraDecoding = 1;
inline constexpr int kTheoraSeeking = 2;
inline constexpr int kTheoraEnded = 3;
inline constexpr int kTheoraPaused = 4;

// Bounds on what a file may claim: a granule position may run at most this many frames ahead of the frames
// indexed so far, and a movie has at most this many time frames (over 38 hours at 30 frames a second).
inline constexpr int kTheoraMaxGranuleJump = 1 << 16;
inline constexpr int kTheoraMaxTimeFrames = 1 << 22;
inline constexpr int kTheoraReadBytes = 4096;
inline constexpr int kTheoraTableStep = 1000;

struct TheoraDecoder {
  EngineLock Lock;
  volatile int State;
  int PauseRequest;
  int EndRequest;
  int SeekRequest;
  int SeekTarget;
  int StreamEnded;
  ThreadRecord Thread;
  K_HANDLE WakeEvent;      // work for the decode thread: a move of the current frame or a request (may be null)
  K_HANDLE ProgressEvent;  // the decode thread stored a picture or changed its state (may be null)
  FileFunctionTable Files;
  FileValue File;
  ogg_sync_state Sync;
  ogg_page Page;
  ogg_stream_state Stream;
  int StreamOpen;
  ogg_packet Packet;
  theora_info Info;
  theora_comment Comment;
  theora_state Decoder;
  int DecoderOpen;
  TheoraPageEntry* Pages;
  int PageCount;
  int* TimeTable;
  std::uint8_t* KeyframeTable;
  long long DataFrameCount;
  int TimeFrameCount;
  volatile int CurrentTimeFrame;
  int CurrentDataFrame;
  int LastDecoded;
  int HeaderCount;
  TheoraFrameStockEntry* Stock;
  int StockCount;
  BaseImage FrameImage;  // the picture (offset and size of the headers), 32-bit XRGB
  int SurfaceUnusable;
  void* YuvSurface;  // the device's surface; none on the software renderer
  std::uint32_t SurfaceFormat;
  int ImageDone;
  int SurfaceDone;
};

// The decoder (KvUseCLibOgg.cpp).
TheoraDecoder* OpenTheoraDecoder(const FileFunctionTable* files, FileValue file, int stockCount,
                                 void* loaderThreadContext);  // null when the file is no Theora movie
int CloseTheoraDecoder(TheoraDecoder* decoder);              // 0; the file stays open
int GetTheoraMovieInfo(TheoraDecoder* decoder, TheoraMovieInfo* info);  // 0
int SeekTheoraFrame(TheoraDecoder* decoder, int timeFrame);              // 0
int AdvanceTheoraFrame(TheoraDecoder* decoder, int frames);              // 0
int GetTheoraCurrentFrame(TheoraDecoder* decoder);
// 1 when the current frame was found and what was wanted was done; 0 when nothing was to do or it cannot come.
int ConvertTheoraFrameToImage(TheoraDecoder* decoder, int wantImage, int wantSurface, void* loaderThreadContext);
BaseImage* GetTheoraFrameImage(TheoraDecoder* decoder);
void* GetTheoraYuvSurface(TheoraDecoder* decoder);  // null on the software renderer
// The device's YUV surface (KvMovieYuvSurface.cpp): made by the open when graphics draws on a device, in the first
// of YV12, YUY2 and UYVY the device takes, the picture's size; released by the close.
void CreateTheoraYuvSurface(TheoraDecoder* decoder, void* loaderThreadContext);
// The main thread's part of a creation asked for on a loader thread: CreateTheoraYuvSurface of the request's
// decoder (its first word); 0.
int RunTheoraYuvSurfaceCreation(MainThreadRequest* request);
void ReleaseTheoraYuvSurface(TheoraDecoder* decoder);
int DisableTheoraYuvSurface(TheoraDecoder* decoder);  // 0; releases the surface, the next conversion makes it again
int WantsTheoraYuvSurface(const TheoraDecoder* decoder);  // 1 while the movie goes through the surface
// Writes the stock entry's picture into the locked surface (up to three attempts, re-creating the surface when it
// cannot be locked); 1 when written.
int RefreshTheoraYuvSurface(TheoraDecoder* decoder, const TheoraFrameStockEntry* entry, void* loaderThreadContext);
// The picture standing at (offsetX, offsetY) of the planes, width x height, into a YUV surface of `format` (a
// K_D3DFMT_ code) at `bits` and `pitch`, `surfaceHeight` rows high, in the layouts the device's StretchRect reads: YV12 as the Y rows, then the
// V rows and the U rows at half the pitch; YUY2 and UYVY two pixels in four bytes. The chroma of each 2 x 2 block or
// pixel pair is the plane's sample under its first pixel by the planes' size ratios, so 4:2:2 and 4:4:4 pictures
// are written as well; what lies outside the planes is not written.
void WriteTheoraPlanesToSurface(const TheoraFrameStockEntry* entry, int offsetX, int offsetY, int width, int height,
                                std::uint32_t format, std::uint8_t* bits, int pitch, int surfaceHeight);
// The conversion (KvTheoraConvert.cpp) of one stock entry's picture into a 32-bit XRGB image of the picture's
// size, the picture standing at (offsetX, offsetY) of the planes; rows and columns outside the planes are not
// written.
void ConvertTheoraPlanesToXrgb(const TheoraFrameStockEntry* entry, int offsetX, int offsetY, BaseImage* image);
// The same pixel by pixel, the form the conversion is held to (for tests).
void ConvertTheoraPlanesToXrgbPerPixel(const TheoraFrameStockEntry* entry, int offsetX, int offsetY, BaseImage* image);
// The conversion tables' lookups, for tests: the clamp table and the five factor tables.
int LookUpYuvClamp(int value);  // value -512 .. 767
void ConvertYuvPixel(int y, int u, int v, std::uint8_t* blue, std::uint8_t* green, std::uint8_t* red);

// The movie module (KvMovie.cpp).
int OpenMovie(const int* imageFlags, const char* path, int* width, int* height, int option, void* loaderThreadContext);
int StartMoviePlayback(int handle, int playType, int resumeOnly);
int PauseMoviePlayback(int handle, int keepResume);
int SetMovieFrameCallback(int handle, MovieFrameCallback callback, int userValue);
MovieHandleRecord* LookUpMovieHandleRecord(int handle);
int DisableMovieYuvSurface(int handle);
int ReleaseMovieHandleRecord(HandleRecordHeader* record);

// The movie framework's side of a movie (KvMovieDirectShow.cpp): the layer's filter graph renders the file into
// the engine's renderer filter (KvMovieRenderer.h), whose newest frame the update hands to the frame callback.
int OpenMovieWithDirectShow(MovieHandleRecord* record, const char* path, int* width, int* height,
                            void* loaderThreadContext);
int StartDirectShowMovie(MovieHandleRecord* record);    // 0
int PauseDirectShowMovie(MovieHandleRecord* record);    // 0
int UpdateDirectShowMovie(MovieHandleRecord* record);   // 0
int ReleaseDirectShowMovie(MovieHandleRecord* record);  // 0

// Graphics' frame callback (KvGraphicsMovie.cpp).
int UploadMovieFrameToGraphic(MovieHandleRecord* record, int graphic);
