#pragma once

// The file reader that picks a concrete reader by format type or by the file name's
// extension and forwards every source call to it. Formats without a reader here (the
// JPEG and PDF files, which nothing reads) answer 1043 "auto-reader invalid format": a
// code, never an exception or a fake success. Set lists are read by extension (".set");
// nesting lists only by their explicit type (13), with the nesting width and gap of the
// options. Format 11 reads the stitched page of the stitch-pages writer bound with
// SetStitchPagesWriter.

#include <cstdint>
#include <memory>
#include <string>

#include "formats/file_reader.h"

namespace QX {

struct AutoReaderOptions {
  FileReaderPathOptions pathOptions;
  FileFormatType formatType = eFileFormatByExtension;
  float nestingWidth = 36.0f;
  float nestingGap = 0.3937008f;
};

class CBMPReader;
class CJPG2000Reader;
class CNestingReader;
class CPNGReader;
class CSetReader;
class CStitchPagesReader;
class CStitchPagesWriter;
class CTIFReader;

class CAutoReader : public CFileReader {
 public:
  CAutoReader();
  ~CAutoReader() override;

  static FileFormatType GetFormat(FileFormatType type, const std::string& path) { return QX::GetFormat(type, path); }
  // The cached reader of the format; null for a format without a reader here.
  CFileReader* GetReader(FileFormatType type, const std::string& path);

  void SetReceiver(IImageTransferReceiver* receiver) override;
  virtual void SetOptions(const AutoReaderOptions& options);
  // Binds the stitched-page reader (format 11) to `writer` (not owned).
  void SetStitchPagesWriter(CStitchPagesWriter* writer);

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

 private:
  ImageTransferResult SetupPage();

  AutoReaderOptions m_options;
  CFileReader* m_chosen = nullptr;
  bool m_documentOpen = false;
  std::unique_ptr<CBMPReader> m_bmp;
  std::unique_ptr<CJPG2000Reader> m_jpeg2000;
  std::unique_ptr<CPNGReader> m_png;
  std::unique_ptr<CStitchPagesReader> m_stitch;
  std::unique_ptr<CTIFReader> m_tif;
  std::unique_ptr<CSetReader> m_set;
  std::unique_ptr<CNestingReader> m_nesting;
};

}  // namespace QX
