/*
 * Adapts the image library's BMP writer to the pipeline's row receiver calls and translates its
 * codes into pipeline results. Open checks depth and path, then starts a page; m_bOpen records
 * that success and gates GetLine, SubmitLine and Close. Reopening or destroying the object cancels
 * an unfinished page.
 */
#include "pipeline/bmp_writer.h"

#include <cstring>

CBMPWriter::~CBMPWriter() { m_writer.CancelPage(); }

int CBMPWriter::Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* pPalette, int paletteCount) {
  if (m_bOpen) m_writer.CancelPage();
  m_bOpen = false;
  static constexpr QX::ColorDepthType kDepths[] = {QX::eColorDepthBW, QX::eColorDepthGray8, QX::eColorDepthRGB24,
                                                   QX::eColorDepthIndexed};
  if (cd < eCDBlackWhite || cd > eCDIndexed || (cd == eCDIndexed && pPalette == nullptr)) {
    return WriterResult(eBmpInvalidFormat);
  }
  // The path needs room for its terminating zero, since the copy below takes size() + 1 bytes.
  if (m_FilePath.size() >= sizeof(m_writer.filePath)) return WriterResult(eBmpCantOpen);
  std::memcpy(m_writer.filePath, m_FilePath.c_str(), m_FilePath.size() + 1);
  m_writer.bmpTopDown = m_Options != 0;

  // More than 256 entries, or a palette for another depth, are refused by the writer.
  const QX::ImageTransferHeader header = ImageHeader(kDepths[cd], width, height, dpi, pPalette, paletteCount);
  const int code = m_writer.OpenPage(header).code;
  if (code != 0) {
    m_writer.CancelPage();
    return WriterResultOf(code, true);
  }
  m_bOpen = true;
  return 0;
}

int CBMPWriter::SubmitLine() {
  if (!m_bOpen) return WriterResult(eBmpCantWrite);
  return WriterResultOf(m_writer.SubmitLine().code, true);
}

int CBMPWriter::Close(int) {
  if (!m_bOpen) return 0;
  // Cleared before the result is known, so a repeated Close returns 0.
  m_bOpen = false;
  return WriterResultOf(m_writer.ClosePage().code, true);
}
