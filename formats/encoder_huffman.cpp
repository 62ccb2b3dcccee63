/*
 * Codes bilevel lines as CCITT runs and modes. SubmitLine chooses one- or two-dimensional coding
 * by scheme and line number, and both kinds end in WriteBits, which packs the codes into bytes for
 * the stream. Two-dimensional coding compares the line with m_reference, which SubmitLine
 * refreshes after coding. A failed flush is only noted in m_writeFailed while a line is coded; the
 * public call in progress reports it at its end. SetOptions and OpenPage must precede the first
 * line.
 */
#include "formats/encoder_huffman.h"

#include <cstdlib>
#include <cstring>

#include "formats/bilevel_runs.h"
#include "formats/file_result_codes.h"
#include "formats/of_stream.h"

namespace QX {

using namespace ccitt;

ImageTransferResult CEncoderHuffman::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth != eColorDepthBW) return FileError(eFileHuffmanEncoderUnsupportedColorDepth);
  const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
  if (bytes <= 0) return FileError(eFileHuffmanEncoderUnsupportedColorDepth);
  if (m_scheme != eHuffmanModified && m_scheme != eHuffmanT4 && m_scheme != eHuffmanT6) {
    return FileError(eFileHuffmanEncoderUnsupportedScheme);
  }
  m_bytesPerLine = bytes;
  m_width = header.width;
  m_line.reset(AllocateLineBuffer(bytes));
  std::memset(m_line.get(), 0, static_cast<std::size_t>(bytes));
  m_reference.reset();
  if (m_scheme != eHuffmanModified) {
    m_reference.reset(AllocateLineBuffer(bytes));
    std::memset(m_reference.get(), m_scheme == eHuffmanT6 ? 0xFF : 0x00, static_cast<std::size_t>(bytes));
  }
  m_lineCounter = 0;
  m_accumulator = 0;
  m_bitCount = 0;
  m_writeFailed = false;
  return {};
}

// At most 7 bits stay behind between calls, so a code of up to 25 bits fits the accumulator.
// `code` must have no bits set above `length`, or they would corrupt the bits already waiting.
void CEncoderHuffman::WriteBits(std::uint32_t code, int length) {
  m_accumulator = (m_accumulator << length) | code;
  m_bitCount += length;
  CofStream& stream = *m_pStream;
  while (m_bitCount >= 8) {
    m_bitCount -= 8;
    stream.m_pBytes[stream.m_nBytes++] = static_cast<unsigned char>(m_accumulator >> m_bitCount);
    if (stream.m_nBytes >= CofStream::kByteBufferSize && stream.flush()) m_writeFailed = true;
  }
  m_accumulator &= (1u << m_bitCount) - 1;
}

void CEncoderHuffman::WriteCode(tCodeWord word) { WriteBits(word.code, word.length); }

void CEncoderHuffman::FlushCode() {
  if (m_bitCount > 0) WriteBits(0, 8 - m_bitCount);
}

// A run with repeated make-up codes beyond 2560, then its terminating code.
void CEncoderHuffman::WriteRun(int colour, int n) {
  const tCodeWord* makeup = colour ? kMakeupWhite : kMakeupBlack;
  const tCodeWord* term = colour ? kTermWhite : kTermBlack;
  // For n = 200 the index is (200 - 64) / 64 = 2, which covers 192 pixels, and terminating code 8
  // follows. A multiple of 64 still ends with terminating code 0.
  while (n > 63) {
    const int m = n < 2560 ? n : 2560;
    const int index = (m - 64) / 64;
    WriteCode(makeup[index]);
    n -= (index + 1) * 64;
  }
  WriteCode(term[n]);
}

void CEncoderHuffman::Do1DCoding(const unsigned char* line) {
  int position = 0;
  int colour = 1;
  while (position < m_width) {
    const int end = FindDiff(line, position, m_width, colour);
    int run = end - position;
    // Runs must alternate in colour, so the pieces of an overlong run are separated by an empty
    // run of the other colour.
    while (run > kLongestMakeup1D) {
      WriteRun(colour, kLongestMakeup1D);
      WriteRun(!colour, 0);
      run -= kLongestMakeup1D;
    }
    WriteRun(colour, run);
    position = end;
    colour = !colour;
  }
}

// Uses the names of T.4: a0 is where coding stands, a1 and a2 are the next changes on this line,
// b1 and b2 those on the reference line. a0 starts at -1, an imaginary white pixel before the
// line.
void CEncoderHuffman::Do2DCoding(const unsigned char* line, const unsigned char* reference) {
  const int width = m_width;
  int a0 = -1;
  int colour = 1;
  int a1 = FindDiff(line, 0, width, 1);
  int b1 = Pixel(reference, 0) != 1 ? 0 : FindDiff(reference, 0, width, 1);
  for (;;) {
    const int b2 = b1 < width ? FindDiff(reference, b1, width, !colour) : width;
    // The reference run ends before this line changes, so a0 moves on below b2 and the colour
    // stays.
    if (b2 < a1) {
      WriteCode(kModeCodes[eModePass]);
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      // The seven vertical modes must lie in order around eModeV0: a1 = 10 with b1 = 12 picks the
      // entry two before it.
      WriteCode(kModeCodes[eModeV0 + (a1 - b1)]);
      a0 = a1;
      colour = !colour;
    } else {
      const int a2 = a1 < width ? FindDiff(line, a1, width, !colour) : width;
      WriteCode(kModeCodes[eModeHorizontal]);
      // The imaginary start pixel is not part of the first run. Two runs are written, so the
      // colour is the same afterwards.
      WriteRun(colour, a1 - (a0 < 0 ? 0 : a0));
      WriteRun(!colour, a2 - a1);
      a0 = a2;
    }
    if (a0 >= width) break;
    // Pixel a0 has the colour `colour` here.
    a1 = FindDiff(line, a0, width, colour);
    // First skips reference pixels of the other colour, then those of `colour`, so b1 is a change
    // to the opposite colour strictly right of a0.
    b1 = FindDiff(reference, a0, width, !colour);
    b1 = FindDiff(reference, b1, width, colour);
  }
}

// The flag is not cleared here; a failure is reported again by later calls until OpenPage resets
// it.
int CEncoderHuffman::TakeFailure() {
  if (!m_writeFailed) return 0;
  return FileErrorCode(eFileHuffmanEncoderWriteFailed);
}

ImageTransferResult CEncoderHuffman::SubmitLine() {
  if (m_pStream == nullptr || !m_line) return FileError(eFileHuffmanEncoderWriteFailed);
  const unsigned char* line = m_line.get();
  switch (m_scheme) {
    case eHuffmanModified:
      Do1DCoding(line);
      FlushCode();
      break;
    case eHuffmanT4: {
      const int phase = static_cast<int>(m_lineCounter % 4);
      if (phase == 0) {
        WriteCode(kEol1D);
        Do1DCoding(line);
      } else {
        WriteCode(kEol2D);
        Do2DCoding(line, m_reference.get());
      }
      FlushCode();
      // After phase 3 comes a line coded in one dimension, which needs no reference.
      if (phase != 3) std::memcpy(m_reference.get(), line, static_cast<std::size_t>(m_bytesPerLine));
      break;
    }
    case eHuffmanT6:
      Do2DCoding(line, m_reference.get());
      std::memcpy(m_reference.get(), line, static_cast<std::size_t>(m_bytesPerLine));
      break;
    default:
      return FileError(eFileHuffmanEncoderUnsupportedScheme);
  }
  ++m_lineCounter;
  return {TakeFailure(), 0};
}

int CEncoderHuffman::ClearRef() {
  if (m_pStream == nullptr || !m_line) return FileErrorCode(eFileHuffmanEncoderWriteFailed);
  WriteBits(kEofb >> 12, 12);
  WriteBits(kEofb & 0xFFF, 12);
  // Modified Huffman has no reference buffer to fill, and it is already on a byte boundary: its
  // lines are padded and EOFB is 24 bits.
  if (m_scheme != eHuffmanModified) {
    FlushCode();
    std::memset(m_reference.get(), 0xFF, static_cast<std::size_t>(m_bytesPerLine));
  }
  return TakeFailure();
}

ImageTransferResult CEncoderHuffman::ClosePage() {
  // Closing without an open page reports a write failure.
  int code = FileErrorCode(eFileHuffmanEncoderWriteFailed);
  if (m_pStream != nullptr && m_line) {
    WriteBits(kEofb >> 12, 12);
    WriteBits(kEofb & 0xFFF, 12);
    FlushCode();
    code = TakeFailure();
  }
  CancelPage();
  return {code, 0};
}

ImageTransferResult CEncoderHuffman::CancelPage() {
  m_line.reset();
  m_reference.reset();
  return {};
}

}  // namespace QX
