// The properties of a main-brand scanner: its inquiry attributes, its pending errors and
// the driver's own settings and readings; live reads and writes as scanner commands.

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "command/scanner_records.h"
#include "command/scanner_result_codes.h"
#include "scanners/ormand_attribute_ids.h"
#include "scanners/ormand_scanner.h"

namespace QX {

using namespace ormand;

namespace {

// Publishes a scanner's attributes, pending errors and driver settings as entries of the property
// list, and moves values between those entries and the scanner. Definition runs in three passes,
// and the last one looks up entries that the first has added. Afterwards a read asks the scanner
// for the properties with live values and leaves the others as stored, while a write either
// becomes a scanner command or changes the stored entry. Reads and writes report trouble as result
// codes, whereas definition throws when a needed attribute is missing.
constexpr int kFastLoadNotSupported = 72;
constexpr int kSoftLoadNotSupported = 73;
constexpr int kUnknownLoadMethod = 74;
constexpr int kInvalidLoadTimeout = 75;

// Ids of the driver's own properties.
enum : int {
  kIdErrorNumbers = 0x10002,
  kIdErrors = 0x10003,
  kIdScanSpeedAbs = 0x10005,
  kIdAccountingScanInfo = 0x10006,
  kIdAccountingPrintInfo = 0x10007,
  kIdVertAdjFactor = 0x10008,
  kIdHorizAdjFactor = 0x10009,
  kIdMediaOffsetLeft = 0x1000A,
  kIdMediaOffsetTop = 0x1000B,
  kIdMediaOffsetBottom = 0x1000C,
  kIdMediaLoadMode = 0x1000D,
  kIdMediaLoadTimeout = 0x1000E,
  kIdFastLoad = 0x1000F,
  kIdSoftLoad = 0x10010,
  kIdPaperGuideExtended = 0x10011,
  // The eight ids from 0x10012 to 0x10019 must stay consecutive: definition adds the seam number
  // to the first id, and reading subtracts the first id to get the index back.
  kIdStitchOffsetFirst = 0x10012,
  kIdStitchOffsetLast = 0x10019,
  kIdMultipleColorSpaces = 0x1001A,
  kIdSoftwareOptionText = 0x1001B,
  kIdNumberOfLoads = 0x1001C,
  kIdFixedResolutions = 0x1001D,
  kIdScannerMode = 0x1001E,
  kIdOriginalStatus = 0x1001F,
  kIdColorSpaceMatrix = 0x10020,
  kIdPaperSensorInfo = 0x10021,
  kIdScanCount = 0x10022,
  kIdSupportsOffsetLoad = 0x10023,
  kIdMaxSpeedResolution = 0x10024,
  kIdDpi = 0x10025,
  kIdIccSRGB = 0x10026,
  kIdIccDeviceRGB = 0x10027,
  kIdIccRaw = 0x10028,
  kIdReadyLedOn = 0x10029,
  kIdCurrentLoadPosition = 0x1002A,
  kIdPhysicalDpis = 0x1002B,
  kIdSpeedControl = 0x1002C,
};

// The fast load and soft load bits serve twice: in the paper handling attribute they tell what the
// scanner can do, in the handling method what is switched on.
constexpr int kPaperHandlingFastLoad = 0x02;
constexpr int kPaperHandlingSoftLoad = 0x10;
constexpr int kPaperHandlingSensorInfo = 0x40;
// A maximum data rate the scanner reports that is shown lower.
constexpr int kDataRateShownLower = 0x2800000;
constexpr int kDataRateShown = 0x1F00000;
// Soft load moves the original at speed 5; a speed below 6 reads as soft load on.
constexpr int kSoftLoadSpeed = 5;
// Sent when soft load is switched off; it lies far above the limit of 6, so the setting then reads
// as off.
constexpr int kMoveSpeedUnlimited = 0xFFFF;

// The editions the software option byte names; index 0 is the plain scanner.
const char* const kSoftwareOptionTexts[7] = {"", "OEM Edition 1", "OEM Edition 2", "OEM Edition 3",
                                             "OEM Edition 4", "OEM Edition 5", "OEM Edition 6"};
constexpr const char* kUnknownSoftwareOption = "Unknown Edition";

// Stitch limits used when the scanner cannot tell its own.
constexpr int kDefaultStitchMin = -25;
constexpr int kDefaultStitchMax = 25;

std::string Decimal(int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
  // enough.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

}  // namespace

void COrmandScanner::DefineProperties() {
  // The attributes have to come first: the advanced properties look up the maximum scaled
  // resolution and the colour profile template in the list and throw if they are not there.
  DefineAttributeProperties();
  DefineDiagnosticsProperties();
  DefineAdvancedProperties();
}

void COrmandScanner::DefineAttributeProperties() {
  // The type of the value passed in picks the kind of attribute that is read, int or string. The
  // argument is a copy that the read overwrites, so the starting 0 or empty text never reaches the
  // list.
  auto define = [&](const char* name, auto value) {
    nsTAVI::AttributeIdType id = 0;
    if (!m_Scanner.GetAttrValue(std::string(name), value) || !m_Scanner.GetAttributeId(name, id)) {
      throw std::runtime_error("cannot initialize properties");
    }
    m_pPropertyList->AddPropertyValue(id, name, "", value, true, false);
  };
  // A null name starts the walk, each name then leads to the next, and a null result ends it.
  for (const char* n = m_Scanner.IterateNumericalAttributeNames(nullptr); n != nullptr;
       n = m_Scanner.IterateNumericalAttributeNames(n)) {
    define(n, int{0});
  }
  for (const char* n = m_Scanner.IterateStringAttributeNames(nullptr); n != nullptr;
       n = m_Scanner.IterateStringAttributeNames(n)) {
    define(n, std::string());
  }
}

void COrmandScanner::DefineDiagnosticsProperties() {
  (void)GetScannerState();
  std::vector<int> codes;
  std::vector<std::string> texts;
  (void)GetDiagnosticErrors(codes, texts);
  std::vector<std::any> codeValues, textValues;
  std::vector<std::string> codeNames;
  // Each code is kept as a value and also as its decimal text, which becomes the name of that
  // enumeration entry.
  for (int c : codes) {
    codeValues.emplace_back(c);
    codeNames.push_back(Decimal(c));
  }
  for (const std::string& t : texts) textValues.emplace_back(t);
  // The first pending error becomes the current value. If there is none, or the diagnostics could
  // not be read, both lists are empty and the value is 0 here and an empty text below.
  m_pPropertyList->AddPropertyEnumeration(kIdErrorNumbers, "ormScannerProp_propScannerErrorNumbers", "",
                                          codes.empty() ? 0 : codes.front(), codeValues, codeNames, true,
                                          false);
  m_pPropertyList->AddPropertyEnumeration(kIdErrors, "ormScannerProp_propScannerErrors", "",
                                          texts.empty() ? std::string() : texts.front(), textValues, texts,
                                          true, false);
}

void COrmandScanner::DefineAdvancedProperties() {
  CPropertyList& list = *m_pPropertyList;
  auto attr = [&](nsTAVI::AttributeIdType id) { return m_Scanner.GetNumericalAttribute(id); };
  const int paperHandling = attr(kAttrPaperHandling);
  const bool software = attr(nsTAVI::kAttrSoftwareScanner) != 0;

  if (attr(kAttrIsDataRateSupported) == 1 && attr(kAttrIsGranularitySupported) != 0) {
    const int maxInterface = attr(kAttrMaxInterfaceDataRate);
    const int granularity = attr(kAttrDataRateGranularity);
    int maxRate = attr(kAttrMaxDataRate);
    // The interval needs a positive upper end, step and current value, so one missing figure
    // leaves the property out.
    if (maxInterface > 0 && granularity > 0 && maxRate > 0) {
      // Just this one reported rate is replaced: 41943040 is shown as 32505856, and other rates
      // pass unchanged.
      if (maxRate == kDataRateShownLower) maxRate = kDataRateShown;
      list.AddPropertyInterval(kIdScanSpeedAbs, "ormScannerProp_propScanSpeedAbs", "", double(maxRate), 0.0,
                               double(maxInterface), double(granularity), true, false);
    }
  }
  list.AddPropertyValue(kIdAccountingScanInfo, "ormScannerProp_propAccountingScanInfo", "", std::string(),
                        false, true);
  list.AddPropertyValue(kIdAccountingPrintInfo, "ormScannerProp_propAccountingPrintInfo", "", std::string(),
                        false, true);
  list.AddPropertyInterval(kIdVertAdjFactor, "ormScannerProp_propVertAdjFactor", "", 0.0, -1.0, 1.0, 0.1, true,
                           false);
  // UpdateHorizontalAdjustmentFactor tests for this property by name, so the condition here also
  // decides whether the factor is ever sent.
  if (software && attr(nsTAVI::kAttrLensCorrection) != 0) {
    list.AddPropertyInterval(kIdHorizAdjFactor, "ormScannerProp_propHorizAdjFactor", "", 0.0, -1.0, 1.0, 0.1,
                             false, false);
  }
  // The simulated scanner takes no negative media offsets.
  const int offsetMin = m_Scanner.GetHandle() == 0 ? 0 : -600;
  list.AddPropertyInterval(kIdMediaOffsetLeft, "ormScannerProp_propMediaOffsetLeft", "", 0, offsetMin, 600, 1,
                           false, false);
  list.AddPropertyInterval(kIdMediaOffsetTop, "ormScannerProp_propMediaOffsetTop", "", 0, offsetMin, 600, 1,
                           false, false);
  list.AddPropertyInterval(kIdMediaOffsetBottom, "ormScannerProp_propMediaOffsetBottom", "", 0, offsetMin, 600,
                           1, false, false);
  // A range of 0 to 2 with a step of 2 leaves the values 0 and 2, the same two that
  // SetPropertyValue accepts.
  list.AddPropertyInterval(kIdMediaLoadMode, "ormScannerProp_propMediaLoadMode", "", 2, 0, 2, 2, true, true);
  // The range of 0 to 100 matches the check in SetPropertyValue; the two have to change together.
  list.AddPropertyInterval(kIdMediaLoadTimeout, "ormScannerProp_propMediaLoadTimeout", "", 5, 0, 100, 1, true,
                           true);
  if ((paperHandling & kPaperHandlingFastLoad) != 0) {
    list.AddPropertyValue(kIdFastLoad, "ormScannerProp_propFastLoad", "", false, true, true);
  }
  if ((paperHandling & kPaperHandlingSoftLoad) != 0) {
    list.AddPropertyValue(kIdSoftLoad, "ormScannerProp_propSoftLoad", "", false, true, true);
  }
  list.AddPropertyValue(kIdPaperGuideExtended, "ormScannerProp_propIsPaperGuideExtended", "", false, true,
                        false);

  const int cameras = attr(nsTAVI::kAttrNumberOfCameras);
  if (cameras > 1 && attr(kAttrCustomStitchingSupported) != 0) {
    int lo = kDefaultStitchMin, hi = kDefaultStitchMax;
    // A failed call may have left something in lo or hi, so both defaults are set again.
    if (m_Scanner.GetStitchLimits(lo, hi) != 0) {
      lo = kDefaultStitchMin;
      hi = kDefaultStitchMax;
    }
    // The reported limits are cut to 100 either way for a software scanner and to 25 for others.
    // Limits of -40 to 40 stay as they are on the first and become -25 to 25 on the second.
    const int bound = software ? 100 : 25;
    lo = std::clamp(lo, -bound, bound);
    hi = std::clamp(hi, -bound, bound);
    std::vector<std::int8_t> a, b;
    (void)m_Scanner.GetStitchOffsets(a, true);
    (void)m_Scanner.GetStitchOffsets(b, false);
    // Eight seams at most: the ids stop at 0x10019.
    const int seams = std::min(cameras - 1, kIdStitchOffsetLast - kIdStitchOffsetFirst + 1);
    for (int i = 0; i < seams; ++i) {
      // Seams are named after the cameras they join: index 0 gives AB, index 1 gives BC and the
      // last possible index, 7, gives HI.
      const char seam[] = {static_cast<char>('A' + i), static_cast<char>('B' + i), '\0'};
      const std::string key = std::string("ormScannerProp_propStitchOffsetCamera") + seam;
      // A seam for which the scanner returned no offset counts as 0, here and for the second list.
      const int ai = i < static_cast<int>(a.size()) ? a[static_cast<std::size_t>(i)] : 0;
      const int bi = i < static_cast<int>(b.size()) ? b[static_cast<std::size_t>(i)] : 0;
      if (!software) {
        // The limits are shifted by the offset from the first list, so that this offset plus the
        // property's value stays within lo and hi. With limits of -25 to 25 and an offset of 5,
        // the property runs from -30 to 20.
        list.AddPropertyInterval(kIdStitchOffsetFirst + i, key, "", bi, lo - ai, hi - ai, 1, true, false);
      } else {
        list.AddPropertyInterval(kIdStitchOffsetFirst + i, key, "", 0, lo, hi, 1, true, false);
      }
    }
  }
  list.AddPropertyValue(kIdMultipleColorSpaces, "ormScannerProp_propSupportsMultipleColorSpaces", "",
                        attr(kAttrMultipleColorSpaceSupport) != 0, true, false);
  // The mask keeps the low byte, so the index cannot be negative and one upper check protects the
  // table. A value of 0x0103 selects entry 3, and 7 gives the unknown text.
  const int option = attr(kAttrSoftwareOption) & 0xFF;
  list.AddPropertyValue(kIdSoftwareOptionText, "ormScannerProp_propSoftwareOptionText", "",
                        std::string(option <= 6 ? kSoftwareOptionTexts[option] : kUnknownSoftwareOption), true,
                        false);
  // The 0 is a placeholder; GetPropertyValue fetches the count from the scanner's statistics.
  list.AddPropertyValue(kIdNumberOfLoads, "ormScannerProp_propNumberOfLoads", "", 0, true, false);

  // A scanner that lists no fixed resolution shows 0 for the first and last of them.
  const std::vector<int> fixed = m_Scanner.GetResolutions();
  std::vector<std::any> fixedValues;
  std::vector<std::string> fixedNames;
  for (int r : fixed) {
    fixedValues.emplace_back(r);
    fixedNames.push_back(Decimal(r));
  }
  const int firstFixed = fixed.empty() ? 0 : fixed.front();
  const int lastFixed = fixed.empty() ? 0 : fixed.back();
  list.AddPropertyEnumeration(kIdFixedResolutions, "ormScannerProp_propFixedResolutions", "", firstFixed,
                              fixedValues, fixedNames, true, false);
  const Property* maxScaled = list.Find("ormScannerProp_naMaxDpiScaled");
  if (maxScaled == nullptr) throw std::runtime_error("Bad attribute ID");
  // The upper end is the larger of the scaled maximum and the last fixed resolution. With fixed
  // values 200, 300 and 600 and a scaled maximum of 1200, the interval runs from 200 to 1200.
  const int maxDpi = std::max(PropertyValueAs<int>(maxScaled->m_Value), lastFixed);
  list.AddPropertyInterval(kIdDpi, "ormScannerProp_propDPI", "", 0, firstFixed, maxDpi, 1, false, false);
  list.AddPropertyValue(kIdScannerMode, "ormScannerProp_propScannerMode", "", ScannerStateType{0}, true, false);
  list.AddPropertyValue(kIdOriginalStatus, "ormScannerProp_propOriginalStatus", "", 0, true, false);
  // The identity matrix stands here until a read replaces it with the scanner's coefficients.
  list.AddPropertyValue(kIdColorSpaceMatrix, "ormScannerProp_propColorSpaceMatrix_sRGB", "",
                        std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}, true, false);
  if ((paperHandling & kPaperHandlingSensorInfo) != 0) {
    list.AddPropertyValue(kIdPaperSensorInfo, "ormScannerProp_propPaperSensorInfo", "", std::vector<int>(4, 0),
                          true, false);
  }
  list.AddPropertyValue(kIdScanCount, "ormScannerProp_propScanCount", "", 0, true, false);
  std::string serial;
  // The tests run from left to right, so the serial number is read just for family 5 and its tenth
  // character is looked at after the length is known to reach it. That character must sort after
  // '4': '5' qualifies, '4' does not.
  const bool offsetLoad = attr(nsTAVI::kAttrScannerFamily) == 5 && m_Scanner.GetAttrValue(kAttrSerialNumber, serial) &&
                          serial.size() > 9 && serial[9] > '4';
  list.AddPropertyValue(kIdSupportsOffsetLoad, "ormScannerProp_propSupportsOffsetLoad", "", offsetLoad, true,
                        false);
  const int family = attr(nsTAVI::kAttrScannerFamily);
  list.AddPropertyValue(kIdMaxSpeedResolution, "ormScannerProp_propMaxSpeedResolution", "",
                        (family == 15 || family == 16) ? 0 : 200, true, false);
  const Property* iccTemplate = list.Find("ormScannerProp_saIccFileTemplate");
  if (iccTemplate == nullptr) throw std::runtime_error("Bad attribute ID");
  // The template is a fixed field padded with zeros: the name ends at the first of them,
  // or every profile name would hide its suffix behind the padding.
  std::string tmpl = PropertyValueAs<std::string>(iccTemplate->m_Value);
  // If there is no zero, find returns the largest size value and the minimum keeps the whole text.
  // A five-byte field with three letters and two zeros is cut to three.
  tmpl.resize(std::min(tmpl.size(), tmpl.find('\0')));
  list.AddPropertyValue(kIdIccSRGB, "ormScannerProp_propIccSRGB", "", tmpl + " sRGB normal.icm", true, false);
  list.AddPropertyValue(kIdIccDeviceRGB, "ormScannerProp_propIccDeviceRGB", "", tmpl + " Device RGB.icm", true,
                        false);
  list.AddPropertyValue(kIdIccRaw, "ormScannerProp_propIccRaw", "", tmpl + " Raw RGB.icm", true, false);
  list.AddPropertyValue(kIdReadyLedOn, "ormScannerProp_ReadyLedOn", "", false, false, true);
  list.AddPropertyValue(kIdCurrentLoadPosition, "ormScannerProp_CurrentLoadPosition", "", 0, true, false);
  std::vector<int> physical;
  for (int n = 0; n < 8; ++n) {
    int value = 0;
    // Names ending in 0 to 7 are tried in turn. One that is missing or holds less than 1 is
    // skipped, so the list has no gaps and may be empty.
    if (m_Scanner.GetAttrValue("ormScannerProp_naSupportedResolution" + Decimal(n), value) && value >= 1) {
      physical.push_back(value);
    }
  }
  list.AddPropertyValue(kIdPhysicalDpis, "ormScannerProp_propPhysicalDpis", "", physical, true, false);
  if (attr(kAttrSupportsSpeedControl) != 0) {
    list.AddPropertyValue(kIdSpeedControl, "ormScannerProp_propSpeedControl", "", std::uint8_t{0}, true, true);
  }
}

int COrmandScanner::GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& texts) {
  // Both lists are emptied before the read, so a failure leaves no old errors behind. On success
  // they run in parallel: entry i of each belongs to the same record.
  codes.clear();
  texts.clear();
  nsTAVI::DiagnosticsErrorList records;
  const int r = m_Scanner.ReceiveDiagnostics(records, false);
  if (r == 0) {
    for (const auto& record : records) {
      codes.push_back(m_Scanner.DiagnosticsErrorCode2OrmResult(record->GetErrorCode()));
      texts.push_back(record->GetMessage());
    }
  }
  return r;
}

// Refreshes the given property from the scanner. Where a command fails, its code is returned and
// the old value stays; a property without a live source returns 0 with its stored value untouched.
int COrmandScanner::GetPropertyValue(Property& property) {
  const int id = property.m_iId;
  int r = 0;
  switch (id) {
    case kIdScanSpeedAbs:
      property.m_Value = 0.0;
      return 0;
    case kIdMediaLoadMode:
    case kIdMediaLoadTimeout: {
      int method = 0, timeout = 0;
      r = m_Scanner.GetPaperLoadMethod(method, timeout);
      // One command returns both the method and the timeout, and the id picks which of them is the
      // answer.
      if (r == 0) property.m_Value = id == kIdMediaLoadMode ? method : timeout;
      return r;
    }
    case kIdFastLoad: {
      int h = 0;
      r = m_Scanner.GetPaperHandlingMethod(h);
      if (r == 0) property.m_Value = (h & kPaperHandlingFastLoad) != 0;
      return r;
    }
    case kIdSoftLoad: {
      int h = 0;
      r = m_Scanner.GetPaperHandlingMethod(h);
      if (r != 0) return r;
      // Soft load counts as on when its bit is set and the move speed is low as well. With the bit
      // set, a speed of 5 reads as on and 6 as off; without the bit the speed is not asked for.
      if ((h & kPaperHandlingSoftLoad) == 0) {
        property.m_Value = false;
        return 0;
      }
      int speed = 0;
      r = m_Scanner.GetMaxOriginalMoveSpeed(speed);
      if (r == 0) property.m_Value = speed < kSoftLoadSpeed + 1;
      return r;
    }
    case kIdPaperGuideExtended: {
      bool extended = false;
      r = m_Scanner.IsPaperGuideInExtThicknessPosition(extended);
      if (r == 0) property.m_Value = extended;
      return r;
    }
    case kIdNumberOfLoads: {
      nsTAVI::SCANNER_STATISTICS statistics{};
      r = m_Scanner.GetStatistics(statistics);
      if (r == 0) property.m_Value = static_cast<int>(statistics.NumberOfLoads);
      return r;
    }
    case kIdScannerMode:
      property.m_Value = static_cast<int>(GetScannerState());
      return 0;
    case kIdOriginalStatus: {
      nsTAVI::MediaStatusType media = 0;
      // A failed status read is not passed on as an error: the value becomes 0xFF and the call
      // still returns 0.
      property.m_Value = m_Scanner.GetMediaStatus(media) == 0 ? static_cast<int>(media) : 0xFF;
      return 0;
    }
    case kIdColorSpaceMatrix: {
      std::int16_t coefficients[9] = {};
      r = m_Scanner.GetColorSpaceMatrix(1, coefficients);
      if (r == 0) {
        std::vector<float> matrix;
        // The coefficients are fixed-point numbers with 256 standing for one: 256 becomes 1.0, 128
        // becomes 0.5 and -64 becomes -0.25.
        for (std::int16_t c : coefficients) matrix.push_back(static_cast<float>(c) / 256.0f);
        property.m_Value = matrix;
      }
      return r;
    }
    case kIdPaperSensorInfo:
      property.m_Value = m_Scanner.GetPaperSensorInfo();
      return 0;
    case kIdScanCount:
      property.m_Value = m_Scanner.GetScanCount();
      return 0;
    case kIdCurrentLoadPosition:
      property.m_Value = m_Scanner.GetCurrentLoadPosition();
      return 0;
    case kIdSpeedControl: {
      std::uint8_t value = 0;
      r = m_Scanner.GetSpeedControl(value);
      // Stored as an 8-bit value, the type the property was defined with and the one
      // SetPropertyValue asks for.
      if (r == 0) property.m_Value = value;
      return r;
    }
    default:
      break;
  }
  if (id >= kIdStitchOffsetFirst && id <= kIdStitchOffsetLast) {
    std::vector<std::int8_t> offsets;
    r = m_Scanner.GetStitchOffsets(offsets, false);
    const auto index = static_cast<std::size_t>(id - kIdStitchOffsetFirst);
    // A seam beyond the offsets returned keeps its old value, and the call still reports success.
    if (r == 0 && index < offsets.size()) property.m_Value = static_cast<int>(offsets[index]);
    return r;
  }
  return 0;
}

int COrmandScanner::SetPropertyValue(const Property& property, const std::any& value) {
  try {
    switch (property.m_iId) {
      case kIdAccountingScanInfo:
        m_Scanner.SetAccountingScanInfo(PropertyValueAs<std::string>(value));
        return 0;
      case kIdAccountingPrintInfo:
        return m_Scanner.SetAccountingPrintInfo(PropertyValueAs<std::string>(value));
      case kIdMediaLoadMode: {
        const int v = PropertyValueAs<int>(value);
        int method = 0, timeout = 0;
        // Mode and timeout are written by one command, so the current pair is read first and the
        // half not being changed is sent back as it was.
        if (const int r = m_Scanner.GetPaperLoadMethod(method, timeout); r != 0) return r;
        // This comparison comes before the check of the value, so writing what is already set
        // succeeds without a command.
        if (v == method) return 0;
        if (v == 0 || v == 2) return m_Scanner.SetPaperLoadMethod(v, timeout);
        return Code(kUnknownLoadMethod);
      }
      case kIdMediaLoadTimeout: {
        const int v = PropertyValueAs<int>(value);
        int method = 0, timeout = 0;
        if (const int r = m_Scanner.GetPaperLoadMethod(method, timeout); r != 0) return r;
        if (v == timeout) return 0;
        // The cast turns negative values into very large ones, so one comparison rejects both
        // ends: -1 becomes 4294967295 and fails like 101.
        if (static_cast<unsigned>(v) <= 100u) return m_Scanner.SetPaperLoadMethod(method, v);
        return Code(kInvalidLoadTimeout);
      }
      case kIdFastLoad: {
        const bool on = PropertyValueAs<bool>(value);
        int h = 0;
        if (const int r = m_Scanner.GetPaperHandlingMethod(h); r != 0) return r;
        // Switching off needs no support check and clears just its own bit, for example 0x12
        // becomes 0x10. If the bit is already clear, nothing is sent.
        if (!on) return (h & kPaperHandlingFastLoad) != 0 ? m_Scanner.SetPaperHandlingMethod(h & ~kPaperHandlingFastLoad) : 0;
        if ((m_Scanner.GetNumericalAttribute(kAttrPaperHandling) & kPaperHandlingFastLoad) == 0) {
          return Code(kFastLoadNotSupported);
        }
        return (h & kPaperHandlingFastLoad) == 0 ? m_Scanner.SetPaperHandlingMethod(h | kPaperHandlingFastLoad) : 0;
      }
      case kIdSoftLoad: {
        const bool on = PropertyValueAs<bool>(value);
        int h = 0;
        if (const int r = m_Scanner.GetPaperHandlingMethod(h); r != 0) return r;
        const int p = m_Scanner.GetNumericalAttribute(kAttrPaperHandling);
        // The mask is 0x10, or 0x11 when the lowest bit of the attribute is set as well.
        const int m = kPaperHandlingSoftLoad + (p & 1);
        if (!on) {
          if ((h & kPaperHandlingSoftLoad) == 0) return 0;
          // The soft load bit is known to be set here, so the exclusive or clears it: 0x12 with a
          // mask of 0x10 gives 0x02.
          const int r = m_Scanner.SetPaperHandlingMethod(h ^ m);
          return r != 0 ? r : m_Scanner.SetMaxOriginalMoveSpeed(kMoveSpeedUnlimited);
        }
        if ((p & kPaperHandlingSoftLoad) == 0) return Code(kSoftLoadNotSupported);
        if ((h & kPaperHandlingSoftLoad) != 0) return 0;
        const int r = m_Scanner.SetPaperHandlingMethod(h | m);
        // The speed follows once the method has been accepted. Both parts are needed, because
        // GetPropertyValue reports soft load as on just when the bit is set and the speed is below
        // 6.
        return r != 0 ? r : m_Scanner.SetMaxOriginalMoveSpeed(kSoftLoadSpeed);
      }
      case kIdReadyLedOn:
        return m_Scanner.SetReadyLED(PropertyValueAs<bool>(value));
      case kIdSpeedControl:
        return m_Scanner.SetSpeedControl(PropertyValueAs<std::uint8_t>(value));
      default:
        break;
    }
  } catch (const PropertyTypeError&) {
    // A value of another type than the property holds cannot be written.
    return PropertyErrorCode(ePropertyNotWritable);
  }
  // Properties without a command of their own end here. The entry is looked up by name in the list
  // and changed there, while the property passed in stays as it was.
  Property* record = m_pPropertyList->Find(property.m_szName);
  if (record == nullptr) return PropertyErrorCode(ePropertyNotFound);
  // The writable flag is tested just on this path; the ids handled in the switch return before
  // reaching it.
  if (!record->m_bWritable) return PropertyErrorCode(ePropertyNotWritable);
  record->m_Value = value;
  return 0;
}

}  // namespace QX
