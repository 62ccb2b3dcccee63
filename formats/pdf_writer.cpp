/*
 * Turns scan lines into the pages of a PDF document: the engine produces the file, while this code
 * picks the engine's parameters from the options and the page header and maps its return codes to
 * result codes. A caller sets the options, opens the document, and for each page calls OpenPage,
 * fills the buffer from GetLine before each SubmitLine, then ends with ClosePage or CancelPage.
 * CloseDocument completes the file and CancelDocument drops it. Two members carry the state
 * between calls: m_documentOpen, and m_line, which is non-null only after a successful OpenPage.
 */
#include "formats/pdf_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/file_icc_profile_reader.h"
#include "formats/file_result_codes.h"
#include "formats/pdf_doc_engine.h"
#include "formats/pdfa_writer.h"
#include "runtime/file_log.h"
#include "runtime/port_functions.h"

namespace QX {

namespace {

enum : int {
  ePdfWidthExceeded = 1047,
  ePdfHeightExceeded = 1048,
  ePdfWriteFailed = 1059,
  ePdfInvalidArg = 1060,
  ePdfCantOpen = 1108,
};

struct DocumentKind {
  const char* name;
  QX_PDF_TYPE type;
  QX_PDF_OUTPUT_INTENT intent;
};

// Returns a pointer to static data that callers must not free, or null for values other than 0 and
// 1.
const DocumentKind* FindKind(std::int32_t documentType) {
  static const DocumentKind kPdf{"PDF", QX_PDF_TYPE_PDF, QX_PDF_OUTPUT_INTENT_NONE};
  static const DocumentKind kPdfA{"PDF_A", QX_PDF_TYPE_PDFA, QX_PDF_OUTPUT_INTENT_SRGB};
  if (documentType == 1) return &kPdf;
  if (documentType == 0) return &kPdfA;
  return nullptr;
}

}  // namespace

CPDFWriter::CPDFWriter() : m_engine(std::make_unique<CPDFDocEngine>()) {}

CPDFWriter::~CPDFWriter() {
  // A document still open is not complete: it is not left behind as if it were.
  if (m_documentOpen) m_engine->CancelDocument();
}

ImageTransferResult CPDFWriter::OpenDocument() {
  const DocumentKind* kind = FindKind(m_options.documentType);
  FileLogW("PDFw OpenDocument v=%s %s\n", kind != nullptr ? kind->name : "???", filePath);
  // Checked before the cancel below, so an unsupported type leaves a document that is already open
  // untouched.
  if (kind == nullptr) return FileError(ePdfInvalidArg);
  // Reopening discards the earlier document. The flag is cleared at once, so if the open below
  // fails the writer counts as closed.
  if (m_documentOpen) {
    m_engine->CancelDocument();
    m_documentOpen = false;
  }
  // The title is handed over as the system's text, also when it is empty (the engine's
  // default title is only for documents opened without one).
  const std::string title = GetSystemText(std::string(m_options.title, strnlen(m_options.title, sizeof m_options.title)));
  const int rc = m_engine->OpenPdfFileForWrite(filePath, kind->type, title.c_str(), kind->intent);
  if (rc != 0) {
    FileLogW("PDFw OpenPdfFileForWrite error %d\n", rc);
    return FileError(ePdfCantOpen);
  }
  if (kind->type == QX_PDF_TYPE_PDFA) m_engine->SetMaxPageLength(5.08);
  m_documentOpen = true;
  return {};
}

ImageTransferResult CPDFWriter::OpenPage(const ImageTransferHeader& header) {
  FileLogW("PDFw OpenPage cd=%d w=%d h=%d r=%d\n", header.colorDepth, header.width, header.length, header.dpiX);
  // Dropped first, so after an early return SubmitLine refuses lines instead of reusing the
  // previous page's buffer.
  m_line.reset();
  if (!m_documentOpen) return FileError(ePdfCantOpen);
  QX_PDF_IMAGE_SPACE space;
  // Black-and-white and indexed pages keep Flate whatever the options say. A gray page with flate
  // false and quality 75 goes out as JPEG at 75; with Flate the quality passed is 0.
  bool flate = true;
  int quality = 0;
  switch (header.colorDepth) {
    case eColorDepthBW: space = QX_PDF_SPACE_BW; break;
    case eColorDepthGray8: space = QX_PDF_SPACE_GRAY; flate = m_options.flate; break;
    case eColorDepthRGB24: space = QX_PDF_SPACE_RGB; flate = m_options.flate; break;
    case eColorDepthIndexed: space = QX_PDF_SPACE_INDEXED; break;
    default: return FileError(ePdfInvalidArg);
  }
  if (!flate) quality = m_options.quality;
  const std::int32_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
  if (lineBytes <= 0) return FileError(ePdfInvalidArg);
  // Stays 0 for black-and-white, gray, and RGB without a profile path.
  int colorTable = 0;
  if (space == QX_PDF_SPACE_RGB && iccProfilePath[0] != '\0') {
    FileLogW("PDFw AddICC %s\n", iccProfilePath);
    colorTable = m_engine->AddICCProfile(CImageColorManagement::GetFullPath(iccProfilePath).c_str(), QX_PDF_SPACE_RGB);
  } else if (space == QX_PDF_SPACE_INDEXED) {
    // The palette's base profile comes from the library's data folder, never from the
    // working directory; without it the palette is based on device RGB.
    const int icc = m_engine->AddICCProfile(CPDFAWriter::ProfilePath(QX_PDF_OUTPUT_INTENT_SRGB).c_str(), QX_PDF_SPACE_RGB);
    QX_PDF_PALETTE palette{};
    // Bounds the loop: a count of 300 becomes 256 and a negative one 0. Entries past the count
    // keep the zeros from the initialisation above.
    const int count = std::clamp(header.paletteCount, 0, 256);
    for (int i = 0; i < count; ++i) {
      palette.rgb[i][0] = header.palette[i].red;
      palette.rgb[i][1] = header.palette[i].green;
      palette.rgb[i][2] = header.palette[i].blue;
    }
    colorTable = m_engine->AddRGBPalette(&palette, icc);
  }
  FileLogW("PDFw compression %s\n", flate ? "FLATE" : "JPEG");
  m_engine->AddPage();
  const int rc = m_engine->AddImageFromScan(flate ? QX_PDF_IMAGE_FLATE : QX_PDF_IMAGE_JPEG, space, header.width,
                                            header.length, header.dpiX, colorTable, quality, header.dpiY);
  // Codes 11 and 12 become the width and height errors; other failures are reported as
  // ePdfCantOpen.
  if (rc != 0) {
    FileLogW("PDFw AddImageFromScan error %d\n", rc);
    return FileError(rc == 11 ? ePdfWidthExceeded : rc == 12 ? ePdfHeightExceeded : ePdfCantOpen);
  }
  // The nothrow form turns lack of memory into an error result, and the trailing parentheses zero
  // the buffer.
  m_line.reset(new (std::nothrow) unsigned char[lineBytes]());
  if (!m_line) return FileError(ePdfCantOpen);
  return {};
}

// One buffer serves the whole page and is not cleared between lines, so bytes the caller does not
// overwrite repeat from the line before.
ImageTransferResult CPDFWriter::SubmitLine() {
  if (!m_line) return FileError(ePdfWriteFailed);
  const int rc = m_engine->AddScanLine(m_line.get());
  if (rc != 0) {
    FileLogW("PDFw AddScanLine error %d\n", rc);
    return FileError(ePdfWriteFailed);
  }
  return {};
}

ImageTransferResult CPDFWriter::ClosePage() {
  FileLogW("PDFw ClosePage\n");
  // The result is judged only after the page is closed and the buffer released, so both happen on
  // failure too. Code 3 is logged but does not by itself fail the page.
  const int rc = m_engine->FinishImageFromScan();
  if (rc != 0) FileLogW("PDFw FinishImageFromScan error %d\n", rc);
  m_engine->ClosePage();
  m_line.reset();
  // A page whose data did not reach the file is a failure, not a finished page.
  if (rc != 0 && rc != 3) return FileError(ePdfWriteFailed);
  if (m_engine->Failed()) return FileError(ePdfWriteFailed);
  return {};
}

ImageTransferResult CPDFWriter::CancelPage() {
  FileLogW("PDFw CancelPage\n");
  m_engine->CancelPage();
  m_line.reset();
  return {};
}

ImageTransferResult CPDFWriter::CloseDocument() {
  FileLogW("PDFw CloseDocument\n");
  m_line.reset();
  // Closing with nothing open succeeds, so a second close does no harm.
  if (!m_documentOpen) return {};
  // Cleared before the outcome is known, so after a failed close the destructor does not cancel
  // again.
  m_documentOpen = false;
  if (m_engine->CloseWritePDF() != 0) {
    FileLogW("PDFw CloseWritePDF error\n");
    return FileError(ePdfWriteFailed);  // the engine dropped the incomplete file
  }
  return {};
}

ImageTransferResult CPDFWriter::CancelDocument() {
  FileLogW("PDFw CancelDocument\n");
  m_line.reset();
  if (m_documentOpen) {
    m_engine->CancelDocument();
    m_documentOpen = false;
  }
  return {};
}

}  // namespace QX
