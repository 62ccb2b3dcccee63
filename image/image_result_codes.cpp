/*
 * Pairs a table with its facility for lookups by number, so the same number gives different codes:
 * 1 becomes 0x844C0001 for the page store and 0x84480001 for the filters.
 */
#include "image/image_result_codes.h"

#include "runtime/result_codes.h"

namespace QX {

std::int32_t MemoryErrorCode(int number) {
  return ormErrorNS::MakeOrmResultFromNumber(MemoryErrorTable, ormErrorNS::eFacilityPageStore, number);
}

std::int32_t FilterErrorCode(int number) {
  return ormErrorNS::MakeOrmResultFromNumber(FilterErrorTable, ormErrorNS::eFacilityFilters, number);
}

const char* MemoryErrorMessage(int number) { return ormErrorNS::FindErrorMessage(MemoryErrorTable, number); }
const char* FilterErrorMessage(int number) { return ormErrorNS::FindErrorMessage(FilterErrorTable, number); }

}  // namespace QX
