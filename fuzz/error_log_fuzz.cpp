// The error log's truncation over a log that has reached its limit: the input, repeated,
// makes up a log a little beyond 1 MiB (the first two input bytes say how far beyond),
// and TruncateErrorLog must cut it to at most its kept tail, the end of the old log.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "runtime/error_registry.h"

namespace {

const std::string& LogPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/qx_error_log_fuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/errors.log";
  }();
  return path;
}

std::string ReadAll(const std::string& path) {
  std::string content;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  char block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, got);
  std::fclose(file);
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t extra = static_cast<std::size_t>(data[0] | data[1] << 8);
  const char* pattern = reinterpret_cast<const char*>(data + 2);
  const std::size_t patternBytes = size - 2;

  std::string log(static_cast<std::size_t>(COrmWinErrors::kErrorLogLimit) + extra, '\0');
  for (std::size_t at = 0; at < log.size(); at += patternBytes) {
    std::memcpy(log.data() + at, pattern, std::min(patternBytes, log.size() - at));
  }
  const std::string& path = LogPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (std::fwrite(log.data(), 1, log.size(), file) != log.size()) std::abort();
  std::fclose(file);

  if (COrmWinErrors::TruncateErrorLog(path.c_str()) != 0) std::abort();
  const std::string kept = ReadAll(path);
  if (kept.size() > static_cast<std::size_t>(COrmWinErrors::kErrorLogKeep)) std::abort();
  // Without zero bytes nothing ends the kept text early: it is the old log's end.
  if (std::memchr(pattern, 0, patternBytes) == nullptr &&
      log.compare(log.size() - kept.size(), kept.size(), kept) != 0) {
    std::abort();
  }
  // A log below the limit is left alone.
  if (COrmWinErrors::TruncateErrorLog(path.c_str()) != 0 || ReadAll(path) != kept) std::abort();
  std::remove(path.c_str());
  return 0;
}
