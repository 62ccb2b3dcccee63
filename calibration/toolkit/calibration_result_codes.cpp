/*
 * Turns result codes into texts and error ids into composite codes. A code is split into facility
 * and id; the facility decides whether the calibration table, the registry or the flat interface
 * supplies the text, and GetErrorMessage puts "facility-id" in front of it. Codes of other
 * facilities are first tried as sense values and, when they translate, looked up again under the
 * new code. The mapping functions go the other way and form codes from table rows, and
 * CompositeTaskResult uses them to bring a task's result into one form.
 */
#include "calibration/toolkit/calibration_result_codes.h"

#include <cstdio>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "runtime/message_tables.h"
#include "runtime/result_codes.h"

namespace {

// The three facilities are 0x37, 0x64 and 0x33, which appear in decimal as 55, 100 and 51 at the
// start of a message.
constexpr unsigned int kFacilityCalibration = ormErrorNS::eFacilityCalibration;
constexpr unsigned int kFacilityScanner = ormErrorNS::eFacilityScanner;
constexpr unsigned int kFacilityKestrel = ormErrorNS::eFacilityKestrel;
// MapOrmResultToText hands out this pointer, so the text has to be a constant that outlives the
// call.
constexpr const char* kNoText = "No text found to OrmResult";
// The flat interface's message buffers for the two ways of asking it.
constexpr int kFlatMessageSize = 1024;
constexpr int kAscMessageSize = 512;

std::span<const ormErrorNS::ormErrorStruct> CalibrationTable() { return ormErrorNS::CalibrationErrorTable; }

// Gives null when no row has the id. FindText replaces that by an empty text, because a
// std::string must not be built from a null pointer.
const char* FirstCalibrationText(int code) {
  const ormErrorNS::ormErrorStruct* row = ormErrorNS::FindErrorRow(CalibrationTable(), ormErrorNS::GetOrmResultId(code));
  return row != nullptr ? row->m_szMessage : nullptr;
}

// The text of a code before the facility and id are put in front of it; empty when no
// text is found.
std::string FindText(int code, bool user, COrmWinErrors& registry, bool& converted, std::string& convertedResult) {
  const unsigned int facility = ormErrorNS::GetOrmResultFacility(code);
  if (facility == kFacilityCalibration) {
    // A message in the registry goes before the table. GetErrorMessage empties the registry's
    // plain messages just before, so on that path the table supplies the text.
    char* message = nullptr;
    if (registry.GetErrorMessage(code, &message, user) && message != nullptr) return message;
    // This is always empty, so a calibration code asked for with user set ends at the flat
    // interface or at the "Unknown error code" text.
    if (user) return ormErrorNS::ReadErrorFromMessageLibrary(code);
    const char* text = FirstCalibrationText(code);
    return text != nullptr ? text : "";
  }
  if (facility == kFacilityScanner || facility == kFacilityKestrel) {
    const unsigned int category = ormErrorNS::GetOrmResultCategory(code);
    // A user gets no prefixed text for categories 1 and 2; the empty result sends GetErrorMessage
    // on to scanGetErrorMessage.
    if (user && (category == 1 || category == 2)) return {};
    char buffer[kFlatMessageSize] = {};
    if (scanGetErrorMessageFromOrmResult(code, buffer, sizeof buffer, 1) != 0) return {};
    return buffer;
  }
  // The value is tried as a sense value. A new code is looked up by calling GetErrorMessage again,
  // and the comparison with code keeps a value that maps to itself from recursing without end. For
  // example, 0 becomes the scanner code with the text "100-1000" and "No sense information".
  const int other = scanAscAscq2OrmResult(code);
  if (other != 0 && other != code) {
    converted = true;
    convertedResult = ormErrorNS::GetErrorMessage(other, user);
  }
  return {};
}

}  // namespace

namespace ormErrorNS {

std::string GetErrorMessage(int code, bool user) {
  COrmWinErrors registry;
  InitializeErrors(registry);
  bool converted = false;
  std::string convertedResult;
  const std::string text = FindText(code, user, registry, converted, convertedResult);
  // The nested call has already put the facility and id of the translated code in front, so
  // nothing is added here.
  if (converted) return convertedResult;
  if (!text.empty()) {
    // 0x80370078 has facility 0x37 and id 0x78, which gives "55-120", a line feed and "User
    // cancelled.".
    return std::to_string(GetOrmResultFacility(code)) + "-" + std::to_string(GetOrmResultId(code)) + "\n" + text;
  }
  char buffer[kAscMessageSize] = {};
  if (scanGetErrorMessage(code, buffer, sizeof buffer) == 0) return std::string(buffer) + "\n";
  char unknown[64];
  // The longest result has 45 characters (eight hex digits, and a decimal number with sign), so it
  // fits the 64-byte buffer.
  std::snprintf(unknown, sizeof unknown, "Unknown error code : 0x%x (%d)", static_cast<unsigned int>(code), code);
  return unknown;
}

std::string GetErrorMessage(const std::vector<int>& codes) {
  std::string all;
  for (const int code : codes) all += GetErrorMessage(code, false) + "\n";
  return all;
}

// This call and the two functions after it form a chain whose only effect is to clear the
// registry's plain messages; the table is passed along but no row is stored.
void InitializeErrors(COrmWinErrors& registry) { SetAllTestUserErrors(registry); }

void SetAllTestUserErrors(COrmWinErrors& registry) {
  SetUserErrors(CalibrationErrorTable, static_cast<int>(kCalibrationErrorTableRows), eFacilityCalibration, registry,
                {});
}

bool SetUserErrors(const ormErrorStruct* /*table*/, int /*rows*/, int /*facility*/, COrmWinErrors& registry,
                   const std::map<unsigned int, unsigned int>& /*userErrors*/) {
  registry.ClearStaticList();
  return true;
}

std::string ReadErrorFromMessageLibrary(int /*code*/) { return {}; }

}  // namespace ormErrorNS

int MapOrmTestErrorIDToOrmResult(unsigned int id) {
  // Rows sharing an id share their severity, so the first row forms the same code as
  // any later one.
  return ormErrorNS::MakeOrmResultFromTable(CalibrationTable(), kFacilityCalibration, id);
}

int MapScannerErrorIDToOrmResult(unsigned int id) {
  return ormErrorNS::MakeOrmResultFromTable(ormErrorNS::ScannerErrorTable, kFacilityScanner, id);
}

int CompositeTaskResult(int result) {
  // 0 must pass unchanged, since the fallback below would turn success into an error.
  if (result == 0 || ormErrorNS::IsOrmResultCode(result)) return result;
  const int code = OrmResultKestrelNS::AscAscq2OrmResult(result);
  // A translation of 0 means that none was found. Error 119 then stands in, so a failure is not
  // reported to the host as 0.
  return code != 0 ? code : MapOrmTestErrorIDToOrmResult(119);
}

const char* MapOrmResultToText(int code) {
  const unsigned int facility = ormErrorNS::GetOrmResultFacility(code);
  const unsigned int id = ormErrorNS::GetOrmResultId(code);
  // For this facility a missing row gives null and logs nothing, unlike the others, so callers
  // have to be ready for a null pointer.
  if (facility == kFacilityCalibration) return FirstCalibrationText(code);
  const ormErrorNS::ormErrorStruct* row = nullptr;
  if (facility == kFacilityKestrel) row = ormErrorNS::FindErrorRow(ormErrorNS::TransportErrorTable, id);
  if (facility == kFacilityScanner) row = ormErrorNS::FindErrorRow(ormErrorNS::ScannerErrorTable, id);
  if (row != nullptr) return row->m_szMessage;
  char line[96];
  // The formatted line exists only during this call: it goes to the log, while the caller gets the
  // constant without the number.
  std::snprintf(line, sizeof line, "No text found to OrmResult %d ( 0x%X)", code, static_cast<unsigned int>(code));
  Log_Msg(line, false);
  return kNoText;
}
