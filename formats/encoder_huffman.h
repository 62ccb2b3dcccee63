#pragma once

// CCITT coding of bilevel pages (1 = white): modified Huffman (every line on a byte
// boundary, no EOL), T.4 two-dimensional with K = 4 (EOL and tag bit before every line,
// each line on a byte boundary) and T.6 (no EOL, no padding between lines). Codes go
// most significant bit first into the stream's staging area.

#include <cstdint>
#include <memory>

#include "formats/ccitt_codes.h"
#include "formats/file_encoder.h"
#include "image/line_buffer.h"

namespace QX {

class CEncoderHuffman : public IFileEncoder {
 public:
  void SetOptions(HuffmanCompressionType scheme, CofStream* stream) {
    m_scheme = scheme;
    m_pStream = stream;
  }

  // Depth 1 only (else 1012); schemes 0-2 (else 1014).
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  // 1013 when the stream fails.
  ImageTransferResult SubmitLine() override;
  // End of a strip: EOFB; for schemes 1 and 2 also the byte padding and a white
  // reference line. 0 or the code of 1013.
  int ClearRef();
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  void WriteCode(ccitt::tCodeWord word);
  void WriteBits(std::uint32_t code, int length);
  void FlushCode();
  void WriteRun(int colour, int n);
  void Do1DCoding(const unsigned char* line);
  void Do2DCoding(const unsigned char* line, const unsigned char* reference);
  int TakeFailure();

  std::unique_ptr<unsigned char, LineBufferFree> m_line;
  std::unique_ptr<unsigned char, LineBufferFree> m_reference;
  HuffmanCompressionType m_scheme = eHuffmanModified;
  CofStream* m_pStream = nullptr;
  int m_bytesPerLine = 0;
  int m_width = 0;
  std::int64_t m_lineCounter = 0;
  std::uint32_t m_accumulator = 0;
  int m_bitCount = 0;
  bool m_writeFailed = false;
};

}  // namespace QX
