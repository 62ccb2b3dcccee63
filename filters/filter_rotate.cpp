#include "filters/filter_rotate.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace QX {

namespace {

enum : int {
  eRotateInvalidColorDepth = 1022,  // "Rotate Filter: Invalid color depth"
  eRotateIllegalLine = 1023,        // "Rotate Filter: Sending illegal line"
};

constexpr double kTwoPi = 6.283185307179586;

bool FitsInt32(double v) { return v >= 0.0 && v <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

bool FilterRotateOptions::IsDisabled() const {
  return std::fmod(std::fabs(static_cast<double>(angle)), kTwoPi) < static_cast<double>(1e-6f);
}

std::int32_t roundToInt(float v) {
  const double d = static_cast<double>(v);
  return static_cast<std::int32_t>(v >= 0.0f ? d + 0.5 : d - 0.5);
}

ImageTransferResult CFilterRotate::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_header = header;
    const double angle = static_cast<double>(m_options.angle);
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    const float t = static_cast<float>(std::tan(angle));
    const std::int32_t W = header.width, L = header.length;
    // The box needs the page length, and the formulas a turn of less than a quarter
    // (cos > 0) either way.
    if ((header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24) ||
        UsableLineBytes(header.colorDepth, W) == 0 || L <= 0 || !(c > 0.0f)) {
      return FilterError(eRotateInvalidColorDepth);
    }
    const double widthOut = std::trunc(static_cast<double>(c * static_cast<float>(W) + static_cast<float>(L) * std::fabs(s)));
    const double lengthOut = std::trunc(static_cast<double>(std::fabs(s) * static_cast<float>(W) + c * static_cast<float>(L)));
    const double ring = std::trunc(static_cast<double>(std::fabs(t) * static_cast<float>(W) + 3.0f));
    if (!FitsInt32(widthOut) || !FitsInt32(lengthOut) || widthOut < 1.0 || lengthOut < 1.0 || !FitsInt32(ring) ||
        UsableLineBytes(header.colorDepth, static_cast<std::int32_t>(widthOut)) == 0) {
      return FilterError(eRotateInvalidColorDepth);
    }
    Cleanup();
    m_fCos = c;
    m_fSin = s;
    m_iPixelBytes = header.colorDepth == eColorDepthRGB24 ? 3 : 1;
    m_iWidthOut = static_cast<std::int32_t>(widthOut);
    m_iLengthOut = static_cast<std::int32_t>(lengthOut);
    if (s < 0.0f) {
      m_iOffsetX = 0;
      m_iOffsetY = static_cast<std::int32_t>(static_cast<double>(s * static_cast<float>(W)) - 0.5);
    } else {
      m_iOffsetY = 0;
      m_iOffsetX = -static_cast<std::int32_t>(static_cast<double>(s * static_cast<float>(L)) + 0.5);
    }
    m_iRingStart = m_iRingFill = 0;
    // A ring deeper than the page holds the page either way: lines only leave a ring
    // that is full, so the page length bounds it without changing a pixel.
    m_iRingSize = static_cast<std::int32_t>(std::min<double>(ring, L));
    m_iLineBytes = UsableLineBytes(header.colorDepth, W);
    // Only lines already received are read from the ring, so it is not cleared: a page
    // of a deep ring would otherwise zero tens of megabytes it then overwrites.
    m_ring = AllocateStageBuffer(std::int64_t{m_iRingSize} * m_iLineBytes);
    m_iReceived = m_iSent = 0;
    ImageTransferHeader out = header;
    out.width = m_iWidthOut;
    out.length = m_iLengthOut;
    return NextReceiver().OpenPage(out);
  });
}

unsigned char* CFilterRotate::GetLine() {
  if (!m_ring) return nullptr;
  return m_ring.get() + std::int64_t{(m_iRingFill + m_iRingStart) % m_iRingSize} * m_iLineBytes;
}

ImageTransferResult CFilterRotate::SubmitLine() {
  return GuardStage([&] {
    if (m_iRingFill < m_iRingSize) {
      ++m_iRingFill;
    } else {
      m_iRingStart = (m_iRingStart + 1) % m_iRingSize;
    }
    ++m_iReceived;
    // Lines past the announced length do not lengthen the box.
    if (m_iSent < m_iLengthOut && std::trunc(static_cast<float>(m_iReceived) * m_fCos) > static_cast<float>(m_iSent)) {
      const ImageTransferResult r = CalcAndSendLine();
      ++m_iSent;
      return r;
    }
    return ImageTransferResult{};
  });
}

namespace {

// One output line of pixels of N bytes. Everything it reads is passed in locals: the
// output is bytes, which may alias any member, so members would be reloaded per pixel.
// False when a pixel needs an input line that has left the ring.
template <int N>
bool TurnLine(unsigned char* out, std::int32_t widthOut, std::int32_t offsetX, float ySin, float yCos, float c,
              float s, std::int32_t W, std::int32_t received, std::int32_t oldest, std::int32_t ringStart,
              std::int32_t ringSize, const unsigned char* ring, std::int64_t lineBytes) {
  for (std::int32_t x = 0; x < widthOut; ++x) {
    const float X = static_cast<float>(x + offsetX);
    const std::int32_t sx = roundToInt(ySin + X * c);
    const std::int32_t sy = roundToInt(-X * s + yCos);
    unsigned char* pixel = out + std::int64_t{x} * N;
    if (sy < 0 || sy >= received || sx < 0 || sx >= W) {
      std::memset(pixel, 0xFF, N);
      continue;
    }
    if (sy < oldest) return false;
    // sy - oldest < ring fill <= ring size and the start < ring size: one wrap at most,
    // without a division per pixel.
    std::int32_t slot = sy - oldest + ringStart;
    if (slot >= ringSize) slot -= ringSize;
    std::memcpy(pixel, ring + slot * lineBytes + std::int64_t{sx} * N, N);
  }
  return true;
}

}  // namespace

ImageTransferResult CFilterRotate::CalcAndSendLine() {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  const float Y = static_cast<float>(m_iSent + m_iOffsetY);
  const float ySin = Y * m_fSin, yCos = Y * m_fCos;
  const std::int32_t oldest = m_iReceived - m_iRingFill;  // first input line still in the ring
  const bool ok = m_iPixelBytes == 1
                      ? TurnLine<1>(out, m_iWidthOut, m_iOffsetX, ySin, yCos, m_fCos, m_fSin, m_header.width,
                                    m_iReceived, oldest, m_iRingStart, m_iRingSize, m_ring.get(), m_iLineBytes)
                      : TurnLine<3>(out, m_iWidthOut, m_iOffsetX, ySin, yCos, m_fCos, m_fSin, m_header.width,
                                    m_iReceived, oldest, m_iRingStart, m_iRingSize, m_ring.get(), m_iLineBytes);
  if (!ok) return FilterError(eRotateIllegalLine);
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterRotate::Flush() {
  return GuardStage([&] {
    while (m_iSent < m_iLengthOut) {
      if (m_iRingFill > 0) {
        --m_iRingFill;
        m_iRingStart = (m_iRingStart + 1) % m_iRingSize;
      }
      const ImageTransferResult r = CalcAndSendLine();
      if (r.Failed()) return r;
      ++m_iSent;
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterRotate::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterRotate::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterRotate::Cleanup() {
  m_ring.reset();
  m_iSent = m_iLengthOut = 0;
  m_iRingFill = m_iRingStart = 0;
}

}  // namespace QX
