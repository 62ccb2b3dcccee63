// The page cache file as outside input: a saved page is loaded from the bytes after a
// short settings block, then every line of it is replayed three times, at scale 1
// unturned, a quarter turn and a small residual angle, under a memory budget and a crop
// taken from the settings block.
//
// Settings block (kSettingsBytes, little-endian):
//   0      flags: bit 0 mirror, bits 1-3 spine radius (0 to 7)
//   1-2    total memory the budget is a share of, in KiB (0 counts as 1)
//   3      budget in percent of that total
//   4-5    crop offset x (signed), 6-7 crop offset y (signed)
//   8      crop width / 8 (0: the page's), 9 crop length / 8 (0: the page's)
//   10     residual angle in thousandths of a radian (signed)
//   11     reserved
// The cache file follows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/image_transfer.h"
#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"

namespace {

constexpr std::size_t kSettingsBytes = 12;
// A replay sends at most this many output pixels, so one input stays quick.
constexpr std::int64_t kMaxOutputPixels = 4 * 1024 * 1024;

// Takes every line and keeps nothing.
class Sink : public QX::IImageTransferReceiver {
 public:
  QX::ImageTransferResult OpenDocument() override { return {}; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    const std::int32_t bytes = QX::UsableLineBytes(header.colorDepth, header.width);
    if (bytes <= 0) std::abort();  // the reader must refuse such a page itself
    m_line.assign(static_cast<std::size_t>(bytes), 0);
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override { return {}; }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

 private:
  std::vector<unsigned char> m_line;
};

std::string CachePath() {
  static const std::string path = [] {
    char folder[] = "/tmp/qx_page_cache_fuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/page.cache";
  }();
  return path;
}

std::int16_t Int16At(const std::uint8_t* p) {
  return static_cast<std::int16_t>(p[0] | p[1] << 8);
}

void Replay(QX::CAbstractImage& image, const QX::MemoryReaderOptions& options) {
  QX::CMemoryReader reader(image, QX::eMemoryReaderTypeSdk);
  Sink sink;
  reader.SetReceiver(&sink);
  reader.m_options = options;
  if (reader.OpenDocument().Failed()) return;
  if (!reader.OpenPage(0).Failed()) {
    const QX::ImageTransferHeader& out = reader.GetOutputHeader();
    if (static_cast<std::int64_t>(out.width) * out.length > kMaxOutputPixels) {
      reader.CancelPage();
      reader.CancelDocument();
      return;
    }
    for (std::int64_t line = 0;; ++line) {
      const QX::ImageTransferResult result = reader.SendLine();
      if (result.Failed() || result.state != QX::eTransferLineSent) break;
      if (line > out.length) std::abort();  // more lines than the page announced
    }
    reader.SendFlush();
    reader.ClosePage();
  }
  reader.CloseDocument();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSettingsBytes) return 0;
  const std::string path = CachePath();
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    const std::size_t bytes = size - kSettingsBytes;
    if (bytes > 0 && std::fwrite(data + kSettingsBytes, 1, bytes, file) != bytes) std::abort();
    std::fclose(file);
  }

  const std::uint64_t totalKiB = static_cast<std::uint64_t>(data[1] | data[2] << 8);
  QX::SetPageStoreTotalMemory((totalKiB == 0 ? 1 : totalKiB) * 1024);
  {
    QX::CMemory store;
    QX::MemoryWriterOptions options;
    options.SetCachePath(path);
    options.memoryPercent = data[3];
    options.removeCacheFile = false;
    if (store.m_writer.LoadCacheFile(options) == 0) {
      QX::MemoryReaderOptions replay;
      replay.m_bMirror = (data[0] & 1) != 0;
      replay.m_iSpineRadius = (data[0] >> 1) & 7;
      replay.m_dOffsetX = Int16At(data + 4);
      replay.m_dOffsetY = Int16At(data + 6);
      replay.m_dWidth = data[8] * 8.0;
      replay.m_dLength = data[9] * 8.0;
      const double residual = static_cast<std::int8_t>(data[10]) / 1000.0;
      for (const double angle : {0.0, std::numbers::pi / 2, residual}) {
        replay.m_dAngle = angle;
        Replay(store.m_image, replay);
      }
    }
  }
  QX::SetPageStoreTotalMemory(0);
  std::remove(path.c_str());
  return 0;
}
