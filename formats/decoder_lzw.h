#pragma once

// TIFF LZW decoding with a table of string entries chained back to their first byte. A
// string that does not fit the rest of a line continues at the start of the next one.
// Codes beyond the next free entry, a table that fills up without a Clear and a chain
// that does not end where its length says are format errors (1019).

#include <cstdint>

#include "formats/file_decoder.h"

namespace QX {

class CDecoderLZW : public IFileDecoder {
 public:
  CDecoderLZW(int lineBytes, CPortFile* file);

  int DecodeLine(unsigned char* line) override;
  void NextStrip() override { InitializeTable(); }
  void InitializeTable();

 private:
  static constexpr int kEntries = 4096;

  struct Entry {
    std::int16_t prefix;   // previous entry of the string, -1 for a literal
    std::uint16_t length;  // bytes of the string
    std::uint8_t last;
    std::uint8_t first;
  };

  // Spells entry `code` into m_string; false when its chain is broken.
  bool Spell(int code);
  // Spells the `length` bytes of entry `code` into `out`; false when its chain is broken.
  bool SpellInto(int code, int length, unsigned char* out) const;
  // Copies pending bytes of m_string into the line from `filled`.
  int CopyPending(unsigned char* line, int filled);

  std::uint32_t m_accumulator = 0;
  int m_bits = 0;
  int m_width = 9;
  std::uint32_t m_mask = 511;
  int m_previous = -1;
  int m_nextFree = 258;
  int m_limit = 510;
  int m_stringLength = 0;  // bytes of m_string
  int m_stringSent = 0;    // of them already in a line
  Entry m_table[kEntries];
  unsigned char m_string[kEntries];
};

}  // namespace QX
