#include "runtime/result_codes.h"

#include <atomic>
#include <ostream>

#include "runtime/error_registry.h"
#include "runtime/message_tables.h"
#include "runtime/result_maps.h"

namespace OrmResultKestrelNS {

std::optional<unsigned short> LookUpResultMap(std::span<const tResultMapRun> map, int key) {
  for (const tResultMapRun& run : map) {
    if (key >= run.m_iFirstKey && key <= run.m_iLastKey) {
      return static_cast<unsigned short>(run.m_usFirstId + (key - run.m_iFirstKey));
    }
  }
  return std::nullopt;
}

namespace {

// A single word written by hosts and read by the return-code mapping; atomic so that a
// host may set it while another thread maps codes.
std::atomic<int> g_iLastSystemError{0};
std::atomic<bool> g_bInitialised{false};

// Nothing in the library registers messages here, so it stays empty; it exists so that
// hosts see the same enumeration interface as with any other registry.
COrmWinErrors& Registry() {
  static COrmWinErrors registry;
  return registry;
}

int CodeFromMap(std::span<const tResultMapRun> map, int key, std::span<const ormErrorNS::ormErrorStruct> table,
                int facility) {
  const std::optional<unsigned short> id = LookUpResultMap(map, key);
  if (!id) return 0;
  return ormErrorNS::MakeOrmResultFromTable(table, facility, *id);
}

// The row of the library table (facility 51), the scanner table (facility 100) or the
// task engine's table (facility 61) that a code names by its id; category and failure
// bits do not matter. Null for any other facility or an id the table lacks.
const ormErrorNS::ormErrorStruct* RowOfCode(int code) {
  switch (ormErrorNS::GetOrmResultFacility(code)) {
    case ormErrorNS::eFacilityKestrel:
      return ormErrorNS::FindErrorRow(ormErrorNS::TransportErrorTable, ormErrorNS::GetOrmResultId(code));
    case ormErrorNS::eFacilityScanner:
      return ormErrorNS::FindErrorRow(ormErrorNS::ScannerErrorTable, ormErrorNS::GetOrmResultId(code));
    case ormErrorNS::eFacilityTaskEngine:
      return ormErrorNS::FindErrorRow(ormErrorNS::TaskErrorTable, ormErrorNS::GetOrmResultId(code));
    default:
      return nullptr;
  }
}

}  // namespace

int ErrorReturnCode2OrmResult(int returnCode) {
  const int code = CodeFromMap(kReturnCodeMap, returnCode, ormErrorNS::TransportErrorTable, ormErrorNS::eFacilityKestrel);
  if (code != 0) return code;
  const int system = g_iLastSystemError.load(std::memory_order_relaxed);
  if (returnCode == static_cast<int>(ormErrorNS::GetOrmResultId(system))) return system;
  return 0;
}

int AscAscq2OrmResult(int ascAscq) {
  const int code = ErrorReturnCode2OrmResult(ascAscq);
  if (code != 0) return code;
  return CodeFromMap(kAscAscqMap, ascAscq, ormErrorNS::ScannerErrorTable, ormErrorNS::eFacilityScanner);
}

int DiagnosticsErrorCode2OrmResult(int code) {
  const int mapped = CodeFromMap(kDiagnosticsMap, code, ormErrorNS::ScannerErrorTable, ormErrorNS::eFacilityScanner);
  if (mapped != 0) return mapped;
  if (code < 0) return 0;
  return ormErrorNS::MakeOrmResultFromTable(ormErrorNS::ScannerErrorTable, ormErrorNS::eFacilityScanner,
                                            static_cast<unsigned int>(code));
}

unsigned short GetPriority(int code) {
  const ormErrorNS::ormErrorStruct* row = RowOfCode(code);
  return row != nullptr ? row->m_usPriority : 0;
}

void SetSystemError(int code) { g_iLastSystemError.store(code, std::memory_order_relaxed); }

void Clear() {
  Registry().Clear();
  g_bInitialised.store(false, std::memory_order_relaxed);
}

bool GetErrorMessage(int code, char** message, bool /*localised*/) {
  if (message == nullptr) return false;
  // Every code this namespace composes names a row of the library or scanner table, and
  // every code the SDK composes one of the task engine's; the row holds its text. The tables carry no localised texts, so both forms are the row's.
  const ormErrorNS::ormErrorStruct* row = RowOfCode(code);
  if (row == nullptr) return false;
  *message = const_cast<char*>(row->m_szMessage);
  return true;
}

int GetNextErrorMessage(char** message, bool first, bool localised) {
  g_bInitialised.store(true, std::memory_order_relaxed);
  return Registry().GetNextError(message, first, localised);
}

bool MakeErrorRecord(int code, const char* message, std::ostream& out) {
  return COrmWinErrors::MakeErrorRecord(code, message, out);
}

}  // namespace OrmResultKestrelNS
