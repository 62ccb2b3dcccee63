/*
 * Writes a page to a spool file and later replays it into the next receiver. While writing,
 * OpenPage puts down a header with zero counts, SubmitLine appends the buffer that GetLine hands
 * out, and ClosePage fills in the counts. For playback, OpenRead takes the geometry from the file
 * itself, SendLine moves one line per call, and CloseRead ends the receiver's page and document.
 * Both directions share m_file and m_lineCounter, so one object does one at a time. The file name
 * and rotation must be set before use.
 */
#include "formats/image_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/file_result_codes.h"
#include "runtime/byte_order.h"
#include "runtime/private_path.h"

namespace QX {

namespace {

// Each number needs a row in the file table, or FileError would yield 0 and the failure would look
// like success.
enum SpoolError : int {
  eSpoolCantOpen = 1103,
  eSpoolWriteFailed = 1104,
  eSpoolCantRead = 1105,
};

// 8 bytes of file header, 2 of entry count, 13 entries of 12, 4 for the next-directory offset and
// two 8-byte resolutions: 8 + 2 + 156 + 4 + 16 = 186.
constexpr std::size_t kHeaderBytes = 186;
// Three 16-bit sample depths, present in colour files only; they move the image start to 192.
constexpr std::size_t kColorExtraBytes = 6;
// Entries start at 10 and hold their value at byte 8, so the second one's value is at 10 + 12 + 8
// = 30. The next two constants follow likewise from entries eight and nine; reordering the
// directory breaks all three.
constexpr long kLengthOffset = 30;
constexpr long kRowsPerStripOffset = 102;
constexpr long kByteCountOffset = 114;

void PutEntry(std::uint8_t* p, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  PutLe16(p, tag);
  PutLe16(p + 2, type);
  PutLe32(p + 4, count);
  // A SHORT value sits in the first two bytes of the value field.
  if (type == 3 && count == 1) {
    PutLe16(p + 8, static_cast<std::uint16_t>(value));
  } else {
    PutLe32(p + 8, value);
  }
}

// Leaves the file position just behind the four bytes, so no line may be appended afterwards
// without seeking to the end.
bool WriteLe32At(std::FILE* file, long offset, std::uint32_t value) {
  std::uint8_t bytes[4];
  PutLe32(bytes, value);
  return ::fseeko(file, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file) == 4;
}

}  // namespace

ImageTransferResult CImageSaver::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24) {
    return FileError(eFileStitchWriterInvalidArgument);
  }
  const bool color = header.colorDepth == eColorDepthRGB24;
  const std::int64_t lineBytes = static_cast<std::int64_t>(header.width) * (color ? 3 : 1);
  // Checked before Cleanup, so a refused header leaves the object's state and the disk untouched.
  if (header.width <= 0 || (color ? 192 : 186) + lineBytes > kMaxFileBytes) return FileError(eFileStitchWriterInvalidArgument);
  Cleanup();
  const int fd = OpenPrivateFile(m_strFileName.c_str());
  if (fd >= 0) {
    m_file = ::fdopen(fd, "w+b");
    // A failed fdopen does not take over the descriptor, so it is closed here.
    if (m_file == nullptr) ::close(fd);
  }
  if (m_file == nullptr) return FileError(eSpoolCantOpen);
  m_color = color;
  m_storedWidth = header.width;
  m_storedLines = 0;
  m_outputWidth = header.width - kMarginColumns;
  // Negative until ClosePage knows the real count, which makes SendLine refuse while a page is
  // being written.
  m_outputLines = -kMarginLines;

  std::uint8_t bytes[kHeaderBytes + kColorExtraBytes] = {};
  bytes[0] = 'I';
  bytes[1] = 'I';
  PutLe16(bytes + 2, 42);
  PutLe32(bytes + 4, 8);
  PutLe16(bytes + 8, 13);
  std::uint8_t* entry = bytes + 10;
  const auto put = [&entry](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    PutEntry(entry, tag, type, count, value);
    entry += 12;
  };
  put(256, 4, 1, static_cast<std::uint32_t>(header.width));
  // The line count is unknown until the page ends; UpdateHeader replaces this zero and those of
  // tags 278 and 279.
  put(257, 4, 1, 0);
  // Gray stores its single depth in the entry; colour has three, too many for the field, so the
  // value is their offset, 186.
  put(258, 3, color ? 3 : 1, color ? 186 : 8);
  put(259, 3, 1, 1);
  put(262, 3, 1, color ? 2 : 1);
  put(273, 4, 1, color ? 192 : 186);
  put(277, 3, 1, color ? 3 : 1);
  put(278, 4, 1, 0);
  put(279, 4, 1, 0);
  put(282, 5, 1, 170);
  put(283, 5, 1, 178);
  put(296, 3, 1, 2);
  // Carries no data but counts as the thirteenth entry; dropping it would shift every offset
  // behind the directory by 12.
  put(32768, 2, 0, 0);
  PutLe32(bytes + 166, 0);
  PutLe32(bytes + 170, static_cast<std::uint32_t>(header.dpiX));
  PutLe32(bytes + 174, 1);
  PutLe32(bytes + 178, static_cast<std::uint32_t>(header.dpiY));
  PutLe32(bytes + 182, 1);
  if (color) {
    PutLe16(bytes + 186, 8);
    PutLe16(bytes + 188, 8);
    PutLe16(bytes + 190, 8);
  }
  const std::size_t size = kHeaderBytes + (color ? kColorExtraBytes : 0);
  if (std::fwrite(bytes, 1, size, m_file) != size) return FileError(eSpoolWriteFailed);
  // Sized only once the header is written; after a failure the buffer stays empty, so GetLine
  // gives null and SubmitLine refuses.
  m_line.assign(static_cast<std::size_t>(lineBytes), 0);
  m_lineCounter = 0;
  return {};
}

ImageTransferResult CImageSaver::SubmitLine() {
  if (m_file == nullptr || m_line.empty()) return FileError(eSpoolWriteFailed);
  const std::int64_t lineBytes = static_cast<std::int64_t>(m_line.size());
  // Tested before writing, so the file never passes the limit: a gray page 1000 columns wide
  // accepts 4294967 lines, ending at byte 4294967186.
  if (ImageStart() + (m_lineCounter + 1) * lineBytes > kMaxFileBytes) return FileError(eFileStitchWriterInvalidArgument);
  if (std::fwrite(m_line.data(), 1, m_line.size(), m_file) != m_line.size()) return FileError(eSpoolWriteFailed);
  ++m_lineCounter;
  return {};
}

std::int32_t CImageSaver::UpdateHeader() {
  if (m_file == nullptr) return FileErrorCode(eSpoolWriteFailed);
  // The file limit keeps every count within 32 bits.
  const std::uint32_t lines = static_cast<std::uint32_t>(m_lineCounter);
  const std::uint32_t bytes = static_cast<std::uint32_t>(m_lineCounter * static_cast<std::int64_t>(m_line.size()));
  // Rows per strip equals the line count because the picture is a single strip. The flush brings
  // out write errors still held in the stream's buffer.
  if (!WriteLe32At(m_file, kLengthOffset, lines) || !WriteLe32At(m_file, kRowsPerStripOffset, lines) ||
      !WriteLe32At(m_file, kByteCountOffset, bytes) || std::fflush(m_file) != 0) {
    return FileErrorCode(eSpoolWriteFailed);
  }
  return 0;
}

// The stored and output line counts change only when the header was updated; the file is closed
// either way, and the first error is the one returned.
ImageTransferResult CImageSaver::ClosePage() {
  std::int32_t code = UpdateHeader();
  if (code == 0) {
    m_storedLines = static_cast<std::int32_t>(m_lineCounter);
    m_outputLines = m_storedLines - kMarginLines;
  }
  if (m_file != nullptr && std::fclose(m_file) != 0 && code == 0) code = FileErrorCode(eSpoolWriteFailed);
  // fclose ends the stream even when it fails, so the pointer is cleared before Cleanup could
  // close it again.
  m_file = nullptr;
  Cleanup();
  return {code, 0};
}

// The file itself is not deleted. Its header still says 0 lines unless UpdateHeader ran, and
// OpenRead rejects that.
ImageTransferResult CImageSaver::CancelPage() {
  Cleanup();
  return {};
}

// May be called repeatedly. The sizes are kept, so StoredLines and the other getters still answer
// after ClosePage.
void CImageSaver::Cleanup() {
  m_line = {};
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
}

ImageTransferResult CImageSaver::OpenRead(std::int32_t* lines) {
  Cleanup();
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a pipe that has no writer.
  const int fd = ::open(m_strFileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  // Testing the open descriptor rather than the path ensures that the file checked is the one
  // read.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    return FileError(eSpoolCantOpen);
  }
  if (fd >= 0) {
    m_file = ::fdopen(fd, "rb");
    if (m_file == nullptr) ::close(fd);
  }
  if (m_file == nullptr) return FileError(eSpoolCantOpen);
  const auto fail = [this]() {
    Cleanup();
    return FileError(eSpoolCantRead);
  };
  std::uint8_t bytes[kHeaderBytes + kColorExtraBytes] = {};
  if (std::fread(bytes, 1, kHeaderBytes, m_file) != kHeaderBytes) return fail();
  // Fields are read at the fixed offsets OpenPage writes, not searched by tag; 66 is the value of
  // the fifth entry, where 2 means RGB.
  const bool color = GetLe16(bytes + 66) == 2;
  if (color && std::fread(bytes + kHeaderBytes, 1, kColorExtraBytes, m_file) != kColorExtraBytes) return fail();
  // The file may come from anywhere: every size is checked against what it holds before
  // a line is sized or read by it.
  const std::uint32_t width = GetLe32(bytes + 18);
  const std::uint32_t stored = GetLe32(bytes + 30);
  const std::uint32_t xNum = GetLe32(bytes + 170);
  const std::uint32_t xDen = GetLe32(bytes + 174);
  const std::uint32_t yNum = GetLe32(bytes + 178);
  const std::uint32_t yDen = GetLe32(bytes + 182);
  const std::int64_t pixelBytes = color ? 3 : 1;
  // The denominators are tested before any division by them. A resolution below 1 dpi, such as
  // 1/2, truncates to 0 and is refused.
  if (bytes[0] != 'I' || bytes[1] != 'I' || GetLe16(bytes + 2) != 42 || width <= static_cast<std::uint32_t>(kMarginColumns) ||
      width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      stored <= static_cast<std::uint32_t>(kMarginLines) || stored > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      xDen == 0 || yDen == 0 || xNum / xDen == 0 || yNum / yDen == 0 ||
      xNum / xDen > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      yNum / yDen > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail();
  }
  // Both sizes fit 31 bits, so a line fits 33 and the division cannot wrap as a product of
  // three would.
  const std::int64_t lineBytes = static_cast<std::int64_t>(width) * pixelBytes;
  const std::int64_t available = static_cast<std::int64_t>(info.st_size) - (color ? 192 : 186);
  // A gray picture of 100 columns and 50 lines needs 5000 bytes: a file of 5186 bytes gives 5000 /
  // 100 = 50 and passes, one of 5185 gives 49 and fails.
  if (available < 0 || static_cast<std::int64_t>(stored) > available / lineBytes) return fail();
  m_color = color;
  m_storedWidth = static_cast<std::int32_t>(width);
  m_storedLines = static_cast<std::int32_t>(stored);
  m_outputWidth = m_storedWidth - kMarginColumns;
  m_outputLines = m_storedLines - kMarginLines;
  m_lineCounter = 0;
  if (lines != nullptr) *lines = m_outputLines;
  const ImageTransferResult document = NextReceiver().OpenDocument();
  if (document.Failed()) return document;
  ImageTransferHeader header;
  header.colorDepth = color ? eColorDepthRGB24 : eColorDepthGray8;
  header.width = m_outputWidth;
  header.length = m_outputLines;
  header.dpiX = static_cast<std::int32_t>(xNum / xDen);
  header.dpiY = static_cast<std::int32_t>(yNum / yDen);
  for (ImageTransferPaletteEntry& entry : header.palette) entry = {0xFF, 0xFF, 0xFF, 0xFF};
  header.paletteCount = 0;
  return NextReceiver().OpenPage(header);
}

// Call it once per output line after OpenRead. It reads straight into the receiver's line buffer,
// which must hold the output width.
ImageTransferResult CImageSaver::SendLine() {
  if (m_file == nullptr || m_lineCounter >= m_outputLines) return FileError(eSpoolCantRead);
  unsigned char* out = NextReceiver().GetLine();
  if (out == nullptr) return FileError(eFileNextBufferNull);
  const std::int64_t pixelBytes = PixelBytes();
  const std::int64_t storedLineBytes = m_storedWidth * pixelBytes;
  const std::size_t outputBytes = static_cast<std::size_t>(m_outputWidth * pixelBytes);
  const std::int64_t margin = kMarginColumns * pixelBytes;
  bool positioned = false;
  if (m_bRotate180) {
    const std::int64_t line = m_storedLines - 1 - m_lineCounter;
    // The left margin is skipped in the stored orientation, before the line is mirrored.
    positioned = ::fseeko(m_file, ImageStart() + margin + line * storedLineBytes, SEEK_SET) == 0;
  } else {
    positioned = ::fseeko(m_file, ImageStart() + margin + m_lineCounter * storedLineBytes, SEEK_SET) == 0;
  }
  if (!positioned || std::fread(out, 1, outputBytes, m_file) != outputBytes) return FileError(eSpoolCantRead);
  if (m_bRotate180) {
    if (pixelBytes == 1) {
      std::reverse(out, out + outputBytes);
    } else {
      // Swaps whole pixels so that each keeps its channel order; reversing bytes would exchange
      // red and blue. OpenRead ensures at least one output column, so the subtraction cannot wrap.
      for (std::size_t a = 0, b = outputBytes - 3; a < b; a += 3, b -= 3) {
        for (int c = 0; c < 3; ++c) std::swap(out[a + static_cast<std::size_t>(c)], out[b + static_cast<std::size_t>(c)]);
      }
    }
  }
  ++m_lineCounter;
  return NextReceiver().SubmitLine();
}

// The spool file is closed between the receiver's page and document. If closing the page fails,
// the file stays open until Cleanup or the next open.
ImageTransferResult CImageSaver::CloseRead() {
  const ImageTransferResult page = NextReceiver().ClosePage();
  if (page.Failed()) return page;
  Cleanup();
  return NextReceiver().CloseDocument();
}

}  // namespace QX
