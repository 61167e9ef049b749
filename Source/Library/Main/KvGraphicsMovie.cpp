// The movie graphic: a graphic loaded from a file that is no picture shows the file as a movie. The movie module
// calls back here with each due frame, which is copied into the graphic's pixels.
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMovieInternal.h"

int OpenMovieAsGraphic(GraphicLoadParams* params, int handle, const char* fileName, int reservedFlag, int movieOption,
                       int onLoaderThread) {
  int width = 0, height = 0;
  const int movie = OpenMovie(params->MovieSettings, fileName, &width, &height, movieOption,
                              onLoaderThread ? params : nullptr);
  if (movie == -1) return WriteLogFormat("右記のグラフィックファイルのロードに失敗しました：%s \n", fileName);
  const MovieHandleRecord* record = LookUpMovieHandleRecord(movie);
  const bool alphaLayout = params->MovieSettings[0] != 0;
  GraphicCreateParams create = params->Create.Create;
  create.ColorBitDepth = Screen.ColorBitDepth != 0 ? Screen.ColorBitDepth : 16;
  // Only a 32-bit frame of the movie framework's renderer carries alpha of its own.
  create.AlphaChannel = params->MovieSettings[1] != 0 && record->TheoraFlag == 0 && record->FrameImage != nullptr &&
                                record->FrameImage->Format.AlphaWidth != 0 ? 1 : 0;
  create.ChannelBitDepth = 0;
  create.AlphaTest = 0;
  create.CubeMap = 0;
  create.ManagedPool = 0;
  create.Initialized = 1;
  // On the device the decoder's frames are stretched into the texture, which must then be a draw target.
  if (record->TheoraFlag && !alphaLayout && Screen.HardwareRendering) create.DrawTarget = 1;
  if (alphaLayout) {
    width /= 2;
    create.AlphaChannel = 1;
  }
  if (CreateGraphicImage(&create, handle, width, height, reservedFlag, create.AlphaChannel, 0, 0, 1,
                         onLoaderThread) != 0) {
    DeleteHandle(movie);
    return WriteLogFormat("右記のグラフィックファイルの格納用グラフィック領域の作成に失敗しました：%s", fileName);
  }
  GraphicHandleRecord* graphic = LookUpGraphicHandle(handle, 1);
  if (graphic == nullptr) {
    DeleteHandle(movie);
    return -1;
  }
  graphic->MovieHandle = movie;
  SetMovieFrameCallback(movie, UploadMovieFrameToGraphic, handle);
  return 0;
}

int UploadMovieFrameToGraphic(MovieHandleRecord* record, int handle) {
  GraphicHandleRecord* graphic = LookUpGraphicHandle(handle, 0);
  if (graphic == nullptr || graphic->Store == nullptr) return 0;
  const bool alphaLayout = record->RightHalfAlpha != 0;
  if (record->TheoraFlag) {
    // The device's YUV surface comes with the engine's Direct3D layer; until then every movie frame reaches the
    // graphic through the frame image, on the device as on the software renderer.
    if (ConvertTheoraFrameToImage(record->Theora, 1, 0, nullptr) == 0 && !graphic->Store->Params.Software) return 0;
  }
  const BaseImage* frame = record->FrameImage;
  if (frame == nullptr || frame->Pixels == nullptr) return 0;
  BaseImage colour = *frame, alpha = {};
  colour.OwnsPixels = 0;
  if (alphaLayout) {
    colour.Width = frame->Width / 2;
    alpha = colour;
    alpha.Pixels = frame->Pixels + static_cast<std::ptrdiff_t>(colour.Width) * frame->Format.BytesPerPixel;
  }
  const K_RECT rect = {0, 0, colour.Width, colour.Height};
  return TransferImageToGraphic(&colour, 0, handle, nullptr, nullptr, nullptr, &rect, 0, 0, 0,
                                alphaLayout ? &alpha : nullptr, 0, 0, 0, 0);
}
