// Number helpers and the vector and matrix library in 32-bit floats.
//
// Depends on nothing but the C library's math. State: the screen size from which the projection builders take
// their default aspect.
#include "Library/Main/KvMath.h"

#include <climits>
#include <cmath>

namespace {

// The screen size that DefaultAspect divides; both fields stay 0 until SetMatrixAspectScreenSize
// stores a size.
struct MathState {
  int screenWidth;   // 0 until graphics sets it
  int screenHeight;  // 0 until graphics sets it
} mathState = {0, 0};

// Any aspect of 0 or more is kept as given, 0 included. A negative or NaN aspect fails the test
// and takes height / width, for example 480 / 640 = 0.75. With no screen size stored it takes
// 0.75, so nothing divides by a zero width.
float DefaultAspect(float aspect) {
  if (aspect >= 0.0f) return aspect;
  if (mathState.screenWidth == 0 || mathState.screenHeight == 0) return 0.75f;
  return static_cast<float>(mathState.screenHeight) / static_cast<float>(mathState.screenWidth);
}

void ClearMatrix(Matrix4* matrix) {
  for (auto& row : matrix->m)
    for (float& value : row) value = 0.0f;
}

// Normalises in place; false (vector untouched) when it has no direction.
bool NormalizeInPlace(Vector3* v) {
  float length = SqrtFloat(v->x * v->x + v->y * v->y + v->z * v->z);
  // The first test rejects both a zero length and NaN. The second rejects an infinite length,
  // which squares too large for a float produce.
  if (!(length > 0.0f) || !std::isfinite(length)) return false;
  v->x /= length;
  v->y /= length;
  v->z /= length;
  return true;
}

}  // namespace

// The conversion instruction truncates whatever the rounding mode, so the mode is never read or changed. Only
// values that fit are converted: NaN and out-of-range values give INT_MIN, the x86 "integer indefinite" value,
// without the undefined behaviour of a C++ cast.
int TruncateDoubleToInt(double value) {
  // Both bounds are exclusive and lie one past the int range, so anything that truncates into
  // range is kept: -2147483648.9 gives INT_MIN and 2147483647.9 gives INT_MAX. Values such as 3e9
  // and NaN fail the test and give INT_MIN.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT_MIN;
  return static_cast<int>(value);
}

// Widening a float to double is exact, so the range check sees the same value.
int TruncateFloatToInt(float value) { return TruncateDoubleToInt(static_cast<double>(value)); }

int TruncateFloat4ToInt4(const float* values, int* out) {
  for (int i = 0; i < 4; ++i) out[i] = TruncateFloatToInt(values[i]);
  return 0;
}

int TruncateDouble4ToInt4(const double* values, int* out) {
  for (int i = 0; i < 4; ++i) out[i] = TruncateDoubleToInt(values[i]);
  return 0;
}

int AbsInt(int value) {
  // Negating in unsigned arithmetic avoids the signed overflow of -INT_MIN. INT_MIN comes back as
  // INT_MIN.
  return value < 0 ? static_cast<int>(0u - static_cast<unsigned int>(value)) : value;
}

float AbsFloat(float value) { return std::fabs(value); }
float SqrtFloat(float value) { return std::sqrt(value); }

// Both values are computed in double and then narrowed to float.
int SinCosFloat(float angle, float* sine, float* cosine) {
  double a = static_cast<double>(angle);
  *sine = static_cast<float>(std::sin(a));
  *cosine = static_cast<float>(std::cos(a));
  return 0;
}

float PowFloat(float x, float y) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))); }
float Atan2Float(float y, float x) {
  return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}
float ExpFloat(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float AcosFloat(float x) { return static_cast<float>(std::acos(static_cast<double>(x))); }
double Log10Double(double x) { return std::log10(x); }

// The 128-bit product is always exact. out[0] receives the least significant 32 bits and out[3]
// the most significant.
int MultiplyU64ToU128(std::uint64_t a, std::uint64_t b, std::uint32_t* out) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint32_t>(product >> (32 * i));
  return 0;
}

// Exact for every dividend: the compiler's 128-bit division, whose quotient is cut to its low 64 bits.
int DivideU128ByU64(const std::uint32_t* dividend, std::uint64_t divisor, std::uint64_t* out) {
  // A zero divisor sets the quotient to 0 and returns -1 rather than dividing.
  if (divisor == 0) {
    *out = 0;
    return -1;
  }
  unsigned __int128 value = 0;
  // The words are read from out[3] down to out[0], the order MultiplyU64ToU128 writes them.
  // Dividing its product by b therefore gives back a.
  for (int i = 3; i >= 0; --i) value = (value << 32) | dividend[i];
  *out = static_cast<std::uint64_t>(value / divisor);
  return 0;
}

int SetMatrixAspectScreenSize(int width, int height) {
  mathState.screenWidth = width;
  mathState.screenHeight = height;
  return 0;
}

int SetMatrixIdentity(Matrix4* matrix) {
  ClearMatrix(matrix);
  for (int i = 0; i < 4; ++i) matrix->m[i][i] = 1.0f;
  return 0;
}

// The result is built in a local matrix, so destination may be the same object as a or b. A null
// destination does nothing and still returns 0.
int MultiplyMatrix(Matrix4* destination, const Matrix4* a, const Matrix4* b) {
  if (destination == nullptr) return 0;
  Matrix4 result;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      result.m[r][c] = a->m[r][0] * b->m[0][c] + a->m[r][1] * b->m[1][c] + a->m[r][2] * b->m[2][c] +
                       a->m[r][3] * b->m[3][c];
  *destination = result;
  return 0;
}

// The local copy lets a matrix be transposed in place.
int TransposeMatrix(Matrix4* destination, const Matrix4* source) {
  Matrix4 result;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) result.m[r][c] = source->m[c][r];
  *destination = result;
  return 0;
}

// Builds the adjugate from cofactors, then takes the determinant as row 0 of the source dotted
// with column 0 of the adjugate. All of source is read before destination is written, so both may
// be the same matrix. A determinant within 1e-7 of zero returns -1 and leaves destination
// untouched.
int InvertMatrix(Matrix4* destination, const Matrix4* source) {
  const float* m = &source->m[0][0];
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  float determinant = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (determinant > -1e-7f && determinant < 1e-7f) return -1;
  float scale = 1.0f / determinant;
  for (int i = 0; i < 16; ++i) destination->m[i / 4][i % 4] = inv[i] * scale;
  return 0;
}

// With row vectors, m[2][3] = 1 copies view z into w, and depth maps near to 0 and far to 1. For
// near 1 and far 101: m[2][2] = 1.01 and m[3][2] = -1.01, so z = 101 gives 101 / 101 = 1. The
// aspect is height / width, so x is narrowed on a wide screen.
int BuildPerspectiveMatrix(Matrix4* matrix, float fovY, float nearZ, float farZ, float aspect) {
  aspect = DefaultAspect(aspect);
  float sine, cosine;
  SinCosFloat(fovY / 2.0f, &sine, &cosine);
  // Rejects near equal to far, and field-of-view angles whose half-angle sine is near zero, where
  // the cotangent would be infinite. The matrix is left untouched.
  if (std::fabs(farZ - nearZ) < 0.0001f || std::fabs(sine) < 0.0001f) return -1;
  float cotangent = cosine / sine;
  ClearMatrix(matrix);
  matrix->m[0][0] = aspect * cotangent;
  matrix->m[1][1] = cotangent;
  matrix->m[2][2] = farZ / (farZ - nearZ);
  matrix->m[2][3] = 1.0f;
  matrix->m[3][2] = -matrix->m[2][2] * nearZ;
  return 0;
}

int BuildOrthographicMatrix(Matrix4* matrix, float size, float nearZ, float farZ, float aspect) {
  aspect = DefaultAspect(aspect);
  // A zero size or aspect would divide by zero and fill the matrix with infinities.
  if (std::fabs(nearZ - farZ) < 0.0001f || size == 0.0f || aspect == 0.0f) return -1;
  ClearMatrix(matrix);
  matrix->m[0][0] = 2.0f / (size / aspect);
  matrix->m[1][1] = 2.0f / size;
  matrix->m[2][2] = 1.0f / (farZ - nearZ);
  matrix->m[3][2] = nearZ / (nearZ - farZ);
  matrix->m[3][3] = 1.0f;
  return 0;
}

// Maps clip coordinates in -1..1 to pixels around the given centre. y is negated so that clip up
// becomes screen down.
int BuildViewportMatrix(Matrix4* matrix, float centerX, float centerY, float width, float height) {
  ClearMatrix(matrix);
  matrix->m[0][0] = width * 0.5f;
  matrix->m[1][1] = height * -0.5f;
  matrix->m[2][2] = 1.0f;
  matrix->m[3][3] = 1.0f;
  matrix->m[3][0] = centerX;
  matrix->m[3][1] = centerY;
  return 0;
}

// z points from the eye to the target, x = up × z, and y = z × x. These cross products come before
// normalisation, which changes only lengths, not directions. The axes fill columns 0 to 2, and row
// 3 holds -axis · eye so the eye maps to the origin. On a degenerate input the matrix becomes the
// identity and the call returns -1.
int BuildLookAtMatrix(Matrix4* matrix, const Vector3* eye, const Vector3* target, const Vector3* up) {
  Vector3 z, x, y;
  SubtractVector(&z, target, eye);
  CrossProductVector(&x, up, &z);
  CrossProductVector(&y, &z, &x);
  // An eye on the target, or an up parallel to the view, has no axis to divide by.
  if (!NormalizeInPlace(&z) || !NormalizeInPlace(&x) || !NormalizeInPlace(&y)) {
    SetMatrixIdentity(matrix);
    return -1;
  }
  const Vector3 axes[3] = {x, y, z};
  for (int c = 0; c < 3; ++c) {
    matrix->m[0][c] = axes[c].x;
    matrix->m[1][c] = axes[c].y;
    matrix->m[2][c] = axes[c].z;
    matrix->m[3][c] = -DotProductVector(&axes[c], eye);
  }
  matrix->m[0][3] = 0.0f;
  matrix->m[1][3] = 0.0f;
  matrix->m[2][3] = 0.0f;
  matrix->m[3][3] = 1.0f;
  return 0;
}

// The plane is (n, d) with n · p + d = 0 for points p on it. A normal with no direction gives the
// all-zero plane.
Float4* CreatePlaneFromPointNormal(Float4* plane, const Vector3* point, const Vector3* normal) {
  Vector3 n = *normal;
  if (!NormalizeInPlace(&n)) {
    *plane = {0.0f, 0.0f, 0.0f, 0.0f};
    return plane;
  }
  *plane = {n.x, n.y, n.z, -DotProductVector(&n, point)};
  return plane;
}

// A source with no direction gives the zero vector. Working on a copy lets destination alias
// source.
int NormalizeVector(Vector3* destination, const Vector3* source) {
  Vector3 v = *source;
  if (!NormalizeInPlace(&v)) v = {0.0f, 0.0f, 0.0f};
  *destination = v;
  return 0;
}

// The test is on the squared length, so lengths below about 3.2e-4 give (-1, -1, -1) instead of a
// unit vector.
Vector3* NormalizeVectorChecked(Vector3* destination, float x, float y, float z) {
  float square = x * x + y * y + z * z;
  if (square < 1e-7f) {
    *destination = {-1.0f, -1.0f, -1.0f};
    return destination;
  }
  float length = SqrtFloat(square);
  *destination = {x / length, y / length, z / length};
  return destination;
}

// Lengths below about 3.2e-4, whose squares fall under 1e-7, are reported as 0.
float GetVectorLength(float x, float y, float z) {
  float square = x * x + y * y + z * z;
  if (square < 1e-7f) return 0.0f;
  return SqrtFloat(square);
}

int SubtractVector(Vector3* destination, const Vector3* a, const Vector3* b) {
  *destination = {a->x - b->x, a->y - b->y, a->z - b->z};
  return 0;
}

int CrossProductVector(Vector3* destination, const Vector3* a, const Vector3* b) {
  InlineVectorCross(destination, a, b);
  return 0;
}

float DotProductVector(const Vector3* a, const Vector3* b) { return a->x * b->x + a->y * b->y + a->z * b->z; }

// Treats the point as a row vector with w = 1 and adds the translation row. The result is not
// divided by w, and the copy in s allows destination == source.
int TransformVector(Vector3* destination, const Vector3* source, const Matrix4* matrix) {
  const auto& m = matrix->m;
  Vector3 s = *source;
  *destination = {s.x * m[0][0] + s.y * m[1][0] + s.z * m[2][0] + m[3][0],
                  s.x * m[0][1] + s.y * m[1][1] + s.z * m[2][1] + m[3][1],
                  s.x * m[0][2] + s.y * m[1][2] + s.z * m[2][2] + m[3][2]};
  return 0;
}

// Treats the vector as having w = 0, so the translation row is left out.
int TransformVectorRotation(Vector3* destination, const Vector3* source, const Matrix4* matrix) {
  const auto& m = matrix->m;
  Vector3 s = *source;
  *destination = {s.x * m[0][0] + s.y * m[1][0] + s.z * m[2][0], s.x * m[0][1] + s.y * m[1][1] + s.z * m[2][1],
                  s.x * m[0][2] + s.y * m[1][2] + s.z * m[2][2]};
  return 0;
}

// Returns all four components, including w, with no divide, so the caller does the perspective
// divide.
int TransformVector4(Vector3* outXyz, float* outW, const Vector3* inXyz, float inW, const Matrix4* matrix) {
  const auto& m = matrix->m;
  Vector3 s = *inXyz;
  float result[4];
  for (int c = 0; c < 4; ++c) result[c] = s.x * m[0][c] + s.y * m[1][c] + s.z * m[2][c] + inW * m[3][c];
  *outXyz = {result[0], result[1], result[2]};
  *outW = result[3];
  return 0;
}

// Negative widths and heights are first collapsed to zero, then each edge is clamped into clip.
// For example, {-10, 5, 50, 300} in {0, 0, 640, 480} gives {0, 5, 50, 300}. A rectangle wholly
// outside ends with zero size on the clip edge: {700, 10, 800, 20} gives left = right = 640.
int ClipRectToRect(K_RECT* rect, const K_RECT* clip) {
  if (rect->right < rect->left) rect->right = rect->left;
  if (rect->bottom < rect->top) rect->bottom = rect->top;
  if (rect->bottom > clip->bottom) rect->bottom = clip->bottom;
  else if (rect->bottom < clip->top) rect->bottom = clip->top;
  if (rect->top > clip->bottom) rect->top = clip->bottom;
  else if (rect->top < clip->top) rect->top = clip->top;
  if (rect->right > clip->right) rect->right = clip->right;
  else if (rect->right < clip->left) rect->right = clip->left;
  if (rect->left > clip->right) rect->left = clip->right;
  else if (rect->left < clip->left) rect->left = clip->left;
  return 0;
}
