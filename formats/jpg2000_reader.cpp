/*
 * Feeds one JPEG 2000 image into the transfer chain as a page. OpenPage opens the adapter and
 * hands the translated header to the next receiver; each SendLine then has the adapter decode
 * straight into that receiver's buffer before submitting it. ClosePage and CancelPage release the
 * adapter first, then tell the receiver. GetDocumentInfo works on an adapter of its own, so it
 * leaves a page in progress alone.
 */
#include "formats/jpg2000_reader.h"

#include "formats/file_result_codes.h"
#include "runtime/file_log.h"

namespace QX {

namespace {
enum : int {
  eJpg2000ReaderUnsupportedColorDepth = 1090,
};

// The decoder's hook. A closure rather than the function's address: a function pointer
// in a std::function would export the type information of its signature.
const auto kHook = [](const std::string& text) { CJPG2000Reader::Jpeg2000KitPutText(text); };
}  // namespace

CJPG2000Reader::~CJPG2000Reader() { m_reader.Close(); }

void CJPG2000Reader::Jpeg2000KitPutText(const std::string& text) { FileLogW("%s", text.c_str()); }

std::int32_t CJPG2000Reader::ReadHeader(CJpeg2000KitReader& reader, ImageTransferHeader& header) {
  const Jpeg2000KitInfo info = reader.GetInfo();
  switch (info.format) {
    case 0: header.colorDepth = eColorDepthRGB24; break;
    case 1: header.colorDepth = eColorDepthGray8; break;
    default: return FileErrorCode(eJpg2000ReaderUnsupportedColorDepth);
  }
  header.dpiX = info.dpi;
  header.dpiY = info.dpi;
  header.width = info.width;
  header.length = info.height;
  return 0;
}

ImageTransferResult CJPG2000Reader::OpenPage(int /*page*/) {
  const Jpeg2000KitOptions options{m_pathOptions.filePath, m_pathOptions.iccProfilePath};
  std::int32_t rc = m_reader.Open(options, kHook);
  if (rc != 0) return {rc, 0};
  // A fresh header keeps values of an earlier page out of the fields ReadHeader does not set.
  m_header = ImageTransferHeader{};
  rc = ReadHeader(m_reader, m_header);
  if (rc != 0) return {rc, 0};
  m_linesSent = 0;
  return NextReceiver().OpenPage(m_header);
}

ImageTransferResult CJPG2000Reader::SendLine() {
  // The adapter also returns 0 past the last row, so the end of the page has to be detected by
  // this count.
  if (m_linesSent >= m_header.length) return {0, eTransferNoMoreLines};
  ++m_linesSent;
  unsigned char* line = NextReceiver().GetLine();
  if (line == nullptr) return FileError(eFileNextBufferNull);
  const std::int32_t rc = m_reader.ReadLine(line);
  if (rc != 0) return {rc, 0};
  return NextReceiver().SubmitLine();
}

ImageTransferResult CJPG2000Reader::SendFlush() { return NextReceiver().Flush(); }

// When the adapter fails to close, the receiver is told to cancel instead, and the adapter's code
// is returned rather than the receiver's.
ImageTransferResult CJPG2000Reader::ClosePage() {
  const std::int32_t rc = m_reader.Close();
  if (rc == 0) return NextReceiver().ClosePage();
  NextReceiver().CancelPage();
  return {rc, 0};
}

ImageTransferResult CJPG2000Reader::CancelPage() {
  const std::int32_t rc = m_reader.Close();
  if (rc == 0) return NextReceiver().CancelPage();
  NextReceiver().CancelPage();
  return {rc, 0};
}

std::int32_t CJPG2000Reader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  CJpeg2000KitReader reader;
  ImageTransferHeader header;
  std::int32_t rc = reader.Open({path, ""}, kHook);
  if (rc == 0) rc = ReadHeader(reader, header);
  // Closed after a failed open too; the first error wins, and a close error counts only when
  // everything before it succeeded.
  const std::int32_t closed = reader.Close();
  if (rc == 0) rc = closed;
  if (rc == 0) {
    info.formatType = eFileFormatJPG2000;
    info.pageCount = 1;
    info.pages[0] = {header.colorDepth, header.dpiX, header.width, header.length};
  }
  return rc;
}

}  // namespace QX
