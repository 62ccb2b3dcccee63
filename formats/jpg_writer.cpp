#include "formats/jpg_writer.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "formats/file_icc_profile_reader.h"
#include "formats/file_result_codes.h"
#include "formats/jpeg_error_manager.h"
#include "formats/jpeg_short_page.h"
#include "runtime/file_log.h"
#include "runtime/whole_file.h"

namespace QX {

namespace {

enum : int {
  eJpgWidthExceeded = 1047,
  eJpgHeightExceeded = 1048,
  eJpgWriterFileCorrupt = 1063,
  eJpgWriterInvalidArg = 1064,
  eJpgWriterCantOpen = 1066,
  eJpgWriterUnableToOpenIcc = 1099,
};

// "ICC_PROFILE" and its terminating zero open every APP2 marker of a profile.
constexpr char kIccMarkerName[12] = "ICC_PROFILE";
constexpr int kIccMarkerOverhead = 14;  // the name, then the sequence number and the count

}  // namespace

struct CJPGWriter::Compressor {
  jpeg_compress_struct cinfo{};
  JpegErrorManager error{};
  bool created = false;
  CWholeFile file;
  std::FILE* stream = nullptr;  // the file's stream while the page is open
};

void CJPGWriter::my_output_message(jpeg_common_struct* cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  FileLogW("%s\n", text);
}

void CJPGWriter::my_error_exit(jpeg_common_struct* cinfo) {
  (*cinfo->err->output_message)(cinfo);
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::longjmp(manager->jump, 1);
}

CJPGWriter::CJPGWriter() : m_jpeg(std::make_unique<Compressor>()) {}

CJPGWriter::~CJPGWriter() { Cleanup(); }

void CJPGWriter::Cleanup() {
  m_line.reset();
  if (m_jpeg->created) {
    jpeg_destroy_compress(&m_jpeg->cinfo);  // frees libjpeg's memory whatever its state
    m_jpeg->created = false;
  }
  m_jpeg->file.Discard();  // a file not saved by now is not complete
  m_jpeg->stream = nullptr;
}

bool CJPGWriter::StartCompress() {
  jpeg_compress_struct& cinfo = m_jpeg->cinfo;
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  m_jpeg->created = true;
  jpeg_stdio_dest(&cinfo, m_jpeg->stream);
  cinfo.image_width = static_cast<JDIMENSION>(m_header.width);
  cinfo.image_height = static_cast<JDIMENSION>(m_header.length != 0 ? m_header.length : kMaxSide);
  const bool gray = m_header.colorDepth == eColorDepthGray8;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = static_cast<UINT16>(std::clamp(m_header.dpiX, 0, 65535));
  cinfo.Y_density = static_cast<UINT16>(std::clamp(m_header.dpiY, 0, 65535));
  cinfo.smoothing_factor = 0;
  jpeg_start_compress(&cinfo, TRUE);
  return true;
}

bool CJPGWriter::WriteIcc(const unsigned char* profile, std::int64_t size) {
  jpeg_compress_struct& cinfo = m_jpeg->cinfo;
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  const int markers = static_cast<int>((size + kMaxIccBytesPerMarker - 1) / kMaxIccBytesPerMarker);
  for (int m = 0; m < markers; ++m) {
    const std::int64_t begin = m * kMaxIccBytesPerMarker;
    const unsigned int bytes = static_cast<unsigned int>(std::min(kMaxIccBytesPerMarker, size - begin));
    jpeg_write_m_header(&cinfo, JPEG_APP0 + 2, bytes + kIccMarkerOverhead);
    for (char c : kIccMarkerName) jpeg_write_m_byte(&cinfo, c);
    jpeg_write_m_byte(&cinfo, m + 1);
    jpeg_write_m_byte(&cinfo, markers);
    for (unsigned int i = 0; i < bytes; ++i) jpeg_write_m_byte(&cinfo, profile[begin + i]);
  }
  return true;
}

bool CJPGWriter::WriteLine() {
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  JSAMPROW row = m_line.get();
  jpeg_write_scanlines(&m_jpeg->cinfo, &row, 1);
  return true;
}

bool CJPGWriter::Finish(bool padAndPatch) {
  jpeg_compress_struct& cinfo = m_jpeg->cinfo;
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  if (padAndPatch) {
    // White lines complete the last row of blocks; the frame height is patched after.
    std::memset(m_line.get(), 0xFF, m_lineBytes);
    jpeg_end_short_page(cinfo, m_line.get(), static_cast<JDIMENSION>(m_linesWritten));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  m_jpeg->created = false;
  return true;
}

ImageTransferResult CJPGWriter::OpenPage(const ImageTransferHeader& header) {
  Cleanup();
  m_header = header;
  m_failure = 0;
  if (m_header.width > kMaxSide) return FileError(eJpgWidthExceeded);
  if (m_header.length > kMaxSide) return FileError(eJpgHeightExceeded);
  if ((m_header.colorDepth != eColorDepthGray8 && m_header.colorDepth != eColorDepthRGB24) || m_header.width <= 0 ||
      m_header.length < 0) {
    return FileError(eJpgWriterInvalidArg);
  }
  m_lineBytes = static_cast<std::size_t>(m_header.width) * (m_header.colorDepth == eColorDepthGray8 ? 1 : 3);
  m_line.reset(new unsigned char[m_lineBytes]());

  Compressor& jpeg = *m_jpeg;
  jpeg.cinfo = jpeg_compress_struct{};
  jpeg.error = JpegErrorManager{};
  jpeg.cinfo.err = jpeg_std_error(&jpeg.error.pub);
  jpeg.error.pub.output_message = &CJPGWriter::my_output_message;
  jpeg.error.pub.error_exit = &CJPGWriter::my_error_exit;

  // Read and write, because the height patch reads the file back through this stream.
  if (!jpeg.file.Create(filePath)) {
    Cleanup();
    return FileError(eJpgWriterCantOpen);
  }
  jpeg.stream = jpeg.file.Stream();
  if (!StartCompress()) return Fail(eJpgWriterFileCorrupt);

  if (iccProfilePath[0] != '\0') {
    CFileIccProfileReader reader(iccProfilePath);
    if (!reader.open()) return Fail(eJpgWriterUnableToOpenIcc);
    const std::int64_t size = reader.size();
    // The profile is read whole only once its size is known to fit the markers.
    if (size <= 0 || size > kMaxIccBytes) return Fail(eJpgWriterUnableToOpenIcc);
    std::vector<unsigned char> profile(static_cast<std::size_t>(size));
    if (reader.read(profile.data(), static_cast<unsigned int>(size)) != static_cast<unsigned int>(size)) {
      return Fail(eJpgWriterUnableToOpenIcc);
    }
    reader.close();
    if (!WriteIcc(profile.data(), size)) return Fail(eJpgWriterFileCorrupt);
  }
  m_linesWritten = 0;
  return {};
}

// A page that failed once its file was begun: the file is dropped (the path keeps what it
// had) and ClosePage reports the failure again instead of success.
ImageTransferResult CJPGWriter::Fail(int number) {
  Cleanup();
  m_failure = FileErrorCode(number);
  return {m_failure, 0};
}

ImageTransferResult CJPGWriter::SubmitLine() {
  if (m_linesWritten >= kMaxSide) return FileError(eJpgHeightExceeded);
  if (!m_jpeg->created) return FileError(eJpgWriterFileCorrupt);
  const bool ok = WriteLine();
  ++m_linesWritten;
  if (!ok) return Fail(eJpgWriterFileCorrupt);
  return {};
}

ImageTransferResult CJPGWriter::ClosePage() {
  std::int32_t rc = m_failure;
  m_failure = 0;
  if (rc != 0 || m_jpeg->stream == nullptr) {  // a failed page, or one that never opened its file
    Cleanup();
    return {rc, 0};
  }
  if (!m_jpeg->created) {
    rc = FileErrorCode(eJpgWriterFileCorrupt);  // compression failed earlier
  } else {
    const bool complete = m_header.length != 0 && m_linesWritten >= m_header.length;
    const auto height = static_cast<std::uint16_t>(m_linesWritten);  // at most kMaxSide
    if (!Finish(!complete) || (!complete && !jpeg_patch_frame_height(m_jpeg->stream, 0, height))) {
      rc = FileErrorCode(eJpgWriterFileCorrupt);
    }
  }
  // The stream's last bytes reach the file when it is saved.
  if (rc == 0 && !m_jpeg->file.Commit(commitFile)) rc = FileErrorCode(eJpgWriterFileCorrupt);
  Cleanup();
  return {rc, 0};
}

// The page's file is dropped; the path keeps what it had.
ImageTransferResult CJPGWriter::CancelPage() {
  Cleanup();
  m_failure = 0;
  return {};
}

}  // namespace QX
