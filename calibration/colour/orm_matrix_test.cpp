/*
 * Tests OrmMatrix through its public operators: when handles share or split a body, the results of
 * transpose, product and inverse, and the text of each error. Matrices are built by Make from
 * values in row order, and ErrorOf turns a thrown error into a string that can be compared.
 */
#include "calibration/colour/orm_matrix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OrmMath::OrmMatrix;
using OrmMath::OrmMatrixError;

OrmMatrix Make(std::size_t rows, std::size_t cols, std::initializer_list<double> values) {
  OrmMatrix m(rows, cols);
  auto it = values.begin();
  // The values must number at least rows x cols, since the iterator is not checked against the
  // end.
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) m(i, j) = *it++;
  return m;
}

std::string ErrorOf(void (*operation)()) {
  try {
    operation();
  } catch (const OrmMatrixError& error) {
    return error.what();
  }
  return "no error";
}

TEST(OrmMatrix, WritingACopyLeavesTheOriginal) {
  OrmMatrix a = Make(2, 2, {1, 2, 3, 4});
  OrmMatrix b(a);
  EXPECT_EQ(a.RefCount(), 2);
  b(0, 1) = 9;
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(b.RefCount(), 1);
  // The const reference selects the reading operator(), which would leave a shared body shared.
  const OrmMatrix& ca = a;
  EXPECT_EQ(ca(0, 1), 2);
  EXPECT_EQ(b(0, 1), 9);

  OrmMatrix c(3, 3);
  c = a;
  c = c;  // self-assignment keeps the body
  // The two are a and c; b has had its own body since its write.
  EXPECT_EQ(a.RefCount(), 2);
  c(1, 1) = -1;
  EXPECT_EQ(ca(1, 1), 4);
}

TEST(OrmMatrix, TransposeAndProduct) {
  const OrmMatrix a = Make(2, 3, {1, 2, 3, 4, 5, 6});
  const OrmMatrix t = ~a;
  ASSERT_EQ(t.RowNo(), 3u);
  ASSERT_EQ(t.ColNo(), 2u);
  EXPECT_EQ(t(2, 1), 6);
  EXPECT_EQ(t(0, 1), 4);
  const OrmMatrix p = a * t;  // [[14, 32], [32, 77]]
  ASSERT_EQ(p.RowNo(), 2u);
  EXPECT_EQ(p(0, 0), 14);
  EXPECT_EQ(p(0, 1), 32);
  EXPECT_EQ(p(1, 0), 32);
  EXPECT_EQ(p(1, 1), 77);
}

TEST(OrmMatrix, InverseOfAPermutationIsItself) {
  // The 0 in the top left corner cannot be a pivot, so this passes only if the rows are swapped in
  // both matrices.
  const OrmMatrix a = Make(2, 2, {0, 1, 1, 0});
  const OrmMatrix inv = !a;
  EXPECT_EQ(inv(0, 0), 0);
  EXPECT_EQ(inv(0, 1), 1);
  EXPECT_EQ(inv(1, 0), 1);
  EXPECT_EQ(inv(1, 1), 0);
  EXPECT_EQ(a(0, 1), 1) << "the inverse works on a private copy";
}

TEST(OrmMatrix, InverseTimesMatrixIsUnity) {
  const OrmMatrix a = Make(3, 3, {2, -1, 0.5, 4, 3, -2, 0.25, 7, 1});
  const OrmMatrix p = !a * a;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);
}

TEST(OrmMatrix, ErrorsCarryTheirMessages) {
  struct Case {
    // A plain function pointer, so the lambdas cannot capture and each builds its own operands. In
    // the singular case the first column is all 0, so no pivot exists at the first step; the 0 x 0
    // inverse has no steps and raises nothing.
    void (*operation)();
    const char* message;
  } cases[] = {
      {[] { (void)!Make(3, 3, {0, 1, 2, 0, 3, 4, 0, 5, 6}); }, "OrmMatrixT::operator!: Inversion of a singular OrmMatrix"},
      {[] { (void)(OrmMatrix(3, 4) * OrmMatrix(3, 4)); }, "OrmMatrixT::operator*: Inconsistent OrmMatrix size in multiplication!"},
      {[] { (void)!OrmMatrix(3, 4); }, "OrmMatrixT::operator!: Inversion of a non-square OrmMatrix"},
      {[] { OrmMatrix m(2, 2); m(2, 0) = 1; }, "OrmMatrixT::operator(): Index out of range!"},
      {[] { const OrmMatrix m(2, 2); (void)m(0, 2); }, "OrmMatrixT::operator(): Index out of range!"},
      {[] { (void)!OrmMatrix(0, 0); }, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.operation), c.message);
}

}  // namespace
