#pragma once

// TIFF LZW decoding. The strip decodes into a history buffer: every entry added since the
// last Clear is the string decoded at some place of it plus one byte, so an entry is kept
// as that place and a length, and spelling it is one forward copy of earlier output. The
// entries also keep their chain back to the first byte, which spells them when the
// history does not hold them (codes that follow a Clear that was not followed by a
// literal, as data not written by an LZW coder may have). A string that does not fit the
// rest of a line continues at the start of the next one. Codes beyond the next free
// entry, a table that fills up without a Clear and a chain that does not end where its
// length says are format errors (1019).

#include <cstddef>
#include <cstdint>
#include <vector>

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
    std::int32_t offset;   // where the string was decoded, from m_clearAt
    std::int16_t prefix;   // previous entry of the string, -1 for a literal
    std::uint16_t length;  // bytes of the string
    std::uint8_t last;
    std::uint8_t first;
  };

  // Spells the `length` bytes of entry `code` by its chain into `out`; false when the chain
  // is broken.
  bool SpellInto(int code, int length, unsigned char* out) const;
  // Decodes codes into the history until `want` bytes wait there (or the history must
  // make room): 0 to go on, 1 at the end of the data or an end-of-information code, or
  // a composite file code.
  int Decode(int want);
  // Frees or adds room in the history for the longest string after m_end.
  void MakeRoom();

  std::uint64_t m_bits = 0;  // bits read ahead, the next one in the top bit
  int m_nBits = 0;
  int m_width = 9;
  int m_previous = -1;
  int m_nextFree = 258;
  int m_limit = 510;
  // The history decodes from where strings are copied: bytes since the last Clear start
  // at m_clearAt, bytes not yet in a line at m_sent, and it ends at m_end. m_chained says
  // that the entries are spelled by their chains (until the next Clear and literal).
  std::vector<unsigned char> m_history;
  std::size_t m_clearAt = 0;
  std::size_t m_sent = 0;
  std::size_t m_end = 0;
  std::int32_t m_previousOffset = 0;  // where the previous code's string was decoded
  bool m_chained = false;
  Entry m_table[kEntries];
};

}  // namespace QX
