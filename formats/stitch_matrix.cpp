/*
 * Every result here is a new matrix whose size is fixed by Allocate, which also ties the row
 * pointers to the block that holds the numbers. Transpose, product and inverse index through those
 * pointers only. Sizes are passed as columns first, then rows, while elements are read as row,
 * then column.
 */
#include "formats/stitch_matrix.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "formats/file_result_codes.h"

namespace QX {

namespace {

[[noreturn]] void ThrowInvalidArgument() { throw static_cast<int>(FileErrorCode(eFileStitchWriterInvalidArgument)); }

}  // namespace

CMatrix::CMatrix(unsigned long columns, unsigned long rows) { Allocate(columns, rows); }

void CMatrix::Allocate(std::size_t columns, std::size_t rows) {
  // Dividing keeps the test itself from overflowing; zero columns skip it, as the quotient would
  // not exist.
  if (columns != 0 && rows > std::numeric_limits<std::int32_t>::max() / columns) ThrowInvalidArgument();
  m_block.assign(columns * rows, 0.0f);
  m_rows.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) m_rows[r] = m_block.data() + r * columns;
  m_nColumns = columns;
  m_nRows = rows;
  m_ppRows = m_rows.data();
}

CMatrix& CMatrix::operator=(const CMatrix& other) {
  if (this == &other) return *this;
  if (m_ppRows == nullptr || m_nColumns != other.m_nColumns || m_nRows != other.m_nRows) {
    Allocate(other.m_nColumns, other.m_nRows);
  }
  m_block = other.m_block;
  // The pointers are derived from this object's own block, because copied ones would point into
  // the other matrix.
  for (std::size_t r = 0; r < m_nRows; ++r) m_rows[r] = m_block.data() + r * m_nColumns;
  m_ppRows = m_rows.data();
  return *this;
}

CMatrix TRANSPOSE(const CMatrix& a) {
  CMatrix t(a.m_nRows, a.m_nColumns);
  for (std::size_t r = 0; r < t.m_nRows; ++r) {
    for (std::size_t c = 0; c < t.m_nColumns; ++c) t[r][c] = a[c][r];
  }
  return t;
}

CMatrix operator*(const CMatrix& a, const CMatrix& b) {
  if (a.m_nColumns != b.m_nRows) ThrowInvalidArgument();
  CMatrix p(b.m_nColumns, a.m_nRows);
  for (std::size_t i = 0; i < a.m_nRows; ++i) {
    for (std::size_t j = 0; j < b.m_nColumns; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < a.m_nColumns; ++k) sum += a[i][k] * b[k][j];
      p[i][j] = sum;
    }
  }
  return p;
}

CMatrix INVERSE(const CMatrix& a) {
  if (a.m_nColumns != a.m_nRows || a.m_ppRows == nullptr) ThrowInvalidArgument();
  const std::size_t n = a.m_nRows;
  CMatrix m(2 * n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < n; ++c) {
      m[i][c] = a[i][c];
      m[i][n + c] = c == i ? 1.0f : 0.0f;
    }
  }
  // Clears column k of row i with pivot row k, in both halves. Rows (2,1) and (4,4) become
  // (2,1|1,0) and (0,2|-2,1), then (2,0|2,-0.5); dividing by the diagonal gives (1,-0.25) and
  // (-1,0.5).
  const auto eliminate = [&](std::size_t i, std::size_t k) {
    const float f = m[i][k];
    if (f == 0.0f) return;
    if (m[k][k] == 0.0f) ThrowInvalidArgument();
    const float factor = f / m[k][k];
    for (std::size_t c = 0; c < 2 * n; ++c) m[i][c] -= factor * m[k][c];
  };
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) eliminate(i, k);
  }
  // Starts at row n-2, since the last row has nothing to its right to clear; for n below 2 the
  // loop does not run.
  for (std::size_t i = n >= 2 ? n - 1 : 0; i-- > 0;) {
    for (std::size_t k = n - 1; k > i; --k) eliminate(i, k);
  }
  CMatrix result(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = m[i][i];
    if (d == 0.0f) ThrowInvalidArgument();
    const float scale = d == 1.0f ? 1.0f : 1.0f / d;
    for (std::size_t c = 0; c < n; ++c) {
      result[i][c] = m[i][n + c] * scale;
      if (!std::isfinite(result[i][c])) ThrowInvalidArgument();
    }
  }
  return result;
}

}  // namespace QX
