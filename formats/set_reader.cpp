/*
 * Presents the files named in a text list as the pages of one document. OpenDocument reads the
 * list and opens the receiver's document, and each OpenPage points the single inner reader at one
 * listed file, whose lines then flow directly to the receiver. Before and after that page the
 * inner reader is switched to the void writer, so the receiver never sees the inner documents.
 * Three flags record what is open, which lets the close and cancel calls come in turn without
 * closing anything twice.
 */
#include "formats/set_reader.h"

#include <cstdio>
#include <cstring>

#include "formats/auto_reader.h"
#include "formats/file_result_codes.h"
#include "runtime/file_log.h"

namespace QX {

namespace {

enum : int {
  eSetReaderCantOpen = 1115,
  eSetReaderCantRead = 1116,
};

// Set readers open inside one another's OpenPage on the calling thread; this counts
// how deep.
thread_local int t_setDepth = 0;

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

CSetReader::CSetReader() = default;

// Out of line, where the inner reader's type is complete.
CSetReader::~CSetReader() = default;

std::int32_t CSetReader::GetFiles(std::vector<std::string>& files, const std::string& path) {
  files.clear();
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "r"));
  if (!file) return FileErrorCode(eSetReaderCantOpen);
  std::string line;
  // Once false it stays so until the line ends, where the whole list is refused.
  bool usable = true;
  std::int64_t bytes = 0;
  for (;;) {
    // The unlocked read spares a lock per character; the stream belongs to this call alone.
    const int c = getc_unlocked(file.get());
    if (c != EOF && ++bytes > kMaxListBytes) {
      FileLogW("SetReader %s holds more than %lld bytes\n", path.c_str(), static_cast<long long>(kMaxListBytes));
      return FileErrorCode(eSetReaderCantRead);
    }
    // End of file finishes a line just as a line feed does: "a.png", an empty line and an
    // unterminated "b.png" give two paths.
    if (c == EOF || c == '\n') {
      if (!usable) return FileErrorCode(eSetReaderCantRead);
      if (!line.empty()) {
        // Tested before adding, so exactly kMaxListedFiles paths pass and the next one fails.
        if (files.size() >= static_cast<std::size_t>(kMaxListedFiles)) {
          FileLogW("SetReader %s names more than %d files\n", path.c_str(), kMaxListedFiles);
          return FileErrorCode(eSetReaderCantRead);
        }
        files.push_back(line);
        line.clear();
      }
      if (c == EOF) break;
      continue;
    }
    // A line too long or with a NUL is refused without holding more of it.
    if (c == '\0' || line.size() + 1 >= static_cast<std::size_t>(kFilePathSize)) usable = false;
    if (usable) line.push_back(static_cast<char>(c));
  }
  // A read error also shows up as EOF, so only ferror tells a complete list from a broken one.
  return std::ferror(file.get()) != 0 ? FileErrorCode(eSetReaderCantRead) : 0;
}

std::int32_t CSetReader::DoGetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  std::vector<std::string> files;
  const std::int32_t rc = GetFiles(files, path);
  if (rc == 0) info.pageCount = static_cast<std::int32_t>(files.size());
  return rc;
}

std::int32_t CSetReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  return DoGetDocumentInfo(info, path);
}

ImageTransferResult CSetReader::OpenDocument() {
  if (!m_reader) m_reader = std::make_unique<CAutoReader>();
  // The receiver's document opens whatever the list gave; a page the list could not
  // name answers the list's failure.
  m_listResult = GetFiles(m_files, m_pathOptions.filePath);
  return OpenChainDocument();
}

ImageTransferResult CSetReader::OpenPage(int page) {
  // Paths read before a list failure remain usable: if the third line is bad, pages 0 and 1 still
  // open and page 2 answers m_listResult.
  if (page < 0 || static_cast<std::size_t>(page) >= m_files.size() || !m_reader) {
    FileLogW("SetReader OpenPage %d beyond the %zu listed files\n", page, m_files.size());
    return m_listResult != 0 ? ImageTransferResult{m_listResult, 0} : FileError(eSetReaderCantRead);
  }
  // Only the path is handed on; the set's other path options do not reach the listed file.
  FileReaderPathOptions options;
  const std::string& path = m_files[static_cast<std::size_t>(page)];
  std::memcpy(options.filePath, path.c_str(), path.size() + 1);  // shorter than the field: GetFiles saw to it
  m_reader->SetPathOptions(options);
  return OpenReader();
}

// Before any document there is no inner reader to ask.
ImageTransferResult CSetReader::SendLine() { return m_reader ? m_reader->SendLine() : FileError(eSetReaderCantRead); }

ImageTransferResult CSetReader::SendFlush() { return m_reader ? m_reader->SendFlush() : FileError(eSetReaderCantRead); }

ImageTransferResult CSetReader::ClosePage() { return CloseReader(false); }

ImageTransferResult CSetReader::CancelPage() { return CloseReader(true); }

ImageTransferResult CSetReader::CloseDocument() {
  const ImageTransferResult r1 = CloseReader(false);
  // A page or inner document that failed to close makes the receiver's document be cancelled
  // instead of saved.
  const ImageTransferResult r2 = CloseChainDocument(r1.Failed());
  return r1.Failed() ? r1 : r2;
}

ImageTransferResult CSetReader::CancelDocument() {
  const ImageTransferResult r1 = CloseReader(true);
  const ImageTransferResult r2 = CloseChainDocument(true);
  return r1.Failed() ? r1 : r2;
}

ImageTransferResult CSetReader::OpenReader() {
  // Depths 0 to 15 pass, so sixteen sets may be nested and the seventeenth is refused.
  if (t_setDepth >= kMaxSetDepth) {
    FileLogW("SetReader %s lists sets more than %d deep\n", m_pathOptions.filePath, kMaxSetDepth);
    return FileError(eSetReaderCantOpen);
  }
  // The destructor lowers the count on every way out, including a failed open.
  struct Depth {
    Depth() { ++t_setDepth; }
    ~Depth() { --t_setDepth; }
  } depth;
  // The listed file's document opens and closes into the void writer; only its page
  // reaches the receiver.
  m_reader->SetReceiver(&m_voidWriter);
  // Set before the call, so that even a failed open is followed by a close or cancel in
  // CloseReader.
  m_readerDocumentOpen = true;
  const ImageTransferResult opened = m_reader->OpenDocument();
  if (opened.Failed()) return opened;
  m_reader->SetReceiver(m_pReceiver);
  m_readerPageOpen = true;
  return m_reader->OpenPage(0);
}

// Ends the inner page and then its document. Each flag is cleared before its call, so
// CloseDocument after ClosePage finds nothing left to do here and succeeds.
ImageTransferResult CSetReader::CloseReader(bool cancel) {
  ImageTransferResult r1;
  if (m_readerPageOpen) {
    m_readerPageOpen = false;
    r1 = cancel ? m_reader->CancelPage() : m_reader->ClosePage();
  }
  ImageTransferResult r2;
  if (m_readerDocumentOpen) {
    // Switched back only after the page has ended, since the page's end must still reach the
    // receiver while the document's must not.
    m_reader->SetReceiver(&m_voidWriter);
    m_readerDocumentOpen = false;
    r2 = cancel || r1.Failed() ? m_reader->CancelDocument() : m_reader->CloseDocument();
  }
  return r1.Failed() ? r1 : r2;
}

ImageTransferResult CSetReader::OpenChainDocument() {
  m_chainDocumentOpen = true;
  return NextReceiver().OpenDocument();
}

// Without an open document this does nothing, so a repeated close or cancel does not reach the
// receiver again.
ImageTransferResult CSetReader::CloseChainDocument(bool cancel) {
  if (!m_chainDocumentOpen) return {};
  m_chainDocumentOpen = false;
  return cancel ? NextReceiver().CancelDocument() : NextReceiver().CloseDocument();
}

}  // namespace QX
