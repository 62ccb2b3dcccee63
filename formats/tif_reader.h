#pragma once

// The line source that plays back a TIFF file, classic or BigTIFF, "II" or "MM", one page
// per directory: bilevel, 8-bit gray, 24-bit RGB and 8-bit palette images stored
// uncompressed, with LZW (with or without the horizontal predictor), CCITT modified
// Huffman, T.4 or T.6, or PackBits, in strips. Every directory is parsed when the
// document opens; a page's lists (strip offsets and byte counts, description) are
// checked then but read only when the page opens, and its strips are decoded while its
// lines are sent. A file is outside input: every count, offset and size it gives is
// checked against the file before anything is sized by it, so what the reader holds
// stays within the file's own size (directories may share one list), and a broken
// file gives a code in bounded time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/endian_helper.h"
#include "formats/file_decoder.h"
#include "formats/file_reader.h"
#include "formats/tiff_ifd.h"
#include "runtime/port_file.h"

namespace QX {

class CTIFReader : public CFileReader {
 public:
  // Directories read before a file is refused as malformed.
  static constexpr std::size_t kMaxPages = 65536;
  // The widest page read (as wide as the page store keeps): a wider line is refused
  // before any stage sizes a buffer by it.
  static constexpr std::uint64_t kMaxWidth = 1048576;

  struct TifStripInfo {
    std::int64_t offset = 0;
    std::int64_t byteCount = 0;
  };

  struct TifPageInfo {
    ImageTransferHeader header;
    // The strips and description of the open page; the document's pages keep only the
    // entries they are read from.
    std::vector<TifStripInfo> strips;
    std::string description;
    BigIfdEntry stripOffsetsEntry;
    BigIfdEntry stripByteCountsEntry;
    BigIfdEntry descriptionEntry;
    std::int32_t rowsPerStrip = 0;
    std::int16_t predictor = 1;
    std::int32_t compression = 0;
    std::int16_t photometric = 0;
    std::int32_t lineBytes = 0;
    BigIfdEntry iccEntry;
    std::int32_t decoderKind = 0;  // 0 none, 1 LZW, 2 CCITT, 3 PackBits
    std::uint32_t t4Options = 0;   // T4Options of CCITT T.4 pages (bit 0: two-dimensional)
    // The largest BitsPerSample value of the page, kept also when the page is refused for
    // it, so a caller can say why (16-bit samples are not read).
    std::uint16_t sampleBits = 0;
  };

  struct TifDocumentInfo {
    bool bigTiff = false;
    CEndianHelper endian;
    std::vector<TifPageInfo> pages;
    std::int64_t fileSize = 0;
  };

  CTIFReader();
  ~CTIFReader() override;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(int index) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  // The parsed document (for tests and the fuzz harness).
  const TifDocumentInfo& Document() const { return m_document; }

  // Parses every directory of an open file into `document`: 0 or a file code.
  static int ReadHeader(CPortFile& file, TifDocumentInfo& document);

 private:
  void Cleanup();
  int ExtractIcc();

  CPortFile m_file;
  TifDocumentInfo m_document;
  TifPageInfo m_page;
  std::int32_t m_linesSent = 0;
  std::unique_ptr<IFileDecoder> m_decoder;
};

}  // namespace QX
