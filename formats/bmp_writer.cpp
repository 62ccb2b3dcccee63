/*
 * Writes one page as an uncompressed BMP through a file that reaches its path only when the page
 * closes well. OpenPage checks the header, stores a provisional file header and palette, and works
 * out the data offset and stride that later steps rely on. The caller then fills the line buffer
 * and calls SubmitLine for each row. ClosePage has UpdateHeader enter the final size and height,
 * and turn the rows over where needed, before it commits; CancelPage drops the file. The first
 * failed write or seek is kept in m_failure and makes ClosePage give the page up.
 */
#include "formats/bmp_writer.h"

#include <cstring>
#include <vector>

#include "formats/file_result_codes.h"

namespace QX {

namespace {

enum : int {
  eBmpWriterInvalidFormat = 1031,
  eBmpWriterOutOfMemory = 1032,
  eBmpWriterCantOpen = 1033,
  eBmpWriterWriteFailed = 1034,
  eBmpWriterCantSeek = 1035,
  eBmpWriterCantRead = 1036,
  eBmpWriterSizeExceeded = 1037,
};

// The 14-byte file header and the 40-byte info header together.
constexpr std::int32_t kFileHeaderBytes = 54;

void PutLE16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Negative values arrive as two's complement, so a height of -9 is stored as F7 FF FF FF.
void PutLE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An inch is 0.0254 m, so the result is dpi * 10000 / 254, and adding half the divisor rounds it
// to the nearest: 200 gives 7874 and 300 gives 11811. The 64-bit product keeps large values from
// overflowing.
std::uint32_t PixelsPerMetre(std::int32_t dpi) {
  return static_cast<std::uint32_t>((static_cast<std::int64_t>(dpi) * 10000 + 127) / 254);
}

}  // namespace

CBMPWriter::~CBMPWriter() { DeleteBuffer(); }

// Notes a failed write or seek (the first one counts) and returns its code.
std::int32_t CBMPWriter::WriteFailed(std::int32_t number) {
  const std::int32_t code = FileErrorCode(number);
  if (m_failure == 0) m_failure = code;
  return code;
}

// The header is judged before the file is created, so a refused one never touches the disk. The
// size limit is checked last, with the file already open; ClosePage or CancelPage must still end
// such a page.
ImageTransferResult CBMPWriter::OpenPage(const ImageTransferHeader& header) {
  m_header = header;
  m_file.Discard();
  m_failure = 0;
  const std::int32_t depth = m_header.colorDepth;
  const bool indexed = depth == eColorDepthIndexed;
  const bool plain = depth == eColorDepthBW || depth == eColorDepthGray8 || depth == eColorDepthRGB24;
  // An indexed page brings 1..256 entries; the header holds no more.
  if (!(plain && m_header.paletteCount == 0) && !(indexed && m_header.paletteCount > 0 && m_header.paletteCount <= 256)) {
    return FileError(eBmpWriterInvalidFormat);
  }
  m_lineBytes = UsableLineBytes(depth, m_header.width);
  // The upper bound leaves room to round the line up to a multiple of four without overflowing 32
  // bits.
  if (m_lineBytes <= 0 || m_lineBytes > 0x7FFFFFF0 || m_header.length < 0) return FileError(eBmpWriterInvalidFormat);
  if (depth == eColorDepthBW) {
    // Entry 0 is black and entry 1 white, matching lines in which a set bit is white.
    m_header.paletteCount = 2;
    for (int i = 0; i < 2; ++i) {
      const std::uint8_t v = i == 0 ? 0 : 255;
      m_header.palette[i] = {v, v, v, header.palette[i].reserved};
    }
  } else if (depth == eColorDepthGray8) {
    // A gray page brings no palette, but 8-bit pixels in a BMP are indexes, so the ramp maps each
    // value to itself.
    m_header.paletteCount = 256;
    for (int i = 0; i < 256; ++i) {
      const std::uint8_t v = static_cast<std::uint8_t>(i);
      m_header.palette[i] = {v, v, v, header.palette[i].reserved};
    }
  }

  DeleteBuffer();
  // The buffer starts zeroed, and a failed allocation gives null instead of throwing.
  m_line.reset(new (std::nothrow) unsigned char[m_lineBytes]());
  if (!m_line) return FileError(eBmpWriterOutOfMemory);

  if (!m_file.Create(filePath, fileMode)) return FileError(eBmpWriterCantOpen);
  std::FILE* file = m_file.Stream();

  const std::int32_t count = m_header.paletteCount;
  m_dataOffset = kFileHeaderBytes + 4 * count;
  unsigned char head[kFileHeaderBytes] = {'B', 'M'};
  // The size is a placeholder, and so is the height below; UpdateHeader overwrites both.
  PutLE32(head + 2, 0);
  PutLE32(head + 10, static_cast<std::uint32_t>(m_dataOffset));
  PutLE32(head + 14, 40);
  PutLE32(head + 18, static_cast<std::uint32_t>(m_header.width));
  PutLE32(head + 22, static_cast<std::uint32_t>(m_header.length));
  PutLE16(head + 26, 1);
  PutLE16(head + 28, static_cast<std::uint32_t>(BitsPerPixel(depth)));
  PutLE32(head + 30, 0);
  PutLE32(head + 34, 0);
  PutLE32(head + 38, PixelsPerMetre(m_header.dpiX));
  PutLE32(head + 42, PixelsPerMetre(m_header.dpiY));
  PutLE32(head + 46, static_cast<std::uint32_t>(count));
  PutLE32(head + 50, 0);
  std::vector<unsigned char> palette(4 * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    // Entries are copied as they lie in memory, so their four-byte layout is the file's layout.
    std::memcpy(&palette[4 * i], &m_header.palette[i], 4);
  }
  if (std::fwrite(head, 1, sizeof head, file) != sizeof head ||
      (count > 0 && std::fwrite(palette.data(), 1, palette.size(), file) != palette.size())) {
    return {WriteFailed(eBmpWriterWriteFailed), 0};
  }

  m_linesWritten = 0;
  // A line of 39 bytes gets a stride of 40.
  m_stride = (m_lineBytes + 3) & ~3;
  // Keeps the whole file within 2147483647 bytes. A page of unknown length passes the next check
  // with 0, so SubmitLine compares its count with this limit too.
  m_maxLines = static_cast<std::uint32_t>(2147483647 - m_dataOffset) / static_cast<std::uint32_t>(m_stride);
  if (m_maxLines < static_cast<std::uint32_t>(m_header.length)) return FileError(eBmpWriterSizeExceeded);
  return {};
}

ImageTransferResult CBMPWriter::SubmitLine() {
  std::FILE* file = m_file.Stream();
  if (file == nullptr || !m_line) return FileError(eBmpWriterWriteFailed);
  if (m_header.length != 0 && !bmpTopDown) {
    // Without this check a surplus line would be placed before the pixel data, over the palette or
    // header.
    if (m_linesWritten >= m_header.length) return FileError(eBmpWriterInvalidFormat);
    // Each line goes straight to its final place: with 9 lines the first lands in stored row 8 and
    // the last in row 0. Top-down pages and those of unknown length are simply appended.
    const std::int64_t at = m_dataOffset + static_cast<std::int64_t>(m_header.length - m_linesWritten - 1) * m_stride;
    if (fseeko(file, at, SEEK_SET) != 0) return {WriteFailed(eBmpWriterCantSeek), 0};
  }
  unsigned char* line = m_line.get();
  if (m_header.colorDepth == eColorDepthRGB24) {
    // BMP stores blue first. The swap changes the caller's line buffer in place, so it must be
    // filled anew before the next submit.
    for (std::int32_t x = 0; x < m_header.width; ++x) std::swap(line[3 * x], line[3 * x + 2]);
  }
  static const unsigned char kZeros[4] = {};
  const std::size_t pad = static_cast<std::size_t>(m_stride - m_lineBytes);
  if (std::fwrite(line, 1, m_lineBytes, file) != static_cast<std::size_t>(m_lineBytes) ||
      (pad > 0 && std::fwrite(kZeros, 1, pad, file) != pad)) {
    return {WriteFailed(eBmpWriterWriteFailed), 0};
  }
  ++m_linesWritten;
  if (static_cast<std::uint32_t>(m_linesWritten) > m_maxLines) return FileError(eBmpWriterSizeExceeded);
  return {};
}

std::int32_t CBMPWriter::UpdateHeader() {
  std::FILE* f = m_file.Stream();
  if (f == nullptr) return FileErrorCode(eBmpWriterCantSeek);
  unsigned char word[4];
  // The size is taken from the end of the file, not from the stream position, which after a
  // bottom-up page stands behind stored row 0.
  if (fseeko(f, 0, SEEK_END) != 0) return FileErrorCode(eBmpWriterCantSeek);
  const std::int64_t end = ftello(f);
  if (end < 0 || fseeko(f, 2, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
  PutLE32(word, static_cast<std::uint32_t>(end));
  if (std::fwrite(word, 1, 4, f) != 4) return FileErrorCode(eBmpWriterWriteFailed);

  std::int32_t height = 0;
  if (bmpTopDown) {
    // The height comes from the lines written, not from the declared length.
    height = -m_linesWritten;
  } else if (m_header.length == 0) {
    // Written in arrival order: turn the rows over in place.
    std::vector<unsigned char> upper(m_stride), lower(m_stride);
    // Exchanges row i with its mirror row; with 5 rows that is 0 with 4 and 1 with 3, and row 2
    // stays.
    for (std::int32_t i = 0; i < m_linesWritten / 2; ++i) {
      const std::int64_t a = m_dataOffset + static_cast<std::int64_t>(i) * m_stride;
      const std::int64_t b = m_dataOffset + static_cast<std::int64_t>(m_linesWritten - 1 - i) * m_stride;
      if (fseeko(f, a, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
      if (std::fread(upper.data(), 1, m_stride, f) != static_cast<std::size_t>(m_stride)) {
        return FileErrorCode(eBmpWriterCantRead);
      }
      if (fseeko(f, b, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
      if (std::fread(lower.data(), 1, m_stride, f) != static_cast<std::size_t>(m_stride)) {
        return FileErrorCode(eBmpWriterCantRead);
      }
      // The read moved the position past the row, and C also requires a seek between reading and
      // writing the same stream.
      if (fseeko(f, b, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
      if (std::fwrite(upper.data(), 1, m_stride, f) != static_cast<std::size_t>(m_stride)) {
        return FileErrorCode(eBmpWriterWriteFailed);
      }
      if (fseeko(f, a, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
      if (std::fwrite(lower.data(), 1, m_stride, f) != static_cast<std::size_t>(m_stride)) {
        return FileErrorCode(eBmpWriterWriteFailed);
      }
    }
    height = m_linesWritten;
  } else {
    // Rows were placed by the declared length, so a short page would have a gap at the start of
    // its pixel data.
    if (m_linesWritten != m_header.length) return FileErrorCode(eBmpWriterInvalidFormat);
    height = m_linesWritten;
  }
  if (fseeko(f, 22, SEEK_SET) != 0) return FileErrorCode(eBmpWriterCantSeek);
  PutLE32(word, static_cast<std::uint32_t>(height));
  if (std::fwrite(word, 1, 4, f) != 4) return FileErrorCode(eBmpWriterWriteFailed);
  return 0;
}

ImageTransferResult CBMPWriter::ClosePage() {
  if (!m_file.IsOpen()) {  // the page never got a file
    DeleteBuffer();
    return {};
  }
  // A page that failed a write or seek is damaged whatever the header says; and what the
  // stream still buffers reaches the file only when it is saved: a failure there loses
  // rows. Either way the file is dropped and the path keeps what it had.
  std::int32_t rc = m_failure != 0 ? m_failure : UpdateHeader();
  // As specified, the BMP file is not forced to the disk (commitFile has no effect here).
  if (rc == 0 && !m_file.Commit(false)) rc = FileErrorCode(eBmpWriterWriteFailed);
  m_file.Discard();
  // Cleared along with the file, so an old failure cannot spoil the next page.
  m_failure = 0;
  DeleteBuffer();
  return {rc, 0};
}

// The page's file is dropped; the path keeps what it had.
ImageTransferResult CBMPWriter::CancelPage() {
  m_file.Discard();
  m_failure = 0;
  DeleteBuffer();
  return {};
}

}  // namespace QX
