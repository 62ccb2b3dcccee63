#pragma once

// The receiver that stores the pages it receives as one TIFF file: classic TIFF or
// BigTIFF, "II" or "MM", uncompressed, LZW (with the horizontal predictor for colour),
// CCITT modified Huffman, CCITT T.4 two-dimensional, CCITT T.6 or PackBits, with an
// optional description; one directory per page, pages chained
// in the order they arrive. Values known only later (strip tables, the image length,
// out-of-line values, the next-directory link) are written as placeholders and
// patched by seeking back. A classic file that would pass 4 GiB continues in a new file
// named with " (N)" before the extension, or is stopped with the plain number 1002.
// Every file is saved whole: it replaces (a continuation: takes) its name only once
// complete, at the split or at CloseDocument.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/differencing_filter.h"
#include "formats/encoder_huffman.h"
#include "formats/encoder_lzw.h"
#include "formats/encoder_packbit.h"
#include "formats/endian_helper.h"
#include "formats/file_icc_profile_reader.h"
#include "formats/file_writer.h"
#include "formats/of_stream.h"
#include "image/line_buffer.h"

namespace QX {

struct TIFWriterOptions {
  // 0 none, 1 LZW, 2 CCITT modified Huffman, 3 CCITT T.6, 4 PackBits, 5 CCITT T.4
  // two-dimensional (strips of a multiple of 4 rows, each starting one-dimensional)
  std::int32_t compression = 0;
  bool bigEndian = false;        // "MM" instead of "II"
  bool splitLargeFile = true;    // a classic file that would pass 4 GiB continues in a new file
  bool bigTiff = false;
};

class CTIFWriter : public CFileWriter {
 public:
  // The size of a classic TIFF file: offsets are 32 bits.
  static constexpr std::int64_t kClassicTiffLimit = std::int64_t{1} << 32;
  // Names tried for the continuation of a split file before the split fails.
  static constexpr int kMaxSplitNames = 10000;

  CTIFWriter();
  ~CTIFWriter() override;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

  // The size a classic file must stay below; tests lower it to split at a few MB.
  void SetFileSizeLimit(std::int64_t limit) { m_fileSizeLimit = limit; }

  // Takes the page closed last out of the open document (once per page): the directory
  // before it ends the chain again and the next page, or the end of the document, goes
  // where it began. A document left without a page is dropped.
  ImageTransferResult RemoveLastPage();
  bool IsDocumentOpen() const { return m_stream.is_open(); }
  std::int32_t PageCount() const { return m_pageCount; }

  TIFWriterOptions options;
  bool cieLab = false;  // colour pages declared CIELab instead of RGB
  std::string description;  // ImageDescription of every page; empty: none
  // A profile to embed from a source other than iccProfilePath (which it overrides);
  // not owned.
  IIccProfileSource* iccProfile = nullptr;

  struct tStripInfo {
    std::int64_t offset;
    std::uint32_t byteCount;
  };

 private:
  int WriteHeader();
  int WriteOffset(std::uint64_t offset);
  int WriteIfdCount(std::uint64_t count);
  int WriteIfdValue(std::int64_t position, const void* data, int size);
  int WriteIfd();
  int WriteStripInfo();
  int WriteIccProfile(std::int64_t valuePosition, IIccProfileSource& profile, std::int64_t size);
  bool IsFileTooBig();
  ImageTransferResult SplitLargeFile();
  int OpenSplitFile();
  int NextFreeSplitName();
  int CommitSplitFile();
  int GetCompressionCode() const;
  int GetBitsPerSample() const;
  int GetPhotometricInterpretation() const;
  bool IsHuffmanCompression() const {
    return options.compression == 2 || options.compression == 3 || options.compression == 5;
  }
  bool SwapsSamples() const;
  void Cleanup();
  ImageTransferResult OpenDocument2();
  // The coder a compressed page's lines go to; nullptr for uncompressed pages.
  IImageTransferReceiver* Coder();
  ImageTransferResult CodeLine();
  int EndStrip();
  int Seek(std::int64_t position);
  int Write(const void* data, std::size_t size);

  std::int32_t m_splitCount = 0;
  ImageTransferHeader m_header;
  std::unique_ptr<unsigned char, LineBufferFree> m_line;
  CofStream m_stream;
  std::int32_t m_pageCount = 0;
  std::uint32_t m_lineBytes = 0;
  std::int32_t m_linesWritten = 0;
  std::int64_t m_imageLengthPosition = 0;
  std::int64_t m_stripOffsetsCountPosition = 0;
  std::int64_t m_stripOffsetsValuePosition = 0;
  std::int64_t m_stripByteCountsCountPosition = 0;
  std::int64_t m_stripByteCountsValuePosition = 0;
  std::int64_t m_linkPosition = 0;
  std::int64_t m_previousLinkPosition = 0;
  std::int64_t m_pageStart = 0;
  std::int64_t m_endOfData = 0;
  std::int32_t m_rowsPerStrip = 0;
  std::vector<tStripInfo> m_strips;
  CEncoderHuffman m_huffman;
  CEncoderPackbit m_packbit;
  CEncoderLZW m_lzw;
  IImageTransferReceiver* m_pLzwEntry = nullptr;
  CDifferencingFilter m_predictor;
  CEndianHelper m_endian;
  std::int64_t m_fileSizeLimit = kClassicTiffLimit;
  bool m_splitOpen = false;     // the split has started the next file already
  bool m_pageLinked = false;    // the open page (not the first) is linked from the one before
  bool m_continuation = false;  // the open file continues a split document: it takes a free name
  bool m_writeFailed = false;   // a file of this document was dropped after a failed write
  std::string m_splitBase;      // the continuation's name before " (N)"
  std::string m_splitExtension; // and after it, the dot included
  long m_splitNumber = 0;
  int m_splitAttempts = 0;
};

}  // namespace QX
