// Replays the A0 600-dpi colour page of the page-store benchmark (19,866 x 28,087
// pixels, 1.67 GB) through the memory reader: at scale 1, turned by 90 degrees, scaled
// to 0.5 and turned by 0.3 degrees, with the page in memory and with a budget of a
// tenth of it (the rest in the cache file). In the same run it times libvips on the
// same pixels from a raw file: `vips rot`, `vips resize` and `vips rotate`, with its
// default thread pool and with one thread (the reader is one thread, one line at a
// time), beside a plain `vips copy` of the page as the floor of its file traffic.
//
// A quarter turn under the tenth budget crosses a column of tiles larger than the
// budget with every output line; the reader reads such lines a band at a time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"

namespace {

constexpr int kWidth = 19866;
constexpr int kLength = 28087;
constexpr std::int64_t kLineBytes = 3LL * kWidth;
constexpr std::int64_t kPageBytes = kLineBytes * kLength;

// Page line y: a smooth pattern with some texture, the same for the store and for vips.
void PageLine(int y, unsigned char* out) {
  for (int x = 0; x < kWidth; ++x) {
    out[3 * x + 0] = static_cast<unsigned char>((x + y) >> 4);
    out[3 * x + 1] = static_cast<unsigned char>((x * 3 + (y >> 2)) & 0xFF);
    out[3 * x + 2] = static_cast<unsigned char>((x ^ y) & 0xFF);
  }
}

using qx::bench::BenchFolder;

const std::string& Folder() {
  static const BenchFolder folder("qx_memory_reader_bench");
  return folder.Path();
}

// The stored page, one per budget (in tenths of the page), built on first use.
QX::CMemory& StoredPage(std::int64_t budgetTenths) {
  Folder();  // made first, so that it goes after the pages
  static std::map<std::int64_t, std::unique_ptr<QX::CMemory>> pages;
  auto& page = pages[budgetTenths];
  if (page == nullptr) {
    pages.clear();  // one 1.67 GB page at a time
    auto& fresh = pages[budgetTenths];
    const std::int64_t budget = kPageBytes * budgetTenths / 10;
    QX::SetPageStoreTotalMemory(static_cast<std::uint64_t>(2 * budget));  // 50 % of it
    fresh = std::make_unique<QX::CMemory>();
    fresh->m_writer.m_options.SetCachePath(Folder() + "/page.cache");
    QX::ImageTransferHeader header;
    header.colorDepth = QX::eColorDepthRGB24;
    header.width = kWidth;
    header.length = kLength;
    header.dpiX = header.dpiY = 600;
    fresh->m_writer.OpenPage(header);
    for (int y = 0; y < kLength; ++y) {
      PageLine(y, fresh->m_writer.GetLine());
      fresh->m_writer.SubmitLine();
    }
    fresh->m_writer.ClosePage();
    QX::SetPageStoreTotalMemory(0);
    return *fresh;
  }
  return *page;
}

// The end of the chain: one line buffer, nothing done with the lines but touching them.
class NullReceiver : public QX::IImageTransferReceiver {
 public:
  QX::ImageTransferResult OpenDocument() override { return {}; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_line.assign(static_cast<std::size_t>(QX::LineBytes(header.colorDepth, header.width)), 0);
    m_lines = 0;
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override {
    m_sum += m_line[m_lines % m_line.size()];
    ++m_lines;
    return {};
  }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

  std::int64_t m_lines = 0;
  std::uint64_t m_sum = 0;

 private:
  std::vector<unsigned char> m_line;
};

enum Replay : int { kScale1 = 0, kTurn90 = 1, kScale050 = 2, kRotate03 = 3 };

// mode: Replay; budgetTenths: the page budget in tenths of the page's bytes.
void BM_Replay(benchmark::State& state) {
  const auto mode = static_cast<Replay>(state.range(0));
  const std::int64_t budgetTenths = state.range(1);
  QX::CMemory& store = StoredPage(budgetTenths);
  NullReceiver receiver;
  std::int64_t lines = 0;
  std::int64_t outputLines = 0;
  for (auto _ : state) {
    QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
    reader.SetReceiver(&receiver);
    switch (mode) {
      case kScale1:
        break;
      case kTurn90:
        reader.m_options.m_dAngle = std::numbers::pi / 2;
        reader.m_options.m_dWidth = kLength;
        reader.m_options.m_dLength = kWidth;
        break;
      case kScale050:
        reader.m_options.m_dScale = 0.5;
        break;
      case kRotate03: {
        reader.m_options.m_dAngle = 0.3 * std::numbers::pi / 180.0;
        double w = 0, h = 0;
        reader.GetDimensions(reader.m_options.m_dAngle, w, h);
        reader.m_options.m_dWidth = w;
        reader.m_options.m_dLength = h;
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if (reader.OpenPage(0).code != 0) {
      state.SkipWithError("OpenPage failed");
      break;
    }
    outputLines = reader.GetOutputHeader().length;
    lines = 0;
    while (lines < outputLines) {
      const QX::ImageTransferResult r = reader.SendLine();
      if (r.code != 0 || r.state != 0) break;
      ++lines;
    }
    reader.SendFlush();
    reader.ClosePage();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  benchmark::DoNotOptimize(receiver.m_sum);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["page_MB"] = kPageBytes / 1e6;
  state.counters["budget_MB"] = kPageBytes * budgetTenths / 10 / 1e6;
  state.SetBytesProcessed(state.iterations() * kPageBytes);  // the stored page, replayed whole
}

// The same pixels for libvips: a raw file, wrapped once (untimed) into libvips' own
// format, which it maps from the file as it is.
std::string VipsPage() {
  static const std::string path = [] {
    const std::string raw = Folder() + "/page.raw";
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (f == nullptr) return std::string();
    std::vector<unsigned char> line(kLineBytes);
    for (int y = 0; y < kLength; ++y) {
      PageLine(y, line.data());
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    const std::string v = Folder() + "/page.v";
    const std::string command = "vips rawload '" + raw + "' '" + v + "' " + std::to_string(kWidth) + " " +
                                std::to_string(kLength) + " 3 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::string();
    std::filesystem::remove(raw);
    return v;
  }();
  return path;
}

// op: 0 copy, 1 rot d90, 2 resize 0.5, 3 rotate 0.3 (bilinear); threads: 0 default, 1 one.
void BM_Vips(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string in = VipsPage();
  if (in.empty()) {
    state.SkipWithError("vips could not load the raw page");
    return;
  }
  const std::string out = Folder() + "/out.v";
  static const char* const kOps[] = {"copy '%s' '%s'", "rot '%s' '%s' d90", "resize '%s' '%s' 0.5",
                                     "rotate '%s' '%s' 0.3 --interpolate bilinear --background 255"};
  char command[2048];
  std::snprintf(command, sizeof command, kOps[op], in.c_str(), out.c_str());
  const std::string line = std::string(threads == 1 ? "VIPS_CONCURRENCY=1 " : "") + "vips " + command;
  for (auto _ : state) {
    std::filesystem::remove(out);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("vips failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(state.iterations() * kPageBytes);
}

BENCHMARK(BM_Replay)
    ->ArgNames({"mode", "budget_tenths"})
    ->Args({kScale1, 20})
    ->Args({kTurn90, 20})
    ->Args({kScale050, 20})
    ->Args({kRotate03, 20})
    ->Args({kScale1, 1})
    ->Args({kTurn90, 1})
    ->Args({kScale050, 1})
    ->Args({kRotate03, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Vips)
    ->ArgNames({"op", "threads"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
