#pragma once

// The bases of the file writers: a line sink at the end of a chain that turns the pages
// it receives into a file. A single-page writer opens, writes and closes its file within
// one page, so its document calls do nothing.

#include "formats/file_reader.h"
#include "image/image_transfer.h"

namespace QX {

class CFileWriter : public IImageTransferReceiver {
 public:
  ~CFileWriter() override = default;

  ImageTransferResult Flush() override { return {}; }

  // Filled by the owner (the automatic writer at every OpenDocument); NUL-terminated.
  char filePath[kFilePathSize] = {};
  char iccProfilePath[kFilePathSize] = {};  // a profile to embed; empty: none
  bool commitFile = false;  // flush the finished file to the disk (every writer saving whole does)
  // Permissions of a new file before the umask; the TIFF and BMP writers honour it (a
  // debug dump in a settings folder is made 0600).
  unsigned int fileMode = 0666;
};

class CSinglePageFileWriter : public CFileWriter {
 public:
  ImageTransferResult OpenDocument() override { return {}; }
  ImageTransferResult CloseDocument() override { return {}; }
  ImageTransferResult CancelDocument() override { return {}; }
};

}  // namespace QX
