/*
 * Reads uncompressed BMP files of 1, 8 or 24 bits per pixel and sends them to the receiver line by
 * line, top row first. ReadHeader checks the file and fills a description with header, row size,
 * data offset and row order; OpenPage keeps it in m_info, and SendLine relies on it for every seek
 * and conversion. GetDocumentInfo uses the same check on a file of its own. OpenPage must have
 * succeeded before lines are asked for.
 */
#include "formats/bmp_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "formats/file_result_codes.h"

namespace QX {

namespace {

enum : int {
  eBmpReaderCantOpen = 1039,
  eBmpReaderCantRead = 1040,
  eBmpReaderCantSeek = 1041,
  eBmpReaderInvalidFormat = 1042,
};

// Assembled byte by byte, so neither the host's byte order nor the alignment of the header fields
// matters.
std::uint32_t LE32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t LE16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One inch is 0.0254 metres; adding 5000 before the division rounds to the nearest. For 3780
// pixels per metre: 960120 + 5000 = 965120, divided by 10000 gives 96. The 64-bit product cannot
// overflow for any 32-bit input.
std::int32_t DpiOf(std::int32_t pixelsPerMetre) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(pixelsPerMetre) * 254 + 5000) / 10000);
}

}  // namespace

// Expects the file at its start and reads straight on: fixed header, rest of a longer info header,
// palette. Skipping one of these reads would shift the next. Returns 0 or an error code; after an
// error `info` may be half filled and must not be used.
std::int32_t CBMPReader::ReadHeader(CPortFile& file, BitmapDocumentInfo& info) {
  info = BitmapDocumentInfo{};
  unsigned char head[54];
  if (file.Read(head, 1, sizeof head) != sizeof head) return FileErrorCode(eBmpReaderCantRead);
  // The 108- and 124-byte info headers begin with the 40-byte one; their colour-space
  // fields are ignored, and the palette follows the whole info header.
  const std::uint32_t infoSize = LE32(head + 14);
  if (head[0] != 'B' || head[1] != 'M' || (infoSize != 40 && infoSize != 108 && infoSize != 124)) {
    return FileErrorCode(eBmpReaderInvalidFormat);
  }
  // Sized for the longest header accepted. The check above limits infoSize to 40, 108 or 124, so
  // 0, 68 or 84 bytes are read here.
  unsigned char extra[124 - 40];
  const std::size_t extraBytes = infoSize - 40;
  if (file.Read(extra, 1, extraBytes) != extraBytes) return FileErrorCode(eBmpReaderCantRead);
  ImageTransferHeader& h = info.header;
  std::fill(std::begin(h.palette), std::end(h.palette), ImageTransferPaletteEntry{0, 0, 0, 0});
  h.paletteCount = 0;
  const auto width = static_cast<std::int32_t>(LE32(head + 18));
  const auto height = static_cast<std::int32_t>(LE32(head + 22));
  // Only uncompressed rows are read: run-length or bit-field data read as rows would
  // be a page of noise.
  if (width <= 0 || height == INT32_MIN || LE32(head + 30) != 0) return FileErrorCode(eBmpReaderInvalidFormat);
  h.width = width;
  // A negative height marks rows stored from the top: -600 gives topDown and a length of 600.
  // INT32_MIN was refused above because its negation does not fit 32 bits.
  info.topDown = height < 0;
  h.length = height < 0 ? -height : height;
  h.dpiX = DpiOf(static_cast<std::int32_t>(LE32(head + 38)));
  h.dpiY = DpiOf(static_cast<std::int32_t>(LE32(head + 42)));

  std::int64_t lineBytes = 0;
  switch (LE16(head + 28)) {
    case 8: {
      const std::uint32_t used = LE32(head + 46);
      if (used > 256) return FileErrorCode(eBmpReaderInvalidFormat);  // the palette has 256 entries
      // A count of zero stands for the full palette of 256 entries.
      const std::int32_t count = used == 0 ? 256 : static_cast<std::int32_t>(used);
      unsigned char entries[256 * 4];
      if (file.Read(entries, 4, count) != static_cast<std::size_t>(count)) return FileErrorCode(eBmpReaderCantRead);
      for (int i = 0; i < count; ++i) {
        h.palette[i] = {entries[4 * i], entries[4 * i + 1], entries[4 * i + 2], entries[4 * i + 3]};
      }
      // A full palette in which entry i is the gray value i says nothing beyond the pixel bytes,
      // so the page is sent as gray without a palette. A shorter palette stays indexed even if its
      // colours are all gray.
      bool ramp = count == 256;
      for (int i = 0; ramp && i < 256; ++i) {
        ramp = h.palette[i].blue == i && h.palette[i].green == i && h.palette[i].red == i;
      }
      if (ramp) {
        h.colorDepth = eColorDepthGray8;
        std::fill(std::begin(h.palette), std::end(h.palette), ImageTransferPaletteEntry{0, 0, 0, 0});
      } else {
        h.colorDepth = eColorDepthIndexed;
        h.paletteCount = count;
      }
      lineBytes = width;
      break;
    }
    case 24:
      h.colorDepth = eColorDepthRGB24;
      lineBytes = static_cast<std::int64_t>(width) * 3;
      break;
    case 1: {
      h.colorDepth = eColorDepthBW;
      // Rounded up to whole bytes: 10 pixels take 2 bytes.
      lineBytes = (static_cast<std::int64_t>(width) + 7) / 8;
      unsigned char entries[8];
      if (file.Read(entries, 4, 2) != 2) return FileErrorCode(eBmpReaderCantRead);
      // Compares the three colour bytes of an entry and ignores the fourth.
      auto is = [&](int index, std::uint8_t v) {
        return entries[4 * index] == v && entries[4 * index + 1] == v && entries[4 * index + 2] == v;
      };
      // Only pure black and white are accepted, in either order. When entry 0 is white, SendLine
      // flips the bits, so the receiver gets 0 for black in both cases.
      if (is(0, 0) && is(1, 255)) {
        info.invert = false;
      } else if (is(0, 255) && is(1, 0)) {
        info.invert = true;
      } else {
        return FileErrorCode(eBmpReaderInvalidFormat);
      }
      break;
    }
    default:
      return FileErrorCode(eBmpReaderInvalidFormat);
  }
  // A line must fit the chain's 32-bit sizes.
  if (lineBytes > 0x7FFFFFF0) return FileErrorCode(eBmpReaderInvalidFormat);
  info.lineBytes = static_cast<std::int32_t>(lineBytes);
  // Rows in the file are padded to a multiple of four bytes: 5 pixels of 24 bits give 15 bytes of
  // data and a stride of 16. The limit on lineBytes above keeps the addition of 3 within 32 bits.
  info.stride = (info.lineBytes + 3) & ~3;
  info.dataOffset = LE32(head + 10);
  // Uncompressed rows are all in the file: a header whose rows the file does not hold
  // is refused before anything is sized by it. A file without rows must still hold one,
  // or its width alone would size the chain's line buffers.
  struct stat status {};
  const std::int64_t rows = std::max<std::int64_t>(h.length, 1);
  if (::fstat(fileno(file.m_pFile), &status) != 0 ||
      info.dataOffset + static_cast<std::int64_t>(info.stride) * rows > status.st_size) {
    return FileErrorCode(eBmpReaderCantRead);
  }
  return 0;
}

// The page number is ignored, as the file counts as one page. The receiver's page is opened only
// after the header has passed.
ImageTransferResult CBMPReader::OpenPage(int /*page*/) {
  if (!m_file.Open(m_pathOptions.filePath, CPortFile::eModeRead, true)) return FileError(eBmpReaderCantOpen);
  const std::int32_t rc = ReadHeader(m_file, m_info);
  if (rc != 0) return {rc, 0};
  m_linesSent = 0;
  return NextReceiver().OpenPage(m_info.header);
}

ImageTransferResult CBMPReader::SendLine() {
  const ImageTransferHeader& h = m_info.header;
  if (m_linesSent >= h.length) return {0, eTransferNoMoreLines};
  // Without topDown the last stored row is the top of the picture: with 600 lines, the first call
  // reads row 599 and the last reads row 0.
  const std::int64_t row = m_info.topDown ? m_linesSent : h.length - m_linesSent - 1;
  // The null test covers a call without an open file. `row` is 64 bits wide, so the offset does
  // not overflow in large files.
  if (m_file.m_pFile == nullptr || fseeko(m_file.m_pFile, m_info.dataOffset + row * m_info.stride, SEEK_SET) != 0) {
    return FileError(eBmpReaderCantSeek);
  }
  // The row is read directly into the receiver's buffer, which must hold lineBytes; the padding is
  // left in the file, since each call seeks anew.
  unsigned char* line = NextReceiver().GetLine();
  if (line == nullptr) return FileError(eFileNextBufferNull);
  if (m_file.Read(line, 1, m_info.lineBytes) != static_cast<std::size_t>(m_info.lineBytes)) {
    return FileError(eBmpReaderCantRead);
  }
  switch (h.colorDepth) {
    case eColorDepthRGB24:
      // The file stores blue, green, red; swapping the outer two bytes gives red, green, blue.
      for (std::int32_t x = 0; x < h.width; ++x) std::swap(line[3 * x], line[3 * x + 2]);
      break;
    case eColorDepthBW:
      if (m_info.invert) {
        for (std::int32_t i = 0; i < m_info.lineBytes; ++i) line[i] = static_cast<unsigned char>(~line[i]);
      }
      break;
    case eColorDepthGray8:
    case eColorDepthIndexed:
      break;
    default:
      return FileError(eBmpReaderInvalidFormat);
  }
  // Counted before the receiver answers, so a line it rejects is not sent again. The failures
  // above return earlier and leave the count unchanged.
  ++m_linesSent;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CBMPReader::SendFlush() { return NextReceiver().Flush(); }

// The file is closed first, so it is released whatever the receiver answers.
ImageTransferResult CBMPReader::ClosePage() {
  m_file.Close();
  return NextReceiver().ClosePage();
}

ImageTransferResult CBMPReader::CancelPage() {
  m_file.Close();
  return NextReceiver().CancelPage();
}

// Works on a local file and description, so asking about a file does not disturb a page being
// read. `info` is written only on success, and its single resolution value is the horizontal one.
std::int32_t CBMPReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  CPortFile file;
  if (!file.Open(path, CPortFile::eModeRead, true)) return FileErrorCode(eBmpReaderCantOpen);
  BitmapDocumentInfo local;
  const std::int32_t rc = ReadHeader(file, local);
  if (rc == 0) {
    info.formatType = eFileFormatBMP;
    info.pageCount = 1;
    info.pages[0] = {local.header.colorDepth, local.header.dpiX, local.header.width, local.header.length};
  }
  return rc;
}

}  // namespace QX
