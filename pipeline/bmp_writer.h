#pragma once

// The pipeline's BMP writer: the row receiver form of the image library's BMP writer
// (uncompressed 1, 8 or 24 bits, the 40-byte info header). Options 0 store the rows
// bottom-up (turned over at Close when the height was not given); any other value stores
// them top-down in the order submitted (a negative height). The file is saved whole: it
// takes its path only when Close completes it; a failed or unfinished image leaves the
// path as it was.

#include <string>

#include "formats/bmp_writer.h"
#include "pipeline/image_receiver.h"

class CBMPWriter : public CImageReceiver {
 public:
  CBMPWriter() = default;
  ~CBMPWriter() override;
  CBMPWriter(const CBMPWriter&) = delete;
  CBMPWriter& operator=(const CBMPWriter&) = delete;

  void SetFilePath(const char* pPath) { m_FilePath = pPath != nullptr ? pPath : ""; }
  void SetOptions(int options) { m_Options = options; }
  // Files are created with `mode` before the umask (0666 by default).
  void SetFileMode(unsigned int mode) { m_writer.fileMode = mode; }

  // Depths 0 (1 bit), 1 (gray), 2 (colour, red-green-blue rows) without a palette, 3 with
  // 1 to 256 entries.
  int Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* pPalette, int paletteCount) override;
  unsigned char* GetLine() override { return m_bOpen ? m_writer.GetLine() : nullptr; }
  int SubmitLine() override;
  int Close(int) override;

 private:
  QX::CBMPWriter m_writer;
  std::string m_FilePath;
  int m_Options = 0;
  bool m_bOpen = false;
};
