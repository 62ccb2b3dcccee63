/*
 * Runs the two steps that bring a session from open to having a usable scanner. SelectOperation
 * sets process-wide switches and log hooks first and talks to the front end afterwards, because
 * initialising it builds the list from those switches. GetScannerInfoOperation then queries
 * whichever scanner is selected and fills the information record that the Setup points to. Both
 * work on the Setup's logger and scanner and hand back the first non-zero code unchanged. The log
 * callbacks at the end carry no session pointer and write through WriteSessionLine.
 */
#include "sdk/select_operation.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "access/scan_api.h"
#include "runtime/port_functions.h"
#include "runtime/result_codes.h"
#include "sdk/implementation.h"
#include "sdk/logger.h"
#include "sdk/portability_callbacks.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

namespace {

constexpr const char* kScannerKey = "ormScannerProp_propScanner";

// A text property's value: the front end keeps texts as std::string (or a C text).
std::string TextOf(const std::any& value) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the two
  // text types can be tried in turn.
  if (const auto* text = std::any_cast<std::string>(&value)) return *text;
  if (const auto* text = std::any_cast<const char*>(&value)) return *text != nullptr ? *text : "";
  throw QX::PropertyTypeError();
}

int IntOf(const std::any& value) { return QX::PropertyValueAs<int>(value); }

// Copies a text into a 128-character field of the scanner information; a text that does
// not fit with its terminator leaves the field as it was.
void CopyInfoText(const std::string& text, char (&field)[128]) {
  // The zeroed buffer is copied whole, so a short text also clears what a longer earlier one left
  // in the field.
  char cut[128] = {};
  if (GetCHAR(text, cut, static_cast<int>(sizeof cut) - 1) == 0) std::memcpy(field, cut, sizeof field);
}

}  // namespace

// Stands for a front end that initialised without error but offers an empty list;
// NoScannerFoundCode is the driver layer's answer. The parts show in the logged form: 61 is 0x3d
// and 4016 is 0x0fb0 in 0x843d0fb0.
int NoScannerInListCode() {
  return ormErrorNS::MakeOrmResult(ormErrorNS::eCategoryRnDCorrectable, ormErrorNS::eFacilityTaskEngine, 4016);
}

// Only the id is taken over from the options. An empty installer falls back to setCallBacks, so
// m_Install can be called without a check.
SelectOperation::SelectOperation(QxSdk::SelectOptions const& options, Setup* setup, CallbackInstaller install)
    : m_pSetup(setup), m_Install(install ? std::move(install) : CallbackInstaller(setCallBacks)) {
  CopyHostText(m_Options.id, options.id);
}

int SelectOperation::Run(QxSdk::SelectOptions const& options, Setup* setup, CallbackInstaller install) {
  SelectOperation operation(options, setup, std::move(install));
  return operation.Run();
}

// An early return undoes nothing: switches, log hooks and installed callbacks stay as set here,
// and the next run sets them again.
int SelectOperation::Run() {
  Logger& log = *m_pSetup->m_pLogger;
  log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Enter");

  // Only the second brand's scanners are listed.
  QX::CGlobalVars& globals = QX::CGlobalVars::Instance();
  // These are process-wide values, and they must be in place before Initialize below, which
  // refreshes the scanner list.
  globals.m_iDemoScanner = 0;
  globals.m_iOrmandScanner = 0;
  globals.m_iVelmoraScanner = 2;
  globals.SetLogPath(m_pSetup->m_szWorkingDir);
  globals.m_fpLogCallbackA = GlobalLogCallbackA;
  globals.m_fpLogCallbackW = GlobalLogCallbackW;

  tCallbacks callbacks = PortabilityCallbacks::GetCallbacks(*m_pSetup);
  // The comparison is case-sensitive and covers three characters: "USBx" counts as USB and leaves
  // the address empty, while "usb" is passed on as an address.
  if (std::strncmp(m_Options.id, "USB", 3) == 0) {
    std::memset(callbacks.szScannerAddress, 0, sizeof callbacks.szScannerAddress);
  } else {
    CopyHostText(callbacks.szScannerAddress, m_Options.id);
  }
  // The record goes over by value, so the address has to be filled in before this call. A non-zero
  // answer is only logged and the selection goes on.
  const int installed = m_Install(callbacks);
  if (installed != 0) {
    log.WriteFormatLine(QxSdk::LogWarn, "SelectOperation::Run - setCallBacks: %i", installed);
  }

  ISessionScanner& scanner = *m_pSetup->m_pSuperScanner;
  int result = scanner.Initialize();
  log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Initialize: %i", result);
  if (result != 0) return result;

  QX::Property scanners;
  result = scanner.GetProperty(kScannerKey, scanners);
  log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Get scanners: %i", result);
  if (result != 0) return result;
  // Must come before front() below, which is undefined on an empty list.
  if (scanners.m_EnumValues.empty()) return NoScannerInListCode();

  std::string names;
  for (const std::string& name : scanners.m_EnumNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Found scanners: %s", names.c_str());

  // The value goes back exactly as the front end listed it; the names gathered above serve the log
  // line only.
  result = scanner.SetPropertyValue(kScannerKey, scanners.m_EnumValues.front());
  log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Set scanner: %i", result);
  if (result == 0) log.WriteFormatLine(QxSdk::LogInfo, "SelectOperation::Run - Exit");
  return result;
}

int GetScannerInfoOperation::Run(Setup* setup) {
  GetScannerInfoOperation operation(setup);
  return operation.Run();
}

// Reads and converts every property into a local before touching the cached record. A failing read
// returns its code and a value of the wrong type throws, and in both cases the record keeps its
// old contents.
int GetScannerInfoOperation::Run() {
  Logger& log = *m_pSetup->m_pLogger;
  ISessionScanner& scanner = *m_pSetup->m_pSuperScanner;
  log.WriteFormatLine(QxSdk::LogInfo, "GetScannerInfoOperation::Run - Enter");

  // On failure value keeps what the previous read left in it, so each call's result has to be
  // checked before value is converted.
  auto read = [&scanner](const char* key, std::any& value) {
    QX::Property property;
    const int result = scanner.GetProperty(key, property);
    if (result == 0) value = property.m_Value;
    return result;
  };
  std::any value;
  int result = 0;
  const char* prefix = "GetScannerInfoOperation::Run - ";
  if ((result = read(kScannerKey, value)) != 0) return result;
  const std::string name = TextOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sname: %s", prefix, name.c_str());
  if ((result = read("ormScannerProp_saFirmwareRelease", value)) != 0) return result;
  const std::string release = TextOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sfirmware_relase: %s", prefix, release.c_str());
  if ((result = read("ormScannerProp_saFirmwareRevision", value)) != 0) return result;
  const std::string revision = TextOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sfirmware_revision: %s", prefix, revision.c_str());
  if ((result = read("ormScannerProp_naScannerFamily", value)) != 0) return result;
  const int family = IntOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sscanner_family: %i", prefix, family);
  if ((result = read("ormScannerProp_naMinDpiX", value)) != 0) return result;
  const int minDpi = IntOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%smin_dpi: %i", prefix, minDpi);
  if ((result = read("ormScannerProp_naPhysicalDpiX", value)) != 0) return result;
  const int physicalDpi = IntOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sphysical_dpi: %i", prefix, physicalDpi);
  // The minimum width is not asked of the scanner; the constant logged here is stored again below,
  // as is the minimum length.
  log.WriteFormatLine(QxSdk::LogInfo, "%smin_width: %i", prefix, 1);
  if ((result = read("ormScannerProp_naMaxScanWidth", value)) != 0) return result;
  const int maxWidth = IntOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%smax_width: %i", prefix, maxWidth);
  if ((result = read("ormScannerProp_naMaxScanLength", value)) != 0) return result;
  const int maxLength = IntOf(value);
  log.WriteFormatLine(QxSdk::LogInfo, "%sormScannerProp_naMaxScanLength: %i", prefix, maxLength);

  // From here on nothing returns early. A name or firmware text that is too long is skipped on its
  // own and the other fields are still written.
  QxSdk::ScannerInfo& info = *m_pSetup->m_pScannerInfo;
  CopyInfoText(name, info.name);
  // Release "2.14" and revision "r7" give "2.14 (r7)".
  CopyInfoText(release + " (" + revision + ")", info.firmware);
  info.scanner_family = family;
  info.min_dpi = minDpi;
  info.physical_dpi = physicalDpi;
  info.min_width = 1;
  info.max_width = maxWidth;
  info.min_length = 1;
  info.max_length = maxLength;
  log.WriteFormatLine(QxSdk::LogInfo, "GetScannerInfoOperation::Run - Exit");
  return 0;
}

// A plain cast: it relies on both enumerations numbering their levels alike, so a level added or
// moved in one must be matched in the other.
QxSdk::LogLevel ConvertLogLevel(QX::CGlobalVars::LogLevel level) { return static_cast<QxSdk::LogLevel>(level); }

// Stays registered in the globals after a session closes, so it may be called with none open; such
// a line is dropped.
void GlobalLogCallbackA(QX::CGlobalVars::LogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteSessionLine(ConvertLogLevel(level), format, arguments);
  va_end(arguments);
}

// Differs from the narrow callback only in the format's type, which picks the wide overload of
// WriteSessionLine.
void GlobalLogCallbackW(QX::CGlobalVars::LogLevel level, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteSessionLine(ConvertLogLevel(level), format, arguments);
  va_end(arguments);
}

}  // namespace QxSdkImplementation
