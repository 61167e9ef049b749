// The movie graphic: a graphic loaded from a file that is no picture shows the file as a movie. The movie module
// calls back here with each due frame, which is copied into the graphic's pixels.
#include "Library/Main/KvGraphicsDevice.h"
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
  // The open converted the first frame before the graphic was there: the first update brings it in.
  if (record->TheoraFlag) {
    record->Theora->ImageDone = 0;
    record->Theora->SurfaceDone = 0;
  }
  return 0;
}

namespace {

// The decoder's YUV surface stretched by the device onto the graphic's texture, which converts it to RGB; -1 when
// there is no surface, no device, or the graphic is no single draw-target tile that the picture fills.
int StretchMovieSurfaceIntoGraphic(TheoraDecoder* decoder, GraphicImageStore* store) {
  auto* surface = static_cast<K_IDirect3DSurface9*>(GetTheoraYuvSurface(decoder));
  if (surface == nullptr || D3D.Device == nullptr || store->TileCount != 1) return -1;
  const GraphicTextureTile& tile = store->Tiles[0];
  auto* target = static_cast<K_IDirect3DSurface9*>(tile.Surfaces[0]);
  if (target == nullptr || tile.UsedWidth != store->Width || tile.UsedHeight != store->Height) return -1;
  // The surface may be a row or column larger than the picture, its sides being even.
  const K_RECT rect = {0, 0, tile.UsedWidth, tile.UsedHeight};
  return K_SUCCEEDED(D3D.Device->StretchRect(surface, &rect, target, &rect, K_D3DTEXF_NONE)) ? 0 : -1;
}

}  // namespace

int UploadMovieFrameToGraphic(MovieHandleRecord* record, int handle) {
  GraphicHandleRecord* graphic = LookUpGraphicHandle(handle, 0);
  if (graphic == nullptr || graphic->Store == nullptr) return 0;
  // The frame replaces the graphic's pixels: masked drawing held for it as the draw target lands first, or its
  // write-back would cover the frame with the picture as it was.
  FinishDeferredMaskDrawingForGraphic(handle);
  const bool alphaLayout = record->RightHalfAlpha != 0;
  const bool software = graphic->Store->Params.Software != 0;
  if (record->TheoraFlag && !software && !alphaLayout && WantsTheoraYuvSurface(record->Theora)) {
    if (ConvertTheoraFrameToImage(record->Theora, 0, 1, nullptr) == 0) return 0;
    if (StretchMovieSurfaceIntoGraphic(record->Theora, graphic->Store) == 0) return 0;
    // No surface after all (the device refused it again): the frame image below.
  }
  if (record->TheoraFlag) {
    if (ConvertTheoraFrameToImage(record->Theora, 1, 0, nullptr) == 0 && !software) return 0;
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
