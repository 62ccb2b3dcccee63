#include "formats/decoder_lzw.h"

#include <algorithm>
#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {
namespace {

constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;
constexpr int kGoOn = 0;
constexpr int kStopped = 1;
// Room the history keeps after its end: the longest string and the overrun of the
// 16-byte copies.
constexpr std::size_t kRoom = 4096 + 32;
constexpr std::size_t kFirstHistory = 1 << 16;

// Copies `n` bytes from `from` to `to` in 16-byte pieces, reading and writing up to 15
// bytes beyond them. A piece is read whole before it is written, and `from` + `n` never
// passes `to`, so the bytes asked for are right however close the two are.
void CopyForward(unsigned char* to, const unsigned char* from, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    unsigned char piece[16];
    std::memcpy(piece, from + i, sizeof(piece));
    std::memcpy(to + i, piece, sizeof(piece));
  }
}

}  // namespace

CDecoderLZW::CDecoderLZW(int lineBytes, CPortFile* file) : IFileDecoder(lineBytes, file) { InitializeTable(); }

void CDecoderLZW::InitializeTable() {
  for (int i = 0; i < 256; ++i) {
    m_table[i] = {0, -1, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
  }
  m_table[kClear] = {0, -1, 0, 0, 0};
  m_table[kEndOfInformation] = {0, -1, 0, 0, 0};
  m_nextFree = 258;
  m_limit = 510;
  m_width = 9;
  m_bits = 0;
  m_nBits = 0;
  m_previous = -1;
  m_clearAt = m_sent = m_end = 0;
  m_previousOffset = 0;
  m_chained = false;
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

void CDecoderLZW::MakeRoom() {
  // Bytes before `keep` are in lines already and no entry refers to them: they lie
  // before the last Clear, or the entries are spelled by their chains. What is kept is
  // bounded by the table: since a Clear at most 3,839 codes of at most 3,841 bytes each
  // (a full table needs a Clear), and less than a line plus a string waiting.
  const std::size_t keep = m_chained ? m_sent : std::min(m_sent, m_clearAt);
  if (keep > 0) {
    std::memmove(m_history.data(), m_history.data() + keep, m_end - keep);
    m_sent -= keep;
    m_end -= keep;
    m_clearAt = m_clearAt > keep ? m_clearAt - keep : 0;
  }
  // Growing whenever less than half is free keeps the moves to about a byte per byte
  // decoded.
  if (m_end + kRoom > m_history.size() / 2) {
    m_history.resize(std::max({m_history.size() * 2, 2 * (m_end + kRoom), kFirstHistory}));
  }
}

int CDecoderLZW::Decode(int want) {
  if (m_end + kRoom >= m_history.size()) MakeRoom();
  const int formatError = FileErrorCode(eFileLzwDecoderFormatError);
  unsigned char* const history = m_history.data();
  const std::size_t stopAt = std::min(m_sent + static_cast<std::size_t>(want), m_history.size() - kRoom);
  // The coding state lives in locals while the history is written: stores into it could
  // otherwise alias the members and force them back to memory at every byte.
  std::uint64_t bits = m_bits;
  int nBits = m_nBits;
  int width = m_width;
  int previous = m_previous;
  int nextFree = m_nextFree;
  int limit = m_limit;
  std::size_t end = m_end;
  std::size_t clearAt = m_clearAt;
  std::int32_t previousOffset = m_previousOffset;
  bool chained = m_chained;
  Entry* const table = m_table;
  const unsigned char* next = AheadBegin();
  const unsigned char* aheadEnd = AheadEnd();
  bool dataEnded = false;
  // The next code, or -1 when the data ends first. Eight bytes at a time while the block
  // read ahead holds them, else byte by byte as far as the code needs.
  const auto nextCode = [&]() -> int {
    if (nBits < width) {
      if (aheadEnd - next >= 8) {
        bits |= LoadBigEndian64(next) >> nBits;
        const int taken = (63 - nBits) >> 3;
        next += taken;
        nBits += taken * 8;
      } else {
        Take(next);
        do {
          const int c = ReadByte();
          if (c < 0) {
            dataEnded = true;
            break;
          }
          bits |= static_cast<std::uint64_t>(c) << (56 - nBits);
          nBits += 8;
        } while (nBits < width);
        next = AheadBegin();
        aheadEnd = AheadEnd();
        if (dataEnded) return -1;
      }
    }
    const int code = static_cast<int>(bits >> (64 - width));
    bits <<= width;
    nBits -= width;
    return code;
  };
  int result = kGoOn;
  while (end < stopAt) {
    int code = nextCode();
    if (code < 0 || code == kEndOfInformation) {
      result = kStopped;
      break;
    }
    if (code == kClear) {
      width = 9;
      nextFree = 258;
      limit = 510;
      // Until a literal follows, `previous` is the code before the Clear, whose string
      // the history no longer keeps for the entries.
      chained = true;
      code = nextCode();
      if (code < 0 || code == kEndOfInformation) {
        result = kStopped;
        break;
      }
      if (code >= 256) {
        result = formatError;
        break;
      }
      chained = false;
      clearAt = end;
      previousOffset = 0;
      history[end++] = static_cast<unsigned char>(code);
      previous = code;
      continue;
    }
    if (previous < 0) {
      // A stream that does not begin with Clear: only a literal can start it.
      if (code >= 256) {
        result = formatError;
        break;
      }
      previousOffset = static_cast<std::int32_t>(end - clearAt);
      history[end++] = static_cast<unsigned char>(code);
      previous = code;
      continue;
    }
    if (code > nextFree || nextFree >= kEntries) {
      result = formatError;
      break;
    }
    const Entry& prior = table[previous];
    Entry& added = table[nextFree];
    added.offset = previousOffset;
    added.prefix = static_cast<std::int16_t>(previous);
    added.length = static_cast<std::uint16_t>(prior.length + 1);
    added.first = prior.first;
    added.last = code < nextFree ? table[code].first : prior.first;
    if (++nextFree > limit && width < 12) {
      ++width;
      limit = (1 << width) - 2;
    }
    previous = code;
    previousOffset = static_cast<std::int32_t>(end - clearAt);
    if (code < 256) {
      history[end++] = static_cast<unsigned char>(code);
      continue;
    }
    const Entry& entry = table[code];
    const int length = entry.length;
    if (!chained) {
      // The string is the one decoded at its offset plus its last byte (which, for the
      // entry just added, is the first byte being written now).
      CopyForward(history + end, history + clearAt + entry.offset, static_cast<std::size_t>(length - 1));
      history[end + static_cast<std::size_t>(length) - 1] = entry.last;
    } else if (length <= 0 || length > kEntries || !SpellInto(code, length, history + end)) {
      result = formatError;
      break;
    }
    end += static_cast<std::size_t>(length);
  }
  Take(next);
  if (!dataEnded) {
    // Whole bytes read ahead go back, so a strip that follows without a seek starts
    // where the codes ended.
    Untake(static_cast<std::size_t>(nBits >> 3));
    nBits &= 7;
  }
  m_bits = bits;
  m_nBits = nBits;
  m_width = width;
  m_previous = previous;
  m_nextFree = nextFree;
  m_limit = limit;
  m_end = end;
  m_clearAt = clearAt;
  m_previousOffset = previousOffset;
  m_chained = chained;
  return result;
}

int CDecoderLZW::DecodeLine(unsigned char* line) {
  const std::size_t lineBytes = m_iLineBytes > 0 ? static_cast<std::size_t>(m_iLineBytes) : 0;
  std::size_t filled = 0;
  int result = kGoOn;
  for (;;) {
    const std::size_t n = std::min(m_end - m_sent, lineBytes - filled);
    if (n > 0) std::memcpy(line + filled, m_history.data() + m_sent, n);
    m_sent += n;
    filled += n;
    if (filled == lineBytes || result != kGoOn) return result == kStopped ? 0 : result;
    result = Decode(static_cast<int>(lineBytes - filled));
  }
}

}  // namespace QX
