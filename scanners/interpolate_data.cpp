#include "scanners/interpolate_data.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Lines of pixels of the given depth, in bytes; 0 for a depth the interpolator does not
// handle.
int LineBytes(int pixels, int bitsPerPixel) {
  switch (bitsPerPixel) {
    case 8:
      return pixels;
    case 24:
      return pixels * 3;
    case 1:
      return (pixels + 7) / 8;
    default:
      return 0;
  }
}

// floor for the non-negative positions met here, lowered by one for a negative value as
// truncation would round it up.
int FloorOf(double v) {
  const double t = v < 0.0 ? v - 1.0 : v;
  return static_cast<int>(t);
}

bool GetBit(const unsigned char* line, int x) { return (line[x / 8] >> (7 - x % 8)) & 1; }

void PutBit(unsigned char* line, int i, bool on) {
  const auto mask = static_cast<unsigned char>(0x80 >> (i % 8));
  if (on)
    line[i / 8] |= mask;
  else
    line[i / 8] &= static_cast<unsigned char>(~mask);
}

}  // namespace

CInterpolateData::CInterpolateData(int inputPixels, double xScale, double yScale, int bitsPerPixel)
    : m_dYScale(yScale),
      m_dXScale(xScale),
      m_iBitsPerPixel(bitsPerPixel),
      m_iInputPixels(inputPixels),
      m_iOutputPixels(0) {
  // Scales and sizes that would divide by zero or overflow a line length give no output
  // at all, like an unknown depth.
  const double outputPixels = std::trunc(inputPixels * xScale + 0.5);
  const bool usable = inputPixels > 0 && inputPixels <= INT_MAX / 3 && std::isfinite(xScale) &&
                      xScale > 0.0 && std::isfinite(yScale) && yScale > 0.0 &&
                      outputPixels >= 1.0 && outputPixels <= INT_MAX / 3;
  if (!usable) {
    m_iBitsPerPixel = 0;
    if (m_iInputPixels < 0 || m_iInputPixels > INT_MAX / 3) m_iInputPixels = 0;
  } else {
    m_iOutputPixels = static_cast<int>(outputPixels);
  }
  const int bufferBytes = LineBytes(m_iInputPixels, m_iBitsPerPixel) + 8;
  // Zeroed, so that a device line that never arrived interpolates as black, not as
  // whatever the memory held.
  m_pBufferA = std::make_unique<unsigned char[]>(bufferBytes);
  m_pBufferB = std::make_unique<unsigned char[]>(bufferBytes);

  if (getOutputLineLen() == 0) return;
  m_pLeft = std::make_unique<std::int32_t[]>(m_iOutputPixels);
  m_pRight = std::make_unique<std::int32_t[]>(m_iOutputPixels);
  m_pWeight = std::make_unique<double[]>(m_iOutputPixels);
  for (int i = 0; i < m_iOutputPixels; ++i) {
    const double sx = i / m_dXScale;
    const int x0 = FloorOf(sx);
    m_pWeight[i] = sx - x0;
    m_pLeft[i] = clamp(x0, 0, m_iInputPixels);
    m_pRight[i] = clamp(x0 + 1, 0, m_iInputPixels);
  }
}

CInterpolateData::~CInterpolateData() = default;

unsigned char* CInterpolateData::getCurrentDataBuffer() {
  unsigned char* buffer = m_iNextBuffer == 0 ? m_pBufferA.get() : m_pBufferB.get();
  m_iNextBuffer = 1 - m_iNextBuffer;
  return buffer;
}

unsigned char* CInterpolateData::getSortedBuffer(int age) {
  // The buffer handed out last holds the newer line.
  const bool newerIsA = m_iNextBuffer == 1;
  const bool wantA = age <= 0 ? !newerIsA : newerIsA;
  return wantA ? m_pBufferA.get() : m_pBufferB.get();
}

int CInterpolateData::getInputLineLen() const { return LineBytes(m_iInputPixels, m_iBitsPerPixel); }

int CInterpolateData::getOutputLineLen() const {
  return LineBytes(m_iOutputPixels, m_iBitsPerPixel);
}

int CInterpolateData::clamp(int v, int lo, int hi) {
  if (v < lo) return lo;
  if (v < hi) return v;
  return hi - 1;
}

double CInterpolateData::twoPointInterpolation(double a, double b, double f) {
  return (1.0 - f) * a + f * b;
}

double CInterpolateData::fourPointInterpolation(double p00, double p10, double p01, double p11,
                                                double fx, double fy) {
  return (p00 * (1.0 - fx) + p10 * fx) * (1.0 - fy) + (p01 * (1.0 - fx) + p11 * fx) * fy;
}

void CInterpolateData::TakeLineRange(int* resume, int maxLines, int& start, int& end) {
  const double total = m_dYScale + m_dLineAccumulator;
  const int n = static_cast<int>(total + 0.0001);
  start = *resume;
  if (maxLines < n) {
    // The accumulator stays, so the next call for this device line finds the same n.
    end = maxLines;
    *resume = maxLines;
  } else {
    end = n;
    *resume = 0;
    m_dLineAccumulator = total - n;
  }
  if (end < start) end = start;  // a bound below the lines already written: none
}

int CInterpolateData::interpolateData(unsigned char* out, int* resume, int maxLines) {
  if (m_dYScale == 2.0 && m_dXScale == 1.0) return interpolateYby2(out, resume, maxLines);
  int start = 0;
  int end = 0;
  TakeLineRange(resume, maxLines, start, end);
  const int lineBytes = getOutputLineLen();
  if (lineBytes == 0) return 0;
  for (int k = start; k < end; ++k) InterpolateLine(out + (k - start) * lineBytes, k);
  return (end - start) * lineBytes;
}

void CInterpolateData::InterpolateLine(unsigned char* out, int k) const {
  const double sy = k / m_dYScale;
  const int y0 = FloorOf(sy);
  const double fy = sy - y0;
  const double gy = 1.0 - fy;
  // Rows 0 (older line) and 1 (newer line).
  auto* self = const_cast<CInterpolateData*>(this);
  const unsigned char* upper = self->getSortedBuffer(clamp(y0, 0, 2));
  const unsigned char* lower = self->getSortedBuffer(clamp(y0 + 1, 0, 2));
  const std::int32_t* left = m_pLeft.get();
  const std::int32_t* right = m_pRight.get();
  const double* weight = m_pWeight.get();
  const int pixels = m_iOutputPixels;

  // The same sums as fourPointInterpolation, term by term, so every pixel is the value
  // it defines; the per-pixel positions and weights come from the tables.
  switch (m_iBitsPerPixel) {
    case 8:
      for (int i = 0; i < pixels; ++i) {
        const double fx = weight[i];
        const double gx = 1.0 - fx;
        const int a = left[i];
        const int b = right[i];
        out[i] = static_cast<unsigned char>((upper[a] * gx + upper[b] * fx) * gy +
                                            (lower[a] * gx + lower[b] * fx) * fy);
      }
      break;
    case 24:
      for (int i = 0; i < pixels; ++i) {
        const double fx = weight[i];
        const double gx = 1.0 - fx;
        const int a = 3 * left[i];
        const int b = 3 * right[i];
        unsigned char* o = out + 3 * i;
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<unsigned char>((upper[a + c] * gx + upper[b + c] * fx) * gy +
                                            (lower[a + c] * gx + lower[b + c] * fx) * fy);
      }
      break;
    case 1:
      for (int i = 0; i < pixels; ++i) {
        const double v =
            fourPointInterpolation(GetBit(upper, left[i]), GetBit(upper, right[i]),
                                   GetBit(lower, left[i]), GetBit(lower, right[i]), weight[i], fy);
        PutBit(out, i, v > 0.5);
      }
      break;
    default:
      break;
  }
}

int CInterpolateData::interpolateYby2(unsigned char* out, int* resume, int maxLines) {
  int start = 0;
  int end = 0;
  TakeLineRange(resume, maxLines, start, end);
  const int lineBytes = getOutputLineLen();
  if (lineBytes == 0) return 0;
  for (int k = start; k < end; ++k) {
    unsigned char* line = out + (k - start) * lineBytes;
    int y0 = k / 2;
    if (y0 >= 3) y0 = 1;
    int y1 = y0 + 1;
    if (y1 >= 3) y1 = 1;
    const double fy = k / 2.0 - y0;
    const unsigned char* upper = getSortedBuffer(y0);
    const unsigned char* lower = getSortedBuffer(y1);
    if (fy == 0.0) {
      std::memcpy(line, upper, lineBytes);
      continue;
    }
    if (m_iBitsPerPixel == 1) {
      for (int i = 0; i < m_iOutputPixels; ++i) {
        const int x = m_pLeft[i];
        PutBit(line, i, twoPointInterpolation(GetBit(upper, x), GetBit(lower, x), fy) > 0.5);
      }
    } else if (m_dXScale == 1.0) {
      // Both halves lose their low bit before the sum: no rounding, no overflow.
      for (int j = 0; j < lineBytes; ++j)
        line[j] = static_cast<unsigned char>((upper[j] >> 1) + (lower[j] >> 1));
    } else {
      const int bytesPerPixel = m_iBitsPerPixel / 8;
      for (int i = 0; i < m_iOutputPixels; ++i)
        for (int c = 0; c < bytesPerPixel; ++c) {
          const int x = bytesPerPixel * m_pLeft[i] + c;
          line[bytesPerPixel * i + c] =
              static_cast<unsigned char>((upper[x] >> 1) + (lower[x] >> 1));
        }
    }
  }
  return (end - start) * lineBytes;
}
