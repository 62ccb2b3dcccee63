/*
 * Implements the element loops of the line and line-array templates and instantiates them for
 * float and unsigned char. A line owns a zeroed buffer of fixed width, and an array owns a fixed
 * number of such lines. NextRingLine hands the stored lines out in turn for refilling, while the
 * statistics, the cut-out and the dump walk them by stored index, so their row order is storage
 * order and not age. The range methods first resolve their line arguments through Range, where a
 * first line above the last means an empty range.
 */
#include "filters/line_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace QX {

template <class T>
CLine<T>::CLine(std::int32_t width) : m_iWidth(width) {
  if (width < 0) throw std::out_of_range("index out or range");
  m_pStorage = std::make_unique<T[]>(static_cast<std::size_t>(width));  // zeroed
  m_pData = m_pStorage.get();
}

template <class T>
T& CLine<T>::operator[](std::int32_t i) {
  if (i < 0 || i >= m_iWidth) throw std::out_of_range("index out or range");
  return m_pData[i];
}

template <class T>
const T& CLine<T>::operator[](std::int32_t i) const {
  if (i < 0 || i >= m_iWidth) throw std::out_of_range("index out or range");
  return m_pData[i];
}

template <class T>
void CLine<T>::CopyData(const CLine& source) {
  if (source.m_iWidth > m_iWidth && m_iWidth == 0) throw std::out_of_range("error in CopyData");
  const std::int32_t n = std::min(source.m_iWidth, m_iWidth);
  if (n > 0) std::memmove(m_pData, source.m_pData, static_cast<std::size_t>(n) * sizeof(T));
}

template <class T>
void CLine<T>::MvgAvgFilt1(std::int32_t n) {
  if (n < 1) throw std::out_of_range("index out or range");
  // The averages overwrite the line from the left, so the sums read an untouched copy; otherwise
  // element x would add up neighbours that are already averaged.
  CLine copy(m_iWidth);
  copy.CopyData(*this);
  const float divisor = static_cast<float>(n);
  for (std::int32_t x = 0; x < m_iWidth; ++x) {
    float sum = 0.0f;
    // The window is cut at 0 but the divisor stays n, so the first n - 1 results come out low:
    // with n = 3 and every element 6 the line becomes 2, 4, 6, 6.
    for (std::int32_t k = std::max(0, x - n + 1); k <= x; ++k) sum += static_cast<float>(copy.m_pData[k]);
    m_pData[x] = static_cast<T>(sum / divisor);
  }
}

// Only interior elements are tested, so a line of fewer than three has no peaks, and a NaN fails
// every comparison. Where a neighbour is equal, a scan further out on that side must find a lower
// value.
template <class T>
void CLine<T>::FindPeaks(std::vector<float>* values, std::vector<std::int32_t>* positions) const {
  values->clear();
  positions->clear();
  const T* d = m_pData;
  // Whether some element of [from, to) (stepping by `step`) is below b.
  const auto lowerFound = [&](std::int32_t from, std::int32_t to, std::int32_t step, T b) {
    for (std::int32_t j = from; j != to; j += step) {
      if (d[j] < b) return true;
    }
    return false;
  };
  for (std::int32_t i = 1; i + 1 < m_iWidth; ++i) {
    const T a = d[i - 1], b = d[i], c = d[i + 1];
    bool peak = false;
    if (b > a && b > c) {
      peak = true;
    } else if (b > a && b == c) {
      // Higher values do not stop the scan: in 0 5 5 6 0 the first 5 counts because of the final
      // 0. At i = width - 2 start and end coincide, so nothing is found.
      peak = lowerFound(i + 2, std::max(i + 2, m_iWidth), 1, b);
    } else if (b == a && b > c) {
      peak = lowerFound(i - 2, std::min(i - 2, std::int32_t{-1}), -1, b);
    } else if (b == a && b == c) {
      // Inside a plateau both sides need a lower value, so 0 5 5 5 7 reports none of its 5s.
      peak = lowerFound(i - 2, std::min(i - 2, std::int32_t{-1}), -1, b) &&
             lowerFound(i + 2, std::max(i + 2, m_iWidth), 1, b);
    }
    if (peak) {
      values->push_back(static_cast<float>(b));
      positions->push_back(i);
    }
  }
}

namespace {

// Numbers as the default stream formatting writes them (6 significant digits).
template <class T>
double Printable(T value) {
  // An unsigned char streamed directly would appear as a character; as a double, 65 is written as
  // 65.
  return static_cast<double>(value);
}

}  // namespace

template <class T>
std::string CLine<T>::DumpText() const {
  std::ostringstream text;
  text << '\n';
  for (std::int32_t x = 0; x < m_iWidth; ++x) text << x << ", " << Printable(m_pData[x]) << '\n';
  return text.str();
}

template <class T>
void CLine<T>::WriteDataToTextFile(const char* name, const CSizeDetectIni& settings) const {
  if (settings.DataDumps()) settings.WriteCppDump(name, ".txt", DumpText());
}

template <class T>
CLineArray<T>::CLineArray(std::int32_t width, std::int32_t lines)
    : m_iWidth(width), m_iBytesPerLine(static_cast<std::int32_t>(width * sizeof(T))), m_iLineCount(lines) {
  // The product is taken in 64 bits because the byte count must fit an int32: 600000000 floats
  // need 2400000000 bytes and are refused.
  if (width < 0 || lines < 0 || std::int64_t{width} * static_cast<std::int64_t>(sizeof(T)) > INT32_MAX) {
    throw std::out_of_range("index out or range");
  }
  m_lines.reserve(static_cast<std::size_t>(lines));
  // CLine cannot be copied or moved, so each one sits behind its own pointer, and references
  // handed out stay valid as long as the array lives.
  for (std::int32_t i = 0; i < lines; ++i) m_lines.push_back(std::make_unique<CLine<T>>(width));
}

template <class T>
CLine<T>& CLineArray<T>::Line(std::int32_t i) {
  if (m_iLineCount == 0 || i < -m_iLineCount) throw std::out_of_range("index out or range");
  return *m_lines[static_cast<std::size_t>((m_iLineCount + i) % m_iLineCount)];
}

template <class T>
const CLine<T>& CLineArray<T>::Line(std::int32_t i) const {
  return const_cast<CLineArray*>(this)->Line(i);
}

template <class T>
CLine<T>& CLineArray<T>::NextRingLine() {
  if (m_iLineCount == 0) throw std::out_of_range("index out or range");
  // The line still holds its former contents, so the caller must overwrite what it relies on. Once
  // the ring is full, the position names the oldest line.
  CLine<T>& line = *m_lines[static_cast<std::size_t>(m_iRingPosition % m_iLineCount)];
  m_iRingPosition = (m_iRingPosition + 1) % m_iLineCount;
  return line;
}

template <class T>
void CLineArray<T>::Range(std::int32_t first, std::int32_t last, std::int32_t& a, std::int32_t& b) const {
  // When a <= b, both are valid stored indexes. Only -1 stands for the last line; -2 stays as it
  // is and makes the range empty, as does an array without lines, where b becomes -1.
  a = first < 0 ? 0 : first;
  b = last == -1 || last > m_iLineCount - 1 ? m_iLineCount - 1 : last;
}

template <class T>
void CLineArray<T>::CheckOut(const CLine<float>* out) const {
  if (out == nullptr || out->Width() < m_iWidth) throw std::out_of_range("index out or range");
}

template <class T>
void CLineArray<T>::CalcMean(CLine<float>* out, std::int32_t first, std::int32_t last) const {
  CheckOut(out);
  std::int32_t a, b;
  Range(first, last, a, b);
  float* o = out->Data();
  // Clearing before the empty-range exit keeps stale values out of the result. Elements of a wider
  // `out` beyond the array's width are left alone.
  std::fill(o, o + m_iWidth, 0.0f);
  if (a > b) return;
  for (std::int32_t r = a; r <= b; ++r) {
    const T* v = m_lines[static_cast<std::size_t>(r)]->Data();
    for (std::int32_t x = 0; x < m_iWidth; ++x) o[x] += static_cast<float>(v[x]);
  }
  const float count = static_cast<float>(b - a + 1);
  for (std::int32_t x = 0; x < m_iWidth; ++x) o[x] /= count;
}

// Takes two passes, first the mean into a scratch line, then the squared differences into `out`.
// The resolved a and b pass through Range in CalcMean unchanged.
template <class T>
void CLineArray<T>::CalcSTD(CLine<float>* out, std::int32_t first, std::int32_t last) const {
  CheckOut(out);
  std::int32_t a, b;
  Range(first, last, a, b);
  CLine<float> mean(m_iWidth);
  if (a <= b) CalcMean(&mean, a, b);
  float* o = out->Data();
  std::fill(o, o + m_iWidth, 0.0f);
  if (a > b) return;
  const float* m = mean.Data();
  for (std::int32_t r = a; r <= b; ++r) {
    const T* v = m_lines[static_cast<std::size_t>(r)]->Data();
    for (std::int32_t x = 0; x < m_iWidth; ++x) {
      const float d = static_cast<float>(v[x]) - m[x];
      o[x] += d * d;
    }
  }
  const float divisor = static_cast<float>(b - a);
  for (std::int32_t x = 0; x < m_iWidth; ++x) {
    // With a single line the divisor is 0, and 0 / 0 would turn the result into NaN.
    if (b != a) o[x] /= divisor;
    o[x] = std::sqrt(o[x]);
  }
}

template <class T>
void CLineArray<T>::GetROI(CLineArray<unsigned char>* destination, std::int32_t first, std::int32_t last,
                           std::int32_t x0, std::int32_t x1) const {
  if (destination == nullptr || destination->LineCount() == 0) return;
  std::int32_t a, b;
  Range(first, last, a, b);
  const std::int32_t from = std::max(x0, std::int32_t{0});
  const std::int32_t to = std::min(x1, m_iWidth - 1);
  // Both column bounds are inclusive. An x1 of -1 does not mean the last column here; it leaves
  // nothing to copy.
  const std::int32_t count = std::min(to - from + 1, destination->Width());
  if (count <= 0) return;
  for (std::int32_t r = a; r <= b; ++r) {
    const T* v = m_lines[static_cast<std::size_t>(r)]->Data() + from;
    unsigned char* d = destination->Line(r % destination->LineCount()).Data();
    for (std::int32_t x = 0; x < count; ++x) d[x] = static_cast<unsigned char>(v[x]);
  }
}

template <class T>
std::string CLineArray<T>::DumpText() const {
  std::ostringstream text;
  text << '\n';
  for (std::int32_t r = 0; r < m_iLineCount; ++r) {
    if (m_iWidth == 0) {
      text << '\n';
      continue;
    }
    text << r << " ,";
    const T* v = m_lines[static_cast<std::size_t>(r)]->Data();
    for (std::int32_t x = 0; x < m_iWidth; ++x) text << ' ' << Printable(v[x]);
    text << '\n';
  }
  return text.str();
}

template <class T>
void CLineArray<T>::WriteDataToTextFile(const char* name, const CSizeDetectIni& settings) const {
  if (settings.DataDumps()) settings.WriteCppDump(name, ".txt", DumpText());
}

// The member definitions are visible only here, so a further element type needs an instantiation
// in this list and an extern declaration in the header.
template class CLine<float>;
template class CLine<unsigned char>;
template class CLineArray<float>;
template class CLineArray<unsigned char>;

}  // namespace QX
