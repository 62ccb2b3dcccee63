#pragma once

// What the image chain asks of the machine: the processor's instruction-set features,
// which decide the processor path of the filters, and the total physical memory, from
// which the page images compute their memory budget.

#include <cstdint>

// The processor features, read with CPUID once when the library is loaded.
class CCpuidParser {
 public:
  // The process-wide instance, created on first use; the queries do not need it.
  static CCpuidParser& Instance();

  static bool SupportsMMX();
  static bool SupportsSSE();
  static bool SupportsSSE2();
  static bool SupportsSSE3();
  static bool SupportsSSE3S();  // SSSE3
  static bool SupportsSSE41();
  static bool SupportsSSE42();
  // AVX and AVX2 count only when the operating system saves the AVX register state.
  static bool SupportsAVX();
  static bool SupportsAVX2();

  void Initialize() {}

  CCpuidParser(const CCpuidParser&) = delete;
  CCpuidParser& operator=(const CCpuidParser&) = delete;

 private:
  CCpuidParser() { Initialize(); }
  ~CCpuidParser() = default;
};

class CSystemDetails {
 public:
  CSystemDetails() = delete;

  // The machine's total physical memory in bytes, read now; 0 when the system cannot
  // tell.
  static std::uint64_t GetTotalMemoryHelper();
  // The same value, read by the first call and kept for the rest of the process.
  static std::uint64_t GetTotalMemory();
};
