#pragma once

// Reads an uncompressed Windows bitmap of 1, 8 or 24 bits as one page: 1-bit files with
// a black-and-white palette (either order), 8-bit files as gray when their palette is
// the gray ramp and as indexed pages otherwise, and 24-bit files as RGB.

#include <cstdint>
#include <string>

#include "formats/file_reader.h"
#include "runtime/port_file.h"

namespace QX {

class CBMPReader : public CFileReader {
 public:
  struct BitmapDocumentInfo {
    ImageTransferHeader header;
    bool invert = false;   // a 1-bit file whose entry 0 is white
    bool topDown = false;  // a negative height
    std::int32_t lineBytes = 0;
    std::int32_t stride = 0;
    std::int64_t dataOffset = 0;
  };

  CBMPReader() = default;
  ~CBMPReader() override = default;

  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  // Reads and checks the headers and the palette: 0 or a composite code.
  static std::int32_t ReadHeader(CPortFile& file, BitmapDocumentInfo& info);

 private:
  BitmapDocumentInfo m_info;
  CPortFile m_file;
  std::int32_t m_linesSent = 0;
};

}  // namespace QX
