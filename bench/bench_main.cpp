// The main of every benchmark program: Google Benchmark's own, except that a run skipped
// with an error (a wrong result, a failed call, a set-up that did not take) makes the
// program end with status 1 after the report, so that no figure of a failed run passes
// for a measurement. The error is printed in the report's row as usual.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

class CFailureCountingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        ++m_failures;
        std::fprintf(stderr, "FAILED: %s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  int Failures() const { return m_failures; }

 private:
  int m_failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CFailureCountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.Failures() > 0) {
    std::fprintf(stderr, "%d benchmark(s) failed: their figures are not measurements\n", reporter.Failures());
    return 1;
  }
  return 0;
}
