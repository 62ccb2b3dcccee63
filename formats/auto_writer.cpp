/*
 * Opens each document with the writer that matches the format type in the public options, then
 * forwards the page and line calls to it. The options are copied into the writer at OpenDocument,
 * so a change made during a document acts from the next one. Writers stay in their slots between
 * documents, while m_chosen and m_documentOpen last for one document. Page calls without a chosen
 * writer fail with 1044, whereas closing or cancelling a document succeeds.
 */
#include "formats/auto_writer.h"

#include <cstring>

#include "formats/bmp_writer.h"
#include "formats/cached_slot.h"
#include "formats/file_result_codes.h"
#include "formats/jpg_super_writer.h"
#include "formats/png_writer.h"
#include "formats/stitch_pages_writer.h"
#include "formats/tif_writer.h"
#include "formats/void_writer.h"

namespace QX {

namespace {

constexpr int eAutoWriterInvalidFormat = 1044;

}  // namespace

CAutoWriter::CAutoWriter() = default;

// Out of line, where the cached writers' types are complete.
CAutoWriter::~CAutoWriter() = default;

CStitchPagesWriter* CAutoWriter::GetStitchPagesWriter() { return Cached(m_stitch); }

// Forgets the choice without telling the writer, so CloseDocument and CancelDocument must forward
// their call first. The cached writers are kept.
void CAutoWriter::Cleanup() {
  m_chosen = nullptr;
  m_documentOpen = false;
}

// Starting with Cleanup means an unsupported type leaves nothing chosen, not the writer of the
// previous document. A document still open has to be closed or cancelled before this call, because
// its writer hears nothing from Cleanup.
ImageTransferResult CAutoWriter::OpenDocument() {
  Cleanup();
  CFileWriter* writer = nullptr;
  switch (options.formatType) {
    case eFileFormatNone: writer = Cached(m_void); break;
    case eFileFormatBMP: Cached(m_bmp)->bmpTopDown = options.bmpTopDown; writer = m_bmp.get(); break;
    case eFileFormatJPG: Cached(m_jpeg)->quality = options.jpegQuality; writer = m_jpeg.get(); break;
    case eFileFormatPDF: Cached(m_pdf)->SetOptions(options.pdfOptions); writer = m_pdf.get(); break;
    case eFileFormatTIF: {
      CTIFWriter* tif = Cached(m_tif);
      tif->options.compression = options.tifCompression;
      tif->options.bigEndian = options.tifBigEndian;
      tif->options.splitLargeFile = options.tifSplitLargeFile;
      tif->options.bigTiff = options.tifBigTiff;
      writer = tif;
      break;
    }
    case eFileFormatPNG: Cached(m_png)->compressionLevel = options.pngCompressionLevel; writer = m_png.get(); break;
    case eFileFormatStitchPages: GetStitchPagesWriter()->m_rotateRight = options.stitchRotateRight; writer = m_stitch.get(); break;
    default: return FileError(eAutoWriterInvalidFormat);
  }
  // The length is that of the destination array, so the source array must be at least as large.
  // The terminators set afterwards cut a path that fills its array completely, which would
  // otherwise be read past its end.
  std::memcpy(writer->filePath, options.filePath, sizeof writer->filePath);
  std::memcpy(writer->iccProfilePath, options.iccProfilePath, sizeof writer->iccProfilePath);
  writer->filePath[sizeof writer->filePath - 1] = '\0';
  writer->iccProfilePath[sizeof writer->iccProfilePath - 1] = '\0';
  writer->commitFile = options.commitFile;
  m_chosen = writer;
  // Set before the result of the open is known, so a failed open can still be followed by a
  // forwarded close or cancel.
  m_documentOpen = true;
  return writer->OpenDocument();
}

ImageTransferResult CAutoWriter::OpenPage(const ImageTransferHeader& header) {
  if (m_chosen == nullptr) return FileError(eAutoWriterInvalidFormat);
  return m_chosen->OpenPage(header);
}

// Null is the only way to report a missing writer here, as there is no result code; callers must
// test it before filling the line.
unsigned char* CAutoWriter::GetLine() { return m_chosen != nullptr ? m_chosen->GetLine() : nullptr; }

ImageTransferResult CAutoWriter::SubmitLine() {
  if (m_chosen == nullptr) return FileError(eAutoWriterInvalidFormat);
  return m_chosen->SubmitLine();
}

ImageTransferResult CAutoWriter::ClosePage() {
  if (m_chosen == nullptr) return FileError(eAutoWriterInvalidFormat);
  return m_chosen->ClosePage();
}

ImageTransferResult CAutoWriter::CancelPage() {
  if (m_chosen == nullptr) return FileError(eAutoWriterInvalidFormat);
  return m_chosen->CancelPage();
}

ImageTransferResult CAutoWriter::CloseDocument() {
  ImageTransferResult result{};
  if (m_documentOpen && m_chosen != nullptr) result = m_chosen->CloseDocument();
  Cleanup();
  return result;
}

ImageTransferResult CAutoWriter::CancelDocument() {
  ImageTransferResult result{};
  if (m_documentOpen && m_chosen != nullptr) result = m_chosen->CancelDocument();
  Cleanup();
  return result;
}

}  // namespace QX
