#pragma once

// The JPEG writer: one page of 8-bit gray or 24-bit RGB as a baseline JPEG/JFIF file
// through libjpeg, with an embedded colour profile in APP2 markers. A page whose
// length is not known when it opens is compressed with the frame height 65500, and its
// real height is patched into the frame header once it is complete. The file is saved
// whole: it replaces the path at ClosePage only when the page is complete; a failed or
// cancelled page leaves the path as it was.
//
// libjpeg reports a fatal error by calling its error exit, which must not return.
// Each writer has its own error manager and its own jump buffer, set right before
// each group of libjpeg calls in a function that holds no C++ objects, so the jump
// crosses only libjpeg's C frames and two writers on two threads never meet.

#include <cstdint>
#include <memory>

#include "formats/file_writer.h"

struct jpeg_common_struct;

namespace QX {

class CJPGWriter : public CSinglePageFileWriter {
 public:
  // The largest width and height a page may have.
  static constexpr std::int32_t kMaxSide = 65500;
  // APP2 markers carry at most 65519 profile bytes each and count themselves in one
  // byte, so a profile has at most 255 of them.
  static constexpr std::int64_t kMaxIccBytesPerMarker = 65519;
  static constexpr std::int64_t kMaxIccBytes = 255 * kMaxIccBytesPerMarker;

  CJPGWriter();
  ~CJPGWriter() override;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  std::int32_t quality = 75;

  static void my_output_message(jpeg_common_struct* cinfo);
  static void my_error_exit(jpeg_common_struct* cinfo);

 private:
  struct Compressor;

  // The groups of libjpeg calls, each behind its own jump point: true when libjpeg
  // reported no fatal error.
  bool StartCompress();
  bool WriteIcc(const unsigned char* profile, std::int64_t size);
  bool WriteLine();
  bool Finish(bool padAndPatch);
  // Frees the line buffer, drops a file not saved and releases libjpeg's memory.
  void Cleanup();
  ImageTransferResult Fail(int number);

  ImageTransferHeader m_header;
  std::int32_t m_linesWritten = 0;
  std::unique_ptr<unsigned char[]> m_line;
  std::size_t m_lineBytes = 0;
  std::unique_ptr<Compressor> m_jpeg;
  std::int32_t m_failure = 0;  // the failure of a page whose file was dropped, for ClosePage
};

}  // namespace QX
