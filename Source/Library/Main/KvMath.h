// Number helpers (truncation independent of the rounding mode, float wrappers, 128-bit arithmetic) and the
// engine's vector and matrix library in 32-bit floats, with the integer rectangle clipping of the draw kernels.
//
// Matrices are row-major and apply to row vectors (v' = v x M): the translation lies in row 3, and A x B applies
// A first.
#pragma once

#include <cstdint>

#include "Platform/KTypes.h"

struct Vector3 {
  float x, y, z;
};

struct Float4 {
  float x, y, z, w;  // a plane stores (a, b, c, d) with a*x + b*y + c*z + d = 0 on it
};

struct Matrix4 {
  float m[4][4];  // m[row][column]
};

// Numbers
int TruncateFloatToInt(float value);    // toward zero; NaN and values outside the int range give INT_MIN
int TruncateDoubleToInt(double value);  // the same for a double
int TruncateFloat4ToInt4(const float* values, int* out);    // four at once; 0
int TruncateDouble4ToInt4(const double* values, int* out);  // four at once; 0
int AbsInt(int value);                                     // |value|; INT_MIN stays INT_MIN
float AbsFloat(float value);                               // |value|
float SqrtFloat(float value);                              // square root
int SinCosFloat(float angle, float* sine, float* cosine);  // radians; both computed in double, rounded; 0
float PowFloat(float x, float y);                          // x^y
float Atan2Float(float y, float x);                        // atan2, radians
float ExpFloat(float x);                                   // e^x
float AcosFloat(float x);                                  // arc cosine, radians
double Log10Double(double x);                              // base-10 logarithm
int MultiplyU64ToU128(std::uint64_t a, std::uint64_t b,
                      std::uint32_t* out);  // a x b as four 32-bit words, least significant first; 0
int DivideU128ByU64(const std::uint32_t* dividend, std::uint64_t divisor,
                    std::uint64_t* out);  // low 64 bits of the quotient; divisor 0 stores 0 and gives -1; else 0

// Matrices
int SetMatrixAspectScreenSize(int width, int height);  // screen size for the default aspect; 0
int SetMatrixIdentity(Matrix4* matrix);                // 0
int MultiplyMatrix(Matrix4* destination, const Matrix4* a,
                   const Matrix4* b);  // a x b; destination may be a or b; NULL writes nothing; 0
int TransposeMatrix(Matrix4* destination, const Matrix4* source);  // in place allowed; 0
int InvertMatrix(Matrix4* destination, const Matrix4* source);  // -1, destination unchanged, when |det| < 1e-7
int BuildPerspectiveMatrix(Matrix4* matrix, float fovY, float nearZ, float farZ,
                           float aspect);  // left-handed; aspect < 0: default; 0 / -1
int BuildOrthographicMatrix(Matrix4* matrix, float size, float nearZ, float farZ,
                            float aspect);  // aspect < 0: default; -1 on near = far, size 0 or aspect 0
int BuildViewportMatrix(Matrix4* matrix, float centerX, float centerY, float width, float height);  // 0
int BuildLookAtMatrix(Matrix4* matrix, const Vector3* eye, const Vector3* target,
                      const Vector3* up);  // left-handed view; a degenerate axis leaves identity, -1

// Vectors
Float4* CreatePlaneFromPointNormal(Float4* plane, const Vector3* point,
                                   const Vector3* normal);  // zero normal gives (0, 0, 0, 0); returns plane
int NormalizeVector(Vector3* destination, const Vector3* source);  // zero vector gives (0, 0, 0); 0
Vector3* NormalizeVectorChecked(Vector3* destination, float x, float y,
                                float z);  // (-1, -1, -1) when x2+y2+z2 < 1e-7; returns destination
float GetVectorLength(float x, float y, float z);  // 0 when the squared length < 1e-7
int SubtractVector(Vector3* destination, const Vector3* a, const Vector3* b);       // a - b; 0
int CrossProductVector(Vector3* destination, const Vector3* a, const Vector3* b);  // a x b; 0
float DotProductVector(const Vector3* a, const Vector3* b);                        // a . b
int TransformVector(Vector3* destination, const Vector3* source,
                    const Matrix4* matrix);  // (x, y, z, 1) x M, w dropped; 0
int TransformVectorRotation(Vector3* destination, const Vector3* source,
                            const Matrix4* matrix);  // (x, y, z) x upper 3x3; 0
int TransformVector4(Vector3* outXyz, float* outW, const Vector3* inXyz, float inW,
                     const Matrix4* matrix);  // (x, y, z, w) x M; 0

// Rectangles (right and bottom exclusive)
int ClipRectToRect(K_RECT* rect, const K_RECT* clip);  // cuts rect to clip; outside collapses on an edge; 0

// The graphics code's inline copies; they behave exactly like the routines above.
inline Vector3* InlineVectorCross(Vector3* destination, const Vector3* a, const Vector3* b) {
  Vector3 r = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *destination = r;
  return destination;
}
inline float InlineVectorSquareLength(const Vector3* v) { return v->x * v->x + v->y * v->y + v->z * v->z; }
inline Vector3* InlineVectorTransform(Vector3* destination, const Vector3* source, const Matrix4* matrix) {
  TransformVector(destination, source, matrix);
  return destination;
}
inline Vector3* InlineVectorTransformRotation(Vector3* destination, const Vector3* source, const Matrix4* matrix) {
  TransformVectorRotation(destination, source, matrix);
  return destination;
}
