// A task's result of 200 keys through the calibration INI accessor, with delayed writing
// (one whole-file save at the end) and with immediate writing (a save per key), beside
// SimpleIni filling the same 200 keys and saving them once with SaveFile, in the same
// run, each into a fresh file, the peer and the delayed save taking turns to go first.
// The delayed save is also timed writing the file in place instead of saving it whole
// (measurement only), to show what the temporary and its rename cost. Goal: delayed at most 1.2 times SimpleIni.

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
#include "runtime/whole_file.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

using Peer = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;
constexpr int kKeys = 200;

void BM_ResultThroughCIniBesideSimpleIni(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_calibration_ini_bench");
  const std::string ours = folder.File("ours.ini");
  const std::string peer = folder.File("peer.ini");
  const std::vector<qx::bench::ResultEntry> entries = qx::bench::ResultKeys(kKeys);
  std::vector<double> delayed, inPlace, immediate, simple;
  long delayedSaves = 0, immediateSaves = 0;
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
    const auto runDelayed = [&](std::vector<double>& times) {
      ::unlink(ours.c_str());
      times.push_back(WallMicroseconds([&] {
        CIni ini;
        ini.Open(ours.c_str());
        ini.SetDelayUpdate(true);
        for (const qx::bench::ResultEntry& e : entries) ini.Write("Result", e.key.c_str(), e.value.c_str());
        ini.SetDelayUpdate(false);
        delayedSaves = ini.SaveCount();
      }));
    };
    if (peerFirst) {
      runPeer();
      runDelayed(delayed);
    } else {
      runDelayed(delayed);
      runPeer();
    }
    CWholeFile::SetWriteInPlaceForMeasurement(true);
    runDelayed(inPlace);
    CWholeFile::SetWriteInPlaceForMeasurement(false);
    peerFirst = !peerFirst;
    if (delayed.size() == 1) {
      Peer check(false, false, false);
      allKeys = check.LoadFile(ours.c_str()) >= 0 && check.GetSectionSize("Result") == kKeys;
    }
    ::unlink(ours.c_str());
    immediate.push_back(WallMicroseconds([&] {
      CIni ini;
      ini.Open(ours.c_str());
      for (const qx::bench::ResultEntry& e : entries) ini.Write("Result", e.key.c_str(), e.value.c_str());
      immediateSaves = ini.SaveCount();
    }));
  }
  if (!allKeys) state.SkipWithError("the delayed result did not hold every key");
  const double d = Median(delayed), i = Median(immediate), s = Median(simple);
  state.counters["simpleini_savefile_us"] = s;
  state.counters["cini_delayed_us"] = d;
  state.counters["cini_delayed_in_place_us"] = Median(inPlace);
  state.counters["cini_immediate_us"] = i;
  state.counters["saves_delayed"] = static_cast<double>(delayedSaves);
  state.counters["saves_immediate"] = static_cast<double>(immediateSaves);
  state.counters["ratio_delayed"] = d / s;
  state.counters["ratio_immediate"] = i / s;
  state.counters["goal_ratio_delayed"] = 1.2;
}
BENCHMARK(BM_ResultThroughCIniBesideSimpleIni)->Iterations(200)->Repetitions(3)->UseRealTime();

}  // namespace
