// The lens correction and the basic calibration task in the same run as their yardsticks:
//   analysis: the lens analysis (gray pivot, saturation counts, camera parts, the
//     centimetre-line finder, gap filling, area factors, the X factor) of a rendered ruler
//     stripe of a 54-inch scanner at 600 dpi (8 cameras of 4,050 pixels, 2 inches high),
//     beside one pass that sums the picture's bytes; goal: at most 20 times the pass. The
//     test object is kept from run to run, as the basic calibration keeps it.
//   task: the calibration task on the fake network scanner -- set-up, the analogue half of
//     the sequence of a sheet-fed CCD scanner, the lens correction with its ruler scan,
//     the mode restore and the result keys -- its host processor time beside the 667
//     seconds the run plans for the task; goal: below 1 %.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "bench/sheet_fed_ccd_fake.h"
#include "calibration/basic/task_calibrate_basic.h"
#include "calibration/toolkit/calibration_ini.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"
#include "testing/ruler_stripe.h"

namespace {

using qx::bench::Median;
using qx::bench::Seconds;
using qx::testing::Bytes;

constexpr int kDpi = 600;
constexpr int kCameras = 8;
constexpr int kCameraPixels = 4050;  // 8 x 4,050 pixels: 54 inches at 600 dpi

void BM_LensAnalysis(benchmark::State& state) {
  qx::testing::RulerStripe ruler = qx::testing::NominalRuler(kDpi, kCameras, kCameraPixels, 1.0);
  ruler.firstMarkCm = 0.6;  // every camera's first mark inside its first area
  CPicture source;
  if (!qx::testing::RenderRulerStripe(ruler, source)) {
    state.SkipWithError("no picture");
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(source.m_iReceived);
  std::vector<double> pass, analysis;
  bool ok = true;
  CLensCorrection lens;
  lens.m_Facts.cameras = kCameras;
  lens.m_Facts.physicalResolution = kDpi;
  lens.m_bVerifyOnly = true;
  bool peerFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          // The analysis takes its picture's buffer over and paints into it: a fresh copy.
          // The test object lives on, as the basic calibration keeps it.
          CPicture copy;
          copy.MakeCopy(source);
          analysis.push_back(Seconds([&] { lens.AnalyzePic(&copy); }));
          ok = ok && lens.m_bResult;
        },
        [&] {
          std::uint64_t sum = 0;
          pass.push_back(Seconds([&] {
            const std::uint8_t* p = source.Data();
            for (std::size_t i = 0; i < bytes; ++i) sum += p[i];
            benchmark::DoNotOptimize(sum);
          }));
        });
  }
  if (!ok) state.SkipWithError("the analysis failed");
  const double p = Median(pass), a = Median(analysis);
  state.counters["sum_pass_ms"] = p * 1e3;
  state.counters["picture_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["analysis_ms"] = a * 1e3;
  // The first run of a new test object also pays for its camera pictures' fresh pages.
  state.counters["first_analysis_ms"] = analysis.empty() ? 0.0 : analysis.front() * 1e3;
  state.counters["ratio"] = a / p;
  state.counters["goal_ratio_max"] = 20.0;
}
BENCHMARK(BM_LensAnalysis)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kHandle = 2;
constexpr int kTaskCameraPixels = 7000;
constexpr int kTaskCameras = 4;
constexpr double kPlannedSeconds = 667.0;

struct TaskSetup {
  TaskSetup() {
    qx::bench::SheetFedCcdPages pages(kTaskCameras, kTaskCameraPixels, kDpi);
    QX::PutBe32(&pages.c1[24], 1 << 22);
    QX::PutBe32(&pages.c1[28], kTaskCameras * kTaskCameraPixels * 1200 / kDpi);
    pages.c1[86] = 1;  // lens correction
    pages.Install(session.fake);
    Bytes counts;
    for (int c = 0; c < kTaskCameras; ++c)
      counts.insert(counts.end(), {static_cast<std::uint8_t>(kTaskCameraPixels >> 8), static_cast<std::uint8_t>(kTaskCameraPixels)});
    counts.resize(16, 0);
    session.fake.SetReadData(0xFF, 2, counts);
    // The ruler stripe the lens correction scans: 2 inches at 600 dpi.
    qx::testing::RulerStripe ruler = qx::testing::NominalRuler(kDpi, kTaskCameras, kTaskCameraPixels, 1.0);
    ruler.firstMarkCm = 0.6;
    CPicture picture;
    if (qx::testing::RenderRulerStripe(ruler, picture))
      session.fake.SetScanPage(Bytes(picture.Data(), picture.Data() + picture.m_iReceived),
                               static_cast<std::size_t>(100) * picture.m_iWidth);
    opened = session.Open(kHandle, false);
  }
  qx::bench::FakeScannerSession session{"qx_lens_bench"};
  bool opened = false;
};

class NullSink : public CResultBase {
 public:
  bool Write(const char*, const char*, const char*) override {
    ++writes;
    return true;
  }
  bool Initialized() override { return true; }
  void SetDelayUpdate(bool) override {}
  int writes = 0;
};

// Against a fixed limit, not a peer: the seconds the run plans for the task, so there is
// nothing to run in turn with it.
void BM_TaskHostTime(benchmark::State& state) {
  static TaskSetup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<double> host;
  bool ok = true;
  for (auto _ : state) {
    qx::testing::FakeClock clock;  // the waits are counted, not slept
    CScanner scanner(clock);
    scanner.SetScannerHandle(kHandle);
    NullSink sink;
    CTaskCalibrateBasic task;
    task.m_pScanner = &scanner;
    task.m_sTaskName = "CalibrateBasic";
    task.SetClock(clock);
    task.SetCalibrationServices(basic_calibration::DefaultEngines(), clock);
    task.SetSaveResult(true, &sink);
    task.SetPath((setup.session.Folder() + "/").c_str());
    // The light-profile half is not in this build: the analogue half, then the lens
    // correction as the task runs it.
    task.m_Settings.m_bDoAnalogCalibrationOnly = true;
    int result = 0;
    host.push_back(Seconds([&] {
      result = task.Setup();
      if (result == 0) result = task.Calibrate();
      if (result == 0) result = task.DoLensCorrection();
      task.PostTask();
      task.SaveResultSpecial();
    }));
    if (result != 0 || sink.writes == 0) {
      std::fprintf(stderr, "task result %d (0x%X), %d keys\n", result, static_cast<unsigned>(result), sink.writes);
      ok = false;
    }
  }
  if (!ok) state.SkipWithError("the task did not succeed");
  const double h = Median(host);
  state.counters["host_cpu_s"] = h;
  state.counters["planned_s"] = kPlannedSeconds;
  state.counters["ratio_percent"] = 100.0 * h / kPlannedSeconds;
  state.counters["goal_percent_max"] = 1.0;
}
BENCHMARK(BM_TaskHostTime)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
