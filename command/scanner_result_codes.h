#pragma once

// Result codes of the scanner command layer (facility 59): the table and the lookups the
// command object, the vendor operations and the drivers share.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/error_registry.h"

namespace nsTAVI {

// Numbers of the table that the command layer raises itself.
enum ScannerComponentErrorNumber : int {
  eCheckConditionWithoutSense = 56,  // "scanGetLastAsc returned OK (0x0), even though ..."
  eInvalidDiagnosticsHeader = 68,    // "Invalid diagnostics header."
  eInvalidAutoMoveArgument = 69,     // "Invalid auto move argument."
  eUnsupportedResolutionType = 76,   // "Unsupported resolution type."
};

inline constexpr std::size_t kScannerComponentErrorTableRows = 69;
extern const ormErrorNS::ormErrorStruct ScannerComponentErrorTable[kScannerComponentErrorTableRows];

// Composite result code of a number of the table; 0 when the table lacks it.
std::int32_t ScannerComponentErrorCode(int number);

// The message of the row whose number is the low 16 bits of `code`: assigned to `text`
// with true, or false with `text` unchanged when no row has that number.
bool GetScannerCompErrorMessage(int code, std::string& text);

}  // namespace nsTAVI
