/*
 * Codes the lines of a strip as one LZW stream. SubmitLine passes a line to Encode, which extends
 * strings through the table and collects codes in m_pending; flush_bits packs those codes at the
 * current width into the stream. UpdateTable steps in when the next free code reaches
 * m_switchCode, and ClearRef ends a strip and prepares the next. The stream must be set again
 * after ClosePage or CancelPage, because both drop it, while the table is kept for later pages.
 */
#include "formats/encoder_lzw.h"

#include <cstring>
#include <new>

#include "formats/file_result_codes.h"
#include "formats/of_stream.h"

namespace QX {
namespace {

constexpr std::uint16_t kClear = 256;
constexpr std::uint16_t kEndOfInformation = 257;

[[noreturn]] void ThrowWriteFailure() { throw static_cast<int>(FileErrorCode(eFileLzwEncoderWriteFailed)); }

}  // namespace

CEncoderLZW::CEncoderLZW() = default;
CEncoderLZW::~CEncoderLZW() = default;

ImageTransferResult CEncoderLZW::OpenPage(const ImageTransferHeader& header) {
  if (!m_table) {
    m_table.reset(new (std::nothrow) PreviousCodes[256]);
    if (!m_table) return FileError(eFileLzwEncoderOutOfMemory);
  }
  // Zeroed entries carry tag 0, which no generation uses, so they all count as empty.
  std::memset(m_table.get(), 0, sizeof(PreviousCodes) * 256);
  m_generation = 1;
  m_tag = 0x1000;
  if (header.colorDepth < eColorDepthBW || header.colorDepth > eColorDepthRGB48) {
    return FileError(eFileLzwEncoderUnsupportedColorDepth);
  }
  const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
  if (bytes <= 0) return FileError(eFileLzwEncoderUnsupportedColorDepth);
  try {
    m_line.reset(AllocateLineBuffer(bytes));
  } catch (const std::bad_alloc&) {
    return FileError(eFileLzwEncoderOutOfMemory);
  }
  std::memset(m_line.get(), 0, static_cast<std::size_t>(bytes));
  m_lineBytes = bytes;
  Reset();
  return {};
}

void CEncoderLZW::Reset() {
  m_firstBytePending = true;
  m_nextCode = 258;
  m_switchCode = 512;
  m_width = 9;
  m_nPending = 0;
  // The opening Clear is placed directly in the accumulator as 9 waiting bits. That overwrites its
  // content, so earlier bits must have been written out before.
  m_accumulator = kClear;
  m_bits = 9;
}

void CEncoderLZW::NextGeneration() {
  // The tag has 4 bits. Before generation 1 is used again the table is really cleared, otherwise
  // entries left from its first use would look current.
  if (++m_generation == 16) {
    m_generation = 1;
    std::memset(m_table.get(), 0, sizeof(PreviousCodes) * 256);
  }
  m_tag = static_cast<std::uint16_t>(m_generation << 12);
}

// m_prefix is the code of the string matched so far and survives between calls, so a string may
// run across line ends. After a strip starts with bytes 7, 7, 7, the first is the prefix, the
// second writes code 7 and adds entry 258, and the third finds 258, which stays unwritten until a
// later miss or ClearRef.
void CEncoderLZW::Encode(const unsigned char* data, std::int64_t count) {
  if (count <= 0) return;
  std::int64_t i = 0;
  if (m_firstBytePending) {
    m_prefix = data[0];
    m_firstBytePending = false;
    i = 1;
  }
  // The hot loop keeps its state in locals: stores into the table could otherwise alias
  // the members and force them to be reloaded for every byte.
  PreviousCodes* table = m_table.get();
  unsigned prefix = m_prefix;
  unsigned tag = m_tag;
  unsigned nextCode = m_nextCode;
  unsigned switchCode = m_switchCode;
  int pending = m_nPending;
  std::uint16_t* codes = m_pending;
  for (; i < count; ++i) {
    const unsigned c = data[i];
    std::uint16_t& entry = table[c][prefix];
    const unsigned value = entry;
    if ((value & 0xF000u) == tag) {
      prefix = value & 0x0FFFu;
      continue;
    }
    codes[pending++] = static_cast<std::uint16_t>(prefix);
    entry = static_cast<std::uint16_t>(nextCode | tag);
    prefix = c;
    if (++nextCode == switchCode) {
      // UpdateTable works on the members, so the locals it touches are stored before the call and
      // reloaded after it. The prefix is not among them.
      m_nPending = pending;
      m_nextCode = static_cast<std::uint16_t>(nextCode);
      UpdateTable();
      pending = m_nPending;
      nextCode = m_nextCode;
      switchCode = m_switchCode;
      tag = m_tag;
    } else if (pending == kPendingCodes) {
      m_nPending = pending;
      flush_bits();
      pending = 0;
    }
  }
  m_prefix = static_cast<std::uint16_t>(prefix);
  m_nPending = pending;
  m_nextCode = static_cast<std::uint16_t>(nextCode);
}

void CEncoderLZW::UpdateTable() {
  if (m_width < 12) {
    // The waiting codes belong to the old width and must be packed before it grows.
    flush_bits();
    ++m_width;
    // The switch points run 512, 1024, 2048, 4095. The last one leads to a Clear, so 4094 is the
    // highest code assigned.
    m_switchCode = static_cast<std::uint16_t>(m_switchCode * 2 > 4095 ? 4095 : m_switchCode * 2);
    return;
  }
  m_pending[m_nPending++] = kClear;
  // The Clear is still 12 bits wide, so it has to be packed before the width returns to 9.
  flush_bits();
  m_width = 9;
  m_nextCode = 258;
  m_switchCode = 512;
  NextGeneration();
}

// Only the low `bits` bits of the accumulator are waiting; older ones above them are cut off by
// the casts and the final mask. The opening Clear and three 9-bit codes make 36 bits: one 32-bit
// word goes out and 4 bits stay.
void CEncoderLZW::flush_bits() {
  CofStream& stream = *m_pStream;
  std::uint64_t accumulator = m_accumulator;
  int bits = m_bits;
  const int width = m_width;
  for (int k = 0; k < m_nPending; ++k) {
    accumulator = (accumulator << width) | m_pending[k];
    bits += width;
    if (bits >= 32) {
      if (stream.m_nBytes + 4 > CofStream::kByteBufferSize - 1 && stream.flush()) ThrowWriteFailure();
      const std::uint32_t word = static_cast<std::uint32_t>(accumulator >> (bits - 32));
      unsigned char* out = stream.m_pBytes + stream.m_nBytes;
      out[0] = static_cast<unsigned char>(word >> 24);
      out[1] = static_cast<unsigned char>(word >> 16);
      out[2] = static_cast<unsigned char>(word >> 8);
      out[3] = static_cast<unsigned char>(word);
      stream.m_nBytes += 4;
      bits -= 32;
    }
  }
  m_nPending = 0;
  while (bits >= 8) {
    if (stream.m_nBytes >= CofStream::kByteBufferSize && stream.flush()) ThrowWriteFailure();
    stream.m_pBytes[stream.m_nBytes++] = static_cast<unsigned char>(accumulator >> (bits - 8));
    bits -= 8;
  }
  m_accumulator = accumulator & ((std::uint64_t{1} << bits) - 1);
  m_bits = bits;
}

ImageTransferResult CEncoderLZW::SubmitLine() {
  if (m_pStream == nullptr || !m_line) ThrowWriteFailure();
  Encode(m_line.get(), m_lineBytes);
  return {};
}

// A strip without any bytes still gives a Clear and an End-of-Information, 18 bits padded to 3
// bytes.
int CEncoderLZW::ClearRef() {
  if (m_pStream == nullptr || !m_table) ThrowWriteFailure();
  // The string matched last has not been written yet.
  if (!m_firstBytePending) m_pending[m_nPending++] = m_prefix;
  m_pending[m_nPending++] = kEndOfInformation;
  flush_bits();
  if (m_bits > 0) {
    // Zero bits up to the byte boundary.
    m_pending[m_nPending++] = 0;
    // The padding is a single zero code of just the missing width: with 3 bits waiting it is 5
    // bits wide.
    const int width = m_width;
    m_width = 8 - m_bits;
    flush_bits();
    m_width = width;
  }
  Reset();
  // The next strip starts with an empty table.
  NextGeneration();
  return 0;
}

ImageTransferResult CEncoderLZW::ClosePage() {
  int code = 0;
  // Turning the thrown code into a result lets CancelPage run after a failure too.
  try {
    if (m_line) code = ClearRef();
  } catch (int failure) {
    code = failure;
  }
  CancelPage();
  return {code, 0};
}

ImageTransferResult CEncoderLZW::CancelPage() {
  m_line.reset();
  m_pStream = nullptr;
  return {};
}

}  // namespace QX
