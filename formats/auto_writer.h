#pragma once

// The file writer at the end of every scan chain: at each document it picks (and keeps)
// the concrete writer of the format type in its options, hands it its settings and
// forwards every transfer call to it.

#include <cstdint>
#include <memory>

#include "formats/file_format_type.h"
#include "formats/file_writer.h"
#include "formats/pdf_writer.h"

namespace QX {

struct AutoWriterOptions {
  FileFormatType formatType = eFileFormatTIF;
  char filePath[kFilePathSize] = {};
  char iccProfilePath[kFilePathSize] = {};
  bool commitFile = false;
  bool bmpTopDown = true;
  std::int32_t jpegQuality = 75;
  PDFWriterOptions pdfOptions;
  std::int32_t tifCompression = 0;
  bool tifBigEndian = false;
  bool tifSplitLargeFile = true;
  bool tifBigTiff = false;
  std::int32_t pngCompressionLevel = 6;
  bool stitchRotateRight = false;
};

class CBMPWriter;
class CJPGSuperWriter;
class CPNGWriter;
class CStitchPagesWriter;
class CTIFWriter;
class CVoidWriter;

class CAutoWriter : public IImageTransferReceiver {
 public:
  CAutoWriter();
  ~CAutoWriter() override;

  // 1044 "auto-writer invalid format" for a type without a writer (-1, 2, 6, 12 and
  // above) and for DWF, JPEG 2000 and CLC (8-10, no writer of these exists).
  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;
  void Cleanup();

  // The stitch-pages writer (format 11), created on first need and kept; a host binds it
  // to an automatic reader to read the stitched page.
  CStitchPagesWriter* GetStitchPagesWriter();

  // The writer the current document goes to; null when none is chosen.
  CFileWriter* ChosenWriter() const { return m_chosen; }

  AutoWriterOptions options;

 private:
  bool m_documentOpen = false;
  CFileWriter* m_chosen = nullptr;
  std::unique_ptr<CBMPWriter> m_bmp;
  std::unique_ptr<CJPGSuperWriter> m_jpeg;
  std::unique_ptr<CPDFWriter> m_pdf;
  std::unique_ptr<CPNGWriter> m_png;
  std::unique_ptr<CStitchPagesWriter> m_stitch;
  std::unique_ptr<CTIFWriter> m_tif;
  std::unique_ptr<CVoidWriter> m_void;
};

}  // namespace QX
