/*
 * Compares the processor feature queries and the total memory size with what the Linux kernel
 * reports under /proc. The expected values are parsed from its text, and a test is skipped, not
 * failed, when the line it needs is missing.
 */
#include "image/system_details.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The feature flags the kernel reports for the first processor.
std::set<std::string> CpuinfoFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind can match only at the start of the line, so this is a prefix test;
    // the first such line ends the search.
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string word; words >> word;) flags.insert(word);
      return flags;
    }
  }
  return {};
}

TEST(CCpuidParser, AgreesWithTheKernelsFeatureFlags) {
  const std::set<std::string> flags = CpuinfoFlags();
  if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
  struct Case {
    const char* flag;  // the kernel calls SSE3 "pni"
    bool (*query)();
  };
  const Case cases[] = {
      {"mmx", &CCpuidParser::SupportsMMX},       {"sse", &CCpuidParser::SupportsSSE},
      {"sse2", &CCpuidParser::SupportsSSE2},     {"pni", &CCpuidParser::SupportsSSE3},
      {"ssse3", &CCpuidParser::SupportsSSE3S},   {"sse4_1", &CCpuidParser::SupportsSSE41},
      {"sse4_2", &CCpuidParser::SupportsSSE42},  {"avx", &CCpuidParser::SupportsAVX},
      {"avx2", &CCpuidParser::SupportsAVX2},
  };
  for (const Case& c : cases) {
    // A set counts 0 or 1, so a wrong answer in either direction fails.
    EXPECT_EQ(c.query(), flags.count(c.flag) == 1) << c.flag;
  }
}

TEST(CCpuidParser, HasOneInstance) { EXPECT_EQ(&CCpuidParser::Instance(), &CCpuidParser::Instance()); }

TEST(CSystemDetails, TotalMemoryIsMemTotalAndStaysFixed) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long kib = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kib;
      break;
    }
    // Drops the rest of the line, up to 4096 characters, so that the next key read is again the
    // first word of a line.
    in.ignore(1 << 12, '\n');
  }
  if (kib == 0) GTEST_SKIP() << "/proc/meminfo has no MemTotal";
  // The kernel counts in units of 1024 bytes: a reported 2048 must come back as 2097152.
  EXPECT_EQ(CSystemDetails::GetTotalMemoryHelper(), kib * 1024);
  EXPECT_EQ(CSystemDetails::GetTotalMemory(), kib * 1024);
  EXPECT_EQ(CSystemDetails::GetTotalMemory(), CSystemDetails::GetTotalMemory());
}

}  // namespace
