// The bar-code reading on a synthetic 600-dpi strip of the sheet (one camera, 12 by 4.7
// inches, 20 MB gray; the bar code 1.5 inches from the left, so the first windows fail),
// frame search to references, beside one pass summing the picture's bytes in the same
// run. Goal: the reading under 200 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/bench_clock.h"
#include "calibration/toolkit/bar_code_reader.h"
#include "testing/bar_code_sheet.h"

namespace {

using qx::bench::Median;

using Clock = std::chrono::steady_clock;

void BM_BarCodeReadingBesideASumOfTheBytes(benchmark::State& state) {
  qx::testing::BarCodeSheet sheet;
  sheet.resolution = 600;
  sheet.widthInch = 12.0;
  sheet.heightInch = 120 / 25.4;
  sheet.left = 1.5;
  sheet.top = 0.5;
  BarCodeData data;
  data.whiteLab[0] = 94.5;
  data.blackLab[0] = 26.5;
  data.it8Name = "R5SHEET";
  data.partNumberCode = 5;
  CPicture strip;
  if (!qx::testing::DrawBarCodeSheet(sheet, data, strip)) {
    state.SkipWithError("the strip could not be drawn");
    return;
  }
  const std::int64_t bytes = std::int64_t{strip.m_iWidth} * strip.m_iHeight;
  std::vector<double> reading, summing;
  bool allRead = true;
  for (auto _ : state) {
    CBarCodeReader reader;
    reader.Picture().MakeCopy(strip);
    const auto t0 = Clock::now();
    const int result = reader.ReadBarCode(false) == 0 ? reader.ParseBarCode() : -1;
    const auto t1 = Clock::now();
    std::uint64_t sum = 0;
    const std::uint8_t* p = strip.Data();
    for (std::int64_t i = 0; i < bytes; ++i) sum += p[i];
    benchmark::DoNotOptimize(sum);
    const auto t2 = Clock::now();
    allRead = allRead && result == 0 && reader.GetIT8() == "R5SHEET.it8";
    reading.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    summing.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (!allRead) state.SkipWithError("the strip was not read");
  const double r = Median(reading), s = Median(summing);
  state.counters["reading_ms"] = r;
  state.counters["byte_sum_ms"] = s;
  state.counters["ratio"] = r / s;
  state.counters["goal_reading_ms"] = 200.0;
  state.counters["picture_mb"] = bytes / 1e6;
}
BENCHMARK(BM_BarCodeReadingBesideASumOfTheBytes)->Iterations(20)->Repetitions(3)->UseRealTime();

}  // namespace
