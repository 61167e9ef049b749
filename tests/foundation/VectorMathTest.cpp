// Number helpers, vectors, matrices and rectangle clipping.
#include <gtest/gtest.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Library/Main/KvMath.h"

namespace {

// Fills the matrix row by row: the k-th value goes to m[k / 4][k % 4], so the fifth value lands in
// m[1][0] and the sixteenth in m[3][3]; every caller here passes exactly sixteen values.
Matrix4 MakeMatrix(std::initializer_list<float> values) {
  Matrix4 m;
  int i = 0;
  for (float v : values) {
    m.m[i / 4][i % 4] = v;
    ++i;
  }
  return m;
}

// Checks all sixteen elements without stopping at the first miss, tagging each failure with its
// row and column; a tolerance of 0 demands exact equality.
void ExpectMatrixNear(const Matrix4& expected, const Matrix4& actual, float tolerance) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(expected.m[r][c], actual.m[r][c], tolerance) << "m" << r << c;
}

// Restores the default aspect state after a test that sets a screen size.
class ScreenSizeScope {
 public:
  // Setting a nonzero size changes the aspect that projections use when given -1; the destructor's
  // 0, 0 returns them to the default 0.75.
  ScreenSizeScope(int width, int height) { SetMatrixAspectScreenSize(width, height); }
  ~ScreenSizeScope() { SetMatrixAspectScreenSize(0, 0); }
};

}  // namespace

// Every case runs under each of the four rounding modes, so truncation must go toward zero
// whatever the mode. Values outside int range, NaN and infinity all give INT_MIN: 2147483648.0 is
// one past INT_MAX and still yields INT_MIN, not INT_MAX.
TEST(VectorMathTest, TruncationIgnoresTheRoundingMode) {
  struct Case {
    double value;
    int expected;
  };
  const Case cases[] = {
      {-2.7, -2}, {2.7, 2}, {-0.5, 0}, {0.5, 0}, {1.5, 1}, {-1.5, -1}, {2147483647.0, INT_MAX},
      {-2147483648.0, INT_MIN}, {2147483648.0, INT_MIN}, {-2147483649.0, INT_MIN}, {1e30, INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), INT_MIN}, {std::numeric_limits<double>::infinity(), INT_MIN},
  };
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : modes) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    // Asserted so that a platform refusing a mode stops the test instead of checking under the
    // wrong mode.
    ASSERT_EQ(0, std::fesetround(mode));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      EXPECT_EQ(c.expected, TruncateDoubleToInt(c.value));
      // Float cases only where the value is a float exactly or rounds to the same result.
      if (std::fabs(c.value) < 1e7 || std::isnan(c.value)) {
        EXPECT_EQ(c.expected, TruncateFloatToInt(static_cast<float>(c.value)));
      }
      // The helpers must leave the caller's rounding mode as they found it.
      EXPECT_EQ(mode, std::fegetround());
    }
    // 3e9f lies above INT_MAX, so out[3] is INT_MIN, and -0.9 truncates to 0, not -1.
    const float floats[4] = {-2.7f, 2.7f, -0.9f, 3e9f};
    // -3e9 lies below INT_MIN and must also give INT_MIN.
    const double doubles[4] = {-2.7, 2.7, -0.9, -3e9};
    int out[4];
    TruncateFloat4ToInt4(floats, out);
    EXPECT_EQ(-2, out[0]);
    EXPECT_EQ(2, out[1]);
    EXPECT_EQ(0, out[2]);
    EXPECT_EQ(INT_MIN, out[3]);
    TruncateDouble4ToInt4(doubles, out);
    EXPECT_EQ(-2, out[0]);
    EXPECT_EQ(INT_MIN, out[3]);
  }
  // The loop ends in FE_TOWARDZERO, so the default mode is restored for later tests in the
  // process.
  std::fesetround(FE_TONEAREST);
}

TEST(VectorMathTest, FloatWrappers) {
  // INT_MIN has no positive int counterpart, and AbsInt is expected to return it unchanged.
  EXPECT_EQ(INT_MIN, AbsInt(INT_MIN));
  EXPECT_EQ(5, AbsInt(-5));
  EXPECT_EQ(2.5f, AbsFloat(-2.5f));
  float s, c;
  SinCosFloat(0.5f, &s, &c);
  // Exact equality: SinCosFloat must give the double-precision results rounded to float, not a
  // cheaper approximation.
  EXPECT_EQ(static_cast<float>(std::sin(static_cast<double>(0.5f))), s);
  EXPECT_EQ(static_cast<float>(std::cos(static_cast<double>(0.5f))), c);
  EXPECT_EQ(8.0f, PowFloat(2.0f, 3.0f));
  EXPECT_EQ(3.0f, SqrtFloat(9.0f));
  EXPECT_EQ(2.0, Log10Double(100.0));
  EXPECT_FLOAT_EQ(static_cast<float>(M_PI / 2), AcosFloat(0.0f));
  EXPECT_FLOAT_EQ(static_cast<float>(M_PI / 4), Atan2Float(1.0f, 1.0f));
  EXPECT_FLOAT_EQ(1.0f, ExpFloat(0.0f));
}

TEST(VectorMathTest, WideArithmeticAtTheExtremes) {
  const std::uint64_t max = ~std::uint64_t{0};
  std::uint32_t product[4];
  // The product comes back as four 32-bit words, least significant first: 2^128 - 2^65 + 1 gives
  // word 0 = 1, word 1 = 0, word 2 = 0xFFFFFFFE, word 3 = all ones.
  MultiplyU64ToU128(max, max, product);  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
  EXPECT_EQ(0x00000001u, product[0]);
  EXPECT_EQ(0x00000000u, product[1]);
  EXPECT_EQ(0xFFFFFFFEu, product[2]);
  EXPECT_EQ(0xFFFFFFFFu, product[3]);

  // Each dividend is four little-end words, and only the low 64 bits of the true quotient are
  // kept; all ones divided by 1 is 2^128 - 1, whose low half is max.
  struct Case {
    std::uint32_t dividend[4];
    std::uint64_t divisor;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, max, 1},            // 2^64 + 1, cut to 64 bits
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 1, max},            // low 64 bits of itself
      {{0, 0, 0, 0x80000000u}, std::uint64_t{1} << 63, 0},                       // 2^64, cut to 0
      {{0, 0, 0, 0x80000000u}, std::uint64_t{1} << 0, 0},                        // 2^127
      {{0x00000001u, 0, 0xFFFFFFFEu, 0xFFFFFFFFu}, max, max},                    // (2^64 - 1)^2 / (2^64 - 1)
      {{1000000u, 0, 0, 0}, 3, 333333},
      {{0, 0, 0, 0}, 7, 0},
      {{0x12345678u, 0x9ABCDEF0u, 0, 0}, 0x9ABCDEF012345678ull, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    // Seeded so that a call that never writes the quotient shows up as 12345.
    std::uint64_t quotient = 12345;
    EXPECT_EQ(0, DivideU128ByU64(c.dividend, c.divisor, &quotient));
    EXPECT_EQ(c.expected, quotient);
  }
  std::uint64_t quotient = 12345;
  const std::uint32_t one[4] = {1, 0, 0, 0};
  // A zero divisor returns -1 and still overwrites the seed with 0.
  EXPECT_EQ(-1, DivideU128ByU64(one, 0, &quotient));
  EXPECT_EQ(0u, quotient);

  // The clock's use: counter x 1,000,000 / frequency for a counter past 2^64 / 10^6.
  std::uint32_t wide[4];
  // 0x0123456789ABCDEF x 10^6 overflows 64 bits, so the full 128-bit product is needed; dividing
  // back by 10^6 must return the counter exactly.
  MultiplyU64ToU128(0x0123456789ABCDEFull, 1000000, wide);
  EXPECT_EQ(0, DivideU128ByU64(wide, 1000000, &quotient));
  EXPECT_EQ(0x0123456789ABCDEFull, quotient);
}

TEST(VectorMathTest, ProductMayBeWrittenIntoAnOperand) {
  const Matrix4 a = MakeMatrix({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const Matrix4 b = MakeMatrix({2, 0, 0, 1, 0, 3, 1, 0, 1, 0, 4, 0, 0, 1, 0, 5});
  Matrix4 expectedSquare = MakeMatrix({90, 100, 110, 120, 202, 228, 254, 280, 314, 356, 398, 440,
                                        426, 484, 542, 600});
  Matrix4 m = a;
  // Destination and both operands are the same matrix, so no element may be overwritten while it
  // is still read: m[0][0] = 1*1 + 2*5 + 3*9 + 4*13 = 90.
  MultiplyMatrix(&m, &m, &m);
  ExpectMatrixNear(expectedSquare, m, 0.0f);

  Matrix4 expectedAB;
  // Computed into a separate destination, this serves as the reference for the aliased calls
  // below.
  MultiplyMatrix(&expectedAB, &a, &b);
  Matrix4 intoA = a, intoB = b;
  MultiplyMatrix(&intoA, &intoA, &b);
  MultiplyMatrix(&intoB, &a, &intoB);
  ExpectMatrixNear(expectedAB, intoA, 0.0f);
  ExpectMatrixNear(expectedAB, intoB, 0.0f);
  // Row 0 of A x B: (1, 2, 3, 4) against the columns of B.
  EXPECT_EQ(1 * 2 + 3 * 1, expectedAB.m[0][0]);
  EXPECT_EQ(1 * 1 + 4 * 5, expectedAB.m[0][3]);
  // A null destination must be accepted and return 0.
  EXPECT_EQ(0, MultiplyMatrix(nullptr, &a, &b));

  Matrix4 t = a;
  // In-place transpose swaps across the diagonal, so m[0][1] takes the old m[1][0] (5) and m[1][0]
  // the old m[0][1] (2).
  TransposeMatrix(&t, &t);
  EXPECT_EQ(5.0f, t.m[0][1]);
  EXPECT_EQ(2.0f, t.m[1][0]);
}

TEST(VectorMathTest, InverseOfNearSingularMatrixLeavesDestination) {
  // The determinant equals d, since the rest is identity; magnitudes up to 9.9e-8, negative ones
  // and zero are all refused.
  const float determinants[] = {1e-8f, -1e-8f, 0.0f, 9.9e-8f};
  for (float d : determinants) {
    SCOPED_TRACE(d);
    Matrix4 source;
    SetMatrixIdentity(&source);
    source.m[0][0] = d;
    Matrix4 destination = MakeMatrix({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    const Matrix4 before = destination;
    EXPECT_EQ(-1, InvertMatrix(&destination, &source));
    // Byte comparison proves a refused inversion writes nothing at all into the destination.
    EXPECT_EQ(0, std::memcmp(&before, &destination, sizeof destination));
  }

  // The determinant is 2 x 3 = 6, and the bottom row holds a translation, so the inverse must undo
  // both; m x inverse must equal identity within 1e-6.
  const Matrix4 m = MakeMatrix({2, 0, 0, 0, 0, 0, 3, 0, 0, -1, 0, 0, 5, 6, 7, 1});
  Matrix4 inverse, product, identity;
  ASSERT_EQ(0, InvertMatrix(&inverse, &m));
  MultiplyMatrix(&product, &m, &inverse);
  SetMatrixIdentity(&identity);
  ExpectMatrixNear(identity, product, 1e-6f);
  Matrix4 inPlace = m;
  // Inverting in place must match the separate-destination result bit for bit.
  ASSERT_EQ(0, InvertMatrix(&inPlace, &inPlace));
  ExpectMatrixNear(inverse, inPlace, 0.0f);
}

TEST(VectorMathTest, ProjectionsTakeTheDefaultAspect) {
  const float fov = static_cast<float>(M_PI / 2);  // cot(45 degrees) = 1
  Matrix4 m;
  // Cleared explicitly so that the default aspect applies whatever an earlier test left set.
  SetMatrixAspectScreenSize(0, 0);
  ASSERT_EQ(0, BuildPerspectiveMatrix(&m, fov, 1.0f, 11.0f, -1.0f));
  // Aspect -1 takes the default 0.75, and cot(45 degrees) is 1, so m[0][0] = 0.75. Depth maps with
  // far / (far - near) = 11 / 10 = 1.1 and -near * far / (far - near) = -1.1.
  EXPECT_FLOAT_EQ(0.75f, m.m[0][0]);
  EXPECT_FLOAT_EQ(1.0f, m.m[1][1]);
  EXPECT_FLOAT_EQ(1.1f, m.m[2][2]);
  EXPECT_EQ(1.0f, m.m[2][3]);
  EXPECT_FLOAT_EQ(-1.1f, m.m[3][2]);
  EXPECT_EQ(0.0f, m.m[3][3]);
  {
    ScreenSizeScope screen(640, 400);
    ASSERT_EQ(0, BuildPerspectiveMatrix(&m, fov, 1.0f, 11.0f, -1.0f));
    // A 640 x 400 screen gives aspect 400 / 640 = 0.625.
    EXPECT_FLOAT_EQ(0.625f, m.m[0][0]);
    ASSERT_EQ(0, BuildOrthographicMatrix(&m, 4.0f, 1.0f, 11.0f, -1.0f));
    // The orthographic width is size / aspect = 4 / 0.625 = 6.4, so m[0][0] = 2 / 6.4.
    EXPECT_FLOAT_EQ(2.0f / (4.0f / 0.625f), m.m[0][0]);
    // An explicit aspect is used as given, whatever the screen size.
    ASSERT_EQ(0, BuildPerspectiveMatrix(&m, fov, 1.0f, 11.0f, 2.0f));  // an explicit aspect stays
    EXPECT_FLOAT_EQ(2.0f, m.m[0][0]);
  }
  {
    ScreenSizeScope halfSet(640, 0);  // either size 0 keeps 0.75
    ASSERT_EQ(0, BuildOrthographicMatrix(&m, 4.0f, 1.0f, 11.0f, -1.0f));
    EXPECT_FLOAT_EQ(2.0f / (4.0f / 0.75f), m.m[0][0]);
    // m[1][1] = 2 / size = 0.5, and depth maps with 1 / (far - near) = 0.1 and -near / (far -
    // near) = -0.1.
    EXPECT_FLOAT_EQ(0.5f, m.m[1][1]);
    EXPECT_FLOAT_EQ(0.1f, m.m[2][2]);
    EXPECT_FLOAT_EQ(-0.1f, m.m[3][2]);
    EXPECT_EQ(1.0f, m.m[3][3]);
  }

  struct Failure {
    const char* name;
    bool perspective;
    float a, nearZ, farZ, aspect;
  };
  // A far of 5.00001 against a near of 5 still counts as equal. Aspect 0 is refused, whereas -1
  // selects the default.
  const Failure failures[] = {
      {"perspective near = far", true, fov, 5.0f, 5.0f, -1.0f},
      {"perspective fov 0", true, 0.0f, 1.0f, 5.0f, -1.0f},
      {"orthographic near = far", false, 4.0f, 5.0f, 5.00001f, -1.0f},
      {"orthographic size 0", false, 0.0f, 1.0f, 5.0f, -1.0f},
      {"orthographic aspect 0", false, 4.0f, 1.0f, 5.0f, 0.0f},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // Filled with 3s so that m[0][0] shows whether a refused build wrote to the destination.
    Matrix4 untouched = MakeMatrix({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
    int result = f.perspective ? BuildPerspectiveMatrix(&untouched, f.a, f.nearZ, f.farZ, f.aspect)
                               : BuildOrthographicMatrix(&untouched, f.a, f.nearZ, f.farZ, f.aspect);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(3.0f, untouched.m[0][0]);
  }
}

TEST(VectorMathTest, LookAtAndViewport) {
  Matrix4 m;
  const Vector3 eye = {0, 0, -10}, target = {0, 0, 0}, up = {0, 1, 0};
  ASSERT_EQ(0, BuildLookAtMatrix(&m, &eye, &target, &up));
  // Row-vector layout: the rotation is identity and the translation (0, 0, 10) sits in the bottom
  // row, moving the eye at z = -10 to the origin.
  Matrix4 expected = MakeMatrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 10, 1});
  ExpectMatrixNear(expected, m, 1e-6f);

  // Looking along +x from (5, 0, 0): the target lands straight ahead on the view's z axis.
  const Vector3 eye2 = {5, 0, 0}, target2 = {10, 0, 0}, point = {8, 0, 0};
  ASSERT_EQ(0, BuildLookAtMatrix(&m, &eye2, &target2, &up));
  Vector3 view;
  TransformVector(&view, &point, &m);
  EXPECT_NEAR(0.0f, view.x, 1e-6f);
  EXPECT_NEAR(0.0f, view.y, 1e-6f);
  // The point lies 8 - 5 = 3 units ahead of the eye.
  EXPECT_NEAR(3.0f, view.z, 1e-6f);

  struct Degenerate {
    const char* name;
    Vector3 eye, target, up;
  };
  // Covers a zero view direction, an up parallel to the view, and a zero up vector.
  const Degenerate degenerate[] = {
      {"eye on target", {1, 2, 3}, {1, 2, 3}, {0, 1, 0}},
      {"up along the view", {0, 0, 0}, {0, 5, 0}, {0, 1, 0}},
      {"zero up", {0, 0, 0}, {0, 0, 1}, {0, 0, 0}},
  };
  Matrix4 identity;
  SetMatrixIdentity(&identity);
  for (const Degenerate& d : degenerate) {
    SCOPED_TRACE(d.name);
    Matrix4 result = MakeMatrix({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
    EXPECT_EQ(-1, BuildLookAtMatrix(&result, &d.eye, &d.target, &d.up));
    // Unlike the projection builders, a refused look-at resets the destination to identity.
    ExpectMatrixNear(identity, result, 0.0f);
  }

  ASSERT_EQ(0, BuildViewportMatrix(&m, 320, 240, 640, 480));
  // Maps x' = 320x + 320 and y' = -240y + 240, so y from -1 to 1 runs from 480 to 0, flipped.
  expected = MakeMatrix({320, 0, 0, 0, 0, -240, 0, 0, 0, 0, 1, 0, 320, 240, 0, 1});
  ExpectMatrixNear(expected, m, 0.0f);
}

TEST(VectorMathTest, VectorsAndPlanes) {
  Vector3 v;
  NormalizeVectorChecked(&v, 0, 0, 0);
  // The zero vector is expected to come back with -1 in x and z.
  EXPECT_EQ(-1.0f, v.x);
  EXPECT_EQ(-1.0f, v.z);
  NormalizeVectorChecked(&v, 0, 3, 4);
  EXPECT_FLOAT_EQ(0.6f, v.y);
  EXPECT_FLOAT_EQ(0.8f, v.z);
  EXPECT_EQ(0.0f, GetVectorLength(0, 0, 0));
  // A length of 1e-4 is reported as 0, so tiny lengths fall under a cutoff.
  EXPECT_EQ(0.0f, GetVectorLength(1e-4f, 0, 0));
  EXPECT_FLOAT_EQ(5.0f, GetVectorLength(3, 4, 0));

  const Vector3 zero = {0, 0, 0}, tilted = {0, 2, 0};
  // The unchecked variant turns a zero vector into all zeros rather than -1s.
  NormalizeVector(&v, &zero);
  EXPECT_EQ(0.0f, v.x);
  EXPECT_EQ(0.0f, v.y);
  EXPECT_EQ(0.0f, v.z);
  NormalizeVector(&v, &tilted);
  EXPECT_EQ(1.0f, v.y);

  const Vector3 point = {1, 5, 2};
  Float4 plane;
  // The normal (0, 2, 0) is normalised to (0, 1, 0), and w = -dot(normal, point) = -5.
  EXPECT_EQ(&plane, CreatePlaneFromPointNormal(&plane, &point, &tilted));
  EXPECT_EQ(1.0f, plane.y);
  EXPECT_EQ(-5.0f, plane.w);
  // A zero normal yields the all-zero plane.
  CreatePlaneFromPointNormal(&plane, &point, &zero);
  EXPECT_EQ(0.0f, plane.x);
  EXPECT_EQ(0.0f, plane.y);
  EXPECT_EQ(0.0f, plane.z);
  EXPECT_EQ(0.0f, plane.w);

  const Vector3 x = {1, 0, 0}, y = {0, 1, 0};
  CrossProductVector(&v, &x, &y);
  EXPECT_EQ(1.0f, v.z);
  Vector3 alias = x;
  CrossProductVector(&alias, &alias, &y);  // destination is an operand
  EXPECT_EQ(0.0f, alias.x);
  EXPECT_EQ(1.0f, alias.z);
  EXPECT_EQ(0.0f, DotProductVector(&x, &y));

  const Matrix4 m = MakeMatrix({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1});
  const Vector3 p = {1, 2, 3};
  // p times the matrix plus its bottom row: x = 2 * -1 + 10 = 8, y = 1 + 20 = 21, z = 3 + 30 = 33.
  TransformVector(&v, &p, &m);
  EXPECT_EQ(8.0f, v.x);
  EXPECT_EQ(21.0f, v.y);
  EXPECT_EQ(33.0f, v.z);
  // Without the translation row the same p gives (-2, 1, 3).
  TransformVectorRotation(&v, &p, &m);
  EXPECT_EQ(-2.0f, v.x);
  EXPECT_EQ(1.0f, v.y);
  float w;
  // With w = 0 the translation drops out, and the output w is 0 * m[3][3] = 0.
  TransformVector4(&v, &w, &p, 0.0f, &m);
  EXPECT_EQ(-2.0f, v.x);
  EXPECT_EQ(0.0f, w);
  Vector3 inlineResult;
  EXPECT_EQ(&inlineResult, InlineVectorTransform(&inlineResult, &p, &m));
  EXPECT_EQ(8.0f, inlineResult.x);
  // 1 + 4 + 9 = 14.
  EXPECT_EQ(14.0f, InlineVectorSquareLength(&p));
}

TEST(VectorMathTest, ClippingRules) {
  struct Case {
    K_RECT rect, clip, expected;
  };
  // Each edge is clamped into the clip rectangle, and right and bottom are raised to at least left
  // and top, so {50, 50, 40, 40} becomes {50, 50, 50, 50}. A rectangle wholly outside collapses
  // onto the clip edge, and the call still returns 0.
  const Case cases[] = {
      {{-10, -10, 5, 5}, {0, 0, 100, 100}, {0, 0, 5, 5}},
      {{200, 10, 300, 20}, {0, 0, 100, 100}, {100, 10, 100, 20}},
      {{50, 50, 40, 40}, {0, 0, 100, 100}, {50, 50, 50, 50}},
      {{-30, -30, -20, -20}, {0, 0, 100, 100}, {0, 0, 0, 0}},
      {{10, 120, 20, 130}, {0, 0, 100, 100}, {10, 100, 20, 100}},
      {{-5, 10, 500, 90}, {0, 0, 100, 100}, {0, 10, 100, 90}},
      {{5, 5, 10, 10}, {5, 5, 10, 10}, {5, 5, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << ","
                                    << c.rect.bottom);
    K_RECT r = c.rect;
    EXPECT_EQ(0, ClipRectToRect(&r, &c.clip));
    EXPECT_EQ(c.expected.left, r.left);
    EXPECT_EQ(c.expected.top, r.top);
    EXPECT_EQ(c.expected.right, r.right);
    EXPECT_EQ(c.expected.bottom, r.bottom);
  }
}
