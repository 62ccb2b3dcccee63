// The main of a harness built into the sanitized test build instead of libFuzzer: it runs
// LLVMFuzzerTestOneInput once over every file of the folders (or the files) it is given,
// so the test command replays each seed and past crash with the test build's objects and
// no second compiler. It calls a harness the way the fuzzer's own replay does: the empty
// input first, then each file in name order, each from a heap block of exactly its size so
// an over-read is caught, and with the fuzzer's memory limit (2,048 MB for the process and
// for any one allocation).
//   NAME_fuzz [--rss-limit-mb=N] PATH...

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// The fuzzer refuses a single allocation past its memory limit; AddressSanitizer does the
// same here (its options from the environment still come on top).
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

namespace {

namespace fs = std::filesystem;

// The peak resident size of the process so far, in MB.
long PeakRssMb() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_maxrss / 1024;  // ru_maxrss is in KiB on Linux
}

bool ReadWhole(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Runs one input and checks the memory limit after it; false (with a message naming the
// input) when the limit was passed.
bool RunOne(const std::string& name, const std::vector<std::uint8_t>& bytes, long rssLimitMb) {
  // Printed before the call: when the harness crashes, the last line names its input.
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", name.c_str(), bytes.size());
  // A block of exactly the input's size, as the fuzzer hands it over (an empty vector's
  // data() may be null or shared).
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  const long peak = PeakRssMb();
  if (rssLimitMb > 0 && peak > rssLimitMb) {
    std::fprintf(stderr, "replay: %s took %ld MB, past the limit of %ld MB\n", name.c_str(), peak, rssLimitMb);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  long rssLimitMb = 2048;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rss-limit-mb=", 0) == 0) {
      rssLimitMb = std::strtol(arg.c_str() + 15, nullptr, 10);
      continue;
    }
    std::error_code error;
    if (fs::is_directory(arg, error)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(arg, error)) {
        if (entry.is_regular_file(error)) files.push_back(entry.path());
      }
      if (error) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), error.message().c_str());
        return 2;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(arg, error)) {
      inputs.emplace_back(arg);
    } else {
      std::fprintf(stderr, "replay: no file or folder %s\n", arg.c_str());
      return 2;
    }
  }
  // Paths are made absolute first: harnesses may change the working directory.
  for (fs::path& path : inputs) path = fs::absolute(path);

  if (!RunOne("(empty input)", {}, rssLimitMb)) return 1;
  std::vector<std::uint8_t> bytes;
  for (const fs::path& path : inputs) {
    if (!ReadWhole(path, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    if (!RunOne(path.string(), bytes, rssLimitMb)) return 1;
  }
  std::printf("replay: %zu inputs ran without a finding\n", inputs.size() + 1);
  return 0;
}
