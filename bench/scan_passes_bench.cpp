// One pass against two: an A0 page at 600 dpi gray (19866 x 28086 pixels, a sheet with
// text on the platen) scanned by the scan operation from a fake scanner through the
// filters into an LZW TIFF and a JPEG at quality 75, as a one-pass scan (a fixed width)
// and as a two-pass scan (size detection and the page store, then the cropped replay).
// Beside them, the writer's share: the same pixels straight into our writer, and
// `tiffcp -c lzw:2` and `cjpeg -quality 75` on the same pixels. Each side runs three
// times, alternating; the medians are reported with the peak heap each scan added.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/a0_sheet.h"
#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "formats/auto_writer.h"
#include "sdk/implementation.h"
#include "sdk/scan_operation.h"
#include "sdk/setup.h"
#include "testing/fake_session_scanner.h"
#include "testing/heap_usage.h"
#include "testing/sdk_session.h"
#include "testing/sheet_page.h"

namespace {

using qx::bench::Median;

using Clock = std::chrono::steady_clock;

// The page, drawn once.
struct Page {
  int width = 0, length = 0;
  std::vector<std::uint8_t> pixels;
};

const Page& A0Page() {
  static const Page page = [] {
    qx::testing::SheetPageLayout layout = qx::bench::A0SheetLayout();
    layout.dpi = 600;
    layout.skewDegrees = 0.0;
    layout.sheetTop = 0.0;  // a sheet-fed scan starts at the sheet's edge
    const qx::testing::SheetPage sheet(layout);
    Page p;
    p.width = sheet.Width();
    p.length = sheet.Length();
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.length);
    for (int y = 0; y < p.length; ++y) sheet.FillLine(y, p.pixels.data() + static_cast<std::size_t>(y) * p.width);
    return p;
  }();
  return page;
}

// The fake scanner: hands out the drawn page line by line.
class PageSource : public QX::IImageTransferSource {
 public:
  explicit PageSource(const Page& page) : m_page(page) {
    m_header.colorDepth = QX::eColorDepthGray8;
    m_header.width = page.width;
    m_header.length = page.length;
    m_header.dpiX = m_header.dpiY = 600;
  }
  QX::ImageTransferResult OpenPage(int) override {
    m_line = 0;
    return NextReceiver().OpenPage(m_header);
  }
  QX::ImageTransferResult SendLine() override {
    if (m_line >= m_page.length) return {0, QX::eTransferNoMoreLines};
    unsigned char* out = NextReceiver().GetLine();
    if (out == nullptr) return {-1, 0};
    std::memcpy(out, m_page.pixels.data() + static_cast<std::size_t>(m_line++) * m_page.width, m_page.width);
    return NextReceiver().SubmitLine();
  }
  QX::ImageTransferResult SendFlush() override { return NextReceiver().Flush(); }
  QX::ImageTransferResult ClosePage() override { return NextReceiver().ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return NextReceiver().CancelPage(); }

 private:
  const Page& m_page;
  QX::ImageTransferHeader m_header;
  int m_line = 0;
};

// Seconds of `work` and, when `sample` is set, the most heap it held above what was in
// use before. The heap count takes the allocator's locks: the timed runs go without it.
template <typename Work>
std::pair<double, double> Measure(Work&& work, bool sample = false) {
  const std::size_t base = qx::testing::HeapBytesInUse();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{base};
  std::thread sampler([&] {
    while (sample && !done) {
      peak = std::max(peak.load(), qx::testing::HeapBytesInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  return {seconds, static_cast<double>(peak.load() - base) / (1024.0 * 1024.0)};
}

// One scan through the operation on a session setup of the fake front end.
int Scan(const Page& page, int family, int format, const std::string& file) {
  auto scanner = std::make_shared<qx::testing::FakeSessionScannerState>();
  PageSource source(page);
  scanner->source = &source;
  QxSdkImplementation::Setup setup(qx::testing::SdkOpenOptions(0, ""),
                                   qx::testing::FakeSessionScanner::Factory(scanner));
  if (setup.m_pSuperScanner->Initialize() != 0) return -1;
  QxSdk::ScannerInfo& info = *setup.m_pScannerInfo;
  info.scanner_family = family;
  info.min_dpi = 50;
  info.physical_dpi = 600;
  info.min_width = info.min_length = 1;
  info.max_width = page.width * 2;  // 1/1200 inch
  info.max_length = page.length * 2;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(file, format);
  options.dpi = 600;
  options.width = family == 18 ? 0 : info.max_width;
  options.tif_compression = 1;
  QxSdkImplementation::GuardedState state;
  state.StartOperation(QxSdkImplementation::eScanning);
  return QxSdkImplementation::ScanOperation::Run(options, &setup, &state);
}

// The same pixels straight into our writer.
int WriteOnly(const Page& page, int format, const std::string& file) {
  QX::CAutoWriter writer;
  writer.options.formatType = format == 0 ? QX::eFileFormatJPG : QX::eFileFormatTIF;
  writer.options.tifCompression = 1;
  writer.options.jpegQuality = 75;
  std::snprintf(writer.options.filePath, sizeof writer.options.filePath, "%s", file.c_str());
  PageSource source(page);
  source.SetReceiver(&writer);
  int code = source.OpenDocument().code;
  code |= source.OpenPage(0).code;
  while (code == 0) {
    const QX::ImageTransferResult r = source.SendLine();
    code |= r.code;
    if (r.state != QX::eTransferLineSent) break;
  }
  code |= source.ClosePage().code;
  code |= source.CloseDocument().code;
  return code;
}

void BM_OneAgainstTwoPasses(benchmark::State& state) {
  const Page& page = A0Page();
  qx::bench::BenchFolder folder("qx_scan_passes_bench");
  // The peers' inputs: an uncompressed TIFF (our writer, no compression) and a PGM.
  {
    QX::CAutoWriter raw;
    raw.options.formatType = QX::eFileFormatTIF;
    std::snprintf(raw.options.filePath, sizeof raw.options.filePath, "%s", folder.File("raw.tif").c_str());
    PageSource source(page);
    source.SetReceiver(&raw);
    source.OpenDocument();
    source.OpenPage(0);
    while (source.SendLine().state == QX::eTransferLineSent) {
    }
    source.ClosePage();
    source.CloseDocument();
    std::FILE* pgm = std::fopen(folder.File("raw.pgm").c_str(), "wb");
    if (pgm == nullptr) return state.SkipWithError("no PGM");
    std::fprintf(pgm, "P5\n%d %d\n255\n", page.width, page.length);
    std::fwrite(page.pixels.data(), 1, page.pixels.size(), pgm);
    std::fclose(pgm);
  }
  const std::string tiffcp = "tiffcp -c lzw:2 '" + folder.File("raw.tif") + "' '" + folder.File("peer.tif") + "'";
  const std::string cjpeg =
      "cjpeg -quality 75 -outfile '" + folder.File("peer.jpg") + "' '" + folder.File("raw.pgm") + "'";

  std::vector<double> one[2], two[2], oneMb[2], twoMb[2], ours[2], peer[2];
  for (auto _ : state) {
    for (int f = 0; f < 2; ++f) {
      const int format = f == 0 ? 2 : 0;  // TIFF, JPEG
      const std::string ext = format == 2 ? ".tif" : ".jpg";
      int code = 0;
      const double s1 = Measure([&] { code |= Scan(page, 999, format, folder.File("one" + ext)); }).first;
      const double s2 = Measure([&] { code |= Scan(page, 18, format, folder.File("two" + ext)); }).first;
      const double s3 = Measure([&] { code |= WriteOnly(page, format, folder.File("ours" + ext)); }).first;
      const double s4 = Measure([&] { code |= std::system((format == 2 ? tiffcp : cjpeg).c_str()); }).first;
      const double m1 = Measure([&] { code |= Scan(page, 999, format, folder.File("one" + ext)); }, true).second;
      const double m2 = Measure([&] { code |= Scan(page, 18, format, folder.File("two" + ext)); }, true).second;
      if (code != 0) return state.SkipWithError("a scan or a peer failed");
      one[f].push_back(s1), oneMb[f].push_back(m1), two[f].push_back(s2), twoMb[f].push_back(m2);
      ours[f].push_back(s3), peer[f].push_back(s4);
    }
  }
  const char* names[2] = {"tif", "jpg"};
  for (int f = 0; f < 2; ++f) {
    const std::string n = names[f];
    state.counters[n + "_one_pass_s"] = Median(one[f]);
    state.counters[n + "_one_pass_peak_MiB"] = Median(oneMb[f]);
    state.counters[n + "_two_pass_s"] = Median(two[f]);
    state.counters[n + "_two_pass_peak_MiB"] = Median(twoMb[f]);
    state.counters[n + "_two_over_one"] = Median(two[f]) / Median(one[f]);
    state.counters[n + "_writer_s"] = Median(ours[f]);
    state.counters[n + "_writer_share_of_one_pass"] = Median(ours[f]) / Median(one[f]);
    state.counters[n + "_peer_s"] = Median(peer[f]);
    state.counters[n + "_writer_over_peer"] = Median(ours[f]) / Median(peer[f]);
  }
}
BENCHMARK(BM_OneAgainstTwoPasses)->Iterations(3)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
