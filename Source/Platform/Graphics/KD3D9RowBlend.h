// Graphics family: the alpha test and blending of shaded rows into 32-bit ARGB targets (KD3D9RowBlend.cpp), for
// the row kernels of KD3D9FilterShaped.cpp: a row of shader colours written as the general path writes each pixel
// (UnitToByte of the alpha against the reference, then every blend factor and operation of the device in floats,
// the target read as byte / 255), four pixels at a time.
#pragma once

#include "Platform/Graphics/KD3D9Pipeline.h"

struct K_D3D9RowBlend {
  bool alphaTest = false;
  K_DWORD alphaFunc = 0, alphaRef = 0;
  bool blend = false;
  K_DWORD srcBlend = 0, dstBlend = 0, blendOp = 0;           // colour; the destination factor as it takes effect
  K_DWORD srcBlendAlpha = 0, dstBlendAlpha = 0, blendOpAlpha = 0;  // alpha (the colour's without separate alpha)
  float constant[4] = {};                                     // BLENDFACTOR as R, G, B, A
  bool opaqueTarget = false;                                  // X8R8G8B8: alpha reads 1 and writes 255
};

// The write of the render states `rs` into `target`: false when the target is not 32-bit ARGB or XRGB, or when
// the write is not all four channels.
bool K_D3D9MakeRowBlend(const K_DWORD* rs, const K_D3D9SurfaceView& target, K_D3D9RowBlend* out);

// Pixels x .. x + n - 1 of row y from the colour rows rgba[0..3] (R, G, B, A; lane i for pixel x + i, readable in
// whole blocks of four lanes).
void K_D3D9WriteRowBlended(const K_D3D9RowBlend& write, const K_D3D9SurfaceView& target, const float* const rgba[4],
                           int x, int y, int n);
// (The sprite blend runs eight pixels at a time where the processor has AVX2: KProcessorHasAvx2, KConcurrency.h.)
