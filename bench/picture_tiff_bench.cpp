// The calibration picture of a wide scan, 36,000 x 2,000 gray pixels, each side taking
// turns with its peer in one run:
//   save: CTiff's single-strip file beside libtiff writing the same uncompressed strip,
//         both from the one picture kept for the run, so that only the saves are timed;
//         each file read back by libtiff and compared with the picture first. Goal: our
//         throughput at least libtiff's (ratio >= 1).
//   load: our loader beside libtiff reading the strip into a new buffer, as each hands
//         one out; the two loads compared byte for byte.
//   Adjust (a stretch per column: a histogram and a table per column) beside its floor,
//         one histogram of the whole picture and one pass through one table, by thread
//         processor time; its output compared first with the plain per-column form.
//         Goal: at most 1.5 times the floor. RemoveDust and run-length coding (gray to runs
//         and back) are shown beside memcpy of the same bytes.

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/whole_file.h"

namespace {

using qx::bench::Median;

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

// The picture as a single strip read by libtiff: what a reader of either file gets.
bool LibtiffReadsPicture(const std::string& path, const CPicture& picture) {
  std::unique_ptr<std::uint8_t[]> pixels;
  tmsize_t size = 0;
  return LibtiffLoad(path, pixels, size) && size == picture.m_iReceived &&
         std::memcmp(pixels.get(), picture.Data(), static_cast<std::size_t>(size)) == 0;
}

void BM_Save(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_pic_tiff_bench");
  CPicture picture;
  MakeScan(picture);
  const std::string ours = folder.File("ours.tif"), peer = folder.File("peer.tif");
  if (!SavePicAsTiff(&picture, ours.c_str()) || !LibtiffSave(picture, peer) || !LibtiffReadsPicture(ours, picture) ||
      !LibtiffReadsPicture(peer, picture)) {
    state.SkipWithError("a save failed or its file does not hold the picture");
    return;
  }
  std::vector<double> saveOurs, saveInPlace, savePeer, cpuOurs, cpuPeer;
  // Wall time and the thread's processor time (the copies into the page cache, without
  // the waits the file system adds).
  const auto timed = [](std::vector<double>& wall, std::vector<double>* cpu, auto&& work) {
    const double c0 = qx::bench::ThreadSeconds();
    wall.push_back(Milliseconds(work));
    if (cpu != nullptr) cpu->push_back((qx::bench::ThreadSeconds() - c0) * 1e3);
  };
  bool ok = true, peerFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          timed(saveOurs, &cpuOurs, [&] { ok &= SavePicAsTiff(&picture, ours.c_str()); });
          // The same written straight into the file, as libtiff does: the cost of saving
          // whole (a new file renamed over the old) apart from the writer's own.
          CWholeFile::SetWriteInPlaceForMeasurement(true);
          timed(saveInPlace, nullptr, [&] { ok &= SavePicAsTiff(&picture, ours.c_str()); });
          CWholeFile::SetWriteInPlaceForMeasurement(false);
        },
        [&] { timed(savePeer, &cpuPeer, [&] { ok &= LibtiffSave(picture, peer); }); });
  }
  if (!ok || !LibtiffReadsPicture(ours, picture)) {
    state.SkipWithError("a save failed");
    return;
  }
  state.counters["save_ours_ms"] = Median(saveOurs);
  state.counters["save_ours_in_place_ms"] = Median(saveInPlace);
  state.counters["save_libtiff_ms"] = Median(savePeer);
  state.counters["save_ratio"] = Median(savePeer) / Median(saveOurs);
  state.counters["save_ratio_in_place"] = Median(savePeer) / Median(saveInPlace);
  state.counters["save_cpu_ratio"] = Median(cpuPeer) / Median(cpuOurs);
  state.counters["goal_ratio_min"] = 1.0;
}
BENCHMARK(BM_Save)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_pic_tiff_bench");
  CPicture picture;
  MakeScan(picture);
  const std::string ours = folder.File("ours.tif"), peer = folder.File("peer.tif");
  if (!SavePicAsTiff(&picture, ours.c_str()) || !LibtiffSave(picture, peer)) {
    state.SkipWithError("a save failed");
    return;
  }
  std::vector<double> loadOurs, loadPeer;
  bool ok = true, peerFirst = false;
  for (auto _ : state) {
    CPicture loaded;
    std::unique_ptr<std::uint8_t[]> peerPixels;
    tmsize_t peerSize = 0;
    qx::bench::InTurn(
        peerFirst, [&] { loadOurs.push_back(Milliseconds([&] { LoadPicAsTiff(&loaded, ours.c_str()); })); },
        [&] { loadPeer.push_back(Milliseconds([&] { ok &= LibtiffLoad(peer, peerPixels, peerSize); })); });
    ok = ok && loaded.m_iReceived == picture.m_iReceived && peerSize == picture.m_iReceived &&
         std::memcmp(loaded.Data(), peerPixels.get(), static_cast<std::size_t>(peerSize)) == 0;
  }
  if (!ok) {
    state.SkipWithError("a load failed or the two loads differ");
    return;
  }
  state.counters["load_ours_ms"] = Median(loadOurs);
  state.counters["load_libtiff_ms"] = Median(loadPeer);
  state.counters["load_ratio"] = Median(loadPeer) / Median(loadOurs);
}
BENCHMARK(BM_Load)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Adjust's plain form for the call below (gain 0, 5 % white, 5 % black, black stretch, all
// lines): a column at a time, its histogram, its white and black points, its table.
void PlainAdjust(CPicture& picture) {
  const int width = picture.m_iWidth, height = picture.m_iHeight;
  std::uint8_t* p = picture.Data();
  const std::int64_t target = std::int64_t{5} * height / 100;
  std::vector<std::uint32_t> bins(static_cast<std::size_t>(width) * 256);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ++bins[static_cast<std::size_t>(x) * 256 + p[static_cast<std::size_t>(y) * width + x]];
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(width) * 256);
  for (int x = 0; x < width; ++x) {
    const std::uint32_t* hist = bins.data() + static_cast<std::size_t>(x) * 256;
    int white = 1;
    std::int64_t sum = 0;
    for (int level = 255; level >= 0; --level) {
      sum += hist[level];
      if (sum >= target) {
        white = std::max(level - 1, 1);
        break;
      }
    }
    sum = 0;
    int k = 0;
    for (int level = 0; level <= 254; ++level) {
      sum += hist[level];
      k = level;
      if (sum >= target) break;
    }
    const int black = std::max(k + 1, 5) - 5;
    if (black == white) white = black + 10;
    for (int v = 0; v < 256; ++v)
      tables[static_cast<std::size_t>(x) * 256 + v] =
          static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{v - black} * 0 / (white - black), 0, 255));
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t& b = p[static_cast<std::size_t>(y) * width + x];
      b = tables[static_cast<std::size_t>(x) * 256 + b];
    }
}

// The floor of any stretch by histogram: one histogram of every byte, a table from it,
// every byte through the table.
void HistogramAndLookup(std::uint8_t* p, std::size_t n) {
  std::uint32_t hist[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++hist[p[i]];
  std::uint8_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(hist[v] > hist[255 - v] ? v : 255 - v);
  for (std::size_t i = 0; i < n; ++i) p[i] = table[p[i]];
}

void BM_AdjustBesideHistogramAndLookup(benchmark::State& state) {
  CPicture source;
  MakeScan(source);
  {
    CPicture ours, plain;
    ours.MakeCopy(source);
    plain.MakeCopy(source);
    ours.Adjust(0, 5, 5, true, -1);
    PlainAdjust(plain);
    if (std::memcmp(ours.Data(), plain.Data(), static_cast<std::size_t>(source.m_iReceived)) != 0) {
      state.SkipWithError("Adjust differs from the plain per-column stretch");
      return;
    }
  }
  CPicture work, floor;
  std::vector<double> adjust, lookup;
  bool peerFirst = false;
  for (auto _ : state) {
    work.MakeCopy(source);
    floor.MakeCopy(source);
    qx::bench::InTurn(
        peerFirst, [&] { adjust.push_back(qx::bench::Seconds([&] { work.Adjust(0, 5, 5, true, -1); }) * 1e3); },
        [&] {
          lookup.push_back(qx::bench::Seconds([&] {
            HistogramAndLookup(floor.Data(), static_cast<std::size_t>(floor.m_iReceived));
            benchmark::ClobberMemory();
          }) * 1e3);
        });
  }
  state.counters["adjust_ms"] = Median(adjust);
  state.counters["histogram_lookup_ms"] = Median(lookup);
  state.counters["ratio"] = Median(adjust) / Median(lookup);
  state.counters["goal_ratio_max"] = 1.5;
}
BENCHMARK(BM_AdjustBesideHistogramAndLookup)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CorrectionsBesideMemcpy(benchmark::State& state) {
  CPicture source;
  MakeScan(source);
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(source.m_iReceived));
  std::vector<double> memcpyMs, dust, runs;
  for (auto _ : state) {
    memcpyMs.push_back(Milliseconds([&] { std::memcpy(copy.data(), source.Data(), copy.size()); }));
    benchmark::DoNotOptimize(copy.data());
    CPicture work;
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
  state.counters["removedust_ms"] = Median(dust);
  state.counters["removedust_ratio"] = Median(dust) / m;
  state.counters["runs_ms"] = Median(runs);
  state.counters["runs_ratio"] = Median(runs) / m;
}
BENCHMARK(BM_CorrectionsBesideMemcpy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
