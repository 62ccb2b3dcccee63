/*
 * Codes the pixel lines of one PDF image straight into the document's open file, either as a zlib
 * stream or as a JPEG, and reads the size and density of JPEG files that are to be embedded whole.
 * An image goes through one open, one AddScanLine per line and one finish, after which further
 * lines are refused with 10. The Flate side gathers lines into blocks before compressing; the JPEG
 * side hands each line to libjpeg. Fatal libjpeg errors come back as a long jump, so the functions
 * that code or parse arm their own setjmp first.
 */
#include "formats/pdf_image_writers.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <zlib.h>

#include <csetjmp>
#include <algorithm>
#include <cstring>
#include <new>

#include "formats/jpeg_error_manager.h"
#include "formats/jpeg_short_page.h"
#include "formats/jpg_writer.h"

namespace {

using QX::JpegErrorManager;

// Sets up the coder's error manager: libjpeg's standard one whose fatal errors log and
// jump back (CJPGWriter's handlers); the pointer to hand to the coder's err.
jpeg_error_mgr* UseErrorManager(JpegErrorManager& error) {
  // jpeg_std_error fills the whole table with libjpeg's defaults, so the two handlers must be set
  // after it; the default error_exit would end the process.
  jpeg_error_mgr* pub = jpeg_std_error(&error.pub);
  error.pub.error_exit = QX::CJPGWriter::my_error_exit;
  error.pub.output_message = QX::CJPGWriter::my_output_message;
  return pub;
}

}  // namespace

// started is true between a successful deflateInit and its deflateEnd, so the finish and the
// destructor together end the stream once.
struct CFlateImageWriter::Deflater {
  z_stream z{};
  bool started = false;
};

CFlateImageWriter::CFlateImageWriter() : CBaseImageWriter(0) {}

CFlateImageWriter::~CFlateImageWriter() {
  if (m_z && m_z->started) deflateEnd(&m_z->z);
}

int CFlateImageWriter::OpenWriteScanImageToPDF(CPortFile& file, QX_PDF_IMAGE_SPACE space, int width, int, int,
                                               int) {
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  switch (space) {
    case QX_PDF_SPACE_RGB: m_lineBytes = w * 3; break;
    case QX_PDF_SPACE_GRAY:
    case QX_PDF_SPACE_INDEXED: m_lineBytes = w; break;
    case QX_PDF_SPACE_BW: m_lineBytes = (w + 7) / 8; break;
    default: return 1;
  }
  // Must come before the division below, since a width of 0 makes m_lineBytes 0. A gray width of
  // 100 then gives 524288 / 100 = 5242 lines a block.
  if (width <= 0 || file.m_pFile == nullptr) return 1;
  m_file = file.m_pFile;
  // At least one line a block, however wide the line.
  m_linesPerBlock = std::max<std::size_t>(1, kBlockBytes / m_lineBytes);
  m_block.reset(new (std::nothrow) unsigned char[m_linesPerBlock * m_lineBytes]);
  m_out.reset(new (std::nothrow) unsigned char[kBlockBytes]);
  if (!m_block || !m_out) return 1;
  m_z = std::make_unique<Deflater>();
  if (deflateInit(&m_z->z, 5) != Z_OK) return 1;
  m_z->started = true;
  m_lines = 0;
  return 0;
}

// Feeds the gathered lines to deflate and empties m_out as often as needed. Without finish, output
// space left over means all input was taken, though zlib may hold data back for a later call; with
// finish, the loop ends at Z_STREAM_END. Z_BUF_ERROR is let through: it says that no progress was
// possible, as when the previous round filled m_out exactly.
int CFlateImageWriter::CompressBlock(bool finish) {
  z_stream& z = m_z->z;
  z.next_in = m_block.get();
  z.avail_in = static_cast<uInt>(m_lines * m_lineBytes);
  m_lines = 0;
  for (;;) {
    z.next_out = m_out.get();
    z.avail_out = static_cast<uInt>(kBlockBytes);
    const int zrc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (zrc == Z_STREAM_ERROR) return 10;
    const std::size_t have = kBlockBytes - z.avail_out;
    if (have > 0 && std::fwrite(m_out.get(), 1, have, m_file) != have) return 10;
    if (finish ? zrc == Z_STREAM_END : z.avail_out != 0) return 0;
  }
}

int CFlateImageWriter::AddScanLine(const unsigned char* line) {
  if (!m_z || !m_z->started) return 10;
  // A full block is compressed when the next line arrives, so the last lines are still here for
  // the finish to code with Z_FINISH. With no lines at all, the finish writes a valid empty
  // stream.
  if (m_lines == m_linesPerBlock) {
    if (CompressBlock(false) != 0) return 10;
  }
  std::memcpy(m_block.get() + m_lines * m_lineBytes, line, m_lineBytes);
  ++m_lines;
  return 0;
}

int CFlateImageWriter::FinishImageFromScanLines(std::uint64_t, std::uint64_t) {
  if (!m_z || !m_z->started) return 10;
  const int rc = CompressBlock(true);
  deflateEnd(&m_z->z);
  m_z->started = false;
  m_block.reset();
  m_out.reset();
  return rc;
}

struct CJPGImageWriter::Compressor {
  jpeg_compress_struct cinfo{};
  JpegErrorManager error{};
  bool created = false;
};

CJPGImageWriter::CJPGImageWriter() : CBaseImageWriter(kMaxLines), m_jpeg(std::make_unique<Compressor>()) {}

CJPGImageWriter::~CJPGImageWriter() { Destroy(); }

// May be called repeatedly: created guards the libjpeg object, and clearing m_open makes later
// lines fail with 10.
void CJPGImageWriter::Destroy() {
  if (m_jpeg->created) {
    jpeg_destroy_compress(&m_jpeg->cinfo);
    m_jpeg->created = false;
  }
  m_zeroLine.reset();
  m_open = false;
}

int CJPGImageWriter::CheckParameters(QX_PDF_IMAGE_SPACE space, int width, long, int, int quality) {
  if (width > kMaxWidth) return 11;
  // The cast refuses negative qualities too: -1 becomes 4294967295, above 100.
  if ((space != QX_PDF_SPACE_RGB && space != QX_PDF_SPACE_GRAY) || static_cast<unsigned>(quality) > 100) return 1;
  return 0;
}

bool CJPGImageWriter::Start(QX_PDF_IMAGE_SPACE space, int width, int dpi, int quality) {
  jpeg_compress_struct& cinfo = m_jpeg->cinfo;
  cinfo.err = UseErrorManager(m_jpeg->error);
  // Fatal errors of the libjpeg calls below land here. cinfo.err must be set before the create
  // call, which can fail itself; created is then still false and Destroy skips the object.
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  m_jpeg->created = true;
  jpeg_stdio_dest(&cinfo, m_file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = kMaxWidth;  // a placeholder: the height is patched at the end
  const bool gray = space == QX_PDF_SPACE_GRAY;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Unit 1 is dots per inch. The density fields hold 16 bits, so a larger dpi is capped at 65535.
  cinfo.density_unit = 1;
  cinfo.X_density = static_cast<UINT16>(std::min(dpi, 65535));
  cinfo.Y_density = static_cast<UINT16>(std::min(dpi, 65535));
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.smoothing_factor = 0;
  jpeg_start_compress(&cinfo, TRUE);
  return true;
}

int CJPGImageWriter::OpenWriteScanImageToPDF(CPortFile& file, QX_PDF_IMAGE_SPACE space, int width, int, int dpi,
                                             int quality) {
  if (file.m_pFile == nullptr) return 5;
  m_file = file.m_pFile;
  std::fflush(m_file);
  m_lineBytes = static_cast<std::size_t>(width) * (space == QX_PDF_SPACE_GRAY ? 1 : 3);
  m_zeroLine.reset(new (std::nothrow) unsigned char[m_lineBytes]());
  if (!m_zeroLine) return 10;
  if (!Start(space, width, dpi, quality)) {
    Destroy();
    return 10;
  }
  m_open = true;
  return 0;
}

bool CJPGImageWriter::Write(const unsigned char* line) {
  // Start has returned, so its jump target is gone; the jump must be armed again in this frame.
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  JSAMPROW row = const_cast<unsigned char*>(line);
  jpeg_write_scanlines(&m_jpeg->cinfo, &row, 1);
  return true;
}

int CJPGImageWriter::AddScanLine(const unsigned char* line) {
  if (!m_open) return 10;
  if (!Write(line) || std::ferror(m_file)) {
    Destroy();
    return 10;
  }
  return 0;
}

bool CJPGImageWriter::Finish(std::uint64_t lines) {
  jpeg_compress_struct& cinfo = m_jpeg->cinfo;
  if (setjmp(m_jpeg->error.jump) != 0) return false;
  // Zero lines complete the last row of blocks. The zero line was allocated with the
  // image: an object with a destructor here would be skipped by libjpeg's error jump.
  QX::jpeg_end_short_page(cinfo, m_zeroLine.get(), static_cast<JDIMENSION>(lines));
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  m_jpeg->created = false;
  return true;
}

int CJPGImageWriter::FinishImageFromScanLines(std::uint64_t streamStart, std::uint64_t lines) {
  if (!m_open) return 10;
  m_open = false;
  const bool finished = Finish(lines);
  Destroy();
  // Until the patch, the frame header holds the placeholder 65000; a 100-line image gets 100
  // there.
  if (!finished || std::ferror(m_file)) return 10;
  const auto height = static_cast<std::uint16_t>(lines);  // at most kMaxLines
  return QX::jpeg_patch_frame_height(m_file, static_cast<off_t>(streamStart), height) ? 0 : 10;
}

namespace {

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager error{};
};

// After an error the caller still destroys the object. That works even when the create call
// failed, because cinfo starts zeroed.
bool ReadJpegHeader(Decompressor& d, std::FILE* file) {
  d.cinfo.err = UseErrorManager(d.error);
  if (setjmp(d.error.jump) != 0) return false;
  jpeg_create_decompress(&d.cinfo);
  jpeg_stdio_src(&d.cinfo, file);
  return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

int CJPGImageWriter::GetFileInfo(const char* path, QX_PDF_IMAGE_SPACE& space, int& width, int& height,
                                 double& xResolution, double& yResolution) {
  CPortFile file;
  if (path == nullptr || !file.Open(path, CPortFile::eModeRead, true)) return 4;
  Decompressor d;
  const bool ok = ReadJpegHeader(d, file.m_pFile);
  int rc = 4;
  if (ok && (d.cinfo.num_components == 1 || d.cinfo.num_components == 3) && d.cinfo.image_width > 0 &&
      d.cinfo.image_height > 0) {
    space = d.cinfo.num_components == 3 ? QX_PDF_SPACE_RGB : QX_PDF_SPACE_GRAY;
    width = static_cast<int>(d.cinfo.image_width);
    height = static_cast<int>(d.cinfo.image_height);
    // Unit 2 is dots per centimetre, so 118 becomes 11800 per metre; unit 1 is per inch, so 300
    // becomes about 11811.
    const double factor = d.cinfo.density_unit == 2 ? 100.0 : kInchesPerMetre;
    // A file without a density is taken at 72 dots per inch.
    xResolution = (d.cinfo.X_density != 0 && d.cinfo.density_unit != 0 ? d.cinfo.X_density : 72) *
                  (d.cinfo.density_unit == 0 ? kInchesPerMetre : factor);
    yResolution = (d.cinfo.Y_density != 0 && d.cinfo.density_unit != 0 ? d.cinfo.Y_density : 72) *
                  (d.cinfo.density_unit == 0 ? kInchesPerMetre : factor);
    rc = 0;
  }
  jpeg_destroy_decompress(&d.cinfo);
  return rc;
}
