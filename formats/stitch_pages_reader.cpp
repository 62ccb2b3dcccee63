/*
 * Each call is checked for a bound writer and then passed to that writer's source side, so
 * position and open state live there. Closing and cancelling go to ClosePageRead and
 * CancelPageRead, because ClosePage and CancelPage of the writer end an incoming pass.
 */
#include "formats/stitch_pages_reader.h"

#include "formats/file_result_codes.h"
#include "formats/stitch_pages_writer.h"

namespace QX {

ImageTransferResult CStitchPagesReader::OpenPage(int page) {
  if (m_pWriter == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  // The writer sends to its own receiver, so this one is handed over before the page opens;
  // SendLine does not pass it on again.
  static_cast<CFileReader*>(m_pWriter)->SetReceiver(m_pReceiver);
  return static_cast<CFileReader*>(m_pWriter)->OpenPage(page);
}

ImageTransferResult CStitchPagesReader::SendLine() {
  if (m_pWriter == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  return m_pWriter->SendLine();
}

ImageTransferResult CStitchPagesReader::SendFlush() {
  if (m_pWriter == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  return m_pWriter->SendFlush();
}

ImageTransferResult CStitchPagesReader::ClosePage() {
  if (m_pWriter == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  return m_pWriter->ClosePageRead();
}

ImageTransferResult CStitchPagesReader::CancelPage() {
  if (m_pWriter == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  return m_pWriter->CancelPageRead();
}

std::int32_t CStitchPagesReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  if (m_pWriter == nullptr) return FileErrorCode(eFileStitchWriterInvalidArgument);
  return m_pWriter->GetDocumentInfo(info, path);
}

}  // namespace QX
