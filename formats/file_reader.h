#pragma once

// The base of every file reader: a line source that reads a file and pushes its pages
// into its receiver, with the records a reader is given and reports.

#include <cstdint>
#include <string>

#include "formats/file_format_type.h"
#include "image/image_transfer.h"

namespace QX {

inline constexpr int kFilePathSize = 4096;

// Copied whole wherever it is passed; both texts are NUL-terminated.
struct FileReaderPathOptions {
  char filePath[kFilePathSize] = {};        // the file to read
  char iccProfilePath[kFilePathSize] = {};  // where an embedded profile is copied; empty: no copy
};

// One page as GetDocumentInfo reports it.
struct FilePageInfo {
  std::int32_t colorDepth = 0;  // ColorDepthType
  std::int32_t resolution = 0;  // horizontal resolution in dpi
  std::int32_t width = 0;       // pixels
  std::int32_t length = 0;      // lines
};

inline constexpr int kFileDocumentInfoPages = 128;

// What GetDocumentInfo reports about a file without reading its image data. A reader
// that succeeds sets its own format type; entries beyond the 128th are never written.
struct FileDocumentInfo {
  FileFormatType formatType = eFileFormatByExtension;
  std::int32_t pageCount = 0;
  FilePageInfo pages[kFileDocumentInfoPages];
};

class CFileReader : public IImageTransferSource {
 public:
  ~CFileReader() override = default;

  // Copies the record whole.
  virtual void SetPathOptions(const FileReaderPathOptions& options) { m_pathOptions = options; }
  // Describes the file at `path`: 0, or a composite result code.
  virtual std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) = 0;

 protected:
  FileReaderPathOptions m_pathOptions;
};

}  // namespace QX
