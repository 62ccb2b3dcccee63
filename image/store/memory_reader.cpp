#include "image/store/memory_reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>

#include <sys/mman.h>

#include "image/image_result_codes.h"
#include "image/line_buffer.h"
#include "image/store/fill_line.h"
#include "image/store/page_image.h"

namespace QX {

namespace {

constexpr double kEpsilon = 1e-6;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kQuarterTurn = std::numbers::pi / 2.0;

// A band holds at most a tile's width of lines, in at most 32 MB (at least one line).
constexpr std::int64_t kBandBytes = 32 << 20;
constexpr std::int64_t kBandLines = kTileWidth;
// Lines along (or slanted near) the page's rows of a page wholly in memory reload
// nothing in any order; their band is kept small enough to stay in the processor's
// cache between the read from the tiles and the copy into the receiver's line.
constexpr std::int64_t kCachedBandBytes = 512 << 10;

// A large band's first touch costs a page fault per 4 KB page; its interior aligned to
// 2 MiB is advised to take huge pages instead, where the system lends them on advice.
void AdviseHugePages(unsigned char* block, std::int64_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + static_cast<std::uintptr_t>(bytes)) & ~(kHuge - 1);
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
  }
}

// The background byte of a page: white for a gray or colour page, the brightest entry
// for an indexed page (the lowest index among equals), 0 for a negative count.
std::uint8_t BackgroundOf(const ImageTransferHeader& header) {
  if (header.paletteCount == 0) {
    return 255;
  }
  if (header.paletteCount < 0) {
    return 0;
  }
  // The count comes from the page's header; the palette has 256 entries.
  const int count = std::min(header.paletteCount, 256);
  int best = 0;
  int bestBrightness = -1;
  for (int i = 0; i < count; ++i) {
    const ImageTransferPaletteEntry& e = header.palette[i];
    const double r = e.red, g = e.green, b = e.blue;
    const int brightness =
        static_cast<int>(std::sqrt(0.2989 * r * r + 0.587 * g * g + 0.114 * b * b) + 0.5);
    if (brightness > bestBrightness) {
      bestBrightness = brightness;
      best = i;
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

double NormalizeRadians(double angle) {
  if (!std::isfinite(angle)) {
    return 0.0;  // the loops below would never end
  }
  while (angle < 0.0) {
    angle += kTwoPi;
  }
  while (angle > kTwoPi) {
    angle -= kTwoPi;
  }
  return angle;
}

CMemoryReader::CMemoryReader(CAbstractImage& image, MemoryReaderType type)
    : m_image(image), m_type(type) {}

RotationSplit CMemoryReader::SplitRotationAndAlignment(double angle) {
  const double a = NormalizeRadians(angle);
  RotationSplit split;
  split.quarterTurns = static_cast<int>(std::floor(a / kQuarterTurn));
  split.residual = a - split.quarterTurns * kQuarterTurn;
  return split;
}

void CMemoryReader::GetDimensions(const ImageTransferHeader& header, double angle, double& offsetX,
                                  double& offsetY, double& width, double& height) {
  double w = header.width;
  double h = header.length;
  const RotationSplit split = SplitRotationAndAlignment(angle);
  if (split.quarterTurns % 2 != 0) {
    std::swap(w, h);
  }
  const double c = std::cos(split.residual);
  const double s = std::sin(split.residual);
  width = w * c + h * s;
  height = w * s + h * c;
  offsetX = (width - header.width) / 2.0;
  offsetY = (height - header.length) / 2.0;
}

int CMemoryReader::GetDimensions(double angle, double& width, double& height) {
  ImageTransferHeader header;
  {
    std::lock_guard<std::mutex> lock(m_image.m_mutex);
    if (m_image.m_pImage != nullptr) {
      header = m_image.m_pImage->m_header;
    }
  }
  double offsetX = 0.0;
  double offsetY = 0.0;
  GetDimensions(header, angle, offsetX, offsetY, width, height);
  return 0;
}

void CMemoryReader::TransformImagePoint(double x, double y, double& pageX, double& pageY) const {
  const double halfWidth = m_dCanvasWidth / 2.0;
  const double halfHeight = m_dCanvasHeight / 2.0;
  const double dx = x - halfWidth;
  const double dy = y - halfHeight;
  pageX = m_dCos * dx + m_dSin * dy + halfWidth - m_dCanvasOffsetX;
  pageY = m_dCos * dy - m_dSin * dx + halfHeight - m_dCanvasOffsetY;
}

MemoryReaderFillLineOptions CMemoryReader::TransformLine(
    const MemoryReaderFillLineOptions& request) const {
  MemoryReaderFillLineOptions result;
  result.lineType = eLineNormal;
  result.pixelCount = 0;
  result.pixelSize = 1.0;
  TransformImagePoint(request.startX, request.startY, result.startX, result.startY);
  TransformImagePoint(request.endX, request.endY, result.endX, result.endY);
  if (m_options.m_bMirror) {
    result.startX = m_pageHeader.width - result.startX;
    result.endX = m_pageHeader.width - result.endX;
  }
  result.startX += m_dBandShiftX;
  result.endX += m_dBandShiftX;
  result.startY += m_dBandShiftY;
  result.endY += m_dBandShiftY;
  return result;
}

MemoryReaderFillLineOptions CMemoryReader::CropLine(const MemoryReaderFillLineOptions& request,
                                                    int& first) const {
  MemoryReaderFillLineOptions result;
  result.lineType = eLineNormal;
  result.pixelCount = 0;
  result.pixelSize = 1.0;
  first = 0;

  const double w = m_pageHeader.width;
  const double h = m_pageHeader.length;
  const double outWidth = m_outHeader.width;
  const double sx = request.startX, sy = request.startY;
  const double ex = request.endX, ey = request.endY;

  // A line wholly before the page, or wholly on or beyond its far edge, has no page
  // pixel: the far edge x = width (y = length) lies past the last column (line).
  if ((sx < -kEpsilon && ex < -kEpsilon) || (sx >= w - kEpsilon && ex >= w - kEpsilon) ||
      (sy < -kEpsilon && ey < -kEpsilon) || (sy >= h - kEpsilon && ey >= h - kEpsilon)) {
    return result;
  }
  if (!(outWidth > 0.0)) {
    return result;
  }

  const double dx = ex - sx;
  const double dy = ey - sy;
  const double stepX = dx / outWidth;
  const double stepY = dy / outWidth;

  bool haveX = false, haveY = false;
  double tMinX = 0.0, tMaxX = 0.0, tMinY = 0.0, tMaxY = 0.0;
  if (std::fabs(dx) > kEpsilon) {
    const double t1 = -sx / stepX;
    const double t2 = (w - sx) / stepX;
    tMinX = std::min(t1, t2);
    tMaxX = std::min(std::max(t1, t2), outWidth);
    haveX = true;
  }
  if (std::fabs(dy) > kEpsilon) {
    const double t1 = -sy / stepY;
    const double t2 = (h - sy) / stepY;
    tMinY = std::min(t1, t2);
    tMaxY = std::min(std::max(t1, t2), outWidth);
    haveY = true;
  }
  double tStart = 0.0, tEnd = 0.0;
  if (haveX && haveY) {
    tStart = std::max(tMinX, tMinY);
    tEnd = std::min(tMaxX, tMaxY);
  } else if (haveX) {
    tStart = tMinX;
    tEnd = tMaxX;
  } else if (haveY) {
    tStart = tMinY;
    tEnd = tMaxY;
  }

  tStart = std::min(tStart, outWidth);
  first = tStart > 0.0 ? static_cast<int>(std::ceil(tStart)) : 0;
  tEnd = std::min(tEnd, outWidth);
  const int end = tEnd > 0.0 ? static_cast<int>(std::ceil(tEnd)) : 0;
  result.pixelCount = std::max(end - first, 0);

  result.startX = sx + first * stepX;
  result.startY = sy + first * stepY;
  result.endX = sx + (first + result.pixelCount) * stepX;
  result.endY = sy + (first + result.pixelCount) * stepY;
  return result;
}

std::int32_t CMemoryReader::GetLineType(const MemoryReaderFillLineOptions& request) const {
  const double dx = request.endX - request.startX;
  const double dy = request.endY - request.startY;
  if (std::fabs(dx) >= kEpsilon && std::fabs(dy) >= kEpsilon) {
    return eLineSlanted;
  }
  if (std::fabs(dy) >= kEpsilon) {
    return eLineNormal;
  }
  if (dx > 0.0 && std::fabs(dx - request.pixelCount) < kEpsilon &&
      std::fabs(request.startX - std::trunc(request.startX)) < kEpsilon &&
      std::fabs(request.startY - std::trunc(request.startY)) < kEpsilon) {
    return eLineSimple;
  }
  return eLineNormal;
}

void CMemoryReader::ExtendPointsAndLines() {
  const double pixel = 1.0 / m_options.m_dScale;
  if (m_outHeader.width <= 0) {
    const double d = pixel - m_options.m_dWidth;
    m_options.m_dOffsetX -= d / 2.0;
    m_options.m_dWidth = pixel;
    m_outHeader.width = static_cast<std::int32_t>(m_options.m_dWidth * m_options.m_dScale + 0.5);
  }
  if (m_outHeader.length <= 0) {
    const double d = pixel - m_options.m_dLength;
    m_options.m_dOffsetY -= d / 2.0;
    m_options.m_dLength = pixel;
    m_outHeader.length = static_cast<std::int32_t>(m_options.m_dLength * m_options.m_dScale + 0.5);
  }
}

IImageTransferReceiver& CMemoryReader::Next() const {
  if (m_pNext == nullptr) {
    return NextReceiver();  // throws: the reader was driven before it was connected
  }
  return *m_pNext;
}

void CMemoryReader::SetupChain() {
  if (m_options.m_iSpineRadius > 0) {
    m_spineRemoval.SetReceiver(m_pReceiver);
    m_spineRemoval.SetSpineRadius(m_options.m_iSpineRadius);
    m_pNext = &m_spineRemoval;
  } else {
    m_pNext = m_pReceiver;
  }
}

namespace {

// An output size from a crop size in page pixels and the scale: trunc(size x scale +
// 0.5); -1 when it is not a number or does not fit a line count.
std::int64_t OutputSize(double size, double scale) {
  const double v = size * scale + 0.5;
  if (!std::isfinite(v) || v >= 2147483647.0 || v <= -2147483648.0) {
    return -1;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

ImageTransferResult CMemoryReader::OpenPage(int /*page*/) {
  SetupChain();
  ReleaseBand();  // a band belongs to one replay

  std::unique_lock<std::mutex> lock(m_image.m_mutex);
  m_iPageGeneration = m_image.m_iGeneration;
  m_pageHeader = m_image.m_pImage != nullptr ? m_image.m_pImage->m_header : ImageTransferHeader{};
  const CImageData* page = m_image.m_pImage.get();
  if (page == nullptr || m_pageHeader.length == 0) {
    return MemoryError(eMemoryReaderInvalidLength);
  }

  if (std::fabs(m_options.m_dWidth) < kEpsilon) {
    m_options.m_dWidth = m_pageHeader.width;
  }
  if (std::fabs(m_options.m_dLength) < kEpsilon) {
    m_options.m_dLength = m_pageHeader.length;
  }
  m_options.m_dAngle = NormalizeRadians(m_options.m_dAngle);

  m_outHeader = m_pageHeader;
  if (m_outHeader.colorDepth == eColorDepthBW) {
    m_outHeader.colorDepth = eColorDepthGray8;  // a 1-bit page is sent as 8-bit gray
  }
  // A scale that is not a positive number, or a crop whose output would not fit a line
  // count, gives no page to send.
  const double scale = m_options.m_dScale;
  const std::int64_t outWidth = OutputSize(m_options.m_dWidth, scale);
  const std::int64_t outLength = OutputSize(m_options.m_dLength, scale);
  if (!(scale > 0.0) || !std::isfinite(scale) || outWidth < 0 || outLength < 0) {
    return MemoryError(eMemoryReaderInvalidLength);
  }
  m_outHeader.width = static_cast<std::int32_t>(outWidth);
  m_outHeader.length = static_cast<std::int32_t>(outLength);
  ExtendPointsAndLines();

  m_nBackground = BackgroundOf(m_outHeader);
  m_iPixelBytes = static_cast<std::int32_t>(page->GetBytes(1, 1));
  const std::int64_t lineBytes = page->GetBytes(m_outHeader.width, 1);
  if (lineBytes <= 0 || lineBytes > INT32_MAX) {
    return MemoryError(eMemoryReaderInvalidLength);
  }
  m_iLineBytes = static_cast<std::int32_t>(lineBytes);

  m_iLinesLeft = m_outHeader.length;
  m_dY = m_options.m_dOffsetY;
  m_dYStep = m_options.m_dLength / m_outHeader.length;

  // A residual too small to turn by is no turn at all, for the canvas as for the
  // point mapping: measured with it, the canvas would move the page by up to a pixel
  // (more on a large page) and push its first line off the output.
  const RotationSplit split = SplitRotationAndAlignment(m_options.m_dAngle);
  const bool slanted = split.residual > kEpsilon;
  GetDimensions(m_pageHeader, slanted ? m_options.m_dAngle : split.quarterTurns * kQuarterTurn, m_dCanvasOffsetX,
                m_dCanvasOffsetY, m_dCanvasWidth, m_dCanvasHeight);
  if (slanted) {
    m_dCos = std::cos(m_options.m_dAngle);
    m_dSin = std::sin(m_options.m_dAngle);
  } else {
    static constexpr double kCos[5] = {1.0, 0.0, -1.0, 0.0, 1.0};
    static constexpr double kSin[5] = {0.0, 1.0, 0.0, -1.0, 0.0};
    m_dCos = kCos[split.quarterTurns];
    m_dSin = kSin[split.quarterTurns];
  }

  // Page-space move from one output line to the next; where it goes backwards, each
  // line is read at the low end of its band so that a turned page keeps its first line
  // and never reads the line past its end.
  m_dBandShiftX = 0.0;
  m_dBandShiftY = 0.0;
  if (!slanted) {
    double moveX = m_dSin * m_dYStep;
    const double moveY = m_dCos * m_dYStep;
    if (m_options.m_bMirror) {
      moveX = -moveX;
    }
    m_dBandShiftX = std::min(moveX, 0.0);
    m_dBandShiftY = std::min(moveY, 0.0);
  }

  // Slanted lines closer to the page's rows than to its columns count as along them:
  // neighbouring lines share their sample rows, so a small band reads every row from
  // the cache as well.
  const bool alongRows = slanted ? std::abs(m_dCos) >= std::abs(m_dSin) : split.quarterTurns % 2 == 0;
  const bool cachedBand = alongRows && m_image.m_pImage->HoldsEveryTile();
  lock.unlock();

  // Lines are read a band at a time, tile by tile, so that a page beyond its memory
  // budget reloads each tile about once per band instead of once per line (a line
  // crosses a row or column of tiles). Without the memory for a band the page is read
  // line by line, more slowly but alike.
  if (m_outHeader.length > 0) {
    const std::int64_t bandBytes = cachedBand ? kCachedBandBytes : kBandBytes;
    std::int64_t lines = std::max<std::int64_t>(
        std::min<std::int64_t>({kBandLines, m_outHeader.length, bandBytes / lineBytes}), 1);
    // Lines across the page's rows are read in groups of neighbouring columns (a quarter
    // turn's blocked transpose); a band of whole groups leaves no short group at its end
    // to be read a pixel at a time.
    if (!alongRows && lines > static_cast<std::int64_t>(readback::kColumnGroup)) {
      lines = lines / static_cast<std::int64_t>(readback::kColumnGroup) * static_cast<std::int64_t>(readback::kColumnGroup);
    }
    try {
      m_pBand.reset(AllocateLineBuffer(lines * lineBytes));
      AdviseHugePages(m_pBand.get(), lines * lineBytes);
      m_bandLines.resize(static_cast<std::size_t>(lines));
      m_iBandCapacity = static_cast<std::int32_t>(lines);
    } catch (const std::bad_alloc&) {
      m_pBand.reset();
    }
  }
  return Next().OpenPage(m_outHeader);
}

void CMemoryReader::ReleaseBand() noexcept {
  m_iBandCount = 0;
  m_iBandCapacity = 0;
  m_pBand.reset();
}

MemoryReaderFillLineOptions CMemoryReader::RequestAt(double y, int& first) const {
  MemoryReaderFillLineOptions line;
  line.lineType = eLineNormal;
  line.pixelCount = 0;
  line.startX = m_options.m_dOffsetX;
  line.startY = y;
  line.endX = m_options.m_dOffsetX + m_options.m_dWidth;
  line.endY = y;
  line.pixelSize = 1.0;
  first = 0;
  MemoryReaderFillLineOptions request = CropLine(TransformLine(line), first);
  request.lineType = GetLineType(request);
  request.pixelSize = 1.0 / m_options.m_dScale;
  return request;
}

bool CMemoryReader::ReadsInBand(const MemoryReaderFillLineOptions& request) {
  if (request.pixelCount <= 0) {
    return false;
  }
  // Only full-resolution reads: a coarser read answers from reduced tiles, which the
  // order of reading could change.
  const readback::LinePath path = readback::PathOf(request);
  return readback::ReadLevel(path.stepX, path.stepY) == 1;
}

void CMemoryReader::FillBand(std::int32_t index, double y) {
  m_iBandCount = 0;
  const std::int32_t lines = std::min(m_iBandCapacity, m_outHeader.length - index);
  const bool writesEveryPixel = m_image.m_pImage->WritesEveryPixel();
  std::int32_t count = 0;
  for (; count < lines; ++count, y += m_dYStep) {
    int first = 0;
    const MemoryReaderFillLineOptions request = RequestAt(y, first);
    // The band ends before a line that takes another path; a line with no page pixel
    // is background alone.
    if (count > 0 && request.pixelCount > 0 && !ReadsInBand(request)) {
      break;
    }
    unsigned char* out = m_pBand.get() + static_cast<std::size_t>(count) * static_cast<std::size_t>(m_iLineBytes);
    // Background only where the read leaves the line as it is: before its first pixel,
    // past its last written one, or all of it when the page holds nothing to read.
    const std::size_t lineBytes = static_cast<std::size_t>(m_iLineBytes);
    const std::size_t head = std::min(static_cast<std::size_t>(m_iPixelBytes) * static_cast<std::size_t>(first), lineBytes);
    const std::size_t written =
        request.pixelCount > 0 && writesEveryPixel
            ? static_cast<std::size_t>(readback::PathOf(request).count) * static_cast<std::size_t>(m_iPixelBytes)
            : 0;
    if (written == 0) {
      std::memset(out, m_nBackground, lineBytes);
    } else {
      const std::size_t tail = std::min(head + written, lineBytes);
      std::memset(out, m_nBackground, head);
      std::memset(out + tail, m_nBackground, lineBytes - tail);
    }
    FillBandLine& line = m_bandLines[static_cast<std::size_t>(count)];
    line.out = out + static_cast<std::size_t>(m_iPixelBytes) * first;
    line.request = request;
    if (request.pixelCount <= 0) {
      line.request.pixelCount = 0;
      line.request.lineType = eLineNormal;
    }
  }
  m_image.m_pImage->FillBand(m_bandLines.data(), count);
  m_iBandFirst = index;
  m_iBandCount = count;
}

ImageTransferResult CMemoryReader::SendLine() {
  if (m_iLinesLeft <= 0) {
    return {0, eTransferNoMoreLines};
  }
  unsigned char* buffer = Next().GetLine();
  if (buffer == nullptr) {
    return MemoryError(eMemoryReaderNullNextBuffer);
  }

  const std::int32_t index = m_outHeader.length - m_iLinesLeft;
  const double y = m_dY;
  const bool inBand = index >= m_iBandFirst && index - m_iBandFirst < m_iBandCount;
  int first = 0;
  MemoryReaderFillLineOptions request;
  if (!inBand) {
    request = RequestAt(y, first);
  }

  --m_iLinesLeft;
  m_dY += m_dYStep;

  // A band filled from this line starts with it, so the line comes from the band
  // whole, background included.
  const bool fillsBand = !inBand && m_iBandCapacity > 0 && ReadsInBand(request);
  if (!inBand && !fillsBand) {
    std::memset(buffer, m_nBackground, static_cast<std::size_t>(m_iLineBytes));
  }
  {
    std::lock_guard<std::mutex> lock(m_image.m_mutex);
    // Also a line already in the band is sent only while its page is the stored one.
    if (m_image.m_iGeneration != m_iPageGeneration || m_image.m_pImage == nullptr) {
      return {0, eTransferPageStopped};
    }
    if (fillsBand) {
      FillBand(index, y);
    }
    if (inBand || fillsBand) {
      std::memcpy(buffer,
                  m_pBand.get() + static_cast<std::size_t>(index - m_iBandFirst) * static_cast<std::size_t>(m_iLineBytes),
                  static_cast<std::size_t>(m_iLineBytes));
    } else if (request.pixelCount > 0) {
      m_image.m_pImage->FillLine(buffer + static_cast<std::size_t>(m_iPixelBytes) * first, request);
    }
  }
  return Next().SubmitLine();
}

ImageTransferResult CMemoryReader::SendFlush() { return Next().Flush(); }

ImageTransferResult CMemoryReader::ClosePage() {
  ReleaseBand();
  return Next().ClosePage();
}

ImageTransferResult CMemoryReader::CancelPage() {
  ReleaseBand();
  return Next().CancelPage();
}

}  // namespace QX
