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

#include "bench/bench_folder.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_task.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

using Clock = std::chrono::steady_clock;
using Peer = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;
constexpr int kKeys = 200;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Entry {
  std::string key;
  std::string value;
};

// Keys as tasks write them: a resolution prefix, a camera and a measurement.
std::vector<Entry> ResultKeys() {
  std::vector<Entry> entries;
  for (int i = 0; i < kKeys; ++i) {
    entries.push_back({std::to_string(150 * (1 + i % 4)) + "DPI_Camera" + static_cast<char>('A' + i % 8) + "_Gain" +
                           std::to_string(i),
                       std::to_string(1000 + 37 * i)});
  }
  return entries;
}

template <typename Work>
double Microseconds(Work&& work) {
  const auto t0 = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A task without scanner work whose own results are the 200 keys.
class ResultTask final : public CTaskBase {
 public:
  explicit ResultTask(const std::vector<Entry>& entries) : m_entries(entries) {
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
    for (const Entry& e : m_entries) m_pSaveResult->Write(m_sTaskName.c_str(), e.key.c_str(), e.value.c_str());
  }
  long savesBeforeResults = 0;

 private:
  const std::vector<Entry>& m_entries;
};

void BM_TaskResultBesideSimpleIni(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_calibration_task_bench");
  const std::string ours = folder.File("ours.ini");
  const std::string peer = folder.File("peer.ini");
  const std::vector<Entry> entries = ResultKeys();
  std::vector<double> task, simple;
  long saves = 0, resultSaves = 0;
  bool allKeys = true;
  bool peerFirst = true;
  for (auto _ : state) {
    const auto runPeer = [&] {
      ::unlink(peer.c_str());
      simple.push_back(Microseconds([&] {
        Peer ini(false, false, false);
        ini.SetSpaces(true);
        for (const Entry& e : entries) ini.SetValue("Result", e.key.c_str(), e.value.c_str());
        ini.SaveFile(peer.c_str(), true);
      }));
    };
    const auto runTask = [&] {
      ::unlink(ours.c_str());
      task.push_back(Microseconds([&] {
        CIni ini;
        ini.Open(ours.c_str());
        ResultTask run(entries);
        run.SetSaveResult(true, &ini);
        run.DoTask();
        saves = ini.SaveCount();
        resultSaves = saves - run.savesBeforeResults;
      }));
    };
    if (peerFirst) {
      runPeer();
      runTask();
    } else {
      runTask();
      runPeer();
    }
    peerFirst = !peerFirst;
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
