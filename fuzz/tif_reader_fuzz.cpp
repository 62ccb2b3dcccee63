// Whole TIFF files into the reader: every directory parsed, every page played into a
// void writer (at most a few MB of lines per input), the document described, and an
// embedded profile extracted into a private folder.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/tif_reader.h"
#include "formats/void_writer.h"
#include "runtime/file_log.h"

namespace {

void Quiet(const char*, va_list) {}

struct Setup {
  Setup() {
    vFileLogW = Quiet;
    char folder[] = "/tmp/qx_fuzz_tif_XXXXXX";
    if (mkdtemp(folder) != nullptr) icc = std::string(folder) + "/profile.icc";
  }
  std::string icc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const int fd = memfd_create("tif", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  QX::FileDocumentInfo info;
  QX::CTIFReader describer;
  describer.GetDocumentInfo(info, path);

  QX::CTIFReader reader;
  QX::CVoidWriter sink;
  reader.SetReceiver(&sink);
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof(options.filePath), "%s", path.c_str());
  std::snprintf(options.iccProfilePath, sizeof(options.iccProfilePath), "%s", setup.icc.c_str());
  reader.SetPathOptions(options);
  if (!reader.OpenDocument().Failed()) {
    const std::size_t pages = reader.Document().pages.size();
    std::int64_t budget = 8 << 20;  // bytes of lines per input
    for (std::size_t p = 0; p < pages && p < 8 && budget > 0; ++p) {
      if (reader.OpenPage(static_cast<int>(p)).Failed()) {
        reader.CancelPage();
        continue;
      }
      const std::int64_t lineBytes = reader.Document().pages[p].lineBytes;
      QX::ImageTransferResult r;
      do {
        r = reader.SendLine();
        budget -= lineBytes + 1024;  // a line costs its bytes and a call
      } while (!r.Failed() && r.state == QX::eTransferLineSent && budget > 0);
      reader.SendFlush();
      reader.ClosePage();
    }
    reader.CloseDocument();
  } else {
    reader.CancelDocument();
  }
  close(fd);
  return 0;
}
