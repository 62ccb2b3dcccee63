#pragma once

// The pipeline's TIFF writer (stage taps, the final file of a scan, stage and raw-data
// dumps): the row receiver form of the image library's TIFF writer, which does the
// coding, the directories and the saving. What it adds: the options of its callers (the
// compression modes, BigTIFF, a description, "II" or "MM", 8 or 16 bits per sample), an
// ICC profile from any profile reader, and the multipage mode in which a page stays only
// when its keep flag was set before the next Open or the end of the mode.
//
// A classic file stops at the 4 GiB limit of its 32-bit offsets with "File exceeds format
// limit": Open refuses an uncompressed image known to pass it, and SubmitLine refuses the
// line that reaches it (the line stays in the file; the caller closes the image).
//
// The file is saved whole: it takes its path only when Close (multipage: the end of the
// mode) completes it; a failure or an image never closed leaves the path as it was.

#include <cstdint>
#include <string>

#include "formats/tif_writer.h"
#include "pipeline/icc_profile_reader.h"
#include "pipeline/image_receiver.h"

class CTIFWriter : public CImageWriterMultiPage {
 public:
  enum tCompressionMode : int {
    eNone = 0,
    eLZW = 1,  // with the horizontal predictor for colour
    eHuffman = 2,  // CCITT modified Huffman
    eT4 = 3,  // CCITT T.4 two-dimensional
    eG4 = 4,  // CCITT T.6
    ePackbits = 5,
  };

  CTIFWriter() = default;
  ~CTIFWriter() override;
  CTIFWriter(const CTIFWriter&) = delete;
  CTIFWriter& operator=(const CTIFWriter&) = delete;

  // Before Open. Bits per sample 8 or 16 (16 for gray and colour only, and not with
  // PackBits); others are refused by Open.
  void SetOptions(tCompressionMode mode, bool bBigTiff, const char* pDescription, bool bBigEndian, int BitsPerSample);
  void SetFilePath(const char* pPath) override;
  // A profile to embed in every image opened from now on (null: none); not owned, and
  // read during Open only.
  void SetIccToEmbed(CIccProfileReader* pIcc) { m_pIcc = pIcc; }
  // Files of this writer are created with `mode` before the umask (0666 by default).
  void SetFileMode(unsigned int mode) { m_writer.fileMode = mode; }

  int Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* pPalette, int paletteSize) override;
  unsigned char* GetLine() override;
  int SubmitLine() override;
  int Close(int) override;
  int SetMultipageMode(bool bMultipage) override;
  bool& AddPreviousPage() override { return m_bAddPreviousPage; }

  // The TIFF Compression value of the mode (0 for a mode outside the table).
  std::uint16_t GetCompressionCode() const;
  std::uint16_t GetPhotometricInterpretation(tColorDepth cd) const;

  // The size a classic file must stay below (2^32); tests lower it.
  void SetFileSizeLimit(std::int64_t limit) { m_writer.SetFileSizeLimit(limit); }

 private:
  class CIccSource;
  int Fail(int code);

  QX::CTIFWriter m_writer;
  CIccProfileReader* m_pIcc = nullptr;
  std::string m_FilePath;
  tCompressionMode m_CompressionMode = eNone;
  bool m_bBigTiff = false;
  bool m_bBigEndian = false;
  int m_BitsPerSample = 8;
  std::string m_Description;
  bool m_bMultipage = false;
  bool m_bAddPreviousPage = false;
  bool m_bPageOpen = false;
};
