// Gathering a service dump: twenty 1 MiB files registered with the collector and gathered
// into one dump file (a private temporary renamed into place), beside cat(1) joining the
// same files into one file, measured in the same run by wall-clock time (cat runs in a
// process of its own). Goal: our rate at least 0.8 of cat's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "calibration/stitching/fendrix.h"

extern char** environ;

namespace {

constexpr int kFiles = 20;
constexpr std::size_t kFileBytes = 1 << 20;

// cat of `files` into `out`; its exit status, or -1.
int Cat(const std::vector<std::string>& files, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_GatherTwentyFilesBesideCat(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_fendrix_bench");
  std::mt19937 random(70);
  std::vector<std::string> files;
  std::vector<char> bytes(kFileBytes);
  for (int i = 0; i < kFiles; ++i) {
    for (char& b : bytes) b = static_cast<char>(random());
    files.push_back(folder.File("part" + std::to_string(i) + ".ovk"));
    std::FILE* f = std::fopen(files.back().c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      return state.SkipWithError("the source files cannot be written");
    }
    std::fclose(f);
  }
  const std::string save = folder.File("save");
  ::mkdir(save.c_str(), 0700);
  // One fixed dump name, replaced by every gather, so the runs do not fill the folder.
  g_oemVersion = 2;
  std::vector<double> ours, cat;
  bool peerFirst = false;
  for (auto _ : state) {
    bool ok = true;
    int status = 0;
    qx::bench::InTurn(
        peerFirst,
        [&] {
          CFendrix fendrix;
          fendrix.m_bKeepFiles = true;
          fendrix.SetSaveDirectory(save.c_str());
          for (const std::string& f : files) fendrix.Reg_FileName(f.c_str());
          ours.push_back(qx::bench::WallMicroseconds([&] { ok = fendrix.GatherFile(nullptr, nullptr); }));
        },
        [&] { cat.push_back(qx::bench::WallMicroseconds([&] { status = Cat(files, folder.File("cat.out")); })); });
    if (!ok || status != 0) return state.SkipWithError("the gather or cat failed");
  }
  const double mib = kFiles * static_cast<double>(kFileBytes) / (1 << 20);
  const double oursRate = mib / (qx::bench::Median(ours) * 1e-6);
  const double catRate = mib / (qx::bench::Median(cat) * 1e-6);
  state.counters["ours_MiB_per_s"] = oursRate;
  state.counters["cat_MiB_per_s"] = catRate;
  state.counters["ours_over_cat"] = oursRate / catRate;
  state.counters["goal_ratio"] = 0.8;
}
BENCHMARK(BM_GatherTwentyFilesBesideCat)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
