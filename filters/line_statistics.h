#pragma once

// The numeric toolkit of the size detectors: a line of values (CLine) with a trailing
// moving average, a peak finder and a text dump, and a fixed number of such lines
// (CLineArray), used as a ring of the most recent image lines, with column statistics
// over a range of lines and a rectangular cut-out. Element types: float and unsigned
// char. Misuse (an index out of range, a copy into an empty line) throws
// std::out_of_range; the detectors check their indexes first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/size_detect_ini.h"

namespace QX {

template <class T>
class CLine {
 public:
  // `width` elements, every one 0; std::out_of_range for a negative width.
  explicit CLine(std::int32_t width);
  virtual ~CLine() = default;
  CLine(const CLine&) = delete;
  CLine& operator=(const CLine&) = delete;

  std::int32_t Width() const { return m_iWidth; }
  T* Data() { return m_pData; }
  const T* Data() const { return m_pData; }

  // Element i, tested against the bounds: std::out_of_range "index out or range".
  T& operator[](std::int32_t i);
  const T& operator[](std::int32_t i) const;

  // Copies the leading min(source width, own width) elements of `source`; a wider
  // source into a line of width 0 is std::out_of_range "error in CopyData".
  void CopyData(const CLine& source);

  // Trailing moving average in place: element x becomes the sum of the n elements up to
  // x (those at 0 or above) divided by n. float lines; n at least 1.
  void MvgAvgFilt1(std::int32_t n);
  // Appends value and position of every local maximum (plateaus included) in increasing
  // position, after clearing both lists. float lines.
  void FindPeaks(std::vector<float>* values, std::vector<std::int32_t>* positions) const;
  // The line as text: an empty line, then "x, value" per element.
  std::string DumpText() const;
  // Writes the dump into a new text dump named after `name` (CSizeDetectIni); nothing
  // when the settings' dumps are off.
  void WriteDataToTextFile(const char* name, const CSizeDetectIni& settings = CSizeDetectIni::Instance()) const;

 private:
  std::int32_t m_iWidth = 0;
  std::unique_ptr<T[]> m_pStorage;
  T* m_pData = nullptr;
};

template <class T>
class CLineArray {
 public:
  // `lines` lines of `width` elements, all 0; ring position 0.
  CLineArray(std::int32_t width, std::int32_t lines);
  virtual ~CLineArray() = default;
  CLineArray(const CLineArray&) = delete;
  CLineArray& operator=(const CLineArray&) = delete;

  std::int32_t Width() const { return m_iWidth; }
  std::int32_t BytesPerLine() const { return m_iBytesPerLine; }
  std::int32_t LineCount() const { return m_iLineCount; }
  std::int32_t RingPosition() const { return m_iRingPosition; }

  // Line index i means the stored line (line count + i) mod line count: -1 is the last
  // stored line. Indexes below minus the line count are std::out_of_range.
  CLine<T>& Line(std::int32_t i);
  const CLine<T>& Line(std::int32_t i) const;
  // The next ring line: stored line ring position mod line count; the position then
  // moves on by one.
  CLine<T>& NextRingLine();

  // Mean of every column over lines first..last (first < 0: 0; last -1 or beyond: the
  // last line); all 0 when first > last. `out` must hold at least `width` elements.
  void CalcMean(CLine<float>* out, std::int32_t first, std::int32_t last) const;
  // The sample standard deviation of every column over lines first..last (divisor:
  // lines - 1; one line gives 0).
  void CalcSTD(CLine<float>* out, std::int32_t first, std::int32_t last) const;
  // Copies columns max(x0, 0) .. min(x1, width - 1) of lines first..last into columns
  // 0, 1, ... of the destination's lines of the same indexes; what does not fit the
  // destination's width is left out.
  void GetROI(CLineArray<unsigned char>* destination, std::int32_t first, std::int32_t last, std::int32_t x0,
              std::int32_t x1) const;
  // The array as text: an empty line, then "r ," and " value" per element, per stored line.
  std::string DumpText() const;
  void WriteDataToTextFile(const char* name, const CSizeDetectIni& settings = CSizeDetectIni::Instance()) const;

 private:
  // The lines a..b a range argument pair stands for.
  void Range(std::int32_t first, std::int32_t last, std::int32_t& a, std::int32_t& b) const;
  void CheckOut(const CLine<float>* out) const;

  std::int32_t m_iWidth = 0;
  std::int32_t m_iBytesPerLine = 0;
  std::int32_t m_iLineCount = 0;
  std::vector<std::unique_ptr<CLine<T>>> m_lines;
  std::int32_t m_iRingPosition = 0;
};

extern template class CLine<float>;
extern template class CLine<unsigned char>;
extern template class CLineArray<float>;
extern template class CLineArray<unsigned char>;

}  // namespace QX
