// The continuous scan's per-buffer work, each beside its peer in the same run:
//  - MedianFiltration (a selection over each 255-value window) on a 200,000-sample
//    background beside the insertion sort it replaces, with the same output. Goal: at
//    least 50 times faster.
//  - Split (de-interleave) and flat field of one 10-inch colour buffer at 600 dpi (6,000
//    pixels, 18,000 bytes) beside OpenCV's cv::multiply of the same bytes by the same
//    double factors with a scale of 1 into bytes, on one thread, by thread processor
//    time, taking turns; the planes and the buffer first checked byte for byte against
//    the plain loops. Goal: at least as fast as cv::multiply (time ratio <= 1).
//  - The recorder's frames per second of that buffer, opening, appending and closing the
//    file per frame (so the file is whole after each frame), beside one file held open.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/cont_scan_recording.h"

#ifdef QX_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;


void FillBackground(CContScan& scan, const std::vector<double>& values) {
  delete[] scan.m_ptrBackground;
  scan.m_ptrBackground = new double[values.size()];
  std::copy(values.begin(), values.end(), scan.m_ptrBackground);
  scan.m_iBackgroundLength = static_cast<int>(values.size());
  scan.m_Pic.m_BiC[0] = static_cast<int>(values.size());
}

void BM_MedianFiltrationBesideInsertionSort(benchmark::State& state) {
  constexpr int kSamples = 200'000;
  std::mt19937 random(200);
  std::vector<double> values(kSamples);
  for (double& v : values) v = 1.0 + static_cast<double>(random() % 40) / 8.0;  // ties, as factors have
  CContScan selection, sorting;
  std::vector<double> ours, peer;
  bool same = true;
  bool peerFirst = false;
  for (auto _ : state) {
    FillBackground(selection, values);
    FillBackground(sorting, values);
    // The two take turns to go first.
    const auto runOurs = [&] { ours.push_back(WallMicroseconds([&] { selection.MedianFiltration(); })); };
    const auto runPeer = [&] { peer.push_back(WallMicroseconds([&] { sorting.MedianFiltrationBySorting(); })); };
    qx::bench::InTurn(peerFirst, runOurs, runPeer);
    same = same && std::equal(selection.m_ptrBackground, selection.m_ptrBackground + kSamples, sorting.m_ptrBackground);
  }
  if (!same) state.SkipWithError("the selection differs from the insertion sort");
  state.counters["selection_ms"] = Median(ours) / 1000;
  state.counters["insertion_sort_ms"] = Median(peer) / 1000;
  state.counters["speedup"] = Median(peer) / Median(ours);
  state.counters["goal_speedup"] = 50;
}
BENCHMARK(BM_MedianFiltrationBesideInsertionSort)->Iterations(3)->UseRealTime();

constexpr int kPixels = 6000;  // 10 inches at 600 dpi
constexpr int kBytes = 3 * kPixels;

// An engine holding one colour buffer of kPixels and flat-field factors.
void PrepareColourBuffer(CContScan& scan) {
  scan.m_Pic.m_PicData = PIC_RGB;
  scan.TakePictureBuffer(kBytes);
  scan.m_iRawLength = kPixels;
  scan.m_Pic.m_iWidth = kPixels;
  scan.m_Pic.m_iWidth3 = kBytes;
  scan.m_Pic.m_iReceived = kBytes;
  scan.m_Pic.m_BiC[0] = kBytes;
  std::vector<double> factors(kBytes);
  std::mt19937 random(600);
  for (double& f : factors) f = 0.8 + static_cast<double>(random() % 1000) / 1000.0;
  FillBackground(scan, factors);
  scan.m_iBackgroundCount = scan.m_iBackgroundFrames + 1;
  for (int i = 0; i < kBytes; ++i) scan.m_Pic.Data()[i] = static_cast<std::uint8_t>(random());
}

// The plain loops of the split and the flat field, the form every faster one must match.
std::uint8_t PlainHeld(double v) {
  return static_cast<std::uint8_t>(static_cast<int>(std::min(std::max(v, 0.0), 255.0)));
}
void PlainSplitAndFlatField(std::vector<std::uint8_t>& buffer, const double* factor, std::vector<std::uint8_t> (&planes)[3]) {
  for (auto& plane : planes) plane.resize(kPixels);
  for (int i = 0; i < kPixels; ++i)
    for (int c = 0; c < 3; ++c) planes[c][static_cast<std::size_t>(i)] = buffer[static_cast<std::size_t>(3 * i + c)];
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kPixels; ++i) planes[c][static_cast<std::size_t>(i)] = PlainHeld(planes[c][static_cast<std::size_t>(i)] * factor[3 * i + c]);
  for (int j = 0; j < kBytes; ++j) buffer[static_cast<std::size_t>(j)] = PlainHeld(buffer[static_cast<std::size_t>(j)] * factor[j]);
}

void BM_SplitAndFlatFieldBesideOpenCV(benchmark::State& state) {
  CContScan scan;
  PrepareColourBuffer(scan);
  std::vector<std::uint8_t> raw(scan.m_Pic.Data(), scan.m_Pic.Data() + kBytes), copy(kBytes);
  const auto runOurs = [&] {
    std::memcpy(scan.m_Pic.Data(), raw.data(), kBytes);  // the read's delivery
    scan.SplitBuffer();
    scan.DoSelfAdjust();
    benchmark::ClobberMemory();
  };
  // Before any figure: the same bytes as the plain loops, planes and buffer.
  runOurs();
  {
    std::vector<std::uint8_t> buffer = raw;
    std::vector<std::uint8_t> planes[3];
    PlainSplitAndFlatField(buffer, scan.m_ptrBackground, planes);
    const std::uint8_t* ours[3] = {scan.GetBuffer(0), scan.GetBuffer(1), scan.GetBuffer(2)};
    bool same = std::memcmp(scan.m_Pic.Data(), buffer.data(), kBytes) == 0;
    for (int c = 0; c < 3; ++c) same = same && ours[c] != nullptr && std::memcmp(ours[c], planes[c].data(), kPixels) == 0;
    if (!same) {
      state.SkipWithError("the split or the flat field differs from the plain loops");
      return;
    }
  }
#ifdef QX_HAVE_OPENCV
  cv::setNumThreads(1);
  const cv::Mat source(1, kBytes, CV_8U, raw.data());
  const cv::Mat factors(1, kBytes, CV_64F, scan.m_ptrBackground);
  cv::Mat factors32;
  factors.convertTo(factors32, CV_32F);
  cv::Mat product(1, kBytes, CV_8U), product32(1, kBytes, CV_8U);
  constexpr int kRounds = 200;
  std::vector<double> ours, peer, peer32, copyUs;
  bool peerFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          ours.push_back(qx::bench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) runOurs();
          }) * 1e6 / kRounds);
        },
        [&] {
          peer.push_back(qx::bench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
              cv::multiply(source, factors, product, 1.0, CV_8U);
              benchmark::ClobberMemory();
            }
          }) * 1e6 / kRounds);
          peer32.push_back(qx::bench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
              cv::multiply(source, factors32, product32, 1.0, CV_8U);
              benchmark::ClobberMemory();
            }
          }) * 1e6 / kRounds);
          copyUs.push_back(qx::bench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
              std::memcpy(copy.data(), raw.data(), kBytes);
              benchmark::DoNotOptimize(copy.data());
              benchmark::ClobberMemory();
            }
          }) * 1e6 / kRounds);
        });
  }
  const double o = Median(ours), p = Median(peer);
  state.counters["split_flat_field_us"] = o;
  state.counters["cv_multiply_f64_us"] = p;
  state.counters["cv_multiply_f32_us"] = Median(peer32);
  state.counters["memcpy_us"] = Median(copyUs);
  state.counters["ratio"] = o / p;
  state.counters["ratio_f32"] = o / Median(peer32);
  state.counters["goal_ratio_max"] = 1.0;
#else
  for (auto _ : state) runOurs();
  state.SkipWithError("OpenCV not installed: no peer for the split and flat field");
#endif
}
BENCHMARK(BM_SplitAndFlatFieldBesideOpenCV)->Iterations(15)->UseRealTime();

void BM_RecorderFramesPerSecond(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_cont_scan_bench");
  CContScan scan;
  PrepareColourBuffer(scan);
  scan.InitializeReccorder();
  CContScanReccorder& recorder = *scan.Reccorder();
  recorder.m_sRecordFolder = folder.Path();
  constexpr int kFrames = 200;
  std::vector<double> perFrame, heldOpen;
  for (auto _ : state) {
    recorder.m_bStartRecording = true;
    recorder.Reccording();  // header and the first frame
    perFrame.push_back(WallMicroseconds([&] {
      for (int f = 1; f < kFrames; ++f) recorder.Reccording();
    }));
    recorder.m_bStopRecording = true;
    recorder.Reccording();
    ::unlink(recorder.m_sRecordFile.c_str());
    const std::string held = folder.File("held.osa");
    heldOpen.push_back(WallMicroseconds([&] {
      std::FILE* file = std::fopen(held.c_str(), "wb");
      for (int f = 1; f < kFrames; ++f) std::fwrite(scan.m_Pic.Data(), 1, kBytes, file);
      std::fclose(file);
    }));
    ::unlink(held.c_str());
  }
  const double o = Median(perFrame), p = Median(heldOpen);
  state.counters["open_per_frame_fps"] = (kFrames - 1) / (o / 1e6);
  state.counters["held_open_fps"] = (kFrames - 1) / (p / 1e6);
  state.counters["time_ratio"] = o / p;
  state.counters["frame_bytes"] = kBytes;
}
BENCHMARK(BM_RecorderFramesPerSecond)->Iterations(20)->UseRealTime();

}  // namespace
