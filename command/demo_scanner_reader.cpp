#include "command/demo_scanner_reader.h"

#include "formats/auto_reader.h"
#include "runtime/port_functions.h"

namespace QX {

CDemoScannerReader::CDemoScannerReader() : m_reader(std::make_unique<CAutoReader>()) {
  m_reader->SetReceiver(this);
}

CDemoScannerReader::~CDemoScannerReader() { Close(); }

DemoPageInfo CDemoScannerReader::GetPageInfo(const std::string& path) {
  // The record is large (128 pages); it lives on the heap, not on a caller's stack.
  auto info = std::make_unique<FileDocumentInfo>();
  info->formatType = static_cast<FileFormatType>(-1);
  DemoPageInfo result;
  if (m_reader->GetDocumentInfo(*info, path) == 0 && info->pageCount > 0) {
    result.page = info->pages[0];
    result.valid = true;
  }
  return result;
}

ImageTransferResult CDemoScannerReader::Open(const std::string& path) {
  AutoReaderOptions options;
  CopyWIDECHAR(options.pathOptions.filePath, path.c_str(), kFilePathSize);
  m_reader->SetOptions(options);
  m_header = ImageTransferHeader{};
  m_bOpen = true;
  // The readers open the file at the document or at the page; both are opened here so the
  // first ReadLine finds the page ready.
  const ImageTransferResult document = m_reader->OpenDocument();
  if (document.Failed()) return document;
  return m_reader->OpenPage(0);
}

ImageTransferResult CDemoScannerReader::ReadLine(unsigned char* buffer) {
  m_pLine = buffer;
  const ImageTransferResult result = m_reader->SendLine();
  m_pLine = nullptr;
  return result;
}

ImageTransferResult CDemoScannerReader::Close() {
  if (!m_bOpen) return {};
  m_bOpen = false;
  m_pLine = nullptr;
  // The page and then the document: closing the document releases the file.
  const ImageTransferResult page = m_reader->ClosePage();
  const ImageTransferResult document = m_reader->CloseDocument();
  return page.Failed() ? page : document;
}

ImageTransferResult CDemoScannerReader::OpenPage(const ImageTransferHeader& header) {
  m_header = header;
  return {};
}

}  // namespace QX
