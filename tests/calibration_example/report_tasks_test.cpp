// The calibration example's per-task lines, read from result files as a run leaves them.
// The example's own source is compiled in (its main renamed), so the lines are the ones
// the installed program prints.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#define main calibration_example_main
#include "examples/calibration/calibration_example.cpp"
#undef main

namespace {

// The lines ReportTasks prints for the tasks over the result file's text.
std::string Report(const std::vector<std::string>& tasks, const std::string& file, int runResult) {
  std::string folder = (std::filesystem::temp_directory_path() / "report_tasks_XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return "no folder";
  const std::string path = folder + "/pelvaneresult.log";
  std::ofstream(path) << file;
  g_tasks = tasks;
  std::ostringstream out;
  std::streambuf* const kept = std::cout.rdbuf(out.rdbuf());
  ReportTasks(path, runResult, true);
  std::cout.rdbuf(kept);
  g_tasks.clear();
  std::filesystem::remove_all(folder);
  return out.str();
}

TEST(CalibrationExampleReport, ATaskThatNeverSavedItsResultIsNotOk) {
  const int cancelled = static_cast<int>(0x80370078u);
  struct Case {
    const char* what;
    std::vector<std::string> tasks;
    const char* file;
    int run;
    const char* lines;
  };
  const Case cases[] = {
      {"an earlier task left unfinished in a run that succeeded",
       {"InitializeScanner", "CalibrateBasic"},
       "[InitializeScanner]\nOrmResult    = ???\n[CalibrateBasic]\nOrmResult    = 0\n", 0,
       "  InitializeScanner: not finished (no result saved)\n  CalibrateBasic: ok\n"},
      {"the only task left unfinished in a run that succeeded",
       {"CalibrateBasic"},
       "[CalibrateBasic]\nOrmResult    = ???\nErrorMessage =\n", 0,
       "  CalibrateBasic: not finished (no result saved)\n"},
      {"the last task cut short by the run's failure says that failure",
       {"InitializeScanner", "CalibrateBasic"},
       "[InitializeScanner]\nOrmResult    = 0\n[CalibrateBasic]\nOrmResult    = ???\n", cancelled,
       "  InitializeScanner: ok\n  CalibrateBasic: 0x80370078 User cancelled.\n"},
      {"an earlier task unfinished before a failed last one",
       {"InitializeScanner", "CalibrateBasic"},
       "[InitializeScanner]\nOrmResult    = ???\n[CalibrateBasic]\nOrmResult    = 0x80370078\n", cancelled,
       "  InitializeScanner: not finished (no result saved)\n  CalibrateBasic: 0x80370078 User cancelled.\n"},
      {"a task without a section before a later one ran",
       {"BackupCalibration", "CalibrateBasic"},
       "[CalibrateBasic]\nOrmResult    = 0\n", 0,
       "  BackupCalibration: ok\n  CalibrateBasic: ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Report(c.tasks, c.file, c.run), c.lines);
  }
}

// A failed run's exit status is its result's low byte, never 0 and never one a shell reads
// as a program that did not start or as a signal (126 and up).
TEST(CalibrationExampleReport, AFailedRunsExitStatusStaysWithin1To125) {
  const struct {
    unsigned result;
    int status;
  } cases[] = {
      {0, 0},           {0x8433000Eu, 14},  {0x84370350u, 80},  {0x84330010u, 16},
      {0x84370300u, 1}, {0x8437037Du, 125}, {0x8437037Eu, 125}, {0x843703CBu, 125},
      {0x843703FFu, 125},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatus(static_cast<int>(c.result)), c.status) << std::hex << c.result;
}

}  // namespace
