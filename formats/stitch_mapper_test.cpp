/*
 * Checks CMapper and CMatrix on small inputs, most of whose results can be worked out by hand. The
 * mapper tests compare single transforms, inverses and chains by where they carry points. The
 * matrix tests build their operands with Make and use ThrownCode to turn an int thrown by the
 * matrix code into a value to compare. The tests share no state, so they can run in any order.
 */
#include "formats/stitch_mapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "formats/file_result_codes.h"
#include "formats/stitch_matrix.h"

namespace {

using QX::CMapper;
using QX::CMatrix;

TEST(Mapper, SetTurnsTheDirectionAndCarriesTheFirstPointIgnoringLengths) {
  struct Case {
    int t2y;
  } cases[] = {{15}, {25}};  // the second target lies 10 or 20 away: the length is ignored
  for (const Case& c : cases) {
    CMapper m;
    ASSERT_EQ(m.Set(0, 0, 10, 0, 5, 5, 5, c.t2y), 0);
    EXPECT_FLOAT_EQ(m.m_fCos, 0.0f);
    EXPECT_FLOAT_EQ(m.m_fSin, 1.0f);
    EXPECT_FLOAT_EQ(m.m_fOffsetX, 5.0f);
    EXPECT_FLOAT_EQ(m.m_fOffsetY, 5.0f);
    float X = 0, Y = 0;
    // Both cases land on (5, 15): the source pair is 10 long and the mapper keeps that length,
    // even when the second target is 20 away.
    m.Map(10, 0, &X, &Y);
    EXPECT_NEAR(X, 5.0f, 1e-5);
    EXPECT_NEAR(Y, 15.0f, 1e-5);
  }
}

TEST(Mapper, SetWithoutADirectionLeavesTheMapperAndAnswers1) {
  CMapper m(0.1f, 0.9f, 3.0f, 4.0f);
  // Each call makes one of the two pairs coincide, first the source, then the target; the starting
  // values must survive both.
  EXPECT_EQ(m.Set(7, 7, 7, 7, 0, 0, 10, 0), 1);
  EXPECT_EQ(m.Set(0, 0, 10, 0, 3, 3, 3, 3), 1);
  EXPECT_FLOAT_EQ(m.m_fSin, 0.1f);
  EXPECT_FLOAT_EQ(m.m_fOffsetY, 4.0f);
}

TEST(Mapper, ReverseUndoesAndCombineAppliesThisFirstThenNext) {
  const float a = 0.02f;
  const CMapper first(std::sin(a), std::cos(a), -612.5f, 17.25f);
  const CMapper second(std::sin(-0.013f), std::cos(-0.013f), 40.0f, -3.5f);
  const CMapper identity = first.Combine(first.Reverse());
  const CMapper chained = first.Combine(second);
  const int points[][2] = {{0, 0}, {1000, 0}, {0, 3000}, {-250, 1234}, {4000, 9000}};
  for (const auto& p : points) {
    float X = 0, Y = 0;
    identity.Map(p[0], p[1], &X, &Y);
    // The tolerance grows with the coordinates, as float rounding does: 0.00002 at the origin,
    // about 0.26 at (4000, 9000).
    EXPECT_NEAR(X, p[0], 2e-3 * (1 + std::abs(p[0]) + std::abs(p[1])) / 100);
    EXPECT_NEAR(Y, p[1], 2e-3 * (1 + std::abs(p[0]) + std::abs(p[1])) / 100);
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, cx = 0, cy = 0;
    first.Map(p[0], p[1], &x1, &y1);
    // The second step by hand in double precision.
    x2 = static_cast<float>(std::cos(-0.013) * x1 - std::sin(-0.013) * y1 + 40.0);
    y2 = static_cast<float>(std::sin(-0.013) * x1 + std::cos(-0.013) * y1 - 3.5);
    chained.Map(p[0], p[1], &cx, &cy);
    EXPECT_NEAR(cx, x2, 0.01);
    EXPECT_NEAR(cy, y2, 0.01);
  }
}

CMatrix Make(unsigned long columns, unsigned long rows, std::initializer_list<float> values) {
  CMatrix m(columns, rows);
  auto it = values.begin();
  for (unsigned long r = 0; r < rows; ++r) {
    // Fills row by row. The list must hold at least columns x rows values, since its end is not
    // checked.
    for (unsigned long c = 0; c < columns; ++c) m[r][c] = *it++;
  }
  return m;
}

// 0 stands for no throw, so it cannot serve as an expected code. Exceptions of other types pass
// through.
int ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return 0;
}

TEST(Matrix, ProductTransposeAndMismatchedSizes) {
  // 3 columns x 2 rows times 2 columns x 3 rows gives 2 x 2.
  const CMatrix a = Make(3, 2, {1, 2, 3, 4, 5, 6});
  const CMatrix b = Make(2, 3, {7, 8, 9, 10, 11, 12});
  const CMatrix p = a * b;
  ASSERT_EQ(p.m_nColumns, 2u);
  ASSERT_EQ(p.m_nRows, 2u);
  // Row 0 of a times column 0 of b: 1*7 + 2*9 + 3*11 = 58.
  EXPECT_FLOAT_EQ(p[0][0], 58);
  EXPECT_FLOAT_EQ(p[0][1], 64);
  EXPECT_FLOAT_EQ(p[1][0], 139);
  EXPECT_FLOAT_EQ(p[1][1], 154);
  const CMatrix t = QX::TRANSPOSE(a);
  ASSERT_EQ(t.m_nColumns, 2u);
  ASSERT_EQ(t.m_nRows, 3u);
  EXPECT_FLOAT_EQ(t[2][1], 6);
  EXPECT_FLOAT_EQ(t[1][0], 2);
  const CMatrix square = Make(2, 2, {1, 0, 0, 1});
  const CMatrix three(3, 3);
  EXPECT_EQ(ThrownCode([&] { (void)(square * three); }), QX::FileErrorCode(1102));
  CMatrix copy;
  copy = a;
  // Writing to the copy must not reach a, so assignment has to duplicate the elements.
  copy[0][0] = 99;
  EXPECT_FLOAT_EQ(a[0][0], 1);
}

TEST(Matrix, InverseOfRegularMatricesAndCodesForSingularOnes) {
  const CMatrix inv = QX::INVERSE(Make(2, 2, {2, 0, 0, 4}));
  EXPECT_FLOAT_EQ(inv[0][0], 0.5f);
  EXPECT_FLOAT_EQ(inv[0][1], 0.0f);
  EXPECT_FLOAT_EQ(inv[1][0], 0.0f);
  EXPECT_FLOAT_EQ(inv[1][1], 0.25f);
  // A normal matrix of the refinement's shape: the product with its inverse is I.
  const CMatrix n = Make(4, 4, {900, 12, 30, -4, 12, 880, 5, 31, 30, 5, 10, 0, -4, 31, 0, 10});
  const CMatrix i = n * QX::INVERSE(n);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(i[r][c], r == c ? 1.0 : 0.0, 1e-3) << r << "," << c;
  }
  struct Case {
    const char* name;
    CMatrix m;
  } cases[] = {
      {"zero pivot, no row exchange", Make(2, 2, {0, 1, 1, 0})},
      {"singular", Make(2, 2, {1, 2, 2, 4})},
      {"all zero", Make(4, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"not square", Make(3, 2, {1, 2, 3, 4, 5, 6})},
  };
  // The first case does have an inverse, namely itself, but its 0 in the top left corner is
  // refused because rows are not exchanged. In the second, row 1 is twice row 0.
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownCode([&] { (void)QX::INVERSE(c.m); }), QX::FileErrorCode(1102)) << c.name;
  }
}

}  // namespace
