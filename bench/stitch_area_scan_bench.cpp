// The stitch-area scan's copy of one buffer into its picture parts beside memcpy of the
// same rows, in the same run: a band of 8 cameras of 8,100 gray pixels at 1200 dpi (a
// line of 64,800 bytes), 64 lines a buffer, 7 parts of 2,400 pixels. Three memcpy
// figures: the buffer's whole rows (what the scan delivered), the bytes the parts take
// as one block, and the same row pieces copied piece by piece into the parts (the floor
// for a copy that cuts rows). Goal: ours at most 1.5 x memcpy of the rows.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "calibration/stitching/stitch_area_scan.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kCameras = 8;
constexpr int kCameraPixels = 8100;
constexpr int kLine = kCameras * kCameraPixels;
constexpr int kDpi = 1200;
constexpr int kRows = 64;
constexpr int kPartWidth = 2 * kDpi;

void BM_CopyPicturePartPerBuffer(benchmark::State& state) {
  CStitchAreaScan area;
  area.m_iWidth = kPartWidth;
  area.m_iResolution = kDpi;
  area.m_iNumberOfParts = kCameras - 1;
  CPicture& buffer = area.m_Picture;
  buffer.Allocate_Pix(kLine, kRows, kDpi, PIC_GRAY);
  for (int c = 0; c < kCameras; ++c) buffer.SetPixCamera(c, kCameraPixels);
  for (int i = 0; i < kLine * kRows; ++i) buffer.Data()[i] = static_cast<std::uint8_t>(i * 7);
  buffer.m_iReceived = kLine * kRows;
  buffer.m_iWidth = kLine;
  for (int n = 0; n < area.m_iNumberOfParts; ++n) {
    CPicture& part = area.m_pPictureParts[n];
    // Room for one buffer and a little more.
    part.Allocate(2.0, 0.1, kDpi, PIC_GRAY);
    part.SetPixCamera(n, kPartWidth / 2);
    part.SetPixCamera(n + 1, kPartWidth / 2);
    part.CalculateWidth();
  }
  const std::size_t bytes = static_cast<std::size_t>(area.m_iNumberOfParts) * kPartWidth * kRows;
  std::vector<std::uint8_t> target(bytes);
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(kLine) * kRows);
  std::vector<double> copy, whole, pieces, ours;
  for (auto _ : state) {
    whole.push_back(WallMicroseconds([&] {
      std::memcpy(rows.data(), buffer.Data(), rows.size());
      benchmark::DoNotOptimize(rows.data());
      benchmark::ClobberMemory();
    }));
    pieces.push_back(WallMicroseconds([&] {
      for (int n = 0; n < area.m_iNumberOfParts; ++n) {
        std::uint8_t* to = area.m_pPictureParts[n].Data();
        const std::uint8_t* from = buffer.Data() + (n + 1) * kCameraPixels - kPartWidth / 2;
        for (int y = 0; y < kRows; ++y) std::memcpy(to + y * kPartWidth, from + y * kLine, kPartWidth);
      }
      benchmark::ClobberMemory();
    }));
    copy.push_back(WallMicroseconds([&] {
      std::memcpy(target.data(), buffer.Data(), bytes);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }));
    for (int n = 0; n < area.m_iNumberOfParts; ++n) area.m_pPictureParts[n].m_iReceived = 0;
    bool stop = false;
    ours.push_back(WallMicroseconds([&] { area.CopyPicturePart(stop); }));
    if (area.m_pPictureParts[6].m_iHeight != kRows) state.SkipWithError("a part did not take every row");
  }
  const double c = Median(copy), w = Median(whole), p = Median(pieces), o = Median(ours);
  state.counters["memcpy_rows_us"] = w;
  state.counters["memcpy_part_bytes_us"] = c;
  state.counters["memcpy_pieces_us"] = p;
  state.counters["copy_picture_part_us"] = o;
  state.counters["ours_vs_memcpy_rows"] = o / w;
  state.counters["ours_vs_memcpy_part_bytes"] = o / c;
  state.counters["ours_vs_memcpy_pieces"] = o / p;
  state.counters["goal_vs_memcpy_max"] = 1.5;
}
BENCHMARK(BM_CopyPicturePartPerBuffer)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
