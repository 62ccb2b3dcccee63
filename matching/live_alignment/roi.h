#pragma once

// A rectangle in the row ring and the row differences the tile matcher builds its
// profiles from. A row difference compares one row of a with one row of b, column by
// column over a's width: gray sums |p - q|, RGB sums the absolute luma difference
// |4899 dR + 9617 dG + 1868 dB| (weights summing to 2^14, so the result is scaled by
// 16384). The vectorised variants give the same 64-bit sums as the scalar ones.

#include <cstdint>
#include <vector>

#include "matching/live_alignment/row_ring.h"

namespace LiveAlignment {

class Roi {
 public:
  using Differences = std::vector<std::int64_t>;

  Roi() = default;
  Roi(const CircularIterator& firstRow, const CircularIterator& endRow, int firstColumn, int endColumn)
      : m_FirstRow(firstRow), m_EndRow(endRow), m_FirstColumn(firstColumn), m_EndColumn(endColumn) {}

  int Width() const { return m_EndColumn - m_FirstColumn; }
  int Height() const { return m_EndRow - m_FirstRow; }
  const CircularIterator& FirstRow() const { return m_FirstRow; }
  const CircularIterator& EndRow() const { return m_EndRow; }
  int FirstColumn() const { return m_FirstColumn; }
  int EndColumn() const { return m_EndColumn; }

  // Entry i of out = difference of row (a.first + i) and row (b.first + i); the length of
  // out decides how many rows are compared. Raises Failure when a's columns, or the
  // columns of b they are compared with, leave the row.
  static void CalculateRowDifferences(const Roi& a, const Roi& b, Differences& out, bool sse);
  static std::int64_t CalculateLastRowDifference(const Roi& a, const Roi& b, bool sse);
  // Mean difference per pixel in 8-bit units: sum / (width x height), for RGB with the
  // divisor shifted left by 14 bits. An empty rectangle gives 0 / 0 (not a number).
  static float AverageDifferences(const Roi& a, const Differences& diffs);

  static void CalculateRowDifferencesGrayscale_Normal(const Roi& a, const Roi& b, Differences& out);
  static void CalculateRowDifferencesGrayscale_SSE(const Roi& a, const Roi& b, Differences& out);
  static void CalculateRowDifferencesRGB_Normal(const Roi& a, const Roi& b, Differences& out);
  static void CalculateRowDifferencesRGB_SSE(const Roi& a, const Roi& b, Differences& out);

 private:
  CircularIterator m_FirstRow;
  CircularIterator m_EndRow;
  int m_FirstColumn = -1;
  int m_EndColumn = -1;
};

}  // namespace LiveAlignment
