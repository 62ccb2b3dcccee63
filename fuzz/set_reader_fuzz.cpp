// The set reader on any list: the list is read, its pages are opened one after the
// other through the automatic reader and sent whole into a void writer, as a line pump
// drives a document. The list may name the small images of the fixture folder (the
// current directory), sets among them and itself.

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "formats/set_reader.h"
#include "formats/void_writer.h"
#include "fuzz/fuzz_input_file.h"
#include "fuzz/list_fixture_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::fuzz::FixtureFolderScope fixtures;
  static qx::fuzz::InputFile input;
  const std::string path = input.Hold(data, size);
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  QX::CSetReader reader;
  QX::CVoidWriter sink;
  reader.SetPathOptions(options);
  reader.SetReceiver(&sink);
  QX::FileDocumentInfo info;
  reader.GetDocumentInfo(info, path);
  if (reader.OpenDocument().code != 0) return 0;
  // One page past the list too: it must answer a code, not read past it.
  const int pages = std::min(info.pageCount, 16) + 1;
  for (int page = 0; page < pages; ++page) {
    if (reader.OpenPage(page).code != 0) {
      reader.CancelPage();
      continue;
    }
    for (int line = 0; line < 4096; ++line) {
      const QX::ImageTransferResult r = reader.SendLine();
      if (r.code != 0 || r.state != QX::eTransferLineSent) break;
    }
    reader.SendFlush();
    reader.ClosePage();
  }
  // Every few inputs a page is left open for CloseDocument to close.
  if (size % 3 == 0 && info.pageCount > 0) reader.OpenPage(0);
  reader.CloseDocument();
  return 0;
}
