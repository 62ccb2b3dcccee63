#pragma once

// Enlarges the lines of a second-brand scan in both directions. The scanner scans at
// 600 dpi; each device line read into one of the two line buffers yields zero, one or
// more output lines, interpolated bilinearly between the older and the newer device line,
// with the fractional line count carried from one device line to the next.

#include <cstdint>
#include <memory>

class CInterpolateData {
 public:
  // bitsPerPixel: 1 (packed, most significant bit first), 8 (gray) or 24 (three bytes a
  // pixel); any other value gives line lengths of 0 and no output.
  CInterpolateData(int inputPixels, double xScale, double yScale, int bitsPerPixel);
  virtual ~CInterpolateData();
  CInterpolateData(const CInterpolateData&) = delete;
  CInterpolateData& operator=(const CInterpolateData&) = delete;

  // The buffer the next device line is read into: A and B in turn. Once a line is read
  // into it, it holds the newer line and the other buffer the older one.
  unsigned char* getCurrentDataBuffer();
  // 0: the older device line, 1: the newer one.
  unsigned char* getSortedBuffer(int age);

  int getInputLineLen() const;
  int getOutputLineLen() const;
  int getOutputPixels() const { return m_iOutputPixels; }

  static int clamp(int v, int lo, int hi);
  static double twoPointInterpolation(double a, double b, double f);
  // p00 and p10 from the upper line, p01 and p11 from the lower; p10 and p11 one pixel
  // to the right.
  static double fourPointInterpolation(double p00, double p10, double p01, double p11, double fx,
                                       double fy);

  // Writes the output lines of the current device pair into out, one after the other,
  // at most maxLines of them counted from the first line of this device line; *resume
  // holds the lines of this device line already written (0 once all are). Returns the
  // bytes written.
  int interpolateData(unsigned char* out, int* resume, int maxLines);
  // The same for exact vertical doubling; interpolateData calls it itself.
  int interpolateYby2(unsigned char* out, int* resume, int maxLines);

 private:
  // The output lines [start, end) of this call, and the accumulator's update.
  void TakeLineRange(int* resume, int maxLines, int& start, int& end);
  void InterpolateLine(unsigned char* out, int k) const;

  double m_dYScale;
  double m_dXScale;
  double m_dLineAccumulator = 0.0;
  int m_iBitsPerPixel;
  int m_iInputPixels;
  int m_iOutputPixels;
  std::unique_ptr<unsigned char[]> m_pBufferA;
  std::unique_ptr<unsigned char[]> m_pBufferB;
  int m_iNextBuffer = 0;
  // Per output pixel, made once: the two source pixels and the weight of the right one,
  // so a line costs no division and no allocation.
  std::unique_ptr<std::int32_t[]> m_pLeft;
  std::unique_ptr<std::int32_t[]> m_pRight;
  std::unique_ptr<double[]> m_pWeight;
};
