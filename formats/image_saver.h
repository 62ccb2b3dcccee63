#pragma once

// Spools one partial scan of the stitcher to a minimal uncompressed little-endian TIFF
// file (one strip, 13 directory entries) and plays it back later into another chain, line
// by line, without its first 20 columns and its last 3 lines, optionally turned by 180°.
// The spool file holds a scanned page: it is created private to the user (mode 0600),
// exclusively or as the user's own regular file, never through a symbolic link.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/filter.h"

namespace QX {

class CImageSaver : public CFilter {
 public:
  // The classic TIFF offsets are 32 bits: a spool file ends before 4 GiB.
  static constexpr std::int64_t kMaxFileBytes = 0xFFFFFFFFLL;
  static constexpr std::int32_t kMarginColumns = 20;
  static constexpr std::int32_t kMarginLines = 3;

  CImageSaver() = default;
  ~CImageSaver() override { Cleanup(); }
  CImageSaver(const CImageSaver&) = delete;
  CImageSaver& operator=(const CImageSaver&) = delete;

  // Writing. 1102 for a depth other than gray 8 or RGB 24 or a width whose line does not
  // fit a spool file (no file is created then), 1103 when the file cannot be created,
  // 1104 when the header cannot be written.
  ImageTransferResult OpenDocument() override { return {static_cast<std::int32_t>(0xFFFFFFFF), 0}; }
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.empty() ? nullptr : m_line.data(); }
  // 1104 on a short write; 1102 when the line would take the file past 4 GiB (the page
  // is refused rather than its sizes wrapped).
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override { return {static_cast<std::int32_t>(0xFFFFFFFF), 0}; }
  ImageTransferResult CancelDocument() override { return {static_cast<std::int32_t>(0xFFFFFFFF), 0}; }
  std::int32_t UpdateHeader();

  // Playing back. OpenRead checks the file (1103 it cannot be opened, 1105 a short or
  // inconsistent header, a picture of 20 columns or 3 lines or fewer, or image data the
  // file does not hold), stores the played line count in *lines and opens the
  // receiver's document and page.
  ImageTransferResult OpenRead(std::int32_t* lines);
  ImageTransferResult SendLine();
  ImageTransferResult CloseRead();
  void Cleanup();

  std::int32_t StoredWidth() const { return m_storedWidth; }
  std::int32_t StoredLines() const { return m_storedLines; }
  std::int32_t OutputWidth() const { return m_outputWidth; }
  std::int32_t OutputLines() const { return m_outputLines; }
  bool IsColor() const { return m_color; }

  std::string m_strFileName;
  bool m_bRotate180 = false;

 private:
  std::int64_t PixelBytes() const { return m_color ? 3 : 1; }
  std::int64_t ImageStart() const { return m_color ? 192 : 186; }

  std::int32_t m_storedWidth = 0;
  std::int32_t m_storedLines = 0;
  std::int32_t m_outputWidth = 0;
  std::int32_t m_outputLines = 0;
  bool m_color = false;
  std::int64_t m_lineCounter = 0;
  std::vector<unsigned char> m_line;
  std::FILE* m_file = nullptr;
};

}  // namespace QX
