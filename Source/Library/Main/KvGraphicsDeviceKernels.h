// The device's draw kernels: a graphic's tiles turned into textured triangles (plain, stretched or mirrored,
// rotated, on four free corners), the filled and outlined rectangle, and the caller-prepared vertices of the
// public user-vertex draw. Every kernel returns -1 without a device, else 0 unless told otherwise.
//
// Positions are screen pixels with the pixel centres at whole numbers. The 2D vertex layouts of the batch:
// 0 (28 bytes) x, y, z, rhw, diffuse, u, v; 1 (36 bytes) as 0 and a second coordinate set (the draw-target copy);
// 2 (48 bytes) x, y, z, rhw, diffuse, specular, then the blend graphic's, the drawn texture's and the copy's sets.
#pragma once

#include "Library/Main/KvGraphicsBase.h"

// The graphic with its top-left corner at (fx, fy); x, y are the same position as integers, which only decide
// whether the tiles must be clipped to the draw area. wholePixel: the integer call (filtering cannot blur).
int DrawGraphicHardware(GraphicHandleRecord* blend, int x, int y, float fx, float fy, GraphicHandleRecord* graphic,
                        int transparent, int wholePixel);
// The graphic mapped onto (fx1, fy1)-(fx2, fy2); a reversed pair mirrors it. -1 also for x1 = x2 or y1 = y2.
int DrawGraphicStretchedHardware(int x1, int y1, int x2, int y2, float fx1, float fy1, float fx2, float fy2,
                                 GraphicHandleRecord* graphic, GraphicHandleRecord* blend, int transparent,
                                 int wholePixel);
// The graphic scaled and turned (radians) about its centre, the centre at (x, y); turn mirrors left-right. -1 also
// for a scale of 0.
int DrawGraphicRotatedHardware(GraphicHandleRecord* graphic, int transparent, int x, int y, double scale,
                               double angle, GraphicHandleRecord* blend, int turn);
// The graphic on four corners: top-left, top-right, bottom-left, bottom-right.
int DrawGraphicQuadHardware(GraphicHandleRecord* graphic, int x1, int y1, int x2, int y2, int x3, int y3, int x4,
                            int y4, GraphicHandleRecord* blend, int transparent);
int DrawGraphicQuadFHardware(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                             GraphicHandleRecord* graphic, GraphicHandleRecord* blend, int transparent);
// One tile on four corners: two triangles for a parallelogram, an 8x8 grid otherwise.
int DrawGraphicQuadMeshHardware(const GraphicDrawPiece* piece, float x1, float y1, float x2, float y2, float x3,
                                float y3, float x4, float y4);
// columns x rows layout-1 vertices, row by row, drawn as indexed triangle strips. -1 below 2 columns or rows, or
// beyond what 16-bit indices and one strip of a row pair can hold.
int DrawIndexedStripGrid(int columns, const void* vertices, int rows);
// The rectangle between two corners (either order), clipped to the draw area, in a screen-format colour.
int FillRectangleHardware(int x1, int y1, int x2, int y2, unsigned int color);
// The one-pixel outline of the rectangle between two corners (either order); an empty rectangle has none.
int OutlineRectangleHardware(int x1, int y1, int x2, int y2, unsigned int color);
// Caller-supplied layout-0 vertices of `type`, textured by the tile of a graphic or untextured (NULL); flags are
// draw-state flags of the caller (bit 0 the graphic's transparency). A count that makes no primitive draws nothing.
int DrawUserPrimitiveHardware(int use3D, GraphicHandleRecord* graphic, const void* vertices, int count, int type,
                              int flags, int tile);
