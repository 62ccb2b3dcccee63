/*
 * Builds composite result codes from table numbers and finds messages by a code's low 16 bits, so
 * 0x843B0044 and plain 68 lead to the same row.
 */
#include "command/scanner_result_codes.h"

namespace nsTAVI {

std::int32_t ScannerComponentErrorCode(int number) {
  return ormErrorNS::MakeOrmResultFromNumber(ScannerComponentErrorTable,
                                             ormErrorNS::eFacilityCommandLayer, number);
}

bool GetScannerCompErrorMessage(int code, std::string& text) {
  const ormErrorNS::ormErrorStruct* row =
      ormErrorNS::FindErrorRow(ScannerComponentErrorTable, static_cast<unsigned>(code) & 0xFFFFu);
  if (row == nullptr) return false;
  text = row->m_szMessage;
  return true;
}

}  // namespace nsTAVI
