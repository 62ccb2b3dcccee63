#include "image/image_result_codes.h"

#include "runtime/result_codes.h"

namespace QX {
namespace {

// The image library raises only numbers of its own tables; anything else (negative,
// above 16 bits) is not a row number and gives 0 rather than a wrapped match.
bool IsRowNumber(int number) { return number >= 0 && number <= 0xFFFF; }

const char* MessageOf(std::span<const ormErrorNS::ormErrorStruct> table, int number) {
  if (!IsRowNumber(number)) return nullptr;
  const ormErrorNS::ormErrorStruct* row = ormErrorNS::FindErrorRow(table, static_cast<unsigned int>(number));
  return row != nullptr ? row->m_szMessage : nullptr;
}

}  // namespace

std::int32_t MemoryErrorCode(int number) {
  if (!IsRowNumber(number)) return 0;
  return ormErrorNS::MakeOrmResultFromTable(MemoryErrorTable, ormErrorNS::eFacilityPageStore,
                                            static_cast<unsigned int>(number));
}

std::int32_t FilterErrorCode(int number) {
  if (!IsRowNumber(number)) return 0;
  return ormErrorNS::MakeOrmResultFromTable(FilterErrorTable, ormErrorNS::eFacilityFilters,
                                            static_cast<unsigned int>(number));
}

const char* MemoryErrorMessage(int number) { return MessageOf(MemoryErrorTable, number); }
const char* FilterErrorMessage(int number) { return MessageOf(FilterErrorTable, number); }

}  // namespace QX
