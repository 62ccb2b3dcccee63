// Whole calibration runs as a host makes them: the installed header's entry points, the
// runner's real task list and engines (no stand-ins), on the calibration scanner model of
// a family (testing/), on the system clock sped up. One table of families and runs; each
// row holds the result the run ends with today and the task it ends in, so a row that
// starts to get further fails and is moved on.
//
// Every run is checked for what a host sees: its result, the log's "Tasks:" line against
// the family's list and which of them ran, the countdown ending at 0, the result file read
// with python3's strict configparser (every section a task of the "Tasks:" line), the
// scanner released, no thread left, and, for the runs started with the host's backup and
// restore, the special flash restored byte for byte.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/runner/calibration_entry_points.h"
#include "calibration/runner/cis_basic_checks.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/cancel.h"
#include "access/models/model_types.h"
#include "access/scan_api.h"
#include "runtime/result_codes.h"
#include "testing/calibration_host.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_colour.h"
#include "testing/fake_calibration_flash.h"
#include "testing/software_scanner_firmware.h"
#include "testing/calibration_model_fixture.h"
#include "testing/python_oracle.h"

namespace {

using qx::testing::CalibrationScannerModel;
using qx::testing::ModelFault;
using qx::testing::ModelSheet;

// ---- The host's callbacks ----

using qx::testing::CalibrationHost;

std::mutex g_lock;
CalibrationScannerModel* g_model = nullptr;
std::map<int, qx::testing::Bytes> g_backup;
int g_restores = 0;

// The host's own backup and restore of the calibration: the special flash's data sets.
int HostBackup() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_backup.clear();
  for (int type = 0; type < 16; ++type)
    if (g_model->Flash().Has(type)) g_backup[type] = g_model->Flash().Get(type);
  return 0;
}
int HostRestore() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_restores;
  g_model->Flash().Clear();
  for (const auto& [type, bytes] : g_backup) g_model->Flash().Set(type, bytes);
  return 0;
}

// ---- The table ----

enum class RunKind { kFull, kMechanical, kDump };

constexpr int kOk = 0;
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

struct tCase {
  const char* name;
  int family;
  RunKind run;
  ModelSheet sheet;
  ModelFault fault;
  const char* faultAtTask;  // the fault from this task on
  int cancelAtStep;         // the host cancels at this countdown step (0: never)
  int result;               // what the run ends with
  const char* lastTask;     // the last task the run starts; null: all
  const char* why;          // where a run ends early, and why
};

std::string Name(const tCase& c) { return c.name; }

// How much faster than real time a run's clock goes. A step of the stitch and alignment
// loop takes some 65 ms of processor time under the sanitizers; its camera motors stop on a
// rolling mean of 50 steps, which must not lag so far behind that they overshoot the
// loop's 0.1 px targets, so a run that adjusts goes 4 times as fast (a step then lasts about
// 260 ms of its time, a scanner's 100 ms pace or a little more); the others 20 times.
constexpr int kSpeed = 20;
constexpr int kAdjustingSpeed = 4;
// How near the K-plates' reference height (600 dpi pixels) the adjustment brings a camera.
constexpr double kConvergedPx = 0.35;

const char* const kHarloFull =
    "BackupCalibration, InitializeScanner, ReadBarCode, CalibrateBasic, OscilloscopeStitchAndAlignment, "
    "CalibrationColor, ";
const char* const kHarloMechanical =
    "BackupCalibration, InitializeScanner, ReadBarCode, OscilloscopeStitchAndAlignment, ";
const char* const kBilumeFull =
    "BackupCalibration, InitializeScanner, ReadBarCode, CalibrateBasic, CalibrateAlignment, SetColorMatrices, ";
const char* const kBilumeMechanical = "BackupCalibration, InitializeScanner, ReadBarCode, CalibrateAlignment, ";
const char* const kQuarroFull =
    "BackupCalibration, InitializeScanner, ReadBarCode, CalibrateBasic, CalibrateAlignment, CalibrationColor, ";

const char* TaskLine(int family, RunKind run) {
  const bool full = run == RunKind::kFull;
  if (family >= 28 && family <= 30) return full ? kHarloFull : kHarloMechanical;
  if (family >= 33 && family <= 35) return full ? kQuarroFull : kBilumeMechanical;
  return full ? kBilumeFull : kBilumeMechanical;
}

// A run that reaches the camera adjustment of the stitch and alignment task.
bool Adjusts(const tCase& c) {
  return c.run == RunKind::kMechanical && TaskLine(c.family, c.run) == std::string(kHarloMechanical);
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> names;
  std::istringstream in(line);
  std::string name;
  while (std::getline(in, name, ',')) {
    name.erase(0, name.find_first_not_of(' '));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The process's threads by name, without those of the open scanner (the engine's worker
// pools, which it starts as it needs them, and the keep-alive).
std::multiset<std::string> Threads() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = qx::testing::TempDir::Read(entry.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind("SWS.", 0) != 0 && name.rfind("KR.", 0) != 0) names.insert(name);
  }
  return names;
}

// Processor time so far (ms) of this process's threads whose name starts with `prefix`
// (from /proc: user and system ticks).
std::int64_t ThreadsCpuMs(const std::string& prefix) {
  const long tick = sysconf(_SC_CLK_TCK);
  std::int64_t ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = qx::testing::TempDir::Read(entry.path().string() + "/comm");
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string stat = qx::testing::TempDir::Read(entry.path().string() + "/stat");
    // The fields after the name's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);
  }
  return tick > 0 ? ticks * 1000 / tick : 0;
}

class WholeRun : public qx::testing::CalibrationModelTest, public ::testing::WithParamInterface<tCase> {
 protected:
  void SetUp() override {
    CalibrationModelTest::SetUp();
    CCancel::Reset();
    CalibrationHost::Reset();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_backup.clear();
      g_restores = 0;
    }
    // The sheet's IT8 reference data where the colour task reads it, as installed.
    qx::testing::InstallModelIT8Reference(GetParam().family);
    OpenModel(GetParam().family, &CalibrationHost::Log);
    g_model = model.get();
  }
  QX::IClock& RunClock() override { return m_runClock; }
  void TearDown() override {
    g_model = nullptr;
    CalibrationModelTest::TearDown();
  }

  // The run through the synchronous entry point, or, with the host's backup and restore,
  // the started one, waited for (a bound of real time: the run itself is on the sped-up
  // clock).
  int RunOnce(const tCase& c, bool started) {
    CalibrationHost::Reset();
    // The model shows the row's fault from the moment the host hears that its task starts;
    // the host cancels at the row's countdown step.
    if (c.faultAtTask != nullptr) {
      CalibrationHost::OnLine([this, task = std::string(c.faultAtTask) + " expected", fault = c.fault](const std::string& text) {
        if (text.rfind(task, 0) == 0) model->SetFault(fault, 0);
      });
    }
    if (c.cancelAtStep > 0) {
      CalibrationHost::OnProgress([step = c.cancelAtStep](int call) {
        if (call == step) CancelZorvik();
      });
    }
    model->SetSheet(c.sheet);
    if (!started) {
      switch (c.run) {
        case RunKind::kFull: Calibration(kHandle, kProgress, kFinished, "", callbacks); break;
        case RunKind::kMechanical: MechanicalCalibration(kHandle, kProgress, kFinished, "", callbacks); break;
        case RunKind::kDump: Fendrix(kHandle, kProgress, kFinished, 0, callbacks); break;
      }
    } else {
      const int go = c.run == RunKind::kFull
                         ? StartCalibration(kHandle, kProgress, kFinished, nullptr, &HostBackup, &HostRestore, callbacks, 0)
                         : StartMechanicalCalibration(kHandle, kProgress, kFinished, nullptr, &HostBackup, &HostRestore,
                                                      callbacks);
      EXPECT_EQ(go, 1);
      // A long run passes the basic calibration of both modes: some nine minutes under ASan.
      const bool longRun = std::string(c.why).rfind("[long]", 0) == 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(longRun ? 30 : 5);
      while (std::chrono::steady_clock::now() < deadline && CalibrationHost::Results().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The run's thread ends right after its completion callback; the next test may
      // touch what its last steps still write.
      while (std::chrono::steady_clock::now() < deadline && CalibrationThreadRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A run past its deadline fails the test and is cancelled, so that its thread does
      // not outlive the model the fixture takes down next.
      if (CalibrationThreadRunning()) {
        ADD_FAILURE() << "the run did not end by its deadline; cancelled";
        CancelZorvik();
        const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < stop && CalibrationThreadRunning())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(CalibrationThreadRunning());
    }
    const std::vector<int> results = CalibrationHost::Results();
    return results.empty() ? kNoResult : results.front();
  }

  // What the scanner holds for a mode, read as a host reads it: the mode chosen, then `n`
  // bytes of buffer `id` (0x22 the cameras' alignment delays, 0x01 the stitch values).
  static std::vector<int> ModeValues(int dpi, int id, unsigned n) {
    unsigned char mode[2] = {static_cast<unsigned char>(dpi >> 8), static_cast<unsigned char>(dpi)};
    std::vector<unsigned char> bytes(n);
    EXPECT_EQ(scanWriteBuffer(kHandle, mode, 1, 0xE0, 0, sizeof mode), 0);
    EXPECT_EQ(scanReadBuffer(kHandle, bytes.data(), 1, id, 0, n), 0);
    return {bytes.begin(), bytes.end()};
  }
  static std::vector<int> StoredStitch(unsigned cameras) {
    std::vector<int> values;
    for (int dpi : {600, 1200})
      for (int v : ModeValues(dpi, 0x01, cameras - 1)) values.push_back(static_cast<std::int8_t>(v));
    return values;
  }

  static std::vector<std::string> HostLines() { return CalibrationHost::Lines(); }
  std::string HostLogText() const {
    std::string text;
    for (const std::string& line : HostLines()) text += line + "\n";
    return text;
  }
  // The tasks the runner started, in order.
  std::vector<std::string> Started() const {
    std::vector<std::string> names;
    for (const std::string& line : HostLines()) {
      const std::size_t at = line.find(" expected ");
      if (line.rfind("1 ", 0) == 0 && at != std::string::npos) names.push_back(line.substr(2, at - 2));
      const std::size_t dump = line.find(" expects ");
      if (line.rfind("1 ", 0) == 0 && dump != std::string::npos) names.push_back(line.substr(2, dump - 2));
    }
    return names;
  }
  std::string TasksLine() const {
    for (const std::string& line : HostLines())
      if (line.rfind("0 Tasks: ", 0) == 0) return line.substr(9);
    return {};
  }
  // The result file read by python3's strict configparser: the first line printed by
  // `print`, a Python expression over the parser `c` and the further arguments in
  // sys.argv[2:]; false when it does not parse or the expression fails.
  std::string ResultFile(const std::string& print, const std::vector<std::string>& more, bool& ok) const {
    std::vector<std::string> args{folder + "/pelvaneresult.log"};
    args.insert(args.end(), more.begin(), more.end());
    const std::string out = qx::testing::RunPython(
        "import configparser,sys\n"
        "c=configparser.ConfigParser(delimiters=('=',),interpolation=None,strict=True)\n"
        "c.optionxform=str\n"
        "c.read(sys.argv[1])\n"
        "print(" + print + ")\n",
        args, ok);
    return out.substr(0, out.find('\n'));
  }
  std::vector<std::string> ResultSections(bool& ok) const { return Split(ResultFile("','.join(c.sections())", {}, ok)); }
  std::string ResultValue(const std::string& section, const std::string& key, bool& ok) const {
    return ResultFile("c.get(sys.argv[2],sys.argv[3])", {section, key}, ok);
  }

  // What the scanner holds for each CIS mode, read as a host reads it (the mode chosen,
  // then its values): each camera's alignment delay and each seam's stitch value.
  struct StoredMode {
    int dpi = 0;
    std::vector<int> alignment, stitch;
    bool operator==(const StoredMode&) const = default;
  };
  // Whether the scanner's design has a mode of that resolution.
  bool HasMode(int dpi) const {
    tCameraLayout layout{};
    return model->Firmware().Model().GetCameraLayout(dpi, 0, &layout) && layout.NrRealPixels > 0;
  }
  std::vector<StoredMode> StoredCisModes() const {
    std::vector<StoredMode> modes;
    const auto cameras = static_cast<unsigned>(model->Truth().cameras.size());
    for (const int dpi : {300, 600, 1200}) {
      if (!HasMode(dpi)) continue;
      modes.push_back({dpi, ModeValues(dpi, 0x22, cameras), ModeValues(dpi, 0x01, cameras - 1)});
    }
    return modes;
  }

  // Whole runs on the system's time sped up: every thread waits its own time, as on a
  // scanner, so the countdown and keep-alive neither spin nor push the run's time on (on
  // the instant clock each of their sleeps moved it, and a continuous-scan read cost
  // seconds), and the model's motors move on the run's time.
  qx::testing::SpedUpClock m_runClock{Adjusts(GetParam()) ? kAdjustingSpeed : kSpeed};
  static constexpr int kNoResult = -1;
  static constexpr tCalibrationProgressFunction kProgress = &CalibrationHost::Progress;
  static constexpr tCalibrationFinishedFunction kFinished = &CalibrationHost::Finished;
};

TEST_P(WholeRun, EndsAsTheTableSaysAndLeavesTheHostAndScannerClean) {
  const tCase& c = GetParam();
  if (std::string(c.why).rfind("[long]", 0) == 0 && std::getenv("QX_LONG_CALIBRATION_RUNS") == nullptr)
    GTEST_SKIP() << "a long run: set QX_LONG_CALIBRATION_RUNS to run it";
#if defined(__SANITIZE_THREAD__)
  // Under the thread checker a step of the camera adjustment takes several times as long:
  // its motors overshoot on the lagging mean and the run outlasts the table's budget. Its
  // threads are those of every other row.
  if (Adjusts(c) && std::getenv("QX_LONG_CALIBRATION_RUNS") == nullptr)
    GTEST_SKIP() << "the camera adjustment under the thread checker: set QX_LONG_CALIBRATION_RUNS to run it";
#endif
  // The host's backup and restore take part in the runs that end early.
  const bool started = c.run != RunKind::kDump && c.result != kOk;
  const std::multiset<std::string> threadsBefore = Threads();
  const std::int64_t runStart = m_runClock.NowMs();

  rusage before{}, after{};
  const std::int64_t scannerBefore = ThreadsCpuMs("fake.");
  getrusage(RUSAGE_SELF, &before);
  const int result = RunOnce(c, started);
  getrusage(RUSAGE_SELF, &after);
  const std::int64_t scannerMs = ThreadsCpuMs("fake.") - scannerBefore;
  // The host's processor time against the seconds the countdown promised: the process's
  // time less the model's serving threads (the scanner's side), for the record.
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000LL + t.tv_usec / 1000; };
  const std::int64_t processMs =
      ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  const std::vector<int> countdown = CalibrationHost::ProgressCalls();
  const int promisedS = countdown.empty() ? 0 : *std::max_element(countdown.begin(), countdown.end());
  RecordProperty("host_cpu_ms", static_cast<int>(processMs - scannerMs));
  RecordProperty("scanner_cpu_ms", static_cast<int>(scannerMs));
  RecordProperty("promised_s", promisedS);
  RecordProperty("run_ms", static_cast<int>(m_runClock.NowMs() - runStart));
  const std::string context = std::string(c.why) + "\n" + HostLogText();
  if (c.cancelAtStep > 0) {
    // Between tasks a cancel ends the run with 1111; inside one, with the task's own
    // cancel code (calibration error 120), which the run reports as the task's result.
    EXPECT_TRUE(result == CCalibImpl::kCancelled || result == Code(120))
        << std::hex << "0x" << result << std::dec << "\n" << context;
  } else {
    EXPECT_EQ(result, c.run == RunKind::kDump && c.result == kOk ? kNoResult : c.result)
        << std::hex << "0x" << result << std::dec << "\n" << context;
  }

  // The task line lists the family's list; the tasks ran in its order up to the last one.
  if (c.run != RunKind::kDump) {
    EXPECT_EQ(TasksLine(), TaskLine(c.family, c.run)) << context;
    std::vector<std::string> expected = Split(TaskLine(c.family, c.run));
    if (c.cancelAtStep > 0) {
      // Cancelled wherever the step fell: the tasks that ran are the list's first ones.
      const std::vector<std::string> ran = Started();
      EXPECT_LE(ran.size(), expected.size());
      expected.resize(std::min(ran.size(), expected.size()));
    } else if (c.lastTask != nullptr) {
      const auto last = std::find(expected.begin(), expected.end(), std::string(c.lastTask));
      ASSERT_NE(last, expected.end()) << c.lastTask;
      expected.erase(last + 1, expected.end());
    }
    EXPECT_EQ(Started(), expected) << context;
  } else {
    EXPECT_EQ(Started(), std::vector<std::string>{"Fendrix"}) << context;
  }

  // The countdown ends at 0, once.
  const std::vector<int> progress = CalibrationHost::ProgressCalls();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 0);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), 1);

  // The result file parses; every section is a task of the task line.
  bool ok = false;
  const std::vector<std::string> sections = ResultSections(ok);
  EXPECT_TRUE(ok) << qx::testing::TempDir::Read(folder + "/pelvaneresult.log");
  const std::vector<std::string> tasks = Split(c.run == RunKind::kDump ? "Fendrix" : TasksLine());
  for (const std::string& section : sections)
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), section), tasks.end()) << section;
  // A run past the bar code read the model's sheet: its version, IT8 name and a neutral
  // white and black (the bar code's a and b are 0).
  const std::vector<std::string> ran = Started();
  const auto barCode = std::find(ran.begin(), ran.end(), std::string("ReadBarCode"));
  if (barCode != ran.end() && barCode + 1 != ran.end()) {
    bool read = false;
    EXPECT_EQ(ResultValue("ReadBarCode", "Version", read), "8");
    const int identity = c.sheet != ModelSheet::kOtherFamily ? c.family : c.family == 28 ? 12 : 28;
    EXPECT_EQ(ResultValue("ReadBarCode", "IT8", read), "R" + std::to_string(identity) + "SHEET.it8");
    // The keys end in a blank, which the parser drops.
    for (const char* level : {"White", "Black"}) {
      EXPECT_EQ(ResultValue("ReadBarCode", std::string(level) + "R", read),
                ResultValue("ReadBarCode", std::string(level) + "B", read));
      EXPECT_TRUE(read) << level;
    }
  }

  // A mechanical run past the horizontal line: each camera's line centre against camera A's
  // is the truth's vertical offset at 600 dpi, within a quarter pixel (the line is worked
  // out over each pixel's height): the line is scanned before any motor runs. No motor is
  // left running.
  if (c.run == RunKind::kMechanical && TaskLine(c.family, c.run) == std::string(kHarloMechanical) &&
      !ResultValue("OscilloscopeStitchAndAlignment", "Camera_Line_Center_left_A_(pixels)", ok).empty()) {
    const auto& cameras = model->Truth().cameras;
    bool read = false;
    const double a = std::stod(ResultValue("OscilloscopeStitchAndAlignment", "Camera_Line_Center_left_A_(pixels)", read));
    for (std::size_t k = 1; k < cameras.size(); ++k) {
      const std::string key = std::string("Camera_Line_Center_left_") + static_cast<char>('A' + k) + "_(pixels)";
      const double step = std::stod(ResultValue("OscilloscopeStitchAndAlignment", key, read)) - a;
      const double truth = (cameras[k].verticalMm - cameras[0].verticalMm) * 600 / 25.4;
      EXPECT_NEAR(step, truth, 0.25) << key;
    }
    for (std::size_t k = 0; k < cameras.size(); ++k) EXPECT_FALSE(model->CameraMotorRunning(static_cast<int>(k))) << k;
  }
  // A mechanical run past the first step on the slanted-line target: each camera's
  // alignment before the motors move is the truth's vertical offset against camera A,
  // negated (the engine counts up the page), within 0.25 px at 600 dpi (0.01 mm); each
  // seam's stitch is the pixels both cameras see: the truth's overlap and what the left
  // camera's lens stretch adds over its pixels, within 0.5 px.
  if (c.run == RunKind::kMechanical && TaskLine(c.family, c.run) == std::string(kHarloMechanical) &&
      !ResultValue("OscilloscopeStitchAndAlignment", "Camera_Alignment_Pre_A_(pixels)", ok).empty()) {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    bool read = false;
    for (std::size_t k = 1; k < truth.cameras.size(); ++k) {
      const std::string key = std::string("Camera_Alignment_Pre_") + static_cast<char>('A' + k) + "_(pixels)";
      const double expected = -(truth.cameras[k].verticalMm - truth.cameras[0].verticalMm) * 600 / 25.4;
      EXPECT_NEAR(std::stod(ResultValue("OscilloscopeStitchAndAlignment", key, read)), expected, 0.25) << key;
    }
    for (std::size_t s = 0; s + 1 < truth.cameras.size(); ++s) {
      const std::string key = std::string("Stitching_Cameras_") + static_cast<char>('A' + s) +
                              static_cast<char>('B' + s) + "_(pixels)";
      const double expected =
          truth.overlapPixels[s] + truth.cameras[s].lensStretch * model->CameraImagePixels(static_cast<int>(s), 600);
      EXPECT_NEAR(std::stod(ResultValue("OscilloscopeStitchAndAlignment", key, read)), expected, 0.5) << key;
    }
  }

  // A CIS run past the alignment task stored for each CIS mode, read back as a host reads
  // them (the mode chosen, then its values): each camera's delay against camera A's, the
  // truth's vertical offset negated, in whole lines of the mode, within a line (0.02 mm at
  // 1,200 dpi); and each seam's stitch, the pixels both cameras see (the truth's overlap
  // and what the left camera's lens stretch adds), within a pixel.
  if (std::find(sections.begin(), sections.end(), "CalibrateAlignment") != sections.end() &&
      ResultValue("CalibrateAlignment", "OrmResult", ok) == "0") {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    const std::vector<StoredMode> stored = StoredCisModes();
    for (const StoredMode& m : stored) {
      for (std::size_t k = 1; k < truth.cameras.size(); ++k) {
        const double expected = -(truth.cameras[k].verticalMm - truth.cameras[0].verticalMm) * m.dpi / 25.4;
        EXPECT_NEAR(static_cast<std::int8_t>(m.alignment[k]), expected, 1.0) << m.dpi << " dpi, camera " << k;
      }
      for (std::size_t s = 0; s + 1 < truth.cameras.size(); ++s) {
        const double expected = truth.overlapPixels[s] * m.dpi / 600.0 +
                                truth.cameras[s].lensStretch * model->CameraImagePixels(static_cast<int>(s), m.dpi);
        EXPECT_NEAR(static_cast<std::int8_t>(m.stitch[s]), expected, 1.0) << m.dpi << " dpi, seam " << s;
      }
    }
    // The demonstration family's mechanical run, once more: what it stored is still there
    // after the host closes and reopens the scanner, and a second run from the calibrated
    // state stores the same values.
    if (c.family == 12 && c.run == RunKind::kMechanical) {
      ASSERT_EQ(scanCloseScanner(kHandle), 0);
      ASSERT_EQ(scanOpenScanner(kHandle), 0);
      EXPECT_EQ(StoredCisModes(), stored) << "after a close and reopen";
      EXPECT_EQ(RunOnce(c, false), kOk) << HostLogText();
      EXPECT_EQ(StoredCisModes(), stored) << "after a second run";
    }
  }

  // A CIS run past the basic calibration: start/stop of every mode and the levels the
  // scanner then gives for the sheet's white and for no light, against the truth.
  if (TaskLine(c.family, c.run) != std::string(kHarloFull) &&
      std::find(sections.begin(), sections.end(), "CalibrateBasic") != sections.end() &&
      ResultValue("CalibrateBasic", "OrmResult", ok) == "0") {
    bool read = false;
    std::map<std::string, std::string> values =
        qx::testing::ReadIniSection(folder + "/pelvaneresult.log", "CalibrateBasic", read);
    EXPECT_TRUE(read);
    qx::testing::ExpectCisBasicHoldsTheTruth(*model, values);
  }
  // A run past the colour-matrix task: each mode, chosen, holds its setup text's matrix
  // as its sRGB matrix, byte for byte (the setup's texts of modes the scanner does not
  // have, as 300 dpi on the Miravo, are not written).
  if (std::find(sections.begin(), sections.end(), "SetColorMatrices") != sections.end() &&
      ResultValue("SetColorMatrices", "OrmResult", ok) == "0") {
    const std::optional<CalibrationSetup::SetColorMatrix> block = CalibrationSetup::FillSetColorMatrix(c.family);
    ASSERT_TRUE(block);
    for (const std::string& text : block->m_Matrices) {
      SCOPED_TRACE(text);
      const int dpi = std::stoi(text.substr(text.find('_', 4) + 1));
      if (!HasMode(dpi)) continue;
      double m[9] = {};
      ASSERT_TRUE(ParseMatrixText(text, m));
      unsigned char mode[2] = {static_cast<unsigned char>(dpi >> 8), static_cast<unsigned char>(dpi)};
      unsigned char stored[18] = {};
      ASSERT_EQ(scanWriteBuffer(kHandle, mode, 1, 0xE0, 0, sizeof mode), 0);
      ASSERT_EQ(scanReadBuffer(kHandle, stored, 1, 0x07, sizeof stored, sizeof stored), 0);
      EXPECT_EQ(qx::testing::Bytes(stored, stored + sizeof stored), qx::testing::Fixed88(m));
    }
  }

  // A mechanical run past the adjustment: each camera's motor has brought its row to the
  // K-plates' reference height (the truth's vertical offset taken up by the motor's
  // displacement) within kConvergedPx at 600 dpi, and the alignment the run stores at its
  // end is where the camera then stands, within kMeasured px; the stitch values stored for
  // each mode are each seam's truth (the overlap and what the left camera's lens stretch
  // adds) at the mode's resolution, rounded, within 1.
  if (Adjusts(c) &&
      ResultValue("OscilloscopeStitchAndAlignment", "Camera_Alignment_Post_A_(pixels)", ok).rfind("-1000000000", 0) ==
          std::string::npos &&
      ok) {
    constexpr double kMeasured = 0.25;
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    bool read = false;
    std::ostringstream stands, stores;
    for (std::size_t k = 0; k < truth.cameras.size(); ++k) {
      const double standsPx =
          (model->CameraDisplacementMm(static_cast<int>(k)) - truth.cameras[k].verticalMm) * 600 / 25.4;
      const std::string key = std::string("Camera_Alignment_Post_") + static_cast<char>('A' + k) + "_(pixels)";
      const double stored = std::stod(ResultValue("OscilloscopeStitchAndAlignment", key, read));
      EXPECT_NEAR(standsPx, 0.0, kConvergedPx) << key;
      EXPECT_NEAR(stored, standsPx, kMeasured) << key;
      stands << (k > 0 ? " " : "") << std::lround(standsPx * 1000) / 1000.0;
      stores << (k > 0 ? " " : "") << stored;
    }
    // For the record: where each camera stands after the run and what the run stored.
    RecordProperty("cameras_stand_px", stands.str());
    RecordProperty("alignment_stored_px", stores.str());
    for (int dpi : {600, 1200})
      for (std::size_t j = 0; j + 1 < truth.cameras.size(); ++j) {
        const std::string key = "StitchValues_" + std::to_string(dpi) + "DPI_Cameras_" + static_cast<char>('A' + j) +
                                static_cast<char>('B' + j) + "_pixels";
        const double seam =
            truth.overlapPixels[j] + truth.cameras[j].lensStretch * model->CameraImagePixels(static_cast<int>(j), 600);
        const std::string stored = ResultValue("OscilloscopeStitchAndAlignment", key, read);
        EXPECT_NEAR(std::stod(stored), seam * dpi / 600, 1.0) << key;
      }
  }

  // A mechanical run that ends 0: the stitch values it stored (each mode's, as the scanner
  // answers them) are the result file's and survive a close and reopen. With
  // QX_LONG_CALIBRATION_RUNS (another minute under ASan) a second run from that calibrated
  // state ends 0 too, with the same stitch values within 1 (the first run's tolerance
  // against the truth) and every camera still standing at the K-plates' height within
  // kConvergedPx.
  if (Adjusts(c) && c.result == kOk && result == kOk) {
    const auto cameras = static_cast<unsigned>(model->Truth().cameras.size());
    const std::vector<int> stored = StoredStitch(cameras);
    bool read = false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t j = i % (cameras - 1);
      const std::string key = std::string("StitchValues_") + (i < cameras - 1 ? "600" : "1200") + "DPI_Cameras_" +
                              static_cast<char>('A' + j) + static_cast<char>('B' + j) + "_pixels";
      EXPECT_EQ(std::to_string(stored[i]), ResultValue("OscilloscopeStitchAndAlignment", key, read)) << key;
    }
    ASSERT_EQ(scanCloseScanner(kHandle), 0);
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
    EXPECT_EQ(StoredStitch(cameras), stored) << "after a close and reopen";
    if (std::getenv("QX_LONG_CALIBRATION_RUNS") != nullptr) {
      EXPECT_EQ(RunOnce(c, false), kOk) << HostLogText();
      // A seam whose truth lies near half a pixel may round the other way (52.2 px at
      // 600 dpi is 104.4 at 1200: 104 after one run, 105 after the next).
      const std::vector<int> again = StoredStitch(cameras);
      ASSERT_EQ(again.size(), stored.size());
      for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_NEAR(again[i], stored[i], 1) << "after a second run, " << i;
      for (std::size_t k = 0; k < cameras; ++k) {
        const double standsMm = model->CameraDisplacementMm(static_cast<int>(k)) - model->Truth().cameras[k].verticalMm;
        EXPECT_NEAR(standsMm * 600 / 25.4, 0.0, kConvergedPx) << "camera " << k << " after a second run";
      }
    }
  }

  // A full run that ends early hands the restore to the host once; the mechanical run
  // never restores through the host.
  if (started) {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_restores, c.run == RunKind::kFull ? 1 : 0);
  }
  // No thread of the run is left.
  const std::multiset<std::string> threadsAfter = Threads();
  EXPECT_TRUE(std::includes(threadsBefore.begin(), threadsBefore.end(), threadsAfter.begin(), threadsAfter.end()))
      << ::testing::PrintToString(threadsAfter) << " after, before " << ::testing::PrintToString(threadsBefore);
  // The run gives back every reservation it took.
  EXPECT_EQ(model->Reserved(), 0);
}

// The CIS full runs read the bar code; the basic calibration's light-current loop then
// runs longer than the table's budget on the CIS model, so the connection drops as it
// starts and the run ends with the dropped connection's code.
const int kDropped = OrmResultKestrelNS::ErrorReturnCode2OrmResult(SCAN_RESULT_NOT_REACHABLE);
const char* const kBasicPastBudget =
    "The connection drops as the basic calibration starts (it runs past the table's budget on the CIS model).";

// clang-format off
const tCase kCases[] = {
  {"Harlo36Dump", 28, RunKind::kDump, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "The dump run of a Harlo scanner."},
  // The horizontal line, the first step on the slanted-line target and the adjustment are
  // held against the truth below: the motors bring every camera to the K-plates' height and
  // the stitch values are written for both modes; the automatic stitch's re-check of the
  // sheet's stitching pattern then finds each join it sees in line and corrects its stitch
  // from the diagonals.
  {"Harlo36Mechanical", 28, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "The whole mechanical run; the adjustment and the stored values held against the truth below."},
  {"Harlo36NoSheet", 28, RunKind::kFull, ModelSheet::kNone, ModelFault::kNone, nullptr, 0, Code(849), "ReadBarCode",
   "No sheet in the feeder: the load fails."},
  {"Harlo36UpsideDown", 28, RunKind::kFull, ModelSheet::kUpsideDown, ModelFault::kNone, nullptr, 0, Code(859),
   "ReadBarCode", "The sheet turned: no bar code where the layout puts it."},
  // Another family's sheet is taken: the families' setups allow every sheet (an empty
  // list), so the run goes on into the basic calibration and ends as the Harlo full run.
  {"Harlo36OtherFamilysSheet", 28, RunKind::kFull, ModelSheet::kOtherFamily, ModelFault::kNone, nullptr, 0,
   Code(992), "CalibrateBasic", "[long] The bar code names family 12; no setup limits the sheets."},
  // A camera without signal from the basic calibration on: the live gain/offset loop
  // cannot bring its white up (978).
  {"Harlo36DeadCamera", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDeadCamera, "CalibrateBasic", 0,
   Code(978), "CalibrateBasic", "[long] Camera A gives no signal from the basic calibration on."},
  // The access library's -117 reaches the host as its composite code, as every failure does.
  {"Harlo36ConnectionDropped", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "ReadBarCode", 0, OrmResultKestrelNS::ErrorReturnCode2OrmResult(SCAN_RESULT_NOT_REACHABLE), "ReadBarCode",
   "The connection drops as the bar code is read."},
  // The CIS families: every task list of theirs, reaching as far as the model takes them.
  {"Bilume24FullToTheBasicCalibration", 12, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "CalibrateBasic", 0, kDropped, "CalibrateBasic", kBasicPastBudget},
  // The whole full run: the basic calibration of the three modes (some five minutes under
  // ASan), held against the truth above, then the alignment in the scan processed with
  // what the basic calibration stored, and the colour matrices.
  {"Bilume24Full", 12, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of a CIS family."},
  {"Bilume24Mechanical", 12, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "The whole mechanical run; the alignment held against the truth below."},
  {"Miravo24FullToTheBasicCalibration", 15, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "CalibrateBasic", 0, kDropped, "CalibrateBasic", kBasicPastBudget},
  // The whole full run of the Miravo: the basic calibration of its two modes (1200 and
  // 600 dpi, the stepwise gain/offset search), held against the truth above, then the
  // alignment and the colour matrices.
  {"Miravo24Full", 15, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of the Miravo."},
  {"Quarro24Full", 33, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection, "CalibrateBasic", 0,
   kDropped, "CalibrateBasic", kBasicPastBudget},
  {"Quarro24Mechanical", 33, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "The whole mechanical run; the alignment held against the truth below."},
  // The Harlo full run passes the basic calibration's sequence in both modes (light
  // current, live gain/offset, K-plates, black/white area, light profiles; the stored
  // K-plates and dark levels are held against the truth in model_basic_calibration_test)
  // and ends in the lens correction (992): its processed scan of the model's ruler comes
  // back white throughout. Minutes under ASan, so it runs only on demand.
  {"Harlo36Full", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, Code(992),
   "CalibrateBasic", "[long] The lens correction's processed scan of the ruler is white throughout."},
  {"DellumFull", 18, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection, "CalibrateBasic", 0,
   kDropped, "CalibrateBasic", kBasicPastBudget},
};
// clang-format on

// The host cancels a full run at ten moments drawn once (seed 85) from its first 60
// countdown steps: the countdown runs beside the run's thread, so the task a step falls in
// varies from run to run; each ends cancelled wherever it was.
std::vector<tCase> Cases() {
  std::vector<tCase> cases(std::begin(kCases), std::end(kCases));
  static std::vector<std::string> names;
  std::mt19937 random(85);
  std::uniform_int_distribution<int> step(1, 60);
  for (int i = 0; i < 10; ++i) names.push_back("Harlo36Cancel" + std::to_string(i));
  for (int i = 0; i < 10; ++i)
    cases.push_back({names[static_cast<std::size_t>(i)].c_str(), 28, RunKind::kFull, ModelSheet::kCalibration,
                     ModelFault::kNone, nullptr, step(random), CCalibImpl::kCancelled, nullptr, "Cancelled by the host."});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, WholeRun, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<tCase>& info) { return Name(info.param); });

}  // namespace
