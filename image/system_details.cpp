#include "image/system_details.h"

#include <cpuid.h>
#include <sys/sysinfo.h>

namespace {

struct tCpuFeatures {
  bool mmx = false;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool avx = false;
  bool avx2 = false;
};

// XCR0 through XGETBV: which register states the operating system saves on a switch.
__attribute__((target("xsave"))) unsigned long long ReadXcr0() { return __builtin_ia32_xgetbv(0); }

tCpuFeatures ReadCpuFeatures() {
  tCpuFeatures f;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  f.mmx = (edx & bit_MMX) != 0;
  f.sse = (edx & bit_SSE) != 0;
  f.sse2 = (edx & bit_SSE2) != 0;
  f.sse3 = (ecx & bit_SSE3) != 0;
  f.ssse3 = (ecx & bit_SSSE3) != 0;
  f.sse41 = (ecx & bit_SSE4_1) != 0;
  f.sse42 = (ecx & bit_SSE4_2) != 0;

  // AVX needs the processor's flag and the OS saving the XMM and YMM state (XCR0 bits
  // 1 and 2), which it announces through OSXSAVE.
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avxState = osxsave && (ReadXcr0() & 0x6) == 0x6;
  f.avx = avxState && (ecx & bit_AVX) != 0;
  if (f.avx && __get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = (ebx & bit_AVX2) != 0;
  }
  return f;
}

// Read once. The function-local object also serves a query from another file's
// static initialiser; the global below makes the read happen while the library loads.
const tCpuFeatures& CpuFeatures() {
  static const tCpuFeatures features = ReadCpuFeatures();
  return features;
}
[[maybe_unused]] const tCpuFeatures& g_cpuFeaturesAtLoad = CpuFeatures();

}  // namespace

CCpuidParser& CCpuidParser::Instance() {
  static CCpuidParser instance;
  return instance;
}

bool CCpuidParser::SupportsMMX() { return CpuFeatures().mmx; }
bool CCpuidParser::SupportsSSE() { return CpuFeatures().sse; }
bool CCpuidParser::SupportsSSE2() { return CpuFeatures().sse2; }
bool CCpuidParser::SupportsSSE3() { return CpuFeatures().sse3; }
bool CCpuidParser::SupportsSSE3S() { return CpuFeatures().ssse3; }
bool CCpuidParser::SupportsSSE41() { return CpuFeatures().sse41; }
bool CCpuidParser::SupportsSSE42() { return CpuFeatures().sse42; }
bool CCpuidParser::SupportsAVX() { return CpuFeatures().avx; }
bool CCpuidParser::SupportsAVX2() { return CpuFeatures().avx2; }

std::uint64_t CSystemDetails::GetTotalMemoryHelper() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::uint64_t CSystemDetails::GetTotalMemory() {
  static const std::uint64_t total = GetTotalMemoryHelper();
  return total;
}
