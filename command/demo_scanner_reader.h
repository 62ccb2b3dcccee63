// Reads the simulated scanner's demo image line by line: drives the automatic file reader,
// which picks the reader by the file's format, and receives its lines itself, each into
// the buffer the simulated scanner asked to fill.
#pragma once

#include <memory>
#include <string>

#include "formats/file_reader.h"
#include "image/image_transfer.h"

namespace QX {

class CAutoReader;

// The first page of a file as its reader describes it.
struct DemoPageInfo {
  FilePageInfo page;
  bool valid = false;
};

class CDemoScannerReader : public IImageTransferReceiver {
 public:
  CDemoScannerReader();
  ~CDemoScannerReader() override;
  CDemoScannerReader(const CDemoScannerReader&) = delete;
  CDemoScannerReader& operator=(const CDemoScannerReader&) = delete;

  // Valid when the reader describes the file and it holds at least one page.
  DemoPageInfo GetPageInfo(const std::string& path);
  // Opens the document and its first page; the page header is then PageHeader().
  ImageTransferResult Open(const std::string& path);
  // Fills buffer (the page's line size) with the next line of the page.
  ImageTransferResult ReadLine(unsigned char* buffer);
  // Closes the page and the document when open; success otherwise.
  ImageTransferResult Close();

  const ImageTransferHeader& PageHeader() const { return m_header; }
  bool IsOpen() const { return m_bOpen; }

  ImageTransferResult OpenDocument() override { return {}; }
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_pLine; }
  ImageTransferResult SubmitLine() override { return {}; }
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult ClosePage() override { return {}; }
  ImageTransferResult CancelPage() override { return {}; }
  ImageTransferResult CloseDocument() override { return {}; }
  ImageTransferResult CancelDocument() override { return {}; }

 private:
  std::unique_ptr<CAutoReader> m_reader;
  ImageTransferHeader m_header;
  unsigned char* m_pLine = nullptr;
  bool m_bOpen = false;
};

}  // namespace QX
