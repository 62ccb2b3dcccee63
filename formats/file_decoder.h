#pragma once

// The strip decoders of TIFF files. A decoder reads the coded bytes straight from the
// reader's open file and writes one decoded line per DecodeLine; the reader positions the
// file at each strip's offset and then calls NextStrip. Every decoder stays within the
// line it is given and within its own tables, whatever the file holds.

#include <cstdint>

#include "runtime/port_file.h"

namespace QX {

class IFileDecoder {
 public:
  IFileDecoder(int lineBytes, CPortFile* file) : m_iLineBytes(lineBytes), m_pFile(file) {}
  virtual ~IFileDecoder() = default;
  IFileDecoder(const IFileDecoder&) = delete;
  IFileDecoder& operator=(const IFileDecoder&) = delete;

  // Decodes the next line of the strip into `line` (line bytes long): 0 or a
  // composite file code.
  virtual int DecodeLine(unsigned char* line) = 0;
  // Prepares for a strip that starts at the file's position.
  virtual void NextStrip() {}

 protected:
  // The next byte of the file, or -1 at its end or on a read failure.
  int ReadByte() { return m_pFile->m_pFile != nullptr ? getc_unlocked(m_pFile->m_pFile) : -1; }

  int m_iLineBytes;
  CPortFile* m_pFile;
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
