#pragma once

// A small dense matrix of single-precision numbers for the stitcher's least-squares
// refinement: a table of row pointers into one block, row after row. Misuse (a product of
// mismatched sizes, the inverse of a matrix that is not square or cannot be inverted)
// throws the composite code of file error 1102 as an int, which the stitcher catches.

#include <cstddef>
#include <vector>

namespace QX {

class CMatrix {
 public:
  CMatrix() = default;
  // Elements start at 0. Sizes whose product does not fit memory throw as misuse.
  CMatrix(unsigned long columns, unsigned long rows);
  CMatrix(const CMatrix& other) { *this = other; }
  CMatrix& operator=(const CMatrix& other);
  ~CMatrix() = default;

  float* operator[](std::size_t row) { return m_ppRows[row]; }
  const float* operator[](std::size_t row) const { return m_ppRows[row]; }

  std::size_t m_nColumns = 0;
  std::size_t m_nRows = 0;
  float** m_ppRows = nullptr;  // null for a matrix made by the default constructor

 private:
  void Allocate(std::size_t columns, std::size_t rows);

  std::vector<float> m_block;
  std::vector<float*> m_rows;
};

CMatrix TRANSPOSE(const CMatrix& a);
CMatrix operator*(const CMatrix& a, const CMatrix& b);
// Gauss-Jordan elimination without row exchanges. A zero pivot (a singular matrix, or
// one that would need a row exchange) or a non-finite result throws, so no caller ever
// works with the infinities a division by zero would leave.
CMatrix INVERSE(const CMatrix& a);

}  // namespace QX
