// Graphics family: the interpolation of an attribute along a row of pixels for the row kernels of
// KD3D9FilterShaped.cpp, on the widest vectors the processor offers (KD3D9RowInputs.cpp).
#pragma once

// out[l] = float(base + slope * (x + l - planeX)) for l = 0 .. n - 1 rounded up to a multiple of four, the
// products and sums in doubles as the general path's planes give them (x + l is exact, then planeX is taken
// off). `out` need not be aligned.
void K_D3D9InterpolateRow(double base, double slope, int x, double planeX, float* out, int n);

// out[l] = value for l = 0 .. n - 1 rounded up to a multiple of four; `out` need not be aligned.
void K_D3D9FillRow(float value, float* out, int n);
