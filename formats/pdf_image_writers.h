#pragma once

// The coders of a PDF image's data: Flate (zlib, level 5, in blocks of about 512 KiB)
// and baseline JPEG (libjpeg, line by line, its frame height patched at the end). Both
// write straight into the document's file at its current position.

#include <cstdint>
#include <memory>

#include "formats/pdf_doc_engine.h"

struct jpeg_compress_struct;

class CFlateImageWriter : public CBaseImageWriter {
 public:
  static constexpr std::size_t kBlockBytes = 524288;

  CFlateImageWriter();
  ~CFlateImageWriter() override;
  int CheckParameters(QX_PDF_IMAGE_SPACE, int, long, int, int) override { return 0; }
  int OpenWriteScanImageToPDF(CPortFile& file, QX_PDF_IMAGE_SPACE space, int width, int height, int dpi,
                              int quality) override;
  int AddScanLine(const unsigned char* line) override;
  int FinishImageFromScanLines(std::uint64_t streamStart, std::uint64_t lines) override;
  std::size_t LinesPerBlock() const { return m_linesPerBlock; }

 private:
  int CompressBlock(bool finish);

  std::FILE* m_file = nullptr;
  std::size_t m_lineBytes = 0;
  std::size_t m_linesPerBlock = 0;
  std::unique_ptr<unsigned char[]> m_block;
  std::unique_ptr<unsigned char[]> m_out;
  std::size_t m_lines = 0;
  struct Deflater;
  std::unique_ptr<Deflater> m_z;
};

class CJPGImageWriter : public CBaseImageWriter {
 public:
  static constexpr std::int32_t kMaxLines = 64999;
  static constexpr int kMaxWidth = 65000;

  CJPGImageWriter();
  ~CJPGImageWriter() override;
  int CheckParameters(QX_PDF_IMAGE_SPACE space, int width, long height, int dpi, int quality) override;
  int OpenWriteScanImageToPDF(CPortFile& file, QX_PDF_IMAGE_SPACE space, int width, int height, int dpi,
                              int quality) override;
  int AddScanLine(const unsigned char* line) override;
  int FinishImageFromScanLines(std::uint64_t streamStart, std::uint64_t lines) override;

  // A JPEG file's header: 0, or 4 when the file cannot be opened, its header cannot be
  // read, or it is neither gray nor colour (a CMYK file would be drawn wrongly).
  static int GetFileInfo(const char* path, QX_PDF_IMAGE_SPACE& space, int& width, int& height, double& xResolution,
                         double& yResolution);

 private:
  struct Compressor;
  bool Start(QX_PDF_IMAGE_SPACE space, int width, int dpi, int quality);
  bool Write(const unsigned char* line);
  bool Finish(std::uint64_t lines);
  void Destroy();

  std::unique_ptr<Compressor> m_jpeg;
  std::unique_ptr<unsigned char[]> m_zeroLine;  // pads the last row of blocks
  std::FILE* m_file = nullptr;
  bool m_open = false;
  std::size_t m_lineBytes = 0;
};
