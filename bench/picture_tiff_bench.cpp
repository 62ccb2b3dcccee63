// The calibration picture of a wide scan, 36,000 x 2,000 gray pixels, interleaved in one
// run with its peers:
//   save, load: CTiff's single-strip file beside libtiff writing and reading the same
//               uncompressed strip (one strip of 2,000 rows, read without chopping);
//               goal: our throughput at least libtiff's (ratio >= 1).
//   Adjust, RemoveDust and run-length coding (gray to runs and back) on the picture beside
//               memcpy of the same bytes; goal: Adjust at most 5 times memcpy.

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_folder.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/whole_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 36000;
constexpr int kHeight = 2000;

// A scan-like picture: a gray ramp across, dark bars and a few dust specks.
void MakeScan(CPicture& picture) {
  picture.MakePic(300, kWidth, kHeight, PIC_GRAY, 0, 200, 0);
  std::uint8_t* p = picture.Data();
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      int v = 60 + (x % 1000) / 6;
      if ((x / 300) % 7 == 0 && (y / 100) % 3 == 0) v = 20;
      if ((x * 7 + y * 13) % 9973 == 0) v = 0;
      p[static_cast<std::size_t>(y) * kWidth + x] = static_cast<std::uint8_t>(v);
    }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Work>
double Milliseconds(Work&& work) {
  const auto t0 = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool LibtiffSave(const CPicture& p, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.m_iWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const bool ok = TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(p.Data()), p.m_iReceived) == p.m_iReceived;
  TIFFClose(tif);
  return ok;
}

// Into a new buffer, as a loader hands one out (not cleared, as ours is not).
bool LibtiffLoad(const std::string& path, std::unique_ptr<std::uint8_t[]>& pixels, tmsize_t& size) {
  TIFF* tif = TIFFOpen(path.c_str(), "rc");  // one strip as written
  if (tif == nullptr) return false;
  size = TIFFStripSize(tif);
  pixels.reset(new std::uint8_t[static_cast<std::size_t>(size)]);
  const bool ok = TIFFReadEncodedStrip(tif, 0, pixels.get(), size) == size;
  TIFFClose(tif);
  return ok;
}

void BM_SaveAndLoad(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_pic_tiff_bench");
  CPicture picture;
  MakeScan(picture);
  const std::string ours = folder.File("ours.tif"), peer = folder.File("peer.tif");
  std::vector<double> saveOurs, saveInPlace, savePeer, loadOurs, loadPeer;
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> peerPixels;
    tmsize_t peerSize = 0;
    bool ok = true;
    saveOurs.push_back(Milliseconds([&] { ok &= SavePicAsTiff(&picture, ours.c_str()); }));
    // The same written straight into the file, as libtiff does: the cost of saving whole
    // (a new file renamed over the old) apart from the writer's own.
    CWholeFile::SetWriteInPlaceForMeasurement(true);
    saveInPlace.push_back(Milliseconds([&] { ok &= SavePicAsTiff(&picture, ours.c_str()); }));
    CWholeFile::SetWriteInPlaceForMeasurement(false);
    savePeer.push_back(Milliseconds([&] { ok &= LibtiffSave(picture, peer); }));
    CPicture loaded;
    loadOurs.push_back(Milliseconds([&] { LoadPicAsTiff(&loaded, ours.c_str()); }));
    loadPeer.push_back(Milliseconds([&] { ok &= LibtiffLoad(peer, peerPixels, peerSize); }));
    if (!ok || loaded.m_iReceived != picture.m_iReceived || peerSize != picture.m_iReceived ||
        std::memcmp(loaded.Data(), peerPixels.get(), static_cast<std::size_t>(peerSize)) != 0) {
      state.SkipWithError("a save or load failed");
      return;
    }
  }
  state.counters["save_ours_ms"] = Median(saveOurs);
  state.counters["save_ours_in_place_ms"] = Median(saveInPlace);
  state.counters["save_libtiff_ms"] = Median(savePeer);
  state.counters["save_ratio"] = Median(savePeer) / Median(saveOurs);
  state.counters["load_ours_ms"] = Median(loadOurs);
  state.counters["load_libtiff_ms"] = Median(loadPeer);
  state.counters["load_ratio"] = Median(loadPeer) / Median(loadOurs);
  state.counters["goal_ratio_min"] = 1.0;
}
BENCHMARK(BM_SaveAndLoad)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CorrectionsBesideMemcpy(benchmark::State& state) {
  CPicture source;
  MakeScan(source);
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(source.m_iReceived));
  std::vector<double> memcpyMs, adjust, dust, runs;
  for (auto _ : state) {
    memcpyMs.push_back(Milliseconds([&] { std::memcpy(copy.data(), source.Data(), copy.size()); }));
    benchmark::DoNotOptimize(copy.data());
    CPicture work;
    work.MakeCopy(source);
    adjust.push_back(Milliseconds([&] { work.Adjust(0, 5, 5, true, -1); }));
    work.MakeCopy(source);
    dust.push_back(Milliseconds([&] { work.RemoveDust(30.0, 3, 0, 0, kWidth, kHeight); }));
    work.MakeCopy(source);
    bool ok = true;
    runs.push_back(Milliseconds([&] { ok = work.ConvertGrayToBW(128) && work.ConvertBWtoGray(); }));
    if (!ok || work.m_iReceived != source.m_iReceived) {
      state.SkipWithError("run-length coding failed");
      return;
    }
  }
  const double m = Median(memcpyMs);
  state.counters["memcpy_ms"] = m;
  state.counters["adjust_ms"] = Median(adjust);
  state.counters["adjust_ratio"] = Median(adjust) / m;
  state.counters["adjust_goal_ratio_max"] = 5.0;
  state.counters["removedust_ms"] = Median(dust);
  state.counters["removedust_ratio"] = Median(dust) / m;
  state.counters["runs_ms"] = Median(runs);
  state.counters["runs_ratio"] = Median(runs) / m;
}
BENCHMARK(BM_CorrectionsBesideMemcpy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
