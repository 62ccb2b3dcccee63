#pragma once

// The constant message tables of the scanner access library and of the task engine. Rows
// are in table order; every lookup takes the first row with the id it seeks (FindErrorRow).

#include <cstddef>

#include "runtime/error_registry.h"

namespace ormErrorNS {

inline constexpr std::size_t kTransportErrorTableRows = 36;
inline constexpr std::size_t kScannerErrorTableRows = 470;
inline constexpr std::size_t kTaskErrorTableRows = 18;

// The library's own return codes (facility 51): ids 1 to 36, priority 2000.
extern const ormErrorStruct TransportErrorTable[kTransportErrorTableRows];
// The scanner's sense codes and diagnostics errors (facility 100). Id 1000 occurs
// twice; the first row, "No sense information", is the one a lookup finds.
extern const ormErrorStruct ScannerErrorTable[kScannerErrorTableRows];
// The task engine's option and scan checks (facility 61): ids 4000 to 4017.
extern const ormErrorStruct TaskErrorTable[kTaskErrorTableRows];

}  // namespace ormErrorNS
