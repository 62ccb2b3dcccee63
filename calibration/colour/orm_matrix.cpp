/*
 * Implements the matrix arithmetic on bodies that handles share by a manual count. Copying and
 * assigning only move that count; the writable operator() is where a shared body is split.
 * Transpose, product and inverse each fill a newly built result, which no other handle shares yet,
 * so they write its rows directly without the index and sharing checks. Errors leave through
 * _OrmMatrix_error, which throws, so the code after such a call relies on the condition it tested.
 */
#include "calibration/colour/orm_matrix.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace OrmMath {

struct OrmMatrixBody {
  OrmMatrixBody(std::size_t rows, std::size_t cols) : m_nRows(rows), m_nCols(cols), m_nRowsAlloc(rows), m_nColsAlloc(cols) {
    // Dividing instead of multiplying keeps the test itself from overflowing, and it must precede
    // the resize, where rows * cols could wrap to a small size. The cols test avoids a division by
    // zero.
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols)
      _OrmMatrix_error("OrmMatrixT: OrmMatrix too large!");
    m_data.resize(rows * cols);
  }
  double* Row(std::size_t row) { return m_data.data() + row * m_nColsAlloc; }
  const double* Row(std::size_t row) const { return m_data.data() + row * m_nColsAlloc; }

  // One block of rows laid end to end: row r begins at r x m_nColsAlloc.
  std::vector<double> m_data;
  std::size_t m_nRows;
  std::size_t m_nCols;
  std::size_t m_nRowsAlloc;
  std::size_t m_nColsAlloc;
  int m_iRefs = 1;
};

void _OrmMatrix_error(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  throw OrmMatrixError(text);
}

OrmMatrix::OrmMatrix(std::size_t rows, std::size_t cols) : m_pBody(new OrmMatrixBody(rows, cols)) {}

OrmMatrix::OrmMatrix(const OrmMatrix& other) : m_pBody(other.m_pBody) { ++m_pBody->m_iRefs; }

OrmMatrix& OrmMatrix::operator=(const OrmMatrix& other) {
  // Taking the new reference first keeps self-assignment safe.
  OrmMatrixBody* body = other.m_pBody;
  ++body->m_iRefs;
  Release();
  m_pBody = body;
  return *this;
}

OrmMatrix::~OrmMatrix() { Release(); }

void OrmMatrix::Release() {
  // Leaves the handle without a body, so a caller that lives on must assign one at once, as
  // operator= does.
  if (--m_pBody->m_iRefs == 0) delete m_pBody;
  m_pBody = nullptr;
}

std::size_t OrmMatrix::RowNo() const { return m_pBody->m_nRows; }
std::size_t OrmMatrix::ColNo() const { return m_pBody->m_nCols; }
int OrmMatrix::RefCount() const { return m_pBody->m_iRefs; }

double& OrmMatrix::operator()(std::size_t row, std::size_t col) {
  if (row >= m_pBody->m_nRows || col >= m_pBody->m_nCols) _OrmMatrix_error("OrmMatrixT::operator(): Index out of range!");
  // The copy is made before the old count drops, so a failed allocation leaves this handle as it
  // was. The copied body brings the old count along, hence the reset to 1. Reading through a
  // non-const handle splits the body too.
  if (m_pBody->m_iRefs > 1) {
    auto* copy = new OrmMatrixBody(*m_pBody);
    copy->m_iRefs = 1;
    --m_pBody->m_iRefs;
    m_pBody = copy;
  }
  return m_pBody->Row(row)[col];
}

double OrmMatrix::operator()(std::size_t row, std::size_t col) const {
  if (row >= m_pBody->m_nRows || col >= m_pBody->m_nCols) _OrmMatrix_error("OrmMatrixT::operator(): Index out of range!");
  return m_pBody->Row(row)[col];
}

OrmMatrix OrmMatrix::operator~() const {
  const OrmMatrixBody& a = *m_pBody;
  OrmMatrix result(a.m_nCols, a.m_nRows);
  OrmMatrixBody& t = *result.m_pBody;
  for (std::size_t i = 0; i < a.m_nRows; ++i)
    for (std::size_t j = 0; j < a.m_nCols; ++j) t.Row(j)[i] = a.Row(i)[j];
  return result;
}

OrmMatrix OrmMatrix::operator*(const OrmMatrix& right) const {
  const OrmMatrixBody& a = *m_pBody;
  const OrmMatrixBody& b = *right.m_pBody;
  if (a.m_nCols != b.m_nRows) _OrmMatrix_error("OrmMatrixT::operator*: Inconsistent OrmMatrix size in multiplication!");
  OrmMatrix result(a.m_nRows, b.m_nCols);
  OrmMatrixBody& c = *result.m_pBody;
  for (std::size_t i = 0; i < a.m_nRows; ++i)
    for (std::size_t j = 0; j < b.m_nCols; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < a.m_nCols; ++k) sum += a.Row(i)[k] * b.Row(k)[j];
      c.Row(i)[j] = sum;
    }
  return result;
}

OrmMatrix OrmMatrix::operator!() const {
  if (m_pBody->m_nRows != m_pBody->m_nCols) _OrmMatrix_error("OrmMatrixT::operator!: Inversion of a non-square OrmMatrix");
  const std::size_t n = m_pBody->m_nRows;
  // Elimination destroys its input, so it runs on a local body and the operand's sharers see
  // nothing.
  OrmMatrixBody a(*m_pBody);
  OrmMatrix result(n, n);
  OrmMatrixBody& t = *result.m_pBody;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) t.Row(i)[j] = i == j ? 1.0 : 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double largest = -1.0;
    for (std::size_t l = k; l < n; ++l) {
      const double value = std::fabs(a.Row(l)[k]);
      // Takes the largest magnitude at or below the diagonal, to limit rounding error. If all are
      // 0.0, pivot stays k and the test below reports a singular matrix; only an exact 0.0 counts.
      if (value > largest && a.Row(l)[k] != 0.0) {
        largest = value;
        pivot = l;
      }
    }
    if (a.Row(pivot)[k] == 0.0) _OrmMatrix_error("OrmMatrixT::operator!: Inversion of a singular OrmMatrix");
    if (pivot != k)
      for (std::size_t j = 0; j < n; ++j) {
        std::swap(a.Row(k)[j], a.Row(pivot)[j]);
        std::swap(t.Row(k)[j], t.Row(pivot)[j]);
      }
    // Saved first, because the loop turns this element into 1 at j = k; f below is saved for the
    // same reason, as its element becomes 0.
    const double p = a.Row(k)[k];
    for (std::size_t j = 0; j < n; ++j) {
      a.Row(k)[j] /= p;
      t.Row(k)[j] /= p;
    }
    // Clearing the column above the diagonal as well as below leaves a as the identity, so t is
    // the inverse without back-substitution.
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      const double f = a.Row(i)[k];
      for (std::size_t j = 0; j < n; ++j) {
        a.Row(i)[j] -= f * a.Row(k)[j];
        t.Row(i)[j] -= f * t.Row(k)[j];
      }
    }
  }
  return result;
}

}  // namespace OrmMath
