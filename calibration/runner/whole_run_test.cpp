// Whole calibration runs as a host makes them: the installed header's entry points, the
// runner's real task list and engines (no stand-ins), on the calibration scanner model of
// a family (testing/), on a clock that the run's own waits move on. One table of families
// and runs; each row holds the result the run ends with today and the task it ends in, so
// a row that starts to get further fails and is moved on.
//
// Every run is checked for what a host sees: its result, the log's "Tasks:" line against
// the family's list and which of them ran, the countdown ending at 0, the result file read
// with python3's strict configparser (every section a task of the "Tasks:" line), the
// scanner released, no thread left, no data set of the special flash left half written,
// and, for the runs started with the host's backup and restore, the special flash restored
// byte for byte where the restore can reach the scanner.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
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
#include "calibration/runner/cis_patch_checks.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/cancel.h"
#include "access/models/model_types.h"
#include "access/scan_api.h"
#include "access/models/conf_mgr.h"
#include "calibration/sensor/kept_light_currents.h"
#include "command/factor_and_layout_records.h"
#include "examples/calibration/calibration_backup.h"
#include "runtime/result_codes.h"
#include "testing/calibration_host.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_colour.h"
#include "testing/calibration_scanner_model_motors.h"
#include "testing/fake_calibration_flash.h"
#include "testing/fake_clock.h"
#include "testing/it8_target.h"
#include "testing/software_scanner_firmware.h"
#include "testing/calibration_model_fixture.h"
#include "testing/long_runs.h"
#include "testing/python_oracle.h"
#include "testing/sheet_pictures.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::CalibrationScannerModel;
using qx::testing::ModelFault;
using qx::testing::ModelSheet;

// ---- The host's callbacks ----

using qx::testing::CalibrationHost;

// The host's own backup and restore of the calibration are the calibration example's
// (examples/calibration/calibration_backup.h): the special flash saved into a file of its
// own and loaded back from it through the flat interface (buffer 0xE6).

// The model's special flash: each data set by type.
std::map<int, qx::testing::Bytes> Flash(CalibrationScannerModel& model) {
  std::map<int, qx::testing::Bytes> sets;
  for (int type = 0; type < 16; ++type)
    if (model.Flash().Has(type)) sets[type] = model.Flash().Get(type);
  return sets;
}

// The types whose data sets differ between two states of the flash, as a list.
std::string FlashDifferences(const std::map<int, qx::testing::Bytes>& a, const std::map<int, qx::testing::Bytes>& b) {
  std::string types;
  for (int type = 0; type < 16; ++type)
    if (a.count(type) != b.count(type) || (a.count(type) != 0 && a.at(type) != b.at(type)))
      types += std::to_string(type) + " ";
  return types;
}

// No data set of the special flash is left half written: each of those the header area
// (type 15: a count, then 36 bytes a type, its time stamp, a checksum flag at 27 and the
// checksum behind it, the size at 32, little-endian) lists is as long as its entry says,
// and the sum of its bytes is the entry's checksum where the entry has one.
void ExpectNoDataSetWrittenHalf(CalibrationScannerModel& model) {
  const qx::testing::Bytes area = model.Flash().Get(15);
  if (area.empty()) return;
  const auto i32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | area[at + static_cast<std::size_t>(k)];
    return static_cast<std::int32_t>(v);
  };
  ASSERT_EQ(area.size(), 1 + 36u * area[0]);
  for (int type = 0; type < std::min<int>(area[0], 4); ++type) {
    const std::size_t entry = 1 + 36u * static_cast<std::size_t>(type);
    const qx::testing::Bytes set = model.Flash().Get(type);
    EXPECT_EQ(static_cast<std::int32_t>(set.size()), i32(entry + 32)) << "data set " << type;
    const std::size_t stamp = std::find(area.begin() + static_cast<std::ptrdiff_t>(entry),
                                        area.begin() + static_cast<std::ptrdiff_t>(entry + 32), 0) -
                              area.begin() - static_cast<std::ptrdiff_t>(entry);
    if (stamp < 27 && area[entry + 27] == 0xFF) {
      std::uint32_t sum = 0;
      for (const std::uint8_t b : set) sum += b;
      EXPECT_EQ(static_cast<std::int32_t>(sum), i32(entry + 28)) << "data set " << type;
    }
  }
}

// The run's clock, for the threads a started run starts.
std::atomic<qx::testing::PacedClock*> g_pacedClock{nullptr};

// The host's create-thread callback: a started run's own thread (named after its entry
// point) drives the run's clock as the test's thread does; the library's other threads
// (the countdown, the keep-alive, the engine's) start as a host starts them.
void* StartThread(const char* name, int priority, unsigned int stackSize, void (*entry)(void*), void* argument) {
  qx::testing::PacedClock* clock = g_pacedClock.load();
  const std::string thread = name != nullptr ? name : "";
  if (clock == nullptr || (thread != "Calibration" && thread != "MechanicalCalibration" && thread != "Fendrix"))
    return qx::testing::StartStdThread(name, priority, stackSize, entry, argument);
  std::thread([clock, entry, argument] {
    const qx::testing::PacedClock::Driving driving(*clock);
    entry(argument);
  }).detach();
  return nullptr;
}

// The whole runs' clock: a sleep of a thread that drives it moves the time on by its
// length; any other thread's sleep moves nothing, however often it sleeps.
TEST(PacedClock, OnlyTheDrivingThreadsSleepsMoveTheTime) {
  qx::testing::PacedClock clock(1000);
  const std::int64_t start = clock.NowMs();
  std::thread([&clock] {
    for (int i = 0; i < 20; ++i) clock.SleepMs(1000);
  }).join();
  EXPECT_EQ(clock.NowMs(), start);
  {
    const qx::testing::PacedClock::Driving driving(clock);
    clock.SleepMs(250);
    clock.SleepMs(0);
    EXPECT_EQ(clock.NowMs(), start + 250);
    std::thread([&clock] { clock.SleepMs(1000); }).join();
    EXPECT_EQ(clock.NowMs(), start + 250);
  }
  clock.SleepMs(1000);
  EXPECT_EQ(clock.NowMs(), start + 250);
  EXPECT_EQ(clock.SleptMs(), 20 * 1000 + 250 + 2 * 1000);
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
  bool again = false;       // a full run with the sheet in follows and ends 0
  const char* cancelInTask = nullptr;  // cancelAtStep counts from this task's start
  // Started runs the host makes first, one after the other, each ending early and rolled
  // back: each must get as far as it is meant to from what the one before it left.
  std::vector<tCase> before = {};
};

std::string Name(const tCase& c) { return c.name; }

// How much less real time a run's waits take than they say (PacedClock): the host's waits
// move the run's time on by their length and last a twentieth of it.
constexpr int kSpeed = 20;
// The family whose full run is run a second time from its calibrated state (it reaches the
// colour task).
constexpr int kSecondFullRunFamily = 33;
// How near the K-plates' reference height (600 dpi pixels) the adjustment brings a camera.
constexpr double kConvergedPx = 0.35;
// The Harlo full run against the truth (measured values in the runner's decision note).
constexpr double kLensMeanTolerance = 20.0;    // a camera's mean factor before normalisation
constexpr double kLensAreaTolerance = 120.0;   // a stored area's factor against 100000
constexpr double kPaperReflectance = 230 / 255.0;  // the model's paper
constexpr double kBlackReflectance = 8 / 255.0;    // the model's black patch
constexpr double kOffsetFactor = 4.0;          // a software scanner's offsets: 1/4 level
constexpr double kBlackPedestal = 10.0;        // what the engine's black correction adds
constexpr double kProfileSpread = 1.0;         // a processed white along a camera
constexpr double kProfileWhite = 5.0;          // a camera's processed white, levels
constexpr double kProfileBlack = 1.0;          // a camera's processed black, levels
constexpr double kMatrixTolerance = 0.02;      // as the colour task's own model test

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

// A run whose task list has the stitch and alignment task (the mechanical or the full
// run of a Harlo scanner).
bool RunsStitchAndAlignment(const tCase& c) {
  const std::string line = TaskLine(c.family, c.run);
  return line == kHarloMechanical || line == kHarloFull;
}

// The full runs whose pictures are scanned before and after: a family of every sensor
// design the demonstration scanner offers (its segments, chip gaps and image areas; the
// families that share a design's tables show the same pictures: 13 and 27, 25 and 26, 28
// and 30, 34 and 35), the CIS ones with the alignment's 45° lines, with fixed colour
// matrices or the colour task.
constexpr int kPictureFamilies[] = {12, 13, 15, 16, 18, 24, 25, 28, 29, 33, 34};
bool ScansPictures(const tCase& c) {
  return c.run == RunKind::kFull && c.result == kOk &&
         std::find(std::begin(kPictureFamilies), std::end(kPictureFamilies), c.family) != std::end(kPictureFamilies);
}

// The picture limits a family's calibrated pictures do not hold yet, each an open fault of
// its own (measured in the runner's decision note): its figures are recorded with the
// others, its check is left out; every other limit holds.
enum PictureLimit : unsigned { kNoOpenLimit = 0, kJumpLimit = 1 };
unsigned OpenPictureLimits(int family) {
  // Family 13's lens correction stores camera B a factor 0.14 % high in one area and 0.09 %
  // low in the next: the engine inserts a pixel and takes one out an area later, two
  // whole-pixel jumps of the 45° lines in the 600 dpi mode (x = 6926 and 7204). The ruler
  // mark between the two areas has an edge on a chip gap of the sensor, whose pixel the
  // engine interpolates in the lens correction's scan, and its centre reads 0.26 px off.
  if (family == 13) return kJumpLimit;
  return kNoOpenLimit;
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

// The keys of two snapshots of what the scanner keeps whose bytes differ, each with its
// sizes and its first differing byte (the snapshots themselves run to megabytes).
std::string KeptDifferences(const std::map<std::string, qx::testing::Bytes>& before,
                            const std::map<std::string, qx::testing::Bytes>& after) {
  std::set<std::string> keys;
  for (const auto& kept : before) keys.insert(kept.first);
  for (const auto& kept : after) keys.insert(kept.first);
  std::ostringstream differ;
  const qx::testing::Bytes none;
  for (const std::string& key : keys) {
    const qx::testing::Bytes& a = before.count(key) != 0 ? before.at(key) : none;
    const qx::testing::Bytes& b = after.count(key) != 0 ? after.at(key) : none;
    if (before.count(key) != 0 && after.count(key) != 0 && a == b) continue;
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    differ << key << " (" << a.size() << " -> " << b.size() << " bytes, first at " << (at.first - a.begin()) << ") ";
  }
  return differ.str();
}

class WholeRun : public qx::testing::CalibrationModelTest, public ::testing::WithParamInterface<tCase> {
 protected:
  void SetUp() override {
    CalibrationModelTest::SetUp();
    CCancel::Reset();
    CalibrationHost::Reset();
    PrepareHostBackup();
    // The sheet's IT8 reference data is where the colour task reads it: the build writes
    // it beside the test programs as beside the example.
    if (qx::testing::ModelHasColourTarget(GetParam().family)) {
      ASSERT_TRUE(std::filesystem::is_regular_file(qx::testing::ModelIT8ReferencePath(GetParam().family)))
          << qx::testing::ModelIT8ReferencePath(GetParam().family);
    }
    // The test's thread drives the run's time (the open, the synchronous runs, the reads
    // after them), and so does a started run's thread.
    m_driving.emplace(m_runClock);
    g_pacedClock.store(&m_runClock);
    OpenModel(GetParam().family, &CalibrationHost::Log);
    // Each step of the camera adjustment lasts its 100 ms on this clock, so the rolling
    // mean lags the same 25 steps behind a running motor on any machine: 25 um at this
    // speed, 0.6 px at 600 dpi, within the 1.5 px the adjustment drives in steps.
    model->SetCameraMotorSpeed(qx::testing::ModelCameraMotors::kPacedMmPerSecond);
    callbacks.fpCreateThread = &StartThread;
  }
  void TearDown() override {
    CalibrationModelTest::TearDown();
    g_pacedClock.store(nullptr);
    m_driving.reset();
  }
  QX::IClock& RunClock() override { return m_runClock; }

  // The run through the synchronous entry point, or, with the host's backup and restore,
  // the started one, waited for (a bound of real time: the run itself is on its paced
  // clock).
  int RunOnce(const tCase& c, bool started) {
    CalibrationHost::Reset();
    // The model shows the row's fault from the moment the host hears that its task starts.
    // The host cancels at the row's countdown step, counted from the run's start or from
    // the progress calls made before the task `cancelInTask` starts.
    auto from = std::make_shared<std::atomic<int>>(c.cancelInTask == nullptr ? 0 : -1);
    if (c.faultAtTask != nullptr || c.cancelInTask != nullptr) {
      const std::string fault = c.faultAtTask != nullptr ? std::string(c.faultAtTask) + " expected" : std::string();
      const std::string cancel = c.cancelInTask != nullptr ? std::string(c.cancelInTask) + " expected" : std::string();
      CalibrationHost::OnLine([this, fault, cancel, from, kind = c.fault](const std::string& text) {
        if (!fault.empty() && text.rfind(fault, 0) == 0) model->SetFault(kind, 0);
        if (!cancel.empty() && from->load() < 0 && text.rfind(cancel, 0) == 0)
          from->store(static_cast<int>(CalibrationHost::ProgressCalls().size()));
      });
    }
    if (c.cancelAtStep > 0) {
      CalibrationHost::OnProgress([from, step = c.cancelAtStep](int call) {
        if (from->load() >= 0 && call == from->load() + step) CancelZorvik();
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
                         ? StartCalibration(kHandle, kProgress, kFinished, nullptr, &BackupCalibrationToFile,
                                            &RestoreCalibrationFromFile, callbacks, 0)
                         : StartMechanicalCalibration(kHandle, kProgress, kFinished, nullptr, &BackupCalibrationToFile,
                                                      &RestoreCalibrationFromFile, callbacks);
      EXPECT_EQ(go, 1);
      // A long run passes the basic calibration of both modes: some nine minutes under ASan;
      // the Harlo mechanical run adjusts its cameras for minutes under ASan on loaded cores.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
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
      // As the calibration example does once the run has ended: a run that did not succeed
      // and restored nothing itself (the mechanical run never does) gets its backup back.
      const std::vector<int> ended = CalibrationHost::Results();
      RestoreCalibrationAfterRun(ended.empty() ? kNoResult : ended.front());
    }
    const std::vector<int> results = CalibrationHost::Results();
    return results.empty() ? kNoResult : results.front();
  }

  // Chooses the scanner's mode `dpi` for the reads that follow, as a host does.
  static void ChooseMode(int dpi) {
    unsigned char mode[2] = {static_cast<unsigned char>(dpi >> 8), static_cast<unsigned char>(dpi)};
    EXPECT_EQ(scanWriteBuffer(kHandle, mode, 1, 0xE0, 0, sizeof mode), 0);
  }
  // What the scanner holds for a mode, read as a host reads it: the mode chosen, then `n`
  // bytes of buffer `id` (0x22 the cameras' alignment delays, 0x01 the stitch values).
  static std::vector<int> ModeValues(int dpi, int id, unsigned n) {
    std::vector<unsigned char> bytes(n);
    ChooseMode(dpi);
    EXPECT_EQ(scanReadBuffer(kHandle, bytes.data(), 1, id, 0, n), 0);
    return {bytes.begin(), bytes.end()};
  }
  // A colour matrix of the mode chosen last, as the scanner holds it (type 0: the one
  // applied to scans; 1: the sRGB matrix stored), its 18 bytes of 8.8 fixed point.
  static qx::testing::Bytes StoredMatrixBytes(unsigned type) {
    qx::testing::Bytes bytes(18);
    EXPECT_EQ(scanReadBuffer(kHandle, bytes.data(), 1, 0x07, 18 * type, 18), 0);
    return bytes;
  }
  static std::array<double, 9> StoredMatrix(unsigned type) {
    const qx::testing::Bytes bytes = StoredMatrixBytes(type);
    std::array<double, 9> matrix{};
    for (std::size_t k = 0; k < 9; ++k)
      matrix[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1])) / 256.0;
    return matrix;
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

  // ---- The pictures a host scans before and after a whole calibration ----

  // The sheet scanned as a host scans it, through the flat interface alone, at 300 dpi (the
  // 45° lines at 600 dpi too), and measured (testing/sheet_pictures.h) at the joins given
  // (none: found in the uncalibrated picture). With QX_SHEET_PICTURES naming a folder the
  // bands are written there with the run's log and results.
  void ScanPictures(const std::string& when, const std::vector<double>& joins,
                    qx::testing::SheetPictureFigures& figures) {
    const char* keep = std::getenv("QX_SHEET_PICTURES");
    const std::string folder = keep != nullptr ? keep : "";
    const std::string prefix = std::to_string(GetParam().family) + "-" + when + "-";
    std::string error;
    ASSERT_TRUE(qx::testing::MeasureSheetPictures(kHandle, *model, kPictureDpi, kSlantDpi, joins, figures, error,
                                                  folder, prefix))
        << when << ": " << error;
    RecordProperty("pictures_" + when, qx::testing::DescribeSheetPictures(figures));
    if (folder.empty()) return;
    std::printf("pictures %s (family %d):\n%s", when.c_str(), GetParam().family,
                qx::testing::DescribeSheetPictures(figures).c_str());
    for (const char* name : {"pelvane.log", "pelvaneresult.log"})
      if (std::filesystem::exists(this->folder + "/" + name))
        std::filesystem::copy_file(this->folder + "/" + name, folder + "/" + prefix + name,
                                   std::filesystem::copy_options::overwrite_existing);
  }

  // What a calibrated scanner's pictures must show, in the pictures scanned right after the
  // run and in those of a host that opens the library afresh (its engine takes the
  // calibration from the scanner):
  // - each camera's white and black within kCamerasApart levels of the others' in every
  //   channel, and the white flat across the page within kFlat levels;
  // - each camera's black where the run aims it, within kBlackAim levels per channel: the bar
  //   code's black as the run read it; a run with the colour task re-aims black and white at
  //   the colour target's reference, by which the sheet's black comes out at its printed
  //   level (the model's, kPrintedBlack);
  // - the colour target's gray patches gray, their channels within kGrayTint levels;
  // - every mark that crosses a join going on across it: the ruler's ticks, the 45° lines and
  //   the horizontal line within kJoinPx; and no whole-pixel jump of the 45°
  //   lines away from the joins (at kSlantDpi: their spacing off by half a pixel or more in
  //   nearly every row, testing/sheet_pictures.h), in the 300 and in the 600 dpi mode.
  void ExpectCalibratedPicture(const qx::testing::SheetPictureFigures& f, bool colourTask, const std::string& when) {
    SCOPED_TRACE(when + "\n" + qx::testing::DescribeSheetPictures(f));
    EXPECT_LE(f.whiteCameras, kCamerasApart);
    EXPECT_LE(f.blackCameras, kCamerasApart);
    EXPECT_LE(f.whiteFlatness, kFlat);
    bool read = false;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string key = std::string("Black") + "RGB"[k];
      const double aim = colourTask ? kPrintedBlack : std::stod(ResultValue("ReadBarCode", key, read));
      for (std::size_t camera = 0; camera < f.black.size(); ++camera)
        EXPECT_NEAR(f.black[camera][k], aim, kBlackAim) << key << ", camera " << camera;
    }
    if (f.grayPatches > 0) {
      EXPECT_LE(f.grayTint, kGrayTint);
    }
    for (const std::vector<double>* steps : {&f.lineStep, &f.tickStep, &f.slantStep}) {
      for (const double step : *steps) EXPECT_LE(std::fabs(step), kJoinPx);
    }
    if ((OpenPictureLimits(GetParam().family) & kJumpLimit) == 0) {
      EXPECT_TRUE(f.jumpsAwayPx.empty());
    }
  }

  // Before the run the model's joins show their misregistration on every mark that
  // crosses them: the ticks and (on a CIS sheet) the 45° lines step by more than kJoinPx at
  // one join at least, the horizontal line by more than kLineBeforePx.
  void ExpectUncalibratedPictures(qx::testing::SheetPictureFigures& f) {
    ScanPictures("before", {}, f);
    const auto largest = [](const std::vector<double>& steps) {
      double most = 0.0;
      for (const double step : steps) most = std::max(most, std::fabs(step));
      return most;
    };
    EXPECT_GT(largest(f.lineStep), kLineBeforePx);
    EXPECT_GT(largest(f.tickStep), kJoinPx);
    if (TaskLine(GetParam().family, RunKind::kFull) != std::string(kHarloFull)) {
      EXPECT_GT(largest(f.slantStep), kJoinPx);
    }
  }

  bool RunsColourTask() const {
    return std::string(TaskLine(GetParam().family, RunKind::kFull)).find("CalibrationColor") != std::string::npos;
  }

  // The pictures right after the run, before this test reads what it stored (those reads
  // choose modes through buffer 0xE0). A chosen mode stays for every later scan of the
  // open scanner: these pictures come from the mode the run chose last (1200 dpi on the CIS
  // families), and only a host that opens the library afresh scans in the 300 and 600 dpi
  // modes.
  void ExpectPicturesAfterTheRun(const qx::testing::SheetPictureFigures& before) {
    qx::testing::SheetPictureFigures after;
    ScanPictures("after", before.joinsPx, after);
    ExpectCalibratedPicture(after, RunsColourTask(), "after the run");
  }

  // The pictures of a host that opens the library afresh: its engine takes the
  // calibration from the scanner.
  void ExpectPicturesInAFreshHost(const qx::testing::SheetPictureFigures& before) {
    ASSERT_EQ(scanCloseScanner(kHandle), 0);
    ASSERT_EQ(scanCloseLib(), 0);
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(scanOpenLib(), 0);
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
    qx::testing::SheetPictureFigures reopened;
    ScanPictures("reopened", before.joinsPx, reopened);
    ExpectCalibratedPicture(reopened, RunsColourTask(), "in a host that opens the library afresh");
  }

  static constexpr int kPictureDpi = 300;
  static constexpr int kSlantDpi = 600;
  static constexpr double kCamerasApart = 3.0;
  static constexpr double kFlat = 3.0;
  static constexpr double kBlackAim = 3.0;
  static constexpr double kPrintedBlack = 8.0;  // the model's black patch
  // Every mark across a join, the horizontal line too. The engine delays each camera by
  // whole lines of the scan, its delay in lines of the mode rounded half up camera by camera,
  // so a calibrated scanner's cameras stand up to 0.75 px apart in a 300 dpi picture of a
  // 1200 dpi mode (residues of -0.25 to +0.5 px), the alignment's half line of the mode on
  // top: family 15's delays of 10 and 1205 lines become 3 and 301 lines, cameras A and B
  // 0.82 px apart, with the very delays its truth rounds to.
  static constexpr double kJoinPx = 1.0;
  // The horizontal line steps at a join by the cameras' vertical offsets (0.1 mm a camera,
  // 1.2 px at 300 dpi) less what an uncalibrated design's delays take up: family 33's
  // pictures show 0.87 and 0.99 px.
  static constexpr double kLineBeforePx = 0.5;
  static constexpr double kGrayTint = 3.0;

  // ---- The Harlo full run against the truth ----

  // The lines of the run's log that carry `prefix`, in order.
  std::vector<std::string> RunLogLines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream lines(qx::testing::TempDir::Read(folder + "/pelvane.log"));
    std::string line;
    while (std::getline(lines, line))
      if (const std::size_t at = line.find(prefix); at != std::string::npos) found.push_back(line.substr(at));
    return found;
  }

  // The lens correction factors a mode holds, as the scanner answers them: 16 per camera.
  static std::vector<int> StoredLensFactors(int dpi, int cameras) {
    ChooseMode(dpi);
    std::vector<unsigned char> reply(static_cast<std::size_t>(nsTAVI::kFactorRecordSize * 16 * cameras));
    int got = 0;
    EXPECT_EQ(scanRead(kHandle, reply.data(), static_cast<int>(reply.size()), 0x83, 2, &got), 0);
    EXPECT_EQ(got, static_cast<int>(reply.size()));
    std::vector<int> factors;
    for (int i = 0; i < 16 * cameras; ++i)
      factors.push_back(nsTAVI::ReadFactorRecord(reply.data() + nsTAVI::kFactorRecordSize * i).factor);
    return factors;
  }

  // One of the engine's 16-bit pixel tables of a camera and colour (kind 0: gains, 4.12;
  // kind 2: offsets), high and low bytes put together, as the scanner answers them for the
  // mode chosen last.
  static std::vector<int> StoredPixelTable(int kind, int camera, int colour, int pixels) {
    std::vector<unsigned char> high(static_cast<std::size_t>(pixels)), low(high.size());
    const auto offset = [&](int k) { return static_cast<unsigned>(k << 16 | camera << 8 | colour); };
    EXPECT_EQ(scanReadBuffer(kHandle, high.data(), 1, 0x3A, offset(kind), static_cast<unsigned>(pixels)), 0);
    EXPECT_EQ(scanReadBuffer(kHandle, low.data(), 1, 0x3A, offset(kind + 1), static_cast<unsigned>(pixels)), 0);
    std::vector<int> table;
    for (std::size_t i = 0; i < high.size(); ++i) table.push_back(high[i] << 8 | low[i]);
    return table;
  }

  void ExpectHarloFullHoldsTheTruth() {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    const int cameras = static_cast<int>(truth.cameras.size());
    CConfMgr& design = model->Firmware().Model();
    std::ostringstream record;

    // Lens correction. Each camera's lens stretches it evenly: before the per-camera
    // normalisation (the run's log) its factors are 100000 times one plus the stretch, the
    // centimetres it sees narrower; stored, the normalised factors are even, 100000.
    std::vector<double> raw(static_cast<std::size_t>(cameras), 0.0);
    {
      std::vector<int> factors;
      for (const std::string& line : RunLogLines("LensCorr  ")) {
        int area = 0, factor = 0, start = 0;
        if (std::sscanf(line.c_str(), "LensCorr  %d  %d   %d", &area, &factor, &start) == 3) factors.push_back(factor);
      }
      ASSERT_EQ(factors.size(), static_cast<std::size_t>(16 * cameras));
      for (int k = 0; k < cameras; ++k) {
        for (int a = 0; a < 16; ++a)
          raw[static_cast<std::size_t>(k)] += factors[static_cast<std::size_t>(16 * k + a)] / 16.0;
        const double expected = 100000 * (1 + truth.cameras[static_cast<std::size_t>(k)].lensStretch);
        EXPECT_NEAR(raw[static_cast<std::size_t>(k)], expected, kLensMeanTolerance) << "camera " << k;
        record << "lens raw mean " << k << " " << raw[static_cast<std::size_t>(k)] << " truth " << expected << "\n";
      }
    }
    for (const int dpi : {600, 1200}) {
      const std::vector<int> stored = StoredLensFactors(dpi, cameras);
      int worst = 0;
      for (int i = 0; i < 16 * cameras; ++i) {
        EXPECT_NEAR(stored[static_cast<std::size_t>(i)], 100000, kLensAreaTolerance) << dpi << " dpi, entry " << i;
        worst = std::max(worst, std::abs(stored[static_cast<std::size_t>(i)] - 100000));
      }
      record << "lens stored " << dpi << " dpi, worst " << worst << "\n";
    }

    // Light profiles of the 600 dpi mode (the mode calibrated last, whose front-end gains
    // the model's cameras keep), through each camera and colour's stored gains and offsets
    // and the engine's black correction before them (each camera's dark level, from its
    // dark pixels, taken off and a pedestal of 10 levels added), applied to the levels the
    // model's cameras give for the sheet's paper and black patch:
    // - every pixel of a camera's middle half gives the same white (the truth's cameras
    //   are even along their length), within kProfileSpread;
    // - gray, which the colour task leaves alone, gives the white and black the basic
    //   calibration aimed at (its log), within kProfileWhite and kProfileBlack;
    // - red, green and blue, which the colour task re-balanced with one map for every
    //   camera, give a white within kProfileWhite of the cameras' mean and a black within
    //   kProfileBlack of theirs.
    double aim[2] = {0.0, 0.0};
    {
      const std::vector<std::string> lines = RunLogLines("Calculating offset profile ");
      ASSERT_FALSE(lines.empty());
      int channel = 0;
      ASSERT_EQ(std::sscanf(lines.back().c_str(), "Calculating offset profile %d   white  %lf Black  %lf", &channel,
                            &aim[0], &aim[1]),
                3);
    }
    ChooseMode(600);
    double white[8][4] = {}, black[8][4] = {};
    for (int k = 0; k < cameras && k < 8; ++k) {
      tCameraLayout layout{};
      ASSERT_TRUE(design.GetCameraLayout(600, k, &layout));
      const int pixels = layout.NrRealPixels;
      for (int colour = 0; colour < 4; ++colour) {
        const std::vector<int> gain = StoredPixelTable(0, k, colour, pixels);
        const std::vector<int> offset = StoredPixelTable(2, k, colour, pixels);
        const double dark = model->CameraLevel(k, colour, 0.0) - kBlackPedestal;
        const double paper = model->CameraLevel(k, colour, kPaperReflectance) - dark;
        const double patch = model->CameraLevel(k, colour, kBlackReflectance) - dark;
        double lowest = 1e9, highest = -1e9;
        int n = 0;
        for (int p = pixels / 4; p < 3 * pixels / 4; ++p, ++n) {
          const double g = gain[static_cast<std::size_t>(p)] / 4096.0;
          const double o = offset[static_cast<std::size_t>(p)] / (256.0 * kOffsetFactor);
          white[k][colour] += (paper - o) * g;
          black[k][colour] += (patch - o) * g;
          lowest = std::min(lowest, (paper - o) * g);
          highest = std::max(highest, (paper - o) * g);
        }
        ASSERT_GT(n, 0);
        white[k][colour] /= n;
        black[k][colour] /= n;
        EXPECT_LT(highest - lowest, kProfileSpread) << "camera " << k << " colour " << colour;
        record << "profile camera " << k << " colour " << colour << ": white " << white[k][colour] << " black "
               << black[k][colour] << " spread " << highest - lowest << "\n";
      }
      EXPECT_NEAR(white[k][3], aim[0], kProfileWhite) << "camera " << k << ", gray";
      EXPECT_NEAR(black[k][3], aim[1], kProfileBlack) << "camera " << k << ", gray";
    }
    for (int colour = 0; colour < 3; ++colour) {
      double meanWhite = 0.0, meanBlack = 0.0;
      for (int k = 0; k < cameras && k < 8; ++k) {
        meanWhite += white[k][colour] / cameras;
        meanBlack += black[k][colour] / cameras;
      }
      for (int k = 0; k < cameras && k < 8; ++k) {
        EXPECT_NEAR(white[k][colour], meanWhite, kProfileWhite) << "camera " << k << " colour " << colour;
        EXPECT_NEAR(black[k][colour], meanBlack, kProfileBlack) << "camera " << k << " colour " << colour;
      }
    }

    // Colour matrices: each mode's matrix applied to scans and the one stored undo the
    // truth's colour distortion.
    double inverse[9];
    qx::testing::IT8InverseMatrix(truth.colourDistortion.data(), inverse);
    for (const int dpi : {600, 1200}) {
      ChooseMode(dpi);
      for (const unsigned type : {0u, 1u}) {
        const std::array<double, 9> stored = StoredMatrix(type);
        double worst = 0.0;
        for (std::size_t i = 0; i < 9; ++i) {
          EXPECT_NEAR(stored[i], inverse[i], kMatrixTolerance) << dpi << " dpi, type " << type << ", " << i;
          worst = std::max(worst, std::abs(stored[i] - inverse[i]));
        }
        record << "matrix " << dpi << " type " << type << " worst " << worst << "\n";
      }
    }
    // For the record: the values measured against the truth.
    RecordProperty("harlo_truth", record.str());
  }

  // The truth of a CIS mode: camera k's delay against camera A's, the truth's vertical
  // offset negated, in lines of the mode; and seam s's stitch, the pixels both cameras see
  // (the truth's overlap and what the left camera's lens stretch adds).
  double TruthDelay(std::size_t k, int dpi) const {
    const auto& cameras = model->Truth().cameras;
    return -(cameras[k].verticalMm - cameras[0].verticalMm) * dpi / 25.4;
  }
  double TruthStitch(std::size_t s, int dpi) const {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    return truth.overlapPixels[s] * dpi / 600.0 +
           truth.cameras[s].lensStretch * model->CameraImagePixels(static_cast<int>(s), dpi);
  }

  // What a CIS full run leaves in the scanner, read as a host reads it: each mode's delays
  // and stitch values, each mode's stored sRGB matrix (matrix type 1, the buffer's second
  // 18 bytes, 8.8 fixed point), and the level each camera then sends in each colour for the
  // sheet's white (the front end's gains, offsets and light currents through the truth).
  struct StoredFullRun {
    std::vector<StoredMode> modes;
    std::vector<std::array<double, 9>> matrices;
    std::vector<std::array<double, 4>> whites;
  };
  StoredFullRun StoredCisFullRun() const {
    StoredFullRun stored;
    for (int c = 0; c < static_cast<int>(model->Truth().cameras.size()); ++c) {
      std::array<double, 4> white{};
      for (int k = 0; k < 4; ++k) white[static_cast<std::size_t>(k)] = model->CameraLevel(c, k, 0.9);
      stored.whites.push_back(white);
    }
    stored.modes = StoredCisModes();
    for (const StoredMode& m : stored.modes) {
      ChooseMode(m.dpi);
      stored.matrices.push_back(StoredMatrix(1));
    }
    return stored;
  }

  // For the record (the checks above assert them): the sheet's white and the dark level as
  // each camera then sends them (lowest and highest over cameras and colours), and per mode
  // the largest distance of a stored delay and stitch value from the truth.
  void RecordCisValues(const StoredFullRun& stored, const std::string& prefix) {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    double whiteLow = 1e9, whiteHigh = 0, darkLow = 1e9, darkHigh = 0;
    for (std::size_t c = 0; c < stored.whites.size(); ++c)
      for (int k = 0; k < 4; ++k) {
        whiteLow = std::min(whiteLow, stored.whites[c][static_cast<std::size_t>(k)]);
        whiteHigh = std::max(whiteHigh, stored.whites[c][static_cast<std::size_t>(k)]);
        const double dark = model->CameraLevel(static_cast<int>(c), k, 0.0);
        darkLow = std::min(darkLow, dark);
        darkHigh = std::max(darkHigh, dark);
      }
    std::ostringstream levels, modes;
    levels << "white " << whiteLow << "-" << whiteHigh << " dark " << darkLow << "-" << darkHigh;
    for (const StoredMode& m : stored.modes) {
      double alignment = 0, stitch = 0;
      for (std::size_t k = 1; k < truth.cameras.size(); ++k)
        alignment = std::max(alignment, std::fabs(static_cast<std::int8_t>(m.alignment[k]) - TruthDelay(k, m.dpi)));
      for (std::size_t j = 0; j + 1 < truth.cameras.size(); ++j)
        stitch = std::max(stitch, std::fabs(static_cast<std::int8_t>(m.stitch[j]) - TruthStitch(j, m.dpi)));
      modes << m.dpi << ": alignment " << alignment << " stitch " << stitch << "; ";
    }
    RecordProperty(prefix + "levels", levels.str());
    RecordProperty(prefix + "modes_from_truth", modes.str());
  }

  // A CIS run past the colour task: each mode's stored matrix undoes the model's colour
  // distortion and is what the result file shows; the largest entry's distance recorded.
  void ExpectColourTaskUndoesTheDistortion(const StoredFullRun& stored, const std::string& record) {
    bool read = false;
    const std::map<std::string, std::string> shown =
        qx::testing::ReadIniSection(folder + "/pelvaneresult.log", "CalibrationColor", read);
    ASSERT_TRUE(read);
    ASSERT_FALSE(stored.modes.empty());
    std::ostringstream worst;
    for (std::size_t i = 0; i < stored.modes.size(); ++i)
      worst << (i > 0 ? " " : "") << stored.modes[i].dpi << ":"
            << qx::testing::ExpectMatrixUndoesTheColourDistortion(model->Truth(), stored.modes[i].dpi,
                                                                  stored.matrices[i].data(), shown);
    RecordProperty(record, worst.str());
  }

  // A CIS full run that ends 0, held once more: what it stored survives a close and
  // reopen unchanged (the model's kept settings and special flash byte for byte), and a
  // second run from that calibrated state ends 0 with the same values: each mode's delays
  // and stitch values within a line and a pixel (the first run's tolerance against the
  // truth: a value near half a step may round the other way), its matrix within
  // kMatrixTolerance, each camera's white within kWhiteAgain of the first run's; the second
  // run's values held against the truth as the first's were. The second run is made for
  // one family only (kSecondFullRunFamily): each doubles a run of minutes, and the
  // mechanical rows of families 12 and 28 run twice as well.
  void ExpectAFullRunHoldsAcrossAReopenAndASecondRun(const tCase& c, const std::vector<std::string>& sections) {
    constexpr double kWhiteAgain = 0.03;
    const StoredFullRun first = StoredCisFullRun();
    RecordCisValues(first, "");
    const std::map<std::string, qx::testing::Bytes> kept = model->Snapshot();
    ASSERT_EQ(scanCloseScanner(kHandle), 0);
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
    EXPECT_EQ(KeptDifferences(kept, model->Snapshot()), "") << "kept settings that differ after a close and reopen";
    const StoredFullRun reopened = StoredCisFullRun();
    EXPECT_EQ(reopened.modes, first.modes) << "after a close and reopen";
    EXPECT_EQ(reopened.matrices, first.matrices) << "after a close and reopen";
    EXPECT_EQ(reopened.whites, first.whites) << "after a close and reopen";
    if (c.family != kSecondFullRunFamily) return;

    ASSERT_EQ(RunOnce(c, false), kOk) << HostLogText();
    const StoredFullRun again = StoredCisFullRun();
    ASSERT_EQ(again.modes.size(), first.modes.size());
    ASSERT_EQ(again.whites.size(), first.whites.size());
    int alignment = 0, stitch = 0;
    double matrix = 0.0, white = 0.0;
    for (std::size_t i = 0; i < first.modes.size(); ++i) {
      const StoredMode &a = first.modes[i], &b = again.modes[i];
      ASSERT_EQ(b.dpi, a.dpi);
      for (std::size_t k = 0; k < a.alignment.size(); ++k) {
        const int d = std::abs(static_cast<std::int8_t>(b.alignment[k]) - static_cast<std::int8_t>(a.alignment[k]));
        EXPECT_LE(d, 1) << a.dpi << " dpi, camera " << k << " after a second run";
        alignment = std::max(alignment, d);
      }
      for (std::size_t s = 0; s < a.stitch.size(); ++s) {
        const int d = std::abs(static_cast<std::int8_t>(b.stitch[s]) - static_cast<std::int8_t>(a.stitch[s]));
        EXPECT_LE(d, 1) << a.dpi << " dpi, seam " << s << " after a second run";
        stitch = std::max(stitch, d);
      }
      for (std::size_t k = 0; k < 9; ++k) {
        EXPECT_NEAR(again.matrices[i][k], first.matrices[i][k], qx::testing::kMatrixTolerance)
            << a.dpi << " dpi, entry " << k << " after a second run";
        matrix = std::max(matrix, std::fabs(again.matrices[i][k] - first.matrices[i][k]));
      }
    }
    for (std::size_t cam = 0; cam < first.whites.size(); ++cam)
      for (std::size_t k = 0; k < 4; ++k) {
        const double d = std::fabs(again.whites[cam][k] / first.whites[cam][k] - 1.0);
        EXPECT_LE(d, kWhiteAgain) << "camera " << cam << " colour " << k << " after a second run: "
                                  << again.whites[cam][k] << " against " << first.whites[cam][k];
        white = std::max(white, d);
      }
    RecordCisValues(again, "second_run_");
    RecordProperty("second_run_alignment_lines", alignment);
    RecordProperty("second_run_stitch_px", stitch);
    RecordProperty("second_run_matrix", std::to_string(matrix));
    RecordProperty("second_run_white", std::to_string(white));

    bool read = false;
    std::map<std::string, std::string> basic =
        qx::testing::ReadIniSection(folder + "/pelvaneresult.log", "CalibrateBasic", read);
    EXPECT_TRUE(read);
    qx::testing::ExpectCisBasicHoldsTheTruth(*model, basic);
    if (std::find(sections.begin(), sections.end(), "CalibrationColor") != sections.end())
      ExpectColourTaskUndoesTheDistortion(again, "second_run_colour_matrix_worst");
  }

  // The flat-bed family's run past the basic calibration: the patch values its scanner
  // measured on the calibration strip, against the strip as its cameras see it; for the
  // record, what the scanner holds per CIS mode (alignment delays; stitch values).
  void ExpectFlatBedHoldsTheTruth(std::map<std::string, std::string>& values) const {
    qx::testing::ExpectPreLinePatchesHoldTheTruth(*model, values, 1200);
    std::ostringstream modes;
    for (const StoredMode& m : StoredCisModes()) {
      modes << m.dpi << ":";
      for (int v : m.alignment) modes << " " << static_cast<int>(static_cast<std::int8_t>(v));
      modes << ";";
      for (int v : m.stitch) modes << " " << static_cast<int>(static_cast<std::int8_t>(v));
      modes << " ";
    }
    RecordProperty("cis_modes_alignment_stitch", modes.str());
  }

  // Whole runs on a time that only the run's own waits move on: the countdown's and the
  // keep-alive's sleeps follow it without pushing it (on the instant clock each of their
  // sleeps moved it, and a continuous-scan read cost seconds), and the host's work takes
  // none of it, so the model's motors move as far in a step of the camera adjustment on a
  // busy machine as on an idle one (on the system's time sped up they ran on while the
  // host worked out each step, and overshot under load).
  qx::testing::PacedClock m_runClock{kSpeed};
  std::optional<qx::testing::PacedClock::Driving> m_driving;
  // What a run ended with against its row: a cancel anywhere in it, or the row's result.
  static void ExpectResult(const tCase& c, int result, const std::string& context) {
    if (c.cancelAtStep > 0) {
      // Between tasks a cancel ends the run with 1111; inside one, with the task's own
      // cancel code (calibration error 120), which the run reports as the task's result.
      EXPECT_TRUE(result == CCalibImpl::kCancelled || result == Code(120))
          << std::hex << "0x" << result << std::dec << "\n" << context;
    } else {
      EXPECT_EQ(result, c.run == RunKind::kDump && c.result == kOk ? kNoResult : c.result)
          << std::hex << "0x" << result << std::dec << "\n" << context;
    }
  }

  // A started run that ends early has its backup loaded back once: the full run hands the
  // restore to the host in its recovery, after the mechanical run (which never does) the
  // host restores as the example does; a run that ends 0 restores nothing. The special
  // flash is then byte for byte what it was before the run. With the connection dropped
  // the restore cannot reach the scanner: it fails, and the flash keeps what the run wrote
  // before the drop.
  void ExpectRestored(const tCase& c, bool rolledBack, const std::map<int, qx::testing::Bytes>& flashBefore) {
    const int restores = CalibrationRestoreCount(), restoreResult = LastCalibrationRestoreResult();
    EXPECT_EQ(restores, rolledBack ? 1 : 0);
    if (rolledBack && c.fault == ModelFault::kDropConnection) {
      EXPECT_NE(restoreResult, 0);
    } else if (rolledBack) {
      EXPECT_EQ(restoreResult, 0);
      EXPECT_EQ(FlashDifferences(Flash(*model), flashBefore), "") << "data sets that differ from before the run";
      // The engine works from the restored calibration too: a save of the scanner's
      // settings (the software settings byte sent back as read) writes data set 2 as it
      // was before the run, not the run's.
      unsigned char software = 0;
      int got = 0;
      ASSERT_EQ(scanRead(kHandle, &software, 1, 0x83, 0, &got), 0);
      ASSERT_EQ(scanSend(kHandle, &software, 1, 0x83, 0), 0);
      EXPECT_TRUE(model->Flash().Get(2) == flashBefore.at(2)) << "data set 2 saved after the run";
    }
  }

  // The lamp currents a light-current search keeps while the scanner holds zero currents
  // are left behind only where the scanner could not be given them back (the connection
  // dropped); a run that ended otherwise left the scanner holding its currents again.
  void ExpectNoLightCurrentsKept(const tCase& c) {
    if (c.fault != ModelFault::kDropConnection) {
      EXPECT_FALSE(std::filesystem::exists(folder + "/" + KeptLightCurrents::kFileName));
    }
  }

  // The host's backup of the special flash for its next started run, in the test's folder.
  void PrepareHostBackup() { PrepareCalibrationBackup(kHandle, folder + "/host-calibration-backup"); }

  // One of the started runs the host makes before a row's own: it ends as its row says,
  // rolled back, and the host's next run starts with a backup of its own.
  void RunEndingEarly(const tCase& c) {
    SCOPED_TRACE(c.name);
    const std::map<int, qx::testing::Bytes> flashBefore = Flash(*model);
    const int result = RunOnce(c, true);
    ExpectResult(c, result, std::string(c.why) + "\n" + HostLogText());
    ExpectRestored(c, result != kOk, flashBefore);
    ExpectNoDataSetWrittenHalf(*model);
    ExpectNoLightCurrentsKept(c);
    PrepareHostBackup();
  }

  static constexpr int kNoResult = -1;
  static constexpr tCalibrationProgressFunction kProgress = &CalibrationHost::Progress;
  static constexpr tCalibrationFinishedFunction kFinished = &CalibrationHost::Finished;
};

TEST_P(WholeRun, EndsAsTheTableSaysAndLeavesTheHostAndScannerClean) {
  const tCase& c = GetParam();
  if (const char* skip = qx::testing::LongRunSkip(std::string(c.why).rfind("[long]", 0) == 0)) GTEST_SKIP() << skip;
  // The full and mechanical runs are started as the example's host starts them, with its
  // backup and restore of the special flash.
  const bool started = c.run != RunKind::kDump;
  // The pictures before the run; the scans' threads of the open scanner are there before
  // and after.
  qx::testing::SheetPictureFigures picturesBefore;
  if (ScansPictures(c)) ExpectUncalibratedPictures(picturesBefore);
  const std::multiset<std::string> threadsBefore = Threads();
  for (const tCase& earlier : c.before) RunEndingEarly(earlier);

  const std::int64_t runStart = m_runClock.NowMs();
  rusage before{}, after{};
  const std::int64_t scannerBefore = ThreadsCpuMs("fake.");
  getrusage(RUSAGE_SELF, &before);
  const std::map<int, qx::testing::Bytes> flashBefore = Flash(*model);
  const int result = RunOnce(c, started);
  // A started run that ends early has the host restore what the scanner held before it:
  // what it stored is then no longer there to be read back.
  const bool rolledBack = started && result != kOk;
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
  ExpectResult(c, result, context);
  if (ScansPictures(c) && result == kOk) ExpectPicturesAfterTheRun(picturesBefore);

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

  // A Harlo run past the horizontal line: each camera's line centre against camera A's
  // is the truth's vertical offset at 600 dpi, within a quarter pixel (the line is worked
  // out over each pixel's height): the line is scanned before any motor runs. No motor is
  // left running.
  if (RunsStitchAndAlignment(c) &&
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
  // A Harlo run past the first step on the slanted-line target: each camera's
  // alignment before the motors move is the truth's vertical offset against camera A,
  // negated (the engine counts up the page), within 0.25 px at 600 dpi (0.01 mm); each
  // seam's stitch is the pixels both cameras see: the truth's overlap and what the left
  // camera's lens stretch adds over its pixels, within 0.5 px.
  if (RunsStitchAndAlignment(c) &&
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
  // them (the mode chosen, then its values): at each seam the right camera's delay against
  // the left one's, the truth's vertical offset negated, in whole lines of the mode, within
  // a line (0.02 mm at 1,200 dpi); and each seam's stitch, the pixels both cameras see (the
  // truth's overlap and what the left camera's lens stretch adds), within a pixel. The task
  // measures seams, each within half a line of its truth in every family (0.07 to 0.42
  // lines measured), and a camera's delay sums the seams left of it: family 16's camera E
  // summed 4.98, 5.00, -9.21 and 4.79 lines against the truth's 4.72 a seam (-9.45 at C|D)
  // and stored -6 against -4.72, while each stored seam lies within 0.45 line of its truth.
  if (!rolledBack && std::find(sections.begin(), sections.end(), "CalibrateAlignment") != sections.end() &&
      ResultValue("CalibrateAlignment", "OrmResult", ok) == "0") {
    const qx::testing::CalibrationScannerTruth& truth = model->Truth();
    const std::vector<StoredMode> stored = StoredCisModes();
    for (const StoredMode& m : stored) {
      for (std::size_t k = 1; k < truth.cameras.size(); ++k)
        EXPECT_NEAR(static_cast<std::int8_t>(m.alignment[k]) - static_cast<std::int8_t>(m.alignment[k - 1]),
                    TruthDelay(k, m.dpi) - TruthDelay(k - 1, m.dpi), 1.0)
            << m.dpi << " dpi, camera " << k << " against " << k - 1;
      for (std::size_t s = 0; s + 1 < truth.cameras.size(); ++s)
        EXPECT_NEAR(static_cast<std::int8_t>(m.stitch[s]), TruthStitch(s, m.dpi), 1.0) << m.dpi << " dpi, seam " << s;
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
    if (qx::testing::ModelPreLineStrip::For(model->Firmware().Model()).Has()) ExpectFlatBedHoldsTheTruth(values);
  }
  // The Harlo full run that ends 0: its lens correction, light profiles and colour
  // matrices against the truth.
  if (TaskLine(c.family, c.run) == std::string(kHarloFull) && c.result == kOk && result == kOk)
    ExpectHarloFullHoldsTheTruth();
  // A run past the colour-matrix task: each mode, chosen, holds its setup text's matrix
  // as its sRGB matrix, byte for byte (the setup's texts of modes the scanner does not
  // have, as 300 dpi on the Miravo, are not written).
  if (!rolledBack && std::find(sections.begin(), sections.end(), "SetColorMatrices") != sections.end() &&
      ResultValue("SetColorMatrices", "OrmResult", ok) == "0") {
    const std::optional<CalibrationSetup::SetColorMatrix> block = CalibrationSetup::FillSetColorMatrix(c.family);
    ASSERT_TRUE(block);
    for (const std::string& text : block->m_Matrices) {
      SCOPED_TRACE(text);
      const int dpi = std::stoi(text.substr(text.find('_', 4) + 1));
      if (!HasMode(dpi)) continue;
      double m[9] = {};
      ASSERT_TRUE(ParseMatrixText(text, m));
      ChooseMode(dpi);
      EXPECT_EQ(StoredMatrixBytes(1), qx::testing::Fixed88(m));
    }
  }
  // A CIS run past the colour task: its matrices against the model's colour distortion.
  const bool cis = TaskLine(c.family, c.run) != std::string(kHarloFull);
  if (cis && !rolledBack && std::find(sections.begin(), sections.end(), "CalibrationColor") != sections.end() &&
      ResultValue("CalibrationColor", "OrmResult", ok) == "0")
    ExpectColourTaskUndoesTheDistortion(StoredCisFullRun(), "colour_matrix_worst");
  // A CIS full run that ends 0, once more after a close and reopen.
  if (cis && c.run == RunKind::kFull && c.result == kOk && result == kOk)
    ExpectAFullRunHoldsAcrossAReopenAndASecondRun(c, sections);

  // A Harlo run past the adjustment: each camera's motor has brought its row to the
  // K-plates' reference height (the truth's vertical offset taken up by the motor's
  // displacement) within kConvergedPx at 600 dpi, and the alignment the run stores at its
  // end is where the camera then stands, within kMeasured px; the stitch values stored for
  // each mode are each seam's truth (the overlap and what the left camera's lens stretch
  // adds) at the mode's resolution, rounded, within 1.
  if (RunsStitchAndAlignment(c) &&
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
    if (qx::testing::LongRunsWanted()) {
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

  // The backup loaded back where the run ended early; no data set is left half written,
  // whatever the run.
  if (started) ExpectRestored(c, rolledBack, flashBefore);
  // After a cancelled or failed run the host puts the sheet in and runs again: the scanner
  // it left calibrates whole.
  if (c.again) {
    tCase whole = c;
    whole.sheet = ModelSheet::kCalibration;
    whole.cancelAtStep = 0;
    EXPECT_EQ(RunOnce(whole, true), kOk) << "the run after\n" << HostLogText();
  }
  ExpectNoDataSetWrittenHalf(*model);
  ExpectNoLightCurrentsKept(c);
  // No thread of the run is left (a started run's thread ends right after its entry
  // point returns, the model's connection threads after the host closed their
  // connections: five seconds of real time for them to go on a busy machine).
  std::multiset<std::string> threadsAfter = Threads();
  const auto left = [&] {
    return !std::includes(threadsBefore.begin(), threadsBefore.end(), threadsAfter.begin(), threadsAfter.end());
  };
  for (int i = 0; i < 500 && left(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threadsAfter = Threads();
  }
  EXPECT_FALSE(left())
      << ::testing::PrintToString(threadsAfter) << " after, before " << ::testing::PrintToString(threadsBefore);
  // The run gives back every reservation it took.
  EXPECT_EQ(model->Reserved(), 0);
  // Last, as it ends with a host that opens the library afresh: what the pictures show.
  if (ScansPictures(c) && result == kOk) ExpectPicturesInAFreshHost(picturesBefore);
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
  // Its camera adjustment steps at the scanner's pace on the run's clock: under ASan it
  // took 880 s on two cores of a slow machine and did not end within 15 minutes on two
  // cores of a loaded one (165 s in Release there), so it is a long row.
  {"Harlo36Mechanical", 28, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "[long] The whole mechanical run; the adjustment and the stored values held against the truth below."},
  {"Harlo36NoSheet", 28, RunKind::kFull, ModelSheet::kNone, ModelFault::kNone, nullptr, 0, Code(849), "ReadBarCode",
   "No sheet in the feeder: the load fails."},
  {"Harlo36UpsideDown", 28, RunKind::kFull, ModelSheet::kUpsideDown, ModelFault::kNone, nullptr, 0, Code(859),
   "ReadBarCode", "The sheet turned: no bar code where the layout puts it."},
  // Another family's sheet is taken: the families' setups allow every sheet (an empty
  // list), so the run goes on as the Harlo full run up to the colour task, which finds no
  // reference data for the IT8 target the bar code names (522: only the family's own is
  // installed).
  {"Harlo36OtherFamilysSheet", 28, RunKind::kFull, ModelSheet::kOtherFamily, ModelFault::kNone, nullptr, 0,
   Code(522), "CalibrationColor",
   "[long] The bar code names family 12; no setup limits the sheets; no reference data for its IT8 target."},
  // A camera without signal from the basic calibration on: the live gain/offset loop
  // cannot bring its white up (978).
  {"Harlo36DeadCamera", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDeadCamera, "CalibrateBasic", 0,
   Code(978), "CalibrateBasic", "[long] Camera A gives no signal from the basic calibration on."},
  // The access library's -117 reaches the host as its composite code, as every failure does.
  {"Harlo36ConnectionDropped", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "ReadBarCode", 0, OrmResultKestrelNS::ErrorReturnCode2OrmResult(SCAN_RESULT_NOT_REACHABLE), "ReadBarCode",
   "The connection drops as the bar code is read. The host's restore cannot reach the scanner then and fails; its "
   "flash keeps what the run wrote before the drop, each data set whole."},
  // The CIS families: every task list of theirs, reaching as far as the model takes them.
  {"Bilume24FullToTheBasicCalibration", 12, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "CalibrateBasic", 0, kDropped, "CalibrateBasic", kBasicPastBudget},
  // The whole full run: the basic calibration of the three modes (some five minutes under
  // ASan), held against the truth above, then the alignment in the scan processed with
  // what the basic calibration stored, and the colour matrices; its stored values the
  // same after a close and reopen.
  {"Bilume24Full", 12, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of a CIS family."},
  {"Bilume24Mechanical", 12, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "The whole mechanical run; the alignment held against the truth below."},
  // The mechanical run never restores through the host: the host loads its backup back
  // after the run, as the calibration example does.
  {"Bilume24MechanicalNoSheet", 12, RunKind::kMechanical, ModelSheet::kNone, ModelFault::kNone, nullptr, 0, Code(849),
   "ReadBarCode", "No sheet in the feeder: the load fails; the host restores after the run."},
  {"Miravo24FullToTheBasicCalibration", 15, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "CalibrateBasic", 0, kDropped, "CalibrateBasic", kBasicPastBudget},
  // The whole full run of the Miravo: the basic calibration of its two modes (1200 and
  // 600 dpi, the stepwise gain/offset search), held against the truth above, then the
  // alignment and the colour matrices.
  {"Miravo24Full", 15, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of the Miravo."},
  {"Quarro24Full", 33, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection, "CalibrateBasic", 0,
   kDropped, "CalibrateBasic", kBasicPastBudget},
  // The whole full run of family 33: the basic calibration of its modes, the alignment in
  // the scan processed with what it stored, and the colour task on the IT8 target; run
  // twice as family 12's is (some 14 minutes under ASan for both).
  {"Quarro24WholeFull", 33, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of family 33."},
  {"Quarro24Mechanical", 33, RunKind::kMechanical, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk,
   nullptr, "The whole mechanical run; the alignment held against the truth below."},
  // The whole Harlo full run: the basic calibration's sequence in both modes (light
  // current, live gain/offset, K-plates, black/white area, light profiles; the stored
  // K-plates and dark levels are held against the truth in model_basic_calibration_test),
  // the lens correction, the stitch and alignment and the colour matrices, held against
  // the truth below. Minutes under ASan, so it runs only on demand.
  {"Harlo36Full", 28, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of a Harlo scanner."},
  {"DellumFullToTheBasicCalibration", 18, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kDropConnection,
   "CalibrateBasic", 0, kDropped, "CalibrateBasic", kBasicPastBudget},
  // The flat-bed family's whole full run: the basic calibration of the three modes, its
  // reference patches measured on the calibration strip's pre-lines (held against the
  // truth below), the alignment and the colour matrices.
  {"DellumFull", 18, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
   "[long] The whole full run of the flat-bed family."},
};
// clang-format on

// Every family the demonstration scanner offers, each of its runs whole as the example
// makes them (the rows above hold those of families 12, 15, 18, 28 and 33 already).
constexpr int kDemonstrationFamilies[] = {12, 13, 15, 16, 18, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35};
// Two families whose full run the host starts without a sheet, then cancels at three
// moments (the second countdown step of the initialisation, the twentieth of the basic
// calibration, the first of the colour task); then a full run with the sheet in ends 0.
struct tInterrupted {
  int family;
  const char* colourTask;
};
constexpr tInterrupted kInterruptedFamilies[] = {{12, "SetColorMatrices"}, {28, "CalibrationColor"}};

std::vector<tCase> Cases() {
  std::vector<tCase> cases(std::begin(kCases), std::end(kCases));
  // The names live as long as the table.
  static std::deque<std::string> names;
  const auto named = [](std::string name) { return names.emplace_back(std::move(name)).c_str(); };
  const auto covered = [&](int family, RunKind run) {
    return std::any_of(cases.begin(), cases.end(), [&](const tCase& c) {
      return c.family == family && c.run == run && c.sheet == ModelSheet::kCalibration &&
             c.fault == ModelFault::kNone && c.cancelAtStep == 0 && c.result == kOk;
    });
  };
  for (const int family : kDemonstrationFamilies)
    for (const RunKind run : {RunKind::kFull, RunKind::kMechanical}) {
      if (covered(family, run)) continue;
      const std::string name = "Family" + std::to_string(family) + (run == RunKind::kFull ? "Full" : "Mechanical");
      cases.push_back({named(name), family, run, ModelSheet::kCalibration, ModelFault::kNone, nullptr, 0, kOk, nullptr,
                       "[long] The family's whole run, as the example makes it."});
    }
  // Each interruption is followed by the next, which must get as far as it is meant to
  // from what the one before left, and the last by a whole run: one whole run for the
  // four instead of one each (a Harlo full run is some 80 s in Release on one core).
  for (const tInterrupted& f : kInterruptedFamilies) {
    const std::string family = "Family" + std::to_string(f.family);
    // The host cancels at countdown step `step` of `task`.
    const auto cancel = [&](const char* task, int step, const char* name, const char* why) {
      return tCase{name, f.family, RunKind::kFull, ModelSheet::kCalibration, ModelFault::kNone, nullptr, step,
                   CCalibImpl::kCancelled, nullptr, why, false, task};
    };
    const auto earlier = [&](const char* task, int step) {
      return cancel(task, step, named(family + "CancelIn" + task), "Cancelled by the host.");
    };
    // The last interruption is the row's own run, checked as every row's is.
    tCase row = cancel(f.colourTask, 1, named(family + "InterruptedFourTimesThenWhole"),
                       "[long] No sheet, then cancelled by the host in three tasks; then a whole full run.");
    row.again = true;
    row.before = {{named(family + "NoSheet"), f.family, RunKind::kFull, ModelSheet::kNone, ModelFault::kNone,
                   nullptr, 0, Code(849), "ReadBarCode", "No sheet in the feeder: the load fails."},
                  earlier("InitializeScanner", 2), earlier("CalibrateBasic", 20)};
    cases.push_back(std::move(row));
  }
  // The host cancels a Harlo full run at ten moments drawn once (seed 85) from its first
  // 20 countdown steps (the initialisation, the bar code, the basic calibration's start);
  // each ends cancelled wherever it was. The countdown counts the run's waits, not its
  // work, so a later step lies deep in the basic calibration: past the sixth (steps 11 to
  // 19 of this draw) a row took 40-100 s under ASan and 5-10 minutes under ThreadSanitizer
  // on a loaded machine, three quarters of the runner's ThreadSanitizer time, and is a long
  // row. Those of steps 1 and 6 stay in the sanitizer stages.
  constexpr int kLastShortCancelStep = 6;
  std::mt19937 random(85);
  std::uniform_int_distribution<int> step(1, 20);
  for (int i = 0; i < 10; ++i) {
    const int at = step(random);
    cases.push_back({named("Harlo36Cancel" + std::to_string(i)), 28, RunKind::kFull, ModelSheet::kCalibration,
                     ModelFault::kNone, nullptr, at, CCalibImpl::kCancelled, nullptr,
                     at > kLastShortCancelStep ? "[long] Cancelled by the host deep in the basic calibration."
                                               : "Cancelled by the host."});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, WholeRun, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<tCase>& info) { return Name(info.param); });

}  // namespace
