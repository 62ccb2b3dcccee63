// The simulated scanner on any demo image and any window: the image is read through the
// automatic reader (PNG or TIFF by the first byte), then SET WINDOW, SCAN and image READs
// run over it, so the production's cut and scale must stay within the image lines whatever
// geometry the file announces and whatever window the caller sets.
//
// Input: byte 0 format (even PNG, odd TIFF); bytes 1-16 the window: X and Y resolution,
// upper-left X and Y, width and length (big-endian 16-bit each), mode (bit 0 colour, bit 1
// reverse), the number of READs and the length of each (16-bit); the rest is the file.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command/demo_scanner.h"
#include "command/demo_scanner_reader.h"
#include "runtime/byte_order.h"
#include "runtime/global_vars.h"

namespace {

constexpr std::size_t kHeader = 17;

// One private folder per process for the image file: the reader is chosen by extension.
const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_demo_scanner_fuzz_XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made != nullptr ? made : "");
  }();
  return folder;
}

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader || Folder().empty()) return 0;
  static nsTAVI::CDemoScanner* scanner = [] {
    // Narrow windows too: the minimum scan width would refuse most of them.
    nsTAVI::DemoSetupValues values;
    values.integers[{"INQUIRY_0xC1", "ScanWidthMin"}] = 1;
    nsTAVI::SetDemoSetupValues(values);
    return new nsTAVI::CDemoScanner();
  }();
  const std::string path = Folder() + ((data[0] & 1) != 0 ? "/demo.tif" : "/demo.png");
  if (!WriteFile(path, data + kHeader, size - kHeader)) return 0;
  QX::CGlobalVars::Instance().SetDemoImage(path);

  // Keep one execution quick: an image of at most 1 Mi pixels and 64 Ki lines (a highly
  // compressed or broken file can announce millions of lines, each of which the scan would
  // decode or fail to decode).
  {
    static QX::CDemoScannerReader probe;
    const QX::DemoPageInfo info = probe.GetPageInfo(path);
    if (info.valid && (std::int64_t{info.page.width} * info.page.length > (std::int64_t{1} << 20) ||
                       info.page.length > 65536)) {
      return 0;
    }
  }
  const std::uint16_t xResolution = QX::GetBe16(data + 1);
  const std::uint16_t width = QX::GetBe16(data + 9);
  // And at most 64 KiB of output a line.
  if (std::uint64_t{xResolution} * width / 1200 > 65536) return 0;
  scanner->defineScannerProperties();

  std::vector<std::uint8_t> block(83, 0);
  QX::PutBe16(&block[10], xResolution);
  QX::PutBe16(&block[12], QX::GetBe16(data + 3));
  QX::PutBe32(&block[14], QX::GetBe16(data + 5));
  QX::PutBe32(&block[18], QX::GetBe16(data + 7));
  QX::PutBe32(&block[22], width);
  QX::PutBe32(&block[26], QX::GetBe16(data + 11));
  const bool colour = (data[13] & 1) != 0;
  block[33] = colour ? 5 : 2;
  block[34] = colour ? 24 : 8;
  block[37] = (data[13] >> 1) & 1;
  block[60] = colour ? 4 : 0;
  scanner->scanSetWindow(block.data(), static_cast<std::uint16_t>(block.size()));
  scanner->scanGetLastAsc();
  scanner->scanScan(nullptr, 0);
  scanner->scanGetLastAsc();
  const int reads = data[14] & 15;
  const int length = QX::GetBe16(data + 15);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length) + 1);
  for (int i = 0; i < reads; ++i) {
    int count = 0;
    const int r = scanner->scanRead(buffer.data(), length, 0x00, 0, &count);
    scanner->scanGetLastAsc();
    if (r != 0) break;
  }
  scanner->resetScan();
  ::unlink(path.c_str());
  return 0;
}
