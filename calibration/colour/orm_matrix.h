#pragma once

// The dense matrix of doubles the colour-correction matrix is solved with (at most a few
// hundred rows by three columns). A matrix is a handle to a reference-counted body, so a
// copy is cheap; a body is duplicated only when a handle sharing it is written through.
// Handles are not thread-safe: one thread owns a family of copies.

#include <cstddef>
#include <stdexcept>

namespace OrmMath {

// Every error of the type: the operation that raised it produces no result.
class OrmMatrixError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the text and a line end to standard error, then throws OrmMatrixError with it.
[[noreturn]] void _OrmMatrix_error(const char* text);

struct OrmMatrixBody;

class OrmMatrix {
 public:
  // Elements are not initialised. A size whose element count does not fit in memory
  // addressing raises an error.
  explicit OrmMatrix(std::size_t rows = 6, std::size_t cols = 6);
  OrmMatrix(const OrmMatrix& other);
  OrmMatrix& operator=(const OrmMatrix& other);
  ~OrmMatrix();

  std::size_t RowNo() const;
  std::size_t ColNo() const;

  // Writable element; a shared body is first duplicated for this handle.
  double& operator()(std::size_t row, std::size_t col);
  // Reads never duplicate.
  double operator()(std::size_t row, std::size_t col) const;

  OrmMatrix operator~() const;                          // transpose
  OrmMatrix operator*(const OrmMatrix& right) const;    // product
  OrmMatrix operator!() const;                          // inverse (Gauss-Jordan, partial pivoting)

  // Handles sharing this matrix's body, for tests of the sharing.
  int RefCount() const;

 private:
  void Release();
  OrmMatrixBody* m_pBody;
};

}  // namespace OrmMath
