#pragma once

// The strip decoders of TIFF files. A decoder reads the coded bytes from the reader's open
// file through its own read-ahead buffer (a strip at a time, up to a cap) and writes one
// decoded line per DecodeLine; the reader moves to each strip with SeekStrip. Every decoder
// stays within the line it is given and within its own tables, whatever the file holds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/port_file.h"

namespace QX {

// The eight bytes at `p` as one big-endian number: how the decoders fill their bit
// buffers, most significant bit first.
inline std::uint64_t LoadBigEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return __builtin_bswap64(v);
}

class IFileDecoder {
 public:
  IFileDecoder(int lineBytes, CPortFile* file) : m_iLineBytes(lineBytes), m_pFile(file) {}
  virtual ~IFileDecoder() = default;
  IFileDecoder(const IFileDecoder&) = delete;
  IFileDecoder& operator=(const IFileDecoder&) = delete;

  // Decodes the next line of the strip into `line` (line bytes long): 0 or a
  // composite file code.
  virtual int DecodeLine(unsigned char* line) = 0;
  // Prepares for a strip that starts where the previous one's bytes were left.
  virtual void NextStrip() {}
  // Moves to a strip of `bytes` bytes (0: unknown) at `offset` of the file, drops what was
  // read ahead and calls NextStrip; false when the file cannot seek there.
  bool SeekStrip(std::int64_t offset, std::int64_t bytes);

 protected:
  // The next byte of the file, or -1 at its end or on a read failure.
  int ReadByte() {
    if (m_next == m_end && !Fill()) return -1;
    return *m_next++;
  }
  // Up to `count` bytes of the file into `out`; the number read.
  std::size_t ReadBytes(unsigned char* out, std::size_t count);
  // The bytes read ahead and not taken yet, [AheadBegin(), AheadEnd()), for decoders that
  // take several at a time; Take(next) marks those before `next` as taken.
  const unsigned char* AheadBegin() const { return m_next; }
  const unsigned char* AheadEnd() const { return m_end; }
  void Take(const unsigned char* next) { m_next = next; }
  // Returns the last `count` bytes taken (no more than the block read ahead holds), so the
  // next read starts with them again.
  void Untake(std::size_t count) {
    if (m_next == nullptr) return;
    const std::size_t back = std::min(count, static_cast<std::size_t>(m_next - m_buffer.data()));
    m_next -= back;
  }

  int m_iLineBytes;
  CPortFile* m_pFile;

 private:
  // Reads the next block of the file: the rest of the strip up to the cap, then small
  // blocks (a decoder may read past a strip's declared end, as from a plain file).
  bool Fill();

  std::vector<unsigned char> m_buffer;  // reused for every strip
  const unsigned char* m_next = nullptr;
  const unsigned char* m_end = nullptr;
  std::int64_t m_stripLeft = 0;  // declared strip bytes not yet read ahead
};

// Uncompressed strips.
class CDecoderNone : public IFileDecoder {
 public:
  using IFileDecoder::IFileDecoder;
  // 1018 on a short read.
  int DecodeLine(unsigned char* line) override;
};

// PackBits; packets never continue into the next line.
class CDecoderPackbit : public IFileDecoder {
 public:
  using IFileDecoder::IFileDecoder;
  // 1016 on a short read, 1017 for a packet past the line's end.
  int DecodeLine(unsigned char* line) override;
};

}  // namespace QX
