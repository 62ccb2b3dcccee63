#pragma once

// Result codes of the image library: the page store's table (facility 0x4C) and the
// filter library's table (facility 0x48). A number becomes a composite result code
// through the first row of its table with that number; a number missing from the
// table gives 0.

#include <cstddef>
#include <cstdint>

#include "image/image_transfer.h"
#include "runtime/error_registry.h"

namespace QX {

// Numbers of the page store's table.
enum MemoryErrorNumber : int {
  eMemoryReaderInvalidLength = 1,      // "MemoryReader - Invalid length."
  eMemoryReaderNullNextBuffer = 2,     // "MemoryReader - Null next buffer."
  eStorageUnableToOpenCache = 3,       // "ImageDataStorage - Unable to open cache."
  eStorageSeekFail = 4,                // "ImageDataStorage - Seek fail."
  eStorageReadFail = 5,                // "ImageDataStorage - Read fail."
  eStorageInvalidLutSize = 6,          // "ImageDataStorage - Invalid LUT size."
  eStorageUnableToAddMemtileRow = 7,   // "ImageDataStorage - Unable to add memtile row."
  eStorageWriteFail = 8,               // "ImageDataStorage - Write fail."
  eAbstractImageInvalidColorDepth = 9, // "AbstractImage - Invalid color depth."
  eSpineRemovalInvalidRadius = 10,     // "FilterSpineRemoval - Invalid spine radius."
  eSpineRemovalNullNextBuffer = 11,    // "FilterSpineRemoval - Null next buffer."
};

// Numbers of the filter table raised by the chain core; the filters name their own.
enum FilterErrorNumber : int {
  eFilterForkInvalidColorDepth = 1004,      // "Fork Filter: Invalid color depth"
  eFilterForkExceptionCaught = 1005,        // "Fork Filter: Exception caught"
  eFilterThreadInvalidColorDepth = 1016,    // "Thread Filter: Invalid color depth"
  eFilterThreadExceptionCaught = 1017,      // "Thread Filter: Exception caught"
  eFilterNextBufferNull = 1035,             // "Next buffer is nullptr"
  eFilterForkReceiversWhilePageOpen = 1061, // "Fork Filter: Unable to change receivers while page open"
};

// The tables, as constant data (facilities ormErrorNS::eFacilityPageStore and
// eFacilityFilters); lookups take the first row with the number sought.
inline constexpr std::size_t kMemoryErrorTableRows = 11;
inline constexpr std::size_t kFilterErrorTableRows = 139;
extern const ormErrorNS::ormErrorStruct MemoryErrorTable[kMemoryErrorTableRows];
extern const ormErrorNS::ormErrorStruct FilterErrorTable[kFilterErrorTableRows];

// Composite result code of a page-store or filter number; 0 when the table lacks it.
std::int32_t MemoryErrorCode(int number);
std::int32_t FilterErrorCode(int number);

// A failure result of a stage's own: the code alone, everything else zero.
inline ImageTransferResult MemoryError(int number) { return {MemoryErrorCode(number), 0}; }
inline ImageTransferResult FilterError(int number) { return {FilterErrorCode(number), 0}; }

// The message of a number, or null when the table lacks it.
const char* MemoryErrorMessage(int number);
const char* FilterErrorMessage(int number);

}  // namespace QX
