#pragma once

// The file reader of format 11: reads the stitched page out of the stitch-pages writer it
// is bound to. It holds no image of its own; every page call goes to the writer.

#include <cstdint>
#include <string>

#include "formats/file_reader.h"

namespace QX {

class CStitchPagesWriter;

class CStitchPagesReader : public CFileReader {
 public:
  CStitchPagesReader() = default;
  ~CStitchPagesReader() override = default;

  void SetStitchPageWriter(CStitchPagesWriter* writer) { m_pWriter = writer; }

  // Without a writer every call answers 1102 "stitch writer invalid argument".
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  // Flushes this reader's receiver through the writer's source side.
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

 private:
  CStitchPagesWriter* m_pWriter = nullptr;
};

}  // namespace QX
