// Graphics family: the interpolation of an attribute along a row of pixels for the row kernels of
// KD3D9FilterShaped.cpp, on the widest vectors the processor offers (KD3D9RowInputs.cpp).
#pragma once

// out[l] = float(base + slope * dx[l]) for l = 0 .. n - 1 rounded up to a multiple of four (dx holds that many),
// the products and sums in doubles as the general path's planes give them. `out` need not be aligned.
void K_D3D9InterpolateRow(double base, double slope, const double* dx, float* out, int n);

// True narrows the interpolation to SSE2 (tests run both), false restores the start-up choice.
void K_D3D9SetRowInputsSse2Only(bool only);
