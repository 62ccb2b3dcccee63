// The light-profile area in the same run as its yardsticks:
//   AreaSumming: 1,200 RGB lines of a 60-inch scanner at 1200 dpi (72,000 pixels, 216,000
//     bytes a line, eight cameras of 9,000 pixels with twelve sub-segments each) added
//     into the area sums with the dust walk, and plainly, beside memcpy of the same lines
//     and numpy's add.reduce(axis=0) over the same 1,200 x 216,000 bytes (timed inside
//     python); and beside the rate at which the tests' optics model serves such lines.
//     Both sides by their thread's processor time, in turn, best of five a round.
//     Goals: the dust walk not slower than numpy, and faster than the model's line rate.
//   ScratchRemoval: the white scratch removal of a patch picture column by column (the
//     column read 1 row apart) beside the same removal in strips of 64 columns copied
//     into a column-major block, in turn; both give the same picture. Under cachegrind,
//     --benchmark_filter=ScratchRemoval/300 gives both orders' cache misses together.
//   AreaScanPeakMemory: the peak resident memory one classic area scan adds (colour and
//     gray of a 24-inch, 300-dpi sheet-fed scanner through the fake scanner) beside the
//     picture and sum buffers it must hold.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "bench/numpy_peer.h"
#include "testing/python_oracle.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_sheet_areas.h"
#include "testing/fake_clock.h"

namespace {

using qx::testing::Bytes;

// ---- Peak memory of one area scan (run first: the process peak is still low) ----

constexpr int kScanHandle = 2;
constexpr int kScanDpi = 300;
constexpr int kScanPixels = 24 * kScanDpi;
constexpr int kChunkLines = 50;

std::int64_t PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_AreaScanPeakMemory(benchmark::State& state) {
  qx::bench::FakeScannerSession session("qx_area_bench");
  Bytes c0(255, 0), c1(255, 0), c3(255, 0), c6(255, 0);
  c0[3] = c1[3] = c3[3] = c6[3] = 250;
  QX::PutBe32(&c0[60], 5);
  QX::PutBe32(&c0[191], 0x80000000u);  // no motor: the paper waits end at once
  QX::PutBe32(&c1[4], 1);              // sheet-fed CCD
  c1[8] = 1;
  c1[19] = 1;
  QX::PutBe32(&c1[24], 3 * kScanPixels * kChunkLines);
  QX::PutBe32(&c1[28], 24 * 1200);
  c1[66] = 80;
  c1[128] = 255;
  QX::PutBe32(&c3[8], kScanDpi);
  QX::PutBe16(&c6[15], kScanPixels);
  for (auto [page, data] : {std::pair{0xC0, c0}, std::pair{0xC1, c1}, std::pair{0xC3, c3}, std::pair{0xC6, c6}})
    session.fake.SetInquiryPage(static_cast<std::uint8_t>(page), data);
  Bytes status(32, 0);
  status[1] = 0x30;
  session.fake.SetReadData(0x80, 0, status);
  qx::testing::OpticsCameraLayout camera;
  camera.pixels = camera.usableEnd = kScanPixels;
  auto model = qx::testing::MakeOpticsModel({camera}, 3);
  model->SetNoise(1.0);
  model->SetSheet(std::make_shared<qx::testing::CalibrationSheetAreas>(
      qx::testing::CalibrationSheetAreas::WhiteThenBlack(7.5, 3.0, 6.0)));
  model->SetCameraCountsInBytes(true);
  model->Attach(session.fake);
  if (!session.Open(kScanHandle, false)) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  double added = 0.0, buffers = 0.0, wall = 0.0;
  for (auto _ : state) {
    qx::testing::FakeClock clock;
    CScanner scanner(clock);
    scanner.SetScannerHandle(kScanHandle);
    tBasicCalibrationSettings settings;
    settings.m_iLightProfileMethod = 0;
    CPCAidedBasicCalibration object(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
    std::snprintf(object.m_szProgramPath, sizeof object.m_szProgramPath, "%s/", session.Folder().c_str());
    object.m_pSettings = &settings;
    const std::int64_t before = PeakResidentKb();
    int result = 0;
    wall = qx::bench::WallMicroseconds([&] {
      result = object.SetUpBuffers(kScanModeColor);
      if (result == 0) result = object.ScanBlackWhiteArea();
    });
    added = static_cast<double>(PeakResidentKb() - before) / 1024.0;
    buffers = static_cast<double>(object.m_Pic.m_iLength + 8 * 3 * static_cast<std::int64_t>(object.m_iAreaBufferLength) *
                                                              static_cast<std::int64_t>(sizeof(std::int32_t))) /
              (1024.0 * 1024.0);
    if (result != 0 || object.m_iCountLine_White_RGB <= 0 || object.m_iCountLine_Black_GRAY <= 0)
      state.SkipWithError("the area scan did not read both areas");
  }
  state.counters["peak_rss_added_MB"] = added;
  state.counters["picture_and_sums_MB"] = buffers;
  state.counters["scan_ms"] = wall / 1000.0;
}
BENCHMARK(BM_AreaScanPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Summing and scratch removal ----

constexpr int kLines = 1200;
constexpr int kCameras = 8;
constexpr int kCameraPixels = 9000;
constexpr int kPixels = kCameras * kCameraPixels;
constexpr int kRowBytes = 3 * kPixels;
constexpr int kSubsegments = 12;
constexpr int kRepeats = 5;

// A black area's byte: level 10 with a little noise, no specks (its numpy twin is in
// BM_AreaSumming).
std::uint8_t BlackByte(int row, int i) { return static_cast<std::uint8_t>(10 + (row * 31 + i * 7) % 3); }

void BM_AreaSumming(benchmark::State& state) {
  std::vector<std::uint8_t> lines(static_cast<std::size_t>(kLines) * kRowBytes);
  for (int r = 0; r < kLines; ++r)
    for (int i = 0; i < kRowBytes; ++i) lines[static_cast<std::size_t>(r) * kRowBytes + i] = BlackByte(r, i);
  std::vector<std::uint8_t> copy(lines.size());
  std::vector<std::int32_t> sums(kRowBytes);
  const int cameraPixels[kCameras] = {kCameraPixels, kCameraPixels, kCameraPixels, kCameraPixels,
                                      kCameraPixels, kCameraPixels, kCameraPixels, kCameraPixels};
  std::vector<std::uint16_t> layout(kCameras * kSubsegments, kCameraPixels / kSubsegments);
  // All the lines in one call, as the area reader hands over a chunk.
  const auto sum = [&](bool dust) {
    std::fill(sums.begin(), sums.end(), 0);
    CPCAidedBasicCalibration::DustReduceRows(sums.data(), lines.data(), kLines, kRowBytes, 3, cameraPixels, kCameras,
                                             dust ? layout.data() : nullptr, dust ? kSubsegments : 0, 3 * 12, 2.5);
  };
  const auto threadUs = [](auto&& work) { return qx::bench::Seconds(work) * 1e6; };
  double dust = 1e30, plain = 1e30, memcpyUs = 1e30, peer = 1e30, numpyValue = -1.0;
  bool numpyFirst = false;
  for (auto _ : state) {
    const auto ours = [&] {
      for (int r = 0; r < kRepeats; ++r) {
        plain = std::min(plain, threadUs([&] { sum(false); }));
        memcpyUs = std::min(memcpyUs, threadUs([&] { std::memcpy(copy.data(), lines.data(), lines.size()); }));
        benchmark::DoNotOptimize(copy.data());
        dust = std::min(dust, threadUs([&] { sum(true); }));
      }
    };
    const auto numpy = [&] {
      const double us = qx::bench::NumpyAxis0Microseconds("np.add.reduce(a, axis=0, dtype=np.int32)", kLines, kRowBytes,
                                                          kRepeats, numpyValue, "10 + (k * 31 + i * 7) % 3", true);
      if (us >= 0) peer = std::min(peer, us);
    };
    qx::bench::InTurn(numpyFirst, ours, numpy);
  }
  // The lines have no specks: the dust walk must give the plain sums.
  sum(false);
  const std::int32_t plainValue = sums[12345];
  sum(true);
  if (sums[12345] != plainValue) state.SkipWithError("the dust walk changed a speckless column");
  if (peer < 1e30 && numpyValue != plainValue) state.SkipWithError("the sums differ from numpy's");

  // The optics model's line rate for lines of the same width.
  std::vector<qx::testing::OpticsCameraLayout> cameras(kCameras);
  for (auto& c : cameras) c.pixels = c.usableEnd = kCameraPixels;
  auto model = qx::testing::MakeOpticsModel(cameras, 5);
  model->SetNoise(1.0);
  constexpr int kModelLines = 20;
  const double modelUs = qx::bench::WallMicroseconds([&] { benchmark::DoNotOptimize(model->Lines(kModelLines, true)); });

  state.counters["dust_walk_us"] = dust;
  state.counters["plain_sum_us"] = plain;
  state.counters["memcpy_us"] = memcpyUs;
  state.counters["dust_walk_over_memcpy"] = dust / memcpyUs;
  state.counters["dust_walk_lines_per_s"] = kLines / (dust * 1e-6);
  state.counters["model_lines_per_s"] = kModelLines / (modelUs * 1e-6);
  if (peer < 1e30) {
    state.counters["numpy_us"] = peer;
    state.counters["numpy_over_dust_walk"] = peer / dust;
    state.counters["goal_numpy_over_dust_walk"] = 1.0;
  } else {
    state.SetLabel("python3 with numpy is not available");
  }
}
BENCHMARK(BM_AreaSumming)->Iterations(4)->Unit(benchmark::kMillisecond);

// A white patch picture: levels near 200 with scratches (columns dark for a run of rows)
// and dust (single dark samples), `rows` x `bytes`.
std::vector<std::uint8_t> PatchPicture(int rows, int bytes) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(rows) * bytes);
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < bytes; ++i) {
      int v = 198 + (r * 7 + i * 13) % 5;
      if (i % 997 == 3 && r > rows / 3 && r < rows / 2) v = 90;  // scratch
      if ((r * 131 + i * 17) % 4099 == 0) v = 30;                // dust
      p[static_cast<std::size_t>(r) * bytes + i] = static_cast<std::uint8_t>(v);
    }
  return p;
}

void ByColumn(std::uint8_t* picture, int rows, int bytes) {
  for (int x = 0; x < bytes; ++x) CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(picture + x, rows, bytes, 5);
}

void ByStrip(std::uint8_t* picture, int rows, int bytes, std::vector<std::uint8_t>& block) {
  constexpr int kStrip = 64;
  block.resize(static_cast<std::size_t>(rows) * kStrip);
  for (int x0 = 0; x0 < bytes; x0 += kStrip) {
    const int n = std::min(kStrip, bytes - x0);
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t* row = picture + static_cast<std::size_t>(r) * bytes + x0;
      for (int c = 0; c < n; ++c) block[static_cast<std::size_t>(c) * rows + r] = row[c];
    }
    for (int c = 0; c < n; ++c)
      CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(block.data() + static_cast<std::size_t>(c) * rows, rows, 1, 5);
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* row = picture + static_cast<std::size_t>(r) * bytes + x0;
      for (int c = 0; c < n; ++c) row[c] = block[static_cast<std::size_t>(c) * rows + r];
    }
  }
}

// The cleaning's order (column by column, down the picture's stride) beside strips of 64
// columns copied out to rows and back, in turn on fresh copies of the picture; ratio =
// strips' time / by column's.
void BM_ScratchRemoval(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), bytes = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> source = PatchPicture(rows, bytes);
  std::vector<std::uint8_t> byColumn, byStrip, block;
  double column = 1e30, strip = 1e30;
  bool stripFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        stripFirst,
        [&] {
          byColumn = source;
          column = std::min(column, qx::bench::WallMicroseconds([&] { ByColumn(byColumn.data(), rows, bytes); }));
        },
        [&] {
          byStrip = source;
          strip = std::min(strip, qx::bench::WallMicroseconds([&] { ByStrip(byStrip.data(), rows, bytes, block); }));
        });
  }
  if (byColumn != byStrip) state.SkipWithError("the two orders differ");
  state.counters["by_column_us"] = column;
  state.counters["strips_of_64_us"] = strip;
  state.counters["by_column_MB_per_s"] = static_cast<double>(source.size()) / column;
  state.counters["strips_MB_per_s"] = static_cast<double>(source.size()) / strip;
  state.counters["ratio"] = strip / column;
}
// A 1-inch patch at 1200 dpi across 10 inches (RGB), and a small one for cachegrind.
BENCHMARK(BM_ScratchRemoval)
    ->Args({1200, 3 * 12000})
    ->Args({300, 3 * 2000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
