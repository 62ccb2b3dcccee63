// One calibration task run whole (DoTask) that writes 200 result keys of its own, into a
// fresh result file through the calibration INI accessor, beside SimpleIni filling the
// same 200 keys and saving them once with SaveFile, in the same run, the two taking turns
// to go first. The whole-file saves of the task are counted: the "???" marker saved at
// the start (so that a task that never ends shows in the file) and one save of the base
// keys with the task's own. Goal: the task's results in one save.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/result_keys.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_task.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

using Peer = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;
constexpr int kKeys = 200;

// A task without scanner work whose own results are the 200 keys.
class ResultTask final : public CTaskBase {
 public:
  explicit ResultTask(const std::vector<qx::bench::ResultEntry>& entries) : m_entries(entries) {
    m_bCheckPaper = false;
    m_sTaskName = "Result";
  }
  int PreTask() override {
    if (auto* ini = dynamic_cast<CIni*>(m_pSaveResult)) savesBeforeResults = ini->SaveCount();
    return 0;
  }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override { return 0; }
  void SaveResultSpecial() override {
    for (const qx::bench::ResultEntry& e : m_entries) m_pSaveResult->Write(m_sTaskName.c_str(), e.key.c_str(), e.value.c_str());
  }
  long savesBeforeResults = 0;

 private:
  const std::vector<qx::bench::ResultEntry>& m_entries;
};

void BM_TaskResultBesideSimpleIni(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_calibration_task_bench");
  const std::string ours = folder.File("ours.ini");
  const std::string peer = folder.File("peer.ini");
  const std::vector<qx::bench::ResultEntry> entries = qx::bench::ResultKeys(kKeys);
  std::vector<double> task, simple;
  long saves = 0, resultSaves = 0;
  bool allKeys = true;
  bool peerFirst = true;
  for (auto _ : state) {
    const auto runPeer = [&] {
      ::unlink(peer.c_str());
      simple.push_back(WallMicroseconds([&] {
        Peer ini(false, false, false);
        ini.SetSpaces(true);
        for (const qx::bench::ResultEntry& e : entries) ini.SetValue("Result", e.key.c_str(), e.value.c_str());
        ini.SaveFile(peer.c_str(), true);
      }));
    };
    const auto runTask = [&] {
      ::unlink(ours.c_str());
      task.push_back(WallMicroseconds([&] {
        CIni ini;
        ini.Open(ours.c_str());
        ResultTask run(entries);
        run.SetSaveResult(true, &ini);
        run.DoTask();
        saves = ini.SaveCount();
        resultSaves = saves - run.savesBeforeResults;
      }));
    };
    qx::bench::InTurn(peerFirst, runTask, runPeer);
    if (task.size() == 1) {
      Peer check(false, false, false);
      // The 200 keys and the four base keys.
      allKeys = check.LoadFile(ours.c_str()) >= 0 && check.GetSectionSize("Result") == kKeys + 4;
    }
  }
  if (!allKeys) state.SkipWithError("the result file did not hold every key");
  const double t = Median(task), s = Median(simple);
  state.counters["simpleini_savefile_us"] = s;
  state.counters["task_us"] = t;
  state.counters["ratio"] = t / s;
  state.counters["saves_per_task"] = static_cast<double>(saves);
  state.counters["saves_for_results"] = static_cast<double>(resultSaves);
  state.counters["goal_saves_for_results"] = 1;
}
BENCHMARK(BM_TaskResultBesideSimpleIni)->Iterations(200)->Repetitions(3)->UseRealTime();

}  // namespace
