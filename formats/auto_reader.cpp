/*
 * Resolves a format type or file extension to a concrete reader and passes the source calls on to
 * it. SetupPage makes the choice at OpenDocument and again at every OpenPage, storing it in
 * m_chosen, which the line and page calls then use. Closing or cancelling the document drops the
 * choice, but the reader objects stay in their slots for the next one. Without a choice, opening
 * and sending lines fail with 1043, while flush, close and cancel succeed.
 */
#include "formats/auto_reader.h"

#include "formats/bmp_reader.h"
#include "formats/cached_slot.h"
#include "formats/file_result_codes.h"
#include "formats/jpg2000_reader.h"
#include "formats/nesting_reader.h"
#include "formats/png_reader.h"
#include "formats/set_reader.h"
#include "formats/stitch_pages_reader.h"
#include "formats/tif_reader.h"
#include "runtime/file_log.h"

namespace QX {

namespace {

constexpr int eAutoReaderInvalidFormat = 1043;

}  // namespace

CAutoReader::CAutoReader() = default;

// Out of line, where the cached readers' types are complete.
CAutoReader::~CAutoReader() = default;

// The reader belongs to its slot in this object, so callers must not delete it. Asking again for a
// format gives the same object, with whatever state its last use left.
CFileReader* CAutoReader::GetReader(FileFormatType type, const std::string& path) {
  const FileFormatType format = GetFormat(type, path);
  switch (format) {
    case eFileFormatBMP: return Cached(m_bmp);
    case eFileFormatTIF: return Cached(m_tif);
    case eFileFormatPNG: return Cached(m_png);
    case eFileFormatJPG2000: return Cached(m_jpeg2000);
    case eFileFormatSet: return Cached(m_set);
    case eFileFormatNesting: return Cached(m_nesting);
    case eFileFormatStitchPages: return Cached(m_stitch);
    default:
      FileLogW("GetReader unknown format %d", static_cast<int>(format));
      return nullptr;
  }
}

// A reader already chosen gets the receiver at once; one chosen later gets it from SetupPage.
void CAutoReader::SetReceiver(IImageTransferReceiver* receiver) {
  CFileReader::SetReceiver(receiver);
  if (m_chosen != nullptr) m_chosen->SetReceiver(receiver);
}

void CAutoReader::SetStitchPagesWriter(CStitchPagesWriter* writer) { Cached(m_stitch)->SetStitchPageWriter(writer); }

// Only the path options reach a reader already at work. A changed format type or nesting value
// waits for the next SetupPage.
void CAutoReader::SetOptions(const AutoReaderOptions& options) {
  m_options = options;
  m_pathOptions = options.pathOptions;
  if (m_chosen != nullptr) m_chosen->SetPathOptions(m_pathOptions);
}

// Chooses by the path in m_pathOptions, the same one the reader is then given. On failure m_chosen
// is left null, so later calls cannot reach the reader of an earlier page.
ImageTransferResult CAutoReader::SetupPage() {
  m_chosen = GetReader(m_options.formatType, m_pathOptions.filePath);
  if (m_chosen == nullptr) {
    FileLogW("SetupPage error %d %s", static_cast<int>(m_options.formatType), m_pathOptions.filePath);
    return FileError(eAutoReaderInvalidFormat);
  }
  // Tests the slot, not the format: it is filled once a nesting reader has been asked for, and
  // from then on each setup refreshes its values.
  if (m_nesting) {
    m_nesting->nestingWidth = m_options.nestingWidth;
    m_nesting->nestingGap = m_options.nestingGap;
  }
  m_chosen->SetPathOptions(m_pathOptions);
  m_chosen->SetReceiver(m_pReceiver);
  return {};
}

ImageTransferResult CAutoReader::OpenDocument() {
  const ImageTransferResult setup = SetupPage();
  if (setup.code != 0) return setup;
  // Set before the reader's own open, so that CloseDocument or CancelDocument still reaches the
  // reader when that open fails.
  m_documentOpen = true;
  return m_chosen->OpenDocument();
}

// Works without OpenDocument, because it does its own setup; CloseDocument then has nothing to
// forward, as m_documentOpen stays false.
ImageTransferResult CAutoReader::OpenPage(int page) {
  const ImageTransferResult setup = SetupPage();
  if (setup.code != 0) return setup;
  return m_chosen->OpenPage(page);
}

ImageTransferResult CAutoReader::SendLine() {
  if (m_chosen == nullptr) return FileError(eAutoReaderInvalidFormat);
  return m_chosen->SendLine();
}

ImageTransferResult CAutoReader::SendFlush() { return m_chosen != nullptr ? m_chosen->SendFlush() : ImageTransferResult{}; }

ImageTransferResult CAutoReader::ClosePage() { return m_chosen != nullptr ? m_chosen->ClosePage() : ImageTransferResult{}; }

ImageTransferResult CAutoReader::CancelPage() {
  return m_chosen != nullptr ? m_chosen->CancelPage() : ImageTransferResult{};
}

ImageTransferResult CAutoReader::CloseDocument() {
  ImageTransferResult result{};
  if (m_documentOpen && m_chosen != nullptr) result = m_chosen->CloseDocument();
  m_documentOpen = false;
  m_chosen = nullptr;
  return result;
}

ImageTransferResult CAutoReader::CancelDocument() {
  ImageTransferResult result{};
  if (m_documentOpen && m_chosen != nullptr) result = m_chosen->CancelDocument();
  m_documentOpen = false;
  m_chosen = nullptr;
  return result;
}

// Leaves m_chosen alone, but may ask the very reader object that is serving the open document,
// since both come from the same slot.
std::int32_t CAutoReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  CFileReader* reader = GetReader(eFileFormatByExtension, path);
  if (reader == nullptr) {
    FileLogW("GetDocumentInfo error %s", path.c_str());
    return FileErrorCode(eAutoReaderInvalidFormat);
  }
  FileLogW("GetDocumentInfo %s\n", path.c_str());
  return reader->GetDocumentInfo(info, path);
}

}  // namespace QX
