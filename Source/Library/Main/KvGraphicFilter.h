// Image filters and blends of graphics: the typed parameter block, the run context, the dispatcher and its
// planning decisions, the software images, and the per-type software forms. Internal to the engine; the game
// reaches filters only through ApplyGraphicFilter (KvGraphics.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "Library/Main/KvBaseImage.h"
#include "Platform/KTypes.h"

// ---------------------------------------------------------------------------------------------------------------
// Types

enum GraphicFilterType {
  kFilterMono = 0,
  kFilterGauss = 1,
  kFilterDownScale = 2,
  kFilterBrightClip = 3,
  kFilterHsb = 4,
  kFilterInvert = 5,
  kFilterLevel = 6,
  kFilterTwoColor = 7,
  kFilterGradientMap = 8,
  kFilterPremultipliedAlpha = 9,
  kFilterInterpolatedAlpha = 10,
  kFilterTypeCount = 11,
};

enum GraphicBlendType {
  kBlendNormal = 0,
  kBlendRgbaMix = 1,
  kBlendMultiple = 2,
  kBlendDifference = 3,
  kBlendAdd = 4,
  kBlendScreen = 5,
  kBlendOverlay = 6,
  kBlendDodge = 7,
  kBlendBurn = 8,
  kBlendDarken = 9,
  kBlendLighten = 10,
  kBlendSoftLight = 11,
  kBlendHardLight = 12,
  kBlendExclusion = 13,
  kBlendNormalAlphaCh = 14,
  kBlendAddAlphaCh = 15,
  kBlendMultipleAOnly = 16,
  kBlendTypeCount = 17,
};

inline constexpr int kFilterCompareLess = 2;     // the comparison numbers of the device's compare functions
inline constexpr int kFilterCompareGreater = 5;

// The further arguments of one filter or blend, read by type from the caller's list and converted as the type's
// function takes them. Only the fields of the run's type are meaningful.
struct GraphicFilterParams {
  float MonoCb, MonoCr;             // the caller's -255..255 x 100 / 255
  int GaussWidth;                   // as given; the filter normalises it to 8, 16 or 32
  float GaussStrength;              // the caller's strength / 100
  int DownScaleFactor;              // as given; normalised to 2, 4 or 8
  int ClipComparison;               // kFilterCompareLess or kFilterCompareGreater
  float ClipThreshold;              // 0..255
  int ClipFill;                     // 0 or 1
  float ClipFillColor[4];           // R, G, B, alpha, each 0..1
  int HsbMode;                      // 0 shift the hue, 1 set it
  float HsbHue;                     // degrees
  float HsbSaturation, HsbBrightness;  // the caller's -255..255 x 100 / 255
  float LevelMin, LevelMax, LevelOutMin, LevelOutMax;  // 0..255
  float LevelGamma;                 // the caller's gamma x 100, / 100
  float TwoColorThreshold;          // 0..255
  float TwoColor1[4], TwoColor2[4];  // R, G, B, alpha, each 0..1
  int GradientGraphic, GradientReverse;
  int MixSelectors[4];              // RGBA mix: R, G, B, A of the result, each 0..7
};

// Reads the arguments that follow the type in a filter or blend call into a parameter block; 0, -1 for a type
// outside its range (the block is then zeroed).
int ReadGraphicFilterArguments(int isBlend, int type, std::va_list args, GraphicFilterParams* params);
int MakeGraphicFilterParams(GraphicFilterParams* params, int isBlend, int type, ...);  // the same, variadic

// One run of the dispatcher, handed to every per-pass function.
struct FilterRunContext {
  int IsBlend;
  int Type;
  int Source;          // the pass's source (graphic or shadow map)
  int BlendGraphic;    // -1 for a filter run
  int Destination;     // where the pass writes
  float BlendRatio;    // 0..1
  int PassIndex;
  int SourceX1, SourceY1, SourceX2, SourceY2;  // the clipped source rectangle, right and bottom exclusive
  int BlendX, BlendY;  // where the blend graphic's texels start (placed mode)
  int BlendPositionMode;  // 0 the blend graphic is stretched over the rectangle, otherwise placed 1:1
  int DestX, DestY;
  int ResultWidth, ResultHeight;
  BaseImage SourceImage, BlendImage, ResultImage;  // software path only; 32-bit ARGB
};

// ---------------------------------------------------------------------------------------------------------------
// The dispatcher

// Filters or blends the source rectangle (x1, y1)-(x2, y2) into the destination at (destX, destY). blendRatio
// 0..255 (clamped). 0 when the run completed or nothing was left after clipping; -1 for invalid input (nothing
// changed), a pass that could not be prepared, or a type function that failed.
int RunGraphicFilter(int isBlend, int source, int blendGraphic, int destination, int blendRatio, int type, int x1,
                     int y1, int x2, int y2, int blendX, int blendY, int blendPositionMode, int destX, int destY,
                     const GraphicFilterParams* params);

// The pass plan of a run: how many passes, whether they go through work targets, where each pass writes and
// whether the result is copied into the destination at the end. Pure decisions, shared by both forms.
struct FilterPassPlan {
  int PassCount;
  int WorkFlag;
};
FilterPassPlan PlanGraphicFilterPasses(int isBlend, int type, const GraphicFilterParams* params, int sourceX1,
                                       int sourceY1, int destX, int destY, int sourceIsDestination,
                                       int inPlaceAllowed, int shadersInUse);
enum FilterPassOutput { kPassOutputDestination = 0, kPassOutputWorkSlot0 = 1, kPassOutputWorkSlot1 = 2 };
// The output decision of PrepareFilterPass. sourceIsGraphic: the caller's source is a graphic (not a shadow map);
// destinationIsDrawTarget: the destination is a draw-target graphic or a shadow map.
FilterPassOutput ChooseFilterPassOutput(int passIndex, int passCount, int workFlag, int sourceIsGraphic,
                                        int destinationIsSource, int destinationIsDrawTarget);
// 1 when the last pass wrote somewhere else than the destination, so that the result must be copied there.
int NeedsFilterCopyBack(int lastOutputIsDestination, int typeResult);
// The source rectangle of a pass: the caller's for pass 0, then where the previous pass wrote.
void GetFilterPassSourceRect(const FilterRunContext* context, int passIndex, int* x1, int* y1, int* x2, int* y2);

// Normalised parameters shared by the dispatcher's clipping and the filters.
int NormalizeGaussWidth(int width);        // 8, 16 or 32
int NormalizeDownScaleFactor(int factor);  // 2, 4 or 8

// ---------------------------------------------------------------------------------------------------------------
// The device form (the filter shaders, KvGraphicFilterDevice).

int AreFilterShadersInUse();  // 1 when filters run as pixel shaders on the device
// Runs the passes of one run on the device; the dispatcher has validated and clipped the run, planned its passes
// and saved the settings-level draw states. What is the device's own: resolving a multisampled draw target that
// the run reads, opening a scene, saving and restoring render targets and the depth surface, each pass's output
// (PrepareFilterPass) and source rectangle (GetFilterPassSourceRect), the type's shader
// (GetFilterShaderFileName, GetBlendShaderFileName, ChooseRgbaMixShader) and the copy-back (NeedsFilterCopyBack).
// 0, -1 when a pass could not be prepared or the type's shader failed.
int RunGraphicFilterPassesOnDevice(FilterRunContext* context, const GraphicFilterParams* params,
                                   const FilterPassPlan* plan);
// Where the pass context->PassIndex of a run draws: the destination or a work target (ChooseFilterPassOutput,
// made when missing) into *output; a tiled source (or a cut of a larger picture) is first flattened into a work
// target, which replaces *currentSource. The context holds the caller's source and destination meanwhile; without
// filter shaders the output is the destination. 0, -1 for an invalid source or destination or a work target that
// cannot be made (logged).
int PrepareFilterPass(FilterRunContext* context, int passCount, int workFlag, int* currentSource, int* output);
// Reads the rectangle of a graphic whose pixels live in device textures into an ARGB image; 0, -1.
int ReadDeviceGraphicToBaseImage(int graphic, BaseImage* image, int x1, int y1, int x2, int y2);
int IsShadowMapHandle(int handle);                       // 1 for a live shadow map
int QueryShadowMapSize(int handle, int* width, int* height);  // 0, -1

// ---------------------------------------------------------------------------------------------------------------
// Software images

// The rectangle (the whole graphic when rect is NULL) as a new 32-bit ARGB base image; pixels outside the
// graphic are transparent black. 0, -1 (invalid or loading graphic, no memory, failed read-back).
int ReadGraphicToBaseImage(int graphic, BaseImage* image, const K_RECT* rect);
// Where a run's result image comes from.
enum FilterResultKind {
  kResultFromDestination = 0,  // the destination's rectangle, so that pixels left unwritten keep its content
  kResultFresh = 1,            // a new image, transparent black
  kResultInSource = 2,         // the source image itself: per-pixel forms write over the pixel they read
};
// SourceImage, BlendImage (blend runs) and ResultImage of the context; a negative width or height means the
// source rectangle's. 0, -1 (nothing left allocated).
int PrepareFilterImages(FilterRunContext* context, FilterResultKind result, int resultWidth, int resultHeight);
int WriteFilterResult(FilterRunContext* context);  // uploads the result at (DestX, DestY), frees the images; 0, -1
void ReleaseFilterImages(FilterRunContext* context);

// ---------------------------------------------------------------------------------------------------------------
// Software forms: each reads the context's images and writes its result image. The kernels work on 32-bit ARGB
// images (bytes B, G, R, A) of equal size.

int RunSoftwareFilter(FilterRunContext* context, const GraphicFilterParams* params);  // 0, -1
int RunSoftwareBlend(FilterRunContext* context, const GraphicFilterParams* params);   // 0, -1
// The blends of two graphics by blend mode (types 0 and 2..16, the context's Type; not the channel mix): the
// source rectangle combined with the blend image into the destination. 0, -1 for another type or no memory.
int BlendGraphicsByMode(FilterRunContext* context);

// The Gauss weights in use: the cached float weights and their integer form; rebuilt only on change.
struct FilterGaussWeights {
  float Weights[16];
  float Strength;
  int Width;
  int BuildCount;  // how often the weights were computed (tests see the cache)
};
extern FilterGaussWeights GaussWeightCache;
int UpdateGaussWeights(int width, float strength);  // 0; leaves the cache alone for a strength below 1e-7

struct FilterLevelTable {
  int Table[256];
  float Gamma;
  int BuildCount;
};
extern FilterLevelTable LevelSoftwareTable;

// Kernels on ARGB images of the same size; the destination may be the source.
int GaussBlurARGB8(const BaseImage* source, BaseImage* destination, int width, float strength);  // 0, -1 no memory
void HsbAdjustARGB8(const BaseImage* source, BaseImage* destination, int mode, float hue, float saturation,
                    float brightness);

// ---------------------------------------------------------------------------------------------------------------
// Filter shader selection: which pixel shader of the built-in filter archive each type, parameter and pass uses.

// The shader file of a filter pass; NULL for a type outside 0..10.
const char* GetFilterShaderFileName(int type, const GraphicFilterParams* params, int passIndex);
const char* GetBlendShaderFileName(int type);  // blend types 0 and 2..16; NULL for 1 (the mix) and others

// The RGBA mix's shader for four selectors: a precompiled one (all four from one graphic's channels 0..3), a named
// one, or the base shader that chooses by its constants; Swap exchanges source and blend graphic for the draw, and
// Selectors are the ones the shader's constants receive.
struct RgbaMixShaderChoice {
  int Precompiled;  // 64 R + 16 G + 4 B + A, or -1 for a named shader
  char Name[32];    // the named shader's file when Precompiled is -1
  int Swap;
  int Selectors[4];
};
int ChooseRgbaMixShader(const int selectors[4], RgbaMixShaderChoice* choice);  // 0, -1 for a selector outside 0..7

// ---------------------------------------------------------------------------------------------------------------
// The device form's own pieces

// A filter program of the second built-in archive as a new pixel-shader handle; -1 when the archives cannot be
// opened, the file is missing, there is no device with programmable shaders or graphics are not started.
int CreateFilterShaderHandle(const char* fileName);
// Test switches: a program file name that CreateFilterShaderHandle treats as missing (NULL none), and the start-up
// self-test's read-back made to fail.
extern const char* FilterShaderHiddenForTest;
extern int FilterSelfTestReadBackFailsForTest;
extern int FilterShaderDrawCount;  // quads drawn with filter shaders (tests see which form ran)

// The level filter's 256 x 1 table graphic (-1 until made; set back to -1 when deleted) and the gamma it holds.
struct FilterLevelTableGraphic {
  int Graphic;
  float Gamma;
  int BuildCount;
};
extern FilterLevelTableGraphic LevelTableGraphic;
void BuildLevelTable(FilterLevelTable* table, float gamma);  // entry i = (i / 255)^(1 / gamma) x 255, truncated

// The HSB filter's values as both forms take them: hue in sixths of a turn, saturation factor and brightness, and
// their integer forms (hue in 1536 steps a turn, saturation with 256 unchanged, brightness in 256ths).
struct HsbIntegerForm {
  float Hue6, Saturation, Brightness;
  int Hi, Sf, Bi;
};
void GetHsbIntegerForm(int mode, float hue, float saturation, float brightness, HsbIntegerForm* form);
