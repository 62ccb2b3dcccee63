/*
 * Switches between drivers and forwards page, command and property calls to the current one. A
 * choice of scanner runs from its name to its position in the scanner record and on to
 * SelectScanner, which closes the old driver, hands the receiver to the new one and rebuilds the
 * property records. OpenPage checks the colour depth, then the scanner's state, and only then
 * passes options and page on; the later page calls go straight to the driver. A scanner must be
 * selected before a page can open. Refreshes and property calls nest, so they share one recursive
 * mutex.
 */
#include "scanners/scanner.h"

#include <cstdio>

#include "scanners/ormand_attribute_ids.h"
#include "scanners/ormand_scanner.h"

namespace QX {

namespace {

// Numbers of the command layer's table (facility 59) the front-end raises.
enum : int {
  kPropertyValueInvalid = 15,  // "get_Property. INVALID_ARG while getting property value."
  kScanInvalidState = 46,      // "Scan. Invalid state."
  kScannerIndexOutOfRange = 54,
  kUnsupportedColorDepth = 70,
  kErrorListEmpty = 71,        // "Error state, but errorlist is empty."
  kUnknownCommand = 77,
  kNoScannerFound = 78,
};

// Characters of a result's message text, less its terminator.
constexpr std::size_t kMaxResultMessage = 1023;

std::string Decimal(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

}  // namespace

int PropertyValueTypeErrorCode() { return ormand::Code(kPropertyValueInvalid); }

ImageTransferResult CScanner::NoScanner() { return {ormand::Code(kNoScannerFound), 0}; }

// m_PropertyList is inherited, so it exists before the scanner list that is given its address and
// is destroyed after it.
CScanner::CScanner(IClock& clock) : m_ScannerList(&m_PropertyList, clock) {}

// The body runs before the members are destroyed, so the driver is closed while the list still
// owns it.
CScanner::~CScanner() { CloseCurrentScanner(); }

// ---------------------------------------------------------------- the list

int CScanner::Initialize() {
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  // The refresh destroys and rebuilds the main-brand drivers: the current one is closed and
  // forgotten first, so no pointer to a destroyed driver is kept.
  CloseCurrentScanner();
  // A failed refresh ends here with no current scanner, since the old one is already closed.
  if (const int r = m_ScannerList.Refresh(); r != 0) return r;
  if (m_ScannerList.GetHandles().empty()) return ormand::Code(kNoScannerFound);
  return SelectScanner(0);
}

void CScanner::RefreshScannerList() {
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  // The name is copied because its record is removed and defined again below.
  std::string remembered;
  if (const Property* p = m_PropertyList.Find(kKeyScanner)) {
    if (const auto* name = std::any_cast<std::string>(&p->m_Value)) remembered = *name;
  }
  CloseCurrentScanner();
  (void)m_ScannerList.Refresh();
  // No driver is current at this point. Index 0 only gives the new record the first name as its
  // value; the selection itself follows through SetScanner.
  DefineScannerListProperties(0);
  const Property* p = m_PropertyList.Find(kKeyScanner);
  // With no scanner listed the old record is gone and no new one was added, so no scanner becomes
  // current.
  if (p == nullptr || p->m_EnumValues.empty()) return;
  for (const std::any& value : p->m_EnumValues) {
    const auto* name = std::any_cast<std::string>(&value);
    if (name != nullptr && *name == remembered) {
      (void)SetScanner(remembered);
      return;
    }
  }
  if (const auto* first = std::any_cast<std::string>(&p->m_EnumValues.front())) (void)SetScanner(*first);
}

int CScanner::SetScanner(const std::string& name) {
  Property record;
  if (GetProperty(kKeyScanner, record) == 0) {
    // The position in the enumeration serves as the list index, because the names and GetScanner
    // follow the same order. Of two equal names the first one is selected.
    for (std::size_t i = 0; i < record.m_EnumValues.size(); ++i) {
      const auto* value = std::any_cast<std::string>(&record.m_EnumValues[i]);
      if (value != nullptr && *value == name) return SelectScanner(static_cast<int>(i));
    }
  }
  return ormand::Code(kScannerIndexOutOfRange);
}

int CScanner::SelectScanner(int index) {
  // Choosing the current scanner again neither closes its driver nor rebuilds the property list.
  if (index == m_iCurrentIndex) return 0;
  // The lookup comes before the close, so an index without a scanner leaves the current driver
  // open and selected.
  CBaseScanner* next = m_ScannerList.GetScanner(index);
  if (next == nullptr) return ormand::Code(kScannerIndexOutOfRange);
  CloseCurrentScanner();
  m_pCurrentScanner = next;
  m_iCurrentIndex = index;
  // The new driver passes its lines where the front-end's receiver is.
  m_pCurrentScanner->SetReceiver(m_pReceiver);
  // This must follow the assignment of the index, which decides the name and handle shown as the
  // current values.
  UpdatePropertyList();
  return 0;
}

void CScanner::CloseCurrentScanner() {
  if (m_pCurrentScanner == nullptr) return;
  (void)m_pCurrentScanner->CloseScanner();
  m_pCurrentScanner = nullptr;
  m_iCurrentIndex = -1;
}

void CScanner::UpdatePropertyList() {
  // Clearing first drops the records of the previous driver, which the new one may not have.
  m_PropertyList.Clear();
  if (m_pCurrentScanner != nullptr) m_pCurrentScanner->DefineProperties();
  DefineScannerListProperties(m_iCurrentIndex);
}

void CScanner::DefineScannerListProperties(int index) {
  m_PropertyList.Remove(kKeyScanner);
  const std::vector<std::string> names = m_ScannerList.GetNames();
  // An index of -1, no current scanner, turns into the largest size_t and fails both range tests
  // below, which gives an empty name and the handle -1.
  const auto at = static_cast<std::size_t>(index);
  if (!names.empty()) {
    std::vector<std::any> values(names.begin(), names.end());
    m_PropertyList.AddPropertyEnumeration(kIdScanner, kKeyScanner, "", at < names.size() ? names[at] : std::string(),
                                          values, names, true, true);
  }
  m_PropertyList.Remove(kKeyScannerHandle);
  const std::vector<int> handles = m_ScannerList.GetHandles();
  if (!handles.empty()) {
    std::vector<std::any> values;
    std::vector<std::string> texts;
    for (int h : handles) {
      values.emplace_back(h);
      texts.push_back(Decimal(h));
    }
    m_PropertyList.AddPropertyEnumeration(kIdScannerHandle, kKeyScannerHandle, "", at < handles.size() ? handles[at] : -1,
                                          values, texts, true, false);
  }
}

// ---------------------------------------------------------------- commands

int CScanner::SendCommand(ScannerCommandType command) {
  switch (command) {
    case eCommandRefreshList:
      RefreshScannerList();
      return 0;
    case eCommandCloseScanner:
      // Unlike CloseCurrentScanner, this closes the device but keeps the driver current, so later
      // calls still reach it.
      return m_pCurrentScanner != nullptr ? m_pCurrentScanner->CloseScanner() : NoScanner().code;
    case eCommandPowerDown:
      return m_pCurrentScanner != nullptr ? m_pCurrentScanner->PowerDown() : NoScanner().code;
    case eCommandMotorForward:
      return SendMotorCommand("go forward");
    case eCommandMotorBack:
      return SendMotorCommand("go back");
    case eCommandMotorStop:
      return SendMotorCommand("go stop");
    case eCommandConditionalSleep:
      return m_pCurrentScanner != nullptr ? m_pCurrentScanner->ConditionalSleep() : NoScanner().code;
  }
  return ormand::Code(kUnknownCommand);
}

int CScanner::SendMotorCommand(const std::string& command) {
  // The cast also gives null when no scanner is current, so a motor command then answers 0 and not
  // the code for a missing scanner.
  auto* ormand = dynamic_cast<COrmandScanner*>(m_pCurrentScanner);
  if (ormand == nullptr) return 0;
  int software = 0, type = 0;
  nsTAVI::CGenericScanner& scanner = ormand->CommandObject();
  if (!scanner.GetAttrValue(std::string("ormScannerProp_naIsSoftwareScanner"), software) || software != 1) return 0;
  if (!scanner.GetAttrValue(std::string("ormScannerProp_naType"), type) || type == 3 || type == 8) return 0;
  return scanner.MoveOriginal(command);
}

bool CScanner::IsColorDepthSupported() {
  Property rgb;
  // A support value that cannot be read counts as support for every depth. With no current scanner
  // the check therefore passes, and OpenPage fails on the state instead.
  if (GetProperty("ormScannerProp_naRGBSupport", rgb) != 0) return true;
  const int support = PropertyValueAs<int>(rgb.m_Value);
  switch (m_Options.m_eColorDepth) {
    case eColorDepthGray8: return true;
    case eColorDepthRGB24: return support != 0;
    default: return false;
  }
}

ScannerStateType CScanner::GetScannerState() {
  return m_pCurrentScanner != nullptr ? m_pCurrentScanner->GetScannerState() : eScannerStateNone;
}

// ---------------------------------------------------------------- transfer

void CScanner::SetReceiver(IImageTransferReceiver* receiver) {
  m_pReceiver = receiver;
  if (m_pCurrentScanner != nullptr) m_pCurrentScanner->SetReceiver(receiver);
}

ImageTransferResult CScanner::OpenPage(int page) {
  m_sPageMessage.clear();
  try {
    // The depth is checked before the state, so an unsupported depth is answered with its own code
    // even when the scanner is in its error state.
    if (!IsColorDepthSupported()) return {ormand::Code(kUnsupportedColorDepth), 0};
  } catch (const PropertyTypeError&) {
    return {PropertyValueTypeErrorCode(), 0};
  }
  switch (GetScannerState()) {
    case eScannerStateError: {
      std::vector<int> codes;
      std::vector<std::string> texts;
      if (const int r = m_pCurrentScanner->GetDiagnosticErrors(codes, texts); r != 0) return {r, 0};
      // The result carries a code only; the texts stay readable as the scanner's errors,
      // and the one that goes with the result as the page message.
      if (codes.empty()) {
        m_sPageMessage = "Unknown reason for error state.";
        return {ormand::Code(kErrorListEmpty), 0};
      }
      // A text of 1023 characters is kept and one of 1024 is not; the code is returned either way.
      if (!texts.empty() && texts.front().size() <= kMaxResultMessage) m_sPageMessage = texts.front();
      return {codes.front(), 0};
    }
    case eScannerStateReady:
    case eScannerStateReadyAlternate: {
      // The options reach the driver here, at each opening, so a SetOptions call on the front-end
      // takes effect with the next page.
      m_pCurrentScanner->SetOptions(m_Options);
      const ImageTransferResult result = m_pCurrentScanner->OpenPage(page);
      // Only a page that the driver opened counts as a scan.
      if (result.code == 0) m_pCurrentScanner->IncrementScanCount();
      return result;
    }
    default:
      return {ormand::Code(kScanInvalidState), 0};
  }
}

ImageTransferResult CScanner::SendLine() {
  return m_pCurrentScanner != nullptr ? m_pCurrentScanner->SendLine() : NoScanner();
}

ImageTransferResult CScanner::SendFlush() {
  return m_pCurrentScanner != nullptr ? m_pCurrentScanner->SendFlush() : NoScanner();
}

ImageTransferResult CScanner::ClosePage() {
  return m_pCurrentScanner != nullptr ? m_pCurrentScanner->ClosePage() : NoScanner();
}

ImageTransferResult CScanner::CancelPage() {
  return m_pCurrentScanner != nullptr ? m_pCurrentScanner->CancelPage() : NoScanner();
}

// ---------------------------------------------------------------- properties

int CScanner::GetProperty(const std::string& name, Property& out) {
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  const Property* record = m_PropertyList.Find(name);
  if (record == nullptr) return PropertyErrorCode(ePropertyNotFound);
  // The copy is taken before the list changes: the diagnostics branch below removes records, after
  // which the pointer may no longer be used.
  out = *record;
  const int id = out.m_iId;
  // The front-end's own records are answered from the list without asking a driver, so SetScanner
  // can look up names while no scanner is current.
  if (id == kIdScanner || id == kIdScannerHandle) return 0;
  if (m_pCurrentScanner == nullptr) return NoScanner().code;
  if (id >= kIdDiagnosticsFirst && id <= kIdDiagnosticsLast) {
    // The pair is defined again with the scanner's errors as they are now.
    m_PropertyList.RemoveIds(kIdDiagnosticsFirst, kIdDiagnosticsLast);
    m_pCurrentScanner->DefineDiagnosticsProperties();
    const Property* renewed = m_PropertyList.Find(name);
    // The driver need not define the requested key again, so the second lookup can fail although
    // the first one succeeded.
    if (renewed == nullptr) return PropertyErrorCode(ePropertyNotFound);
    out = *renewed;
    return 0;
  }
  return m_pCurrentScanner->GetPropertyValue(out);
}

int CScanner::SetPropertyValue(const std::string& name, const std::any& value) {
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  const Property* record = m_PropertyList.Find(name);
  if (record == nullptr) return PropertyErrorCode(ePropertyNotFound);
  if (record->m_iId == kIdScanner) {
    const auto* scanner = std::any_cast<std::string>(&value);
    // A name of another type cannot be written, as a driver answers such a value.
    if (scanner == nullptr) return PropertyErrorCode(ePropertyNotWritable);
    // Selecting another scanner clears the property list, so the record pointer must not be used
    // after this call.
    return SetScanner(*scanner);
  }
  if (m_pCurrentScanner == nullptr) return NoScanner().code;
  // A copy: the driver may change the list while it applies the value.
  const Property copy = *record;
  return m_pCurrentScanner->SetPropertyValue(copy, value);
}

}  // namespace QX
