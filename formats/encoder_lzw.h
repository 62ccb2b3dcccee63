#pragma once

// TIFF LZW: codes most significant bit first, Clear 256, End-of-Information 257, widths
// 9 to 12 bits with the early change of TIFF. Each strip is one code stream that starts
// with Clear and ends with End-of-Information; the lines of a strip are one continuous
// byte stream. The string table is indexed directly by [next byte][prefix code]; an
// entry counts only while its top 4 bits equal the current generation tag, so a Clear
// empties the table by bumping the generation instead of clearing 2 MiB.
//
// A write failure of the stream throws the int code of 1010 out of SubmitLine, ClearRef
// and ClosePage; the TIFF writer catches it.

#include <cstdint>
#include <memory>

#include "formats/file_encoder.h"
#include "image/line_buffer.h"

namespace QX {

class CEncoderLZW : public IFileEncoder {
 public:
  using PreviousCodes = std::uint16_t[4096];

  CEncoderLZW();
  ~CEncoderLZW() override;

  void SetStream(CofStream* stream) { m_pStream = stream; }

  // Depths 1-6 (else 1009); 1011 when the table cannot be had.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override;
  // Ends the strip's code stream and prepares the next one; 0.
  int ClearRef();
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Codes `count` bytes as the continuation of the strip's byte stream.
  void Encode(const unsigned char* data, std::int64_t count);

 private:
  static constexpr int kPendingCodes = 1024;

  void Reset();
  void UpdateTable();
  void flush_bits();
  void NextGeneration();

  CofStream* m_pStream = nullptr;
  std::int64_t m_lineBytes = 0;
  std::unique_ptr<unsigned char, LineBufferFree> m_line;
  std::uint16_t m_pending[kPendingCodes + 2];  // room for a Clear or a strip end after a full batch
  int m_nPending = 0;
  std::uint16_t m_prefix = 0;
  std::uint16_t m_nextCode = 258;
  std::uint16_t m_switchCode = 512;
  std::unique_ptr<PreviousCodes[]> m_table;  // 256 rows of 4096 entries
  std::uint16_t m_generation = 1;
  std::uint16_t m_tag = 0x1000;
  std::uint64_t m_accumulator = 0;
  int m_width = 9;
  int m_bits = 0;
  bool m_firstBytePending = true;
};

}  // namespace QX
