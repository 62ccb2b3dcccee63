#include "formats/decoder_lzw.h"

#include <algorithm>
#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {
namespace {

constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;

}  // namespace

CDecoderLZW::CDecoderLZW(int lineBytes, CPortFile* file) : IFileDecoder(lineBytes, file) { InitializeTable(); }

void CDecoderLZW::InitializeTable() {
  for (int i = 0; i < 256; ++i) {
    m_table[i] = {-1, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
  }
  m_table[kClear] = {-1, 0, 0, 0};
  m_table[kEndOfInformation] = {-1, 0, 0, 0};
  m_nextFree = 258;
  m_limit = 510;
  m_width = 9;
  m_mask = 511;
  m_accumulator = 0;
  m_bits = 0;
  m_stringLength = 0;
  m_stringSent = 0;
  m_previous = -1;
}

int CDecoderLZW::GetNextCode() {
  while (m_bits < m_width) {
    const int c = ReadByte();
    if (c < 0) return kEndOfInformation;
    m_accumulator = (m_accumulator << 8) | static_cast<std::uint32_t>(c);
    m_bits += 8;
  }
  m_bits -= m_width;
  return static_cast<int>((m_accumulator >> m_bits) & m_mask);
}

bool CDecoderLZW::SpellInto(int code, int length, unsigned char* out) const {
  int entry = code;
  for (int i = length - 1; i >= 0; --i) {
    if (entry < 0 || m_table[entry].length != i + 1) return false;
    out[i] = m_table[entry].last;
    entry = m_table[entry].prefix;
  }
  return entry == -1;
}

bool CDecoderLZW::Spell(int code) {
  const int length = m_table[code].length;
  if (length <= 0 || length > kEntries || !SpellInto(code, length, m_string)) return false;
  m_stringLength = length;
  m_stringSent = 0;
  return true;
}

int CDecoderLZW::CopyPending(unsigned char* line, int filled) {
  const int n = std::min(m_stringLength - m_stringSent, m_iLineBytes - filled);
  std::memcpy(line + filled, m_string + m_stringSent, static_cast<std::size_t>(n));
  m_stringSent += n;
  return filled + n;
}

int CDecoderLZW::DecodeLine(unsigned char* line) {
  const int formatError = FileErrorCode(eFileLzwDecoderFormatError);
  int filled = CopyPending(line, 0);
  while (filled < m_iLineBytes) {
    int code = GetNextCode();
    if (code == kEndOfInformation) return 0;
    if (code == kClear) {
      m_width = 9;
      m_mask = 511;
      m_nextFree = 258;
      m_limit = 510;
      code = GetNextCode();
      if (code == kEndOfInformation) return 0;
      if (code >= 256) return formatError;
      line[filled++] = static_cast<unsigned char>(code);
      m_previous = code;
      continue;
    }
    if (m_previous < 0) {
      // A stream that does not begin with Clear: only a literal can start it.
      if (code >= 256) return formatError;
      line[filled++] = static_cast<unsigned char>(code);
      m_previous = code;
      continue;
    }
    if (code > m_nextFree || m_nextFree >= kEntries) return formatError;
    const Entry& previous = m_table[m_previous];
    Entry& added = m_table[m_nextFree];
    added.prefix = static_cast<std::int16_t>(m_previous);
    added.length = static_cast<std::uint16_t>(previous.length + 1);
    added.first = previous.first;
    added.last = code < m_nextFree ? m_table[code].first : previous.first;
    if (++m_nextFree > m_limit && m_width < 12) {
      ++m_width;
      m_mask = (1u << m_width) - 1;
      m_limit = static_cast<int>(m_mask) - 1;
    }
    m_previous = code;
    if (code < 256) {
      line[filled++] = static_cast<unsigned char>(code);
      continue;
    }
    const int length = m_table[code].length;
    if (length > 0 && length <= m_iLineBytes - filled) {
      // The common case: the string fits, straight into the line.
      if (!SpellInto(code, length, line + filled)) return formatError;
      filled += length;
      continue;
    }
    if (!Spell(code)) return formatError;
    filled = CopyPending(line, filled);
  }
  return 0;
}

}  // namespace QX
