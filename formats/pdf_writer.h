#pragma once

// Stores the pages of a chain as one PDF or PDF/A-1b document through the PDF document
// engine, one raster image per page (a long page becomes a column of images, or further
// pages in PDF/A), Flate or JPEG compressed.

#include <cstdint>
#include <memory>

#include "formats/file_writer.h"

class CPDFDocEngine;

namespace QX {

struct PDFWriterOptions {
  std::int32_t documentType = 1;  // 1 plain PDF, 0 PDF/A-1b
  char title[256] = {};
  std::int32_t quality = 75;  // JPEG quality of gray and colour pages
  bool flate = false;         // Flate instead of JPEG for gray and colour pages
};

class CPDFWriter : public CFileWriter {
 public:
  CPDFWriter();
  ~CPDFWriter() override;

  void SetOptions(const PDFWriterOptions& options) { m_options = options; }

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

 private:
  PDFWriterOptions m_options;
  std::unique_ptr<CPDFDocEngine> m_engine;
  std::unique_ptr<unsigned char[]> m_line;
  bool m_documentOpen = false;
};

}  // namespace QX
