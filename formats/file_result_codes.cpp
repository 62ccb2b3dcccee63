/*
 * Binds the general error lookups to the file table and its facility, so callers pass only a
 * number.
 */
#include "formats/file_result_codes.h"

#include "runtime/result_codes.h"

namespace QX {

std::int32_t FileErrorCode(int number) {
  return ormErrorNS::MakeOrmResultFromNumber(FileErrorTable, ormErrorNS::eFacilityFileFormats, number);
}

const char* FileErrorMessage(int number) { return ormErrorNS::FindErrorMessage(FileErrorTable, number); }

}  // namespace QX
