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

bool CDecoderLZW::SpellInto(int code, int length, unsigned char* out) const {
  // Every entry is added as its prefix plus one byte and refers only to entries added
  // before it since the last Clear, so lengths agree along a chain; the walk checks only
  // that it stays in the table and that it ends at a literal.
  const Entry* table = m_table;
  const Entry* entry = &table[code];
  if (entry->length != length) return false;
  for (int i = length - 1; i > 0; --i) {
    out[i] = entry->last;
    if (entry->prefix < 0) return false;
    entry = &table[entry->prefix];
  }
  out[0] = entry->last;
  return entry->prefix == -1 && entry->length == 1;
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
  // The coding state lives in locals while the line is written: stores into the line
  // could otherwise alias the members and force them back to memory at every byte.
  std::uint32_t accumulator = m_accumulator;
  int bits = m_bits;
  int width = m_width;
  std::uint32_t mask = m_mask;
  int previous = m_previous;
  int nextFree = m_nextFree;
  int limit = m_limit;
  const int lineBytes = m_iLineBytes;
  Entry* const table = m_table;
  const auto save = [&] {
    m_accumulator = accumulator;
    m_bits = bits;
    m_width = width;
    m_mask = mask;
    m_previous = previous;
    m_nextFree = nextFree;
    m_limit = limit;
  };
  const auto nextCode = [&]() -> int {
    while (bits < width) {
      const int c = ReadByte();
      if (c < 0) return kEndOfInformation;
      accumulator = (accumulator << 8) | static_cast<std::uint32_t>(c);
      bits += 8;
    }
    bits -= width;
    return static_cast<int>((accumulator >> bits) & mask);
  };
  while (filled < lineBytes) {
    int code = nextCode();
    if (code == kEndOfInformation) break;
    if (code == kClear) {
      width = 9;
      mask = 511;
      nextFree = 258;
      limit = 510;
      code = nextCode();
      if (code == kEndOfInformation) break;
      if (code >= 256) {
        save();
        return formatError;
      }
      line[filled++] = static_cast<unsigned char>(code);
      previous = code;
      continue;
    }
    if (previous < 0) {
      // A stream that does not begin with Clear: only a literal can start it.
      if (code >= 256) {
        save();
        return formatError;
      }
      line[filled++] = static_cast<unsigned char>(code);
      previous = code;
      continue;
    }
    if (code > nextFree || nextFree >= kEntries) {
      save();
      return formatError;
    }
    const Entry& prior = table[previous];
    Entry& added = table[nextFree];
    added.prefix = static_cast<std::int16_t>(previous);
    added.length = static_cast<std::uint16_t>(prior.length + 1);
    added.first = prior.first;
    added.last = code < nextFree ? table[code].first : prior.first;
    if (++nextFree > limit && width < 12) {
      ++width;
      mask = (1u << width) - 1;
      limit = static_cast<int>(mask) - 1;
    }
    previous = code;
    if (code < 256) {
      line[filled++] = static_cast<unsigned char>(code);
      continue;
    }
    const int length = table[code].length;
    if (length > 0 && length <= lineBytes - filled) {
      // The common case: the string fits, straight into the line.
      if (!SpellInto(code, length, line + filled)) {
        save();
        return formatError;
      }
      filled += length;
      continue;
    }
    save();
    if (!Spell(code)) return formatError;
    filled = CopyPending(line, filled);
  }
  save();
  return 0;
}

}  // namespace QX
