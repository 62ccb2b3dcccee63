/*
 * Feeds one PNG image through the page interface: OpenPage opens the decoder and turns its size
 * details into the header given to the receiver, and SendLine has the decoder write straight into
 * the receiver's own line buffer. The decoder, the header and the count of sent lines carry the
 * state between calls, so lines can be asked for only after OpenPage has succeeded.
 * GetDocumentInfo keeps clear of that state.
 */
#include "formats/png_reader.h"

#include "formats/file_result_codes.h"

namespace QX {

namespace {
enum : int {
  ePngReaderUnsupportedColorDepth = 1073,
};
}  // namespace

std::int32_t GetColorDepth(CPNGReaderEx::tColorDepth format) {
  return format <= CPNGReaderEx::ePalette8 ? static_cast<std::int32_t>(format) + 1 : 0;
}

CPNGReader::CPNGReader() : m_codec(std::make_unique<CPNGReaderEx>()) {}

CPNGReader::~CPNGReader() { Cleanup(); }

std::int32_t CPNGReader::Cleanup() { return m_codec->CloseImage(); }

std::int32_t CPNGReader::ReadHeader(CPNGReaderEx* codec, ImageTransferHeader& header) {
  CPNGReaderEx::TypeImageSize size{};
  codec->GetImageSize(&size);
  const std::int32_t depth = GetColorDepth(static_cast<CPNGReaderEx::tColorDepth>(size.format));
  // Refused before any field is written, so the caller's header stays as it was.
  if (depth == 0) return FileErrorCode(ePngReaderUnsupportedColorDepth);
  header.colorDepth = static_cast<ColorDepthType>(depth);
  header.width = static_cast<std::int32_t>(size.width);
  header.length = static_cast<std::int32_t>(size.height);
  header.dpiX = static_cast<std::int32_t>(size.dpi);
  header.dpiY = static_cast<std::int32_t>(size.dpi);
  header.paletteCount = static_cast<std::int32_t>(size.paletteCount);
  for (std::int32_t i = 0; i < header.paletteCount && i < 256; ++i) {
    unsigned char red = 0, green = 0, blue = 0;
    codec->GetPaletteEntry(i, &red, &green, &blue);
    header.palette[i].red = red;
    header.palette[i].green = green;
    header.palette[i].blue = blue;
  }
  return 0;
}

ImageTransferResult CPNGReader::OpenPage(int /*page*/) {
  // An image left open by an earlier page is closed before the decoder is used again.
  Cleanup();
  m_linesSent = 0;
  const int rc = m_codec->OpenImage(m_pathOptions.filePath, m_pathOptions.iccProfilePath);
  if (rc != 0) return {rc, 0};
  m_header = ImageTransferHeader{};
  const std::int32_t header = ReadHeader(m_codec.get(), m_header);
  if (header != 0) return {header, 0};
  return NextReceiver().OpenPage(m_header);
}

ImageTransferResult CPNGReader::SendLine() {
  // The end is answered with code 0: with a length of 3, the fourth call gets eTransferNoMoreLines
  // and the decoder is not asked.
  if (m_linesSent >= m_header.length) return {0, eTransferNoMoreLines};
  unsigned char* line = NextReceiver().GetLine();
  if (line == nullptr) return FileError(eFileNextBufferNull);
  const int rc = m_codec->GetLine(line);
  if (rc != 0) return {rc, 0};
  // Counted once decoded, even if the receiver then fails the line, to stay in step with the
  // decoder.
  ++m_linesSent;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CPNGReader::SendFlush() { return NextReceiver().Flush(); }

ImageTransferResult CPNGReader::ClosePage() {
  const std::int32_t rc = Cleanup();
  // The receiver is closed even when the decoder failed, but the decoder's code wins.
  const ImageTransferResult result = NextReceiver().ClosePage();
  return rc != 0 ? ImageTransferResult{rc, 0} : result;
}

ImageTransferResult CPNGReader::CancelPage() {
  const std::int32_t rc = Cleanup();
  const ImageTransferResult result = NextReceiver().CancelPage();
  return rc != 0 ? ImageTransferResult{rc, 0} : result;
}

std::int32_t CPNGReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  // A decoder of its own leaves a page under way in m_codec undisturbed.
  CPNGReaderEx codec;
  std::int32_t rc = codec.OpenImage(path.c_str(), nullptr);
  ImageTransferHeader header;
  if (rc == 0) rc = ReadHeader(&codec, header);
  if (rc != 0) {
    codec.CloseImage();
    return rc;
  }
  info.formatType = eFileFormatPNG;
  info.pageCount = 1;
  info.pages[0] = {header.colorDepth, header.dpiX, header.width, header.length};
  return codec.CloseImage();
}

}  // namespace QX
