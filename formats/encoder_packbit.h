#pragma once

// PackBits, each line packed on its own (packets never span lines).

#include <memory>

#include "formats/file_encoder.h"
#include "image/line_buffer.h"

namespace QX {

class CEncoderPackbit : public IFileEncoder {
 public:
  void SetStream(CofStream* stream) { m_pStream = stream; }

  // Depths 1-4; else 1008.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  // 1119 when the stream fails.
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override { return ClosePage(); }

  // Packs `bytes` bytes of `line` into the stream: 0 or the code of 1119.
  static int PackLine(const unsigned char* line, std::int64_t bytes, CofStream& stream);

 private:
  std::unique_ptr<unsigned char, LineBufferFree> m_line;
  CofStream* m_pStream = nullptr;
  std::int64_t m_lineBytes = 0;
};

}  // namespace QX
