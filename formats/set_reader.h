#pragma once

// Reads a set file, a plain text list of image files, as one document: page i is the
// first page of the i-th listed file, read through an automatic reader of its own (so
// by the file's extension). The receiver sees one document, opened and closed once;
// each listed file's own document goes to a void writer.
//
// The list: one path per line, lines ending at '\n' (the last one need not), empty
// lines skipped, every other line taken exactly as written (blanks and a carriage
// return before the line feed stay part of the path). A relative path is opened as it
// is, so it names a file in the process's current directory, not beside the list.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_reader.h"
#include "formats/void_writer.h"

namespace QX {

class CAutoReader;

class CSetReader : public CFileReader {
 public:
  // How deep sets may list sets (a set that lists itself would otherwise open itself
  // until the stack ran out); a page below that depth is "set-reader can't open".
  static constexpr int kMaxSetDepth = 16;
  // The most a list may name and the most it may hold: every listed path is kept while
  // the list is read (and through a set's document), so a list past either bound is
  // refused rather than held whole. Both are far beyond a list of scanned pages.
  static constexpr std::int32_t kMaxListedFiles = 100000;
  static constexpr std::int64_t kMaxListBytes = std::int64_t{16} << 20;

  CSetReader();
  ~CSetReader() override;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  // Empties `files` and appends every non-empty line of the list at `path`: 0, 1115
  // "set-reader can't open" when it cannot be opened, or 1116 "set-reader can't read"
  // on a read failure, on a line that cannot be a path (4096 bytes or more, which the
  // path field cannot hold whole, or holding a NUL, which would cut it short) and on a
  // list of more than kMaxListedFiles paths or kMaxListBytes bytes; the lines before the
  // failure are kept.
  static std::int32_t GetFiles(std::vector<std::string>& files, const std::string& path);
  // Sets `pageCount` of `info` to the number of listed paths when the list reads.
  static std::int32_t DoGetDocumentInfo(FileDocumentInfo& info, const std::string& path);

 private:
  ImageTransferResult OpenReader();
  ImageTransferResult CloseReader(bool cancel);
  ImageTransferResult OpenChainDocument();
  ImageTransferResult CloseChainDocument(bool cancel);

  std::unique_ptr<CAutoReader> m_reader;
  CVoidWriter m_voidWriter;
  std::vector<std::string> m_files;
  std::int32_t m_listResult = 0;  // of the list read at OpenDocument
  bool m_chainDocumentOpen = false;
  bool m_readerDocumentOpen = false;
  bool m_readerPageOpen = false;
};

}  // namespace QX
