#include "filters/filter_live_auto_width.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace QX {

namespace {

enum : int {
  eLiveAutoWidthInvalidArg = 1100,  // "CFilterLiveAutoWidth invalid arg"
};

// A band edge in lines of `dpi`: the single-precision product rounded half up in double
// and truncated toward zero; false when it is no 32-bit line number (or not a number).
bool BandLine(float inches, std::int32_t dpi, std::int32_t& line) {
  const double rounded = static_cast<double>(inches * static_cast<float>(dpi)) + 0.5;
  if (!(rounded > -2147483648.0 && rounded < 2147483648.0)) return false;
  line = static_cast<std::int32_t>(rounded);
  return true;
}

}  // namespace

void CFilterLiveAutoWidth::Cleanup() {
  m_band.reset();
  m_pCurrentLine = nullptr;
}

ImageTransferResult CFilterLiveAutoWidth::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterLiveAutoWidthOptions o = m_options;
    // Negated comparisons: a band edge that is not a number is refused too.
    if (!(o.bandStart >= -1e-6f) || !(o.bandStart - o.bandStop <= 1000000.0f)) {
      return FilterError(eLiveAutoWidthInvalidArg);
    }
    std::int32_t start = 0;
    std::int32_t stop = 0;
    // Detection ends when the band stop line arrives: a stop before the first line would
    // never end it. A stop past 32-bit line numbers could not be counted to.
    if (header.dpiY <= 0 || !BandLine(o.bandStart, header.dpiY, start) || !BandLine(o.bandStop, header.dpiY, stop) ||
        start < 0 || stop <= 0) {
      return FilterError(eLiveAutoWidthInvalidArg);
    }
    const std::int32_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
    if (lineBytes == 0) return FilterError(eLiveAutoWidthInvalidArg);

    Cleanup();
    m_header = header;
    m_page = o;
    m_iBandStartLine = start;
    m_iBandStopLine = stop;
    m_iBandLines = std::max(stop - start, 0);
    m_iLineBytes = lineBytes;
    m_band = AllocateStageBuffer(std::int64_t{std::max(m_iBandLines, 1)} * lineBytes, 0);
    m_pCurrentLine = m_band.get();
    m_iReceived = 0;
    m_bOutputOpen = false;
    m_pOutputHead = nullptr;
    return OpenPage_SizeDetect();
  });
}

ImageTransferResult CFilterLiveAutoWidth::OpenPage_SizeDetect() {
  m_bDetecting = true;
  m_detector.m_options = m_page.sizeDetect;
  m_void.SetReceivers({});
  m_detector.SetReceiver(&m_void);
  m_detectionHeader = m_header;
  // The detector is told the lines it will see: the band, or the page when the page
  // announces fewer.
  m_detectionHeader.length =
      m_header.length > 0 ? std::min(m_header.length, m_iBandStopLine) : m_iBandStopLine;
  return m_detector.OpenPage(m_detectionHeader);
}

unsigned char* CFilterLiveAutoWidth::GetLine() { return m_pCurrentLine; }

ImageTransferResult CFilterLiveAutoWidth::SubmitLine() {
  return GuardStage([&] {
    if (m_pCurrentLine == nullptr) throw std::logic_error("CFilterLiveAutoWidth driven without an open page");
    ++m_iReceived;
    if (m_bDetecting) return SubmitLine_SizeDetect();
    // Lines between a band stop and a later band start lie above the output page.
    if (m_iReceived <= m_iBandStartLine) return ImageTransferResult{};
    return SubmitLine_Next(m_pCurrentLine);
  });
}

ImageTransferResult CFilterLiveAutoWidth::SubmitLine_SizeDetect() {
  unsigned char* detectorLine = nullptr;
  const ImageTransferResult taken = TakeNextLine(m_detector, detectorLine);
  if (taken.Failed()) return taken;
  std::memcpy(detectorLine, m_pCurrentLine, static_cast<std::size_t>(m_iLineBytes));
  const ImageTransferResult r = m_detector.SubmitLine();
  if (r.Failed()) return r;
  if (m_iReceived == m_iBandStopLine) return SizeDetectDone();
  // Lines before the band start share the first slot; from the band start on each
  // line keeps its own, the last band line landing in the last slot.
  if (m_iReceived > m_iBandStartLine) m_pCurrentLine += m_iLineBytes;
  return ImageTransferResult{};
}

ImageTransferResult CFilterLiveAutoWidth::SizeDetectDone() {
  ImageTransferResult r = ClosePage_SizeDetect(false);
  if (r.Failed()) return r;
  r = OpenPage_Next();
  if (r.Failed()) return r;
  // The band lines that arrived: all of them, or those of a page that ended early.
  const std::int64_t kept = std::clamp<std::int64_t>(m_iReceived - m_iBandStartLine, 0, m_iBandLines);
  for (std::int64_t i = 0; i < kept; ++i) {
    r = SubmitLine_Next(m_band.get() + i * m_iLineBytes);
    if (r.Failed()) return r;
  }
  // Later lines go through the first slot.
  m_pCurrentLine = m_band.get();
  return ImageTransferResult{};
}

ImageTransferResult CFilterLiveAutoWidth::ClosePage_SizeDetect(bool cancel) {
  m_bDetecting = false;
  if (cancel) return m_detector.CancelPage();
  const ImageTransferResult r = m_detector.ClosePage();
  // A detector that failed keeps its page for a cancel; nothing else will send one.
  if (r.Failed()) m_detector.CancelPage();
  return r;
}

void CFilterLiveAutoWidth::EdgeGaps(const SizeDetectResult& size, const ImageTransferHeader& header, double margin,
                                    std::int32_t& left, std::int32_t& rightGap) {
  double x0 = 0.0;
  double x1 = header.width;
  if (size.dpiX > 0) {
    // Integer division first, as the edges are whole pixels of the page.
    x0 = static_cast<double>(std::int64_t{size.left} * header.dpiX / size.dpiX);
    x1 = static_cast<double>(std::int64_t{size.right} * header.dpiX / size.dpiX);
  }
  if (margin > 1e-6) {
    const double d = ((x1 - x0) * margin / 100.0) * 0.5;
    x0 -= d;
    x1 += d;
  }
  // Truncated toward zero; an owner's margin of millions of percent stays a (refused) cut.
  const auto toInt = [](double v) { return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)); };
  left = toInt(x0 + 0.5);
  rightGap = toInt((header.width - x1) + 0.5);
}

ImageTransferResult CFilterLiveAutoWidth::OpenPage_Next() {
  std::int32_t left = 0;
  std::int32_t rightGap = 0;
  EdgeGaps(m_detector.result, m_header, m_page.margin, left, rightGap);

  IImageTransferReceiver* head = m_pReceiver;
  if (left > 0 || rightGap > 0) {
    m_crop.m_options = {std::max(left, 0), 0, std::max(rightGap, 0), 0};
    m_crop.SetReceiver(head);
    head = &m_crop;
  }
  if (left < 0 || rightGap < 0) {
    m_border.m_options = {std::max(-left, 0), 0, std::max(-rightGap, 0), 0, false};
    m_border.SetReceiver(head);
    head = &m_border;
  }
  if (head == nullptr) throw std::logic_error("CFilterLiveAutoWidth has no receiver");
  m_pOutputHead = head;

  ImageTransferHeader out = m_header;
  if (m_iReceived >= m_iBandStopLine) {
    // The band is complete: the announced length less the lines above the band start.
    if (out.length != 0) out.length = std::max(out.length - m_iBandStartLine, 0);
  } else {
    // The page ended inside the band: what it has below the band start is all.
    out.length = static_cast<std::int32_t>(std::max<std::int64_t>(m_iReceived - m_iBandStartLine, 0));
  }
  m_bOutputOpen = true;
  return m_pOutputHead->OpenPage(out);
}

ImageTransferResult CFilterLiveAutoWidth::SubmitLine_Next(const unsigned char* line) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(*m_pOutputHead, out);
  if (r.Failed()) return r;
  std::memcpy(out, line, static_cast<std::size_t>(m_iLineBytes));
  return m_pOutputHead->SubmitLine();
}

ImageTransferResult CFilterLiveAutoWidth::ClosePage_Next(bool cancel) {
  m_bOutputOpen = false;
  return cancel ? m_pOutputHead->CancelPage() : m_pOutputHead->ClosePage();
}

ImageTransferResult CFilterLiveAutoWidth::Flush() {
  return GuardStage([&] {
    if (m_bDetecting) return m_detector.Flush();
    if (m_bOutputOpen) return m_pOutputHead->Flush();
    return ImageTransferResult{};
  });
}

ImageTransferResult CFilterLiveAutoWidth::ClosePage() {
  return GuardStage([&] {
    if (m_bDetecting) {
      // The page ended inside the band: it is measured on what it has and sent whole.
      const ImageTransferResult done = SizeDetectDone();
      if (done.Failed()) {
        Cleanup();
        return done;
      }
      const ImageTransferResult flushed = m_pOutputHead->Flush();
      Cleanup();
      m_bOutputOpen = false;
      return ClosePageAfter(*m_pOutputHead, flushed);
    }
    Cleanup();
    if (m_bOutputOpen) return ClosePage_Next(false);
    return ImageTransferResult{};
  });
}

ImageTransferResult CFilterLiveAutoWidth::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    if (m_bDetecting) return ClosePage_SizeDetect(true);
    if (m_bOutputOpen) return ClosePage_Next(true);
    return ImageTransferResult{};
  });
}

}  // namespace QX
