#pragma once

// Composite result codes: how every library of the system reports a failure as one
// 32-bit value, and the access library's result namespace, which turns its own return
// codes, the scanner's sense codes and its diagnostics error codes into such codes.
//
// Layout (bit 0 is the lowest):
//   0-15   id: the row number within the facility's message table
//   16-24  facility: the library or module; below 50 an operating-system error
//   25-26  category: who can correct the failure (the severity column of the row)
//   27-30  zero
//   31     failure: set for every category except the warnings (3)

#include <cstdint>
#include <iosfwd>

namespace ormErrorNS {

// Facility ids (bits 16-24).
inline constexpr int eFacilityOperatingSystemLimit = 50;  // below: operating-system errors
inline constexpr int eFacilityKestrel = 51;               // the scanner access library (0x33)
inline constexpr int eFacilityCalibration = 0x37;         // the calibration layer
inline constexpr int eFacilityCommandLayer = 59;          // the scanner command layer
inline constexpr int eFacilityTaskEngine = 61;            // the task engine
inline constexpr int eFacilityFileFormats = 0x47;         // image file readers and writers
inline constexpr int eFacilityFilters = 0x48;             // filters, fork and thread stage
inline constexpr int eFacilityPageStore = 0x4C;           // the page image store
inline constexpr int eFacilityScanner = 100;              // the scanner itself (0x64)

// Categories (bits 25-26), taken from the severity column of a message row.
inline constexpr int eCategoryUserCorrectable = 0;
inline constexpr int eCategorySupportCorrectable = 1;
inline constexpr int eCategoryRnDCorrectable = 2;
inline constexpr int eCategoryWarning = 3;

inline constexpr std::uint32_t kFailureBit = 0x80000000u;
inline constexpr int kCategoryShift = 25;
inline constexpr int kFacilityShift = 16;
inline constexpr std::uint32_t kIdMask = 0xFFFFu;
inline constexpr std::uint32_t kFacilityMask = 0x1FFu;
inline constexpr std::uint32_t kCategoryMask = 0x3u;
// Bits 0-24 (facility and id): the part of a code that identifies the failure; the
// category and failure bits are left out when codes are compared.
inline constexpr std::uint32_t kKeyMask = 0x01FFFFFFu;

// Composes a code: failure bit (unless the category is 3), the category in bits
// 25-26, the facility in bits 16-24 and the id in bits 0-15. Out-of-range parts are
// masked to their fields.
constexpr int MakeOrmResult(unsigned int category, unsigned int facility, unsigned int id) {
  const std::uint32_t cat = category & kCategoryMask;
  const std::uint32_t code = (cat != eCategoryWarning ? kFailureBit : 0u) | (cat << kCategoryShift) |
                             ((facility & kFacilityMask) << kFacilityShift) | (id & kIdMask);
  return static_cast<int>(code);
}

constexpr unsigned int GetOrmResultId(int code) { return static_cast<std::uint32_t>(code) & kIdMask; }
constexpr unsigned int GetOrmResultFacility(int code) {
  return (static_cast<std::uint32_t>(code) >> kFacilityShift) & kFacilityMask;
}
constexpr unsigned int GetOrmResultCategory(int code) {
  return (static_cast<std::uint32_t>(code) >> kCategoryShift) & kCategoryMask;
}
constexpr bool IsOrmResultFailure(int code) { return (static_cast<std::uint32_t>(code) & kFailureBit) != 0; }
constexpr unsigned int GetOrmResultKey(int code) { return static_cast<std::uint32_t>(code) & kKeyMask; }
// Whether a value has the form of a composite code: a facility, bits 27-30 clear and the
// failure bit set exactly when the category is not a warning. Negative flat-interface
// return codes, sense values and small plain numbers have not.
constexpr bool IsOrmResultCode(int code) {
  const std::uint32_t bits = static_cast<std::uint32_t>(code);
  return GetOrmResultFacility(code) != 0 && (bits & 0x78000000u) == 0 &&
         IsOrmResultFailure(code) == (GetOrmResultCategory(code) != eCategoryWarning);
}

}  // namespace ormErrorNS

// The access library's result namespace. Every function is total: an unknown value
// gives 0 (no code, priority 0, no message) and nothing is thrown.
namespace OrmResultKestrelNS {

// A flat-interface return code as a code of facility 51; otherwise the last system
// error when the return code equals its low 16 bits; otherwise 0.
int ErrorReturnCode2OrmResult(int returnCode);
// A library return code first (as above); otherwise a sense value (ASC × 256 + ASCQ)
// as a code of facility 100; otherwise 0.
int AscAscq2OrmResult(int ascAscq);
// A scanner diagnostics error code as a code of facility 100 (through the diagnostics
// map, or directly when the scanner table has the code as an id); otherwise 0.
int DiagnosticsErrorCode2OrmResult(int code);
// The priority column of the code's row (facilities 51, 61 and 100 only), or 0.
unsigned short GetPriority(int code);
// Stores the last system error (hosts may call this; the library does not).
void SetSystemError(int code);
// Empties the namespace's registry and clears its initialised flag.
void Clear();
// The text of a code of the library table (facility 51), the scanner table (facility
// 100) or the task engine's table (facility 61): the row's message, whatever the category bits; the tables carry no localised
// texts, so a localised request gets the same. The message points to constant text that
// lives as long as the library. False, and the message untouched, for a code that names
// no row (another facility, an unknown id, a system error, 0).
bool GetErrorMessage(int code, char** message, bool localised);
// Enumerates the namespace's registry (empty, so 0) and marks the namespace initialised.
int GetNextErrorMessage(char** message, bool first, bool localised);
// Writes the error record of a code with no second message.
bool MakeErrorRecord(int code, const char* message, std::ostream& out);

}  // namespace OrmResultKestrelNS
