/*
 * Finds the attached scanners and owns one driver for each. Refresh reopens the access library,
 * walks its handles, probes each through a temporary command object and builds a driver for those
 * without a reported error. The drivers are closed again at the end but stay in the list, which
 * GetHandles and GetNames read.
 */
#include "scanners/ormand_scanner_list.h"

#include <cstring>

#include "access/scan_api.h"
#include "runtime/byte_order.h"

namespace QX {

namespace {

// The status record: 60 bytes of READ data type 0x80. Byte 0 is the scanner state; the
// low three bits of byte 55 equal to 3 say that the word at byte 56 counts the errors.
constexpr int kStatusBytes = 60;
constexpr std::uint8_t kStatusType = 0x80;
constexpr std::uint8_t kStateError = 5;
constexpr int kErrorKindByte = 55;
constexpr int kErrorWordByte = 56;
constexpr int kNameBytes = 128;

}  // namespace

COrmandScannerList::~COrmandScannerList() {
  // The drivers go before the library whose handles they hold.
  m_Scanners.clear();
  if (m_bLibraryOpen) scanCloseLib();
}

int COrmandScannerList::Refresh() {
  ReopenLibrary();
  // Switched off for the probing and on again after the last close; an early return in between
  // would leave it off.
  scanApplyDataProcessing(0);
  m_Scanners.clear();
  BuildScannerList();
  CloseAllScanners();
  scanApplyDataProcessing(1);
  return 0;
}

void COrmandScannerList::ReopenLibrary() {
  CloseAllScanners();
  if (m_bLibraryOpen) {
    scanCloseLib();
    m_bLibraryOpen = false;
  }
  if (scanOpenLib() == 0) {
    m_bLibraryOpen = true;
  } else {
    // Closed after a failed open too; the flag stays false, so the destructor does not close it
    // again. Refresh then ends with an empty list and still returns 0.
    scanCloseLib();
  }
}

std::vector<int> COrmandScannerList::GetRawScannerList() const {
  std::vector<int> handles;
  if (!m_bLibraryOpen) return handles;
  // The table holds 100 handles: an enumeration that never ends is cut there.
  constexpr int kMaxHandles = 100;
  int handle = 0, second = 0;
  // The first call passes 1 to start the enumeration, later ones 0 to continue it.
  for (int first = 1; static_cast<int>(handles.size()) < kMaxHandles; first = 0) {
    if (scanGetNextScanner(&handle, &second, first) != 0) break;
    handles.push_back(handle);
  }
  return handles;
}

void COrmandScannerList::BuildScannerList() {
  for (const int handle : GetRawScannerList()) {
    nsTAVI::CBasicScanner probe(handle, "Dummy Name", false);
    if (IsScannerAllowed(&probe)) AddScanner(handle);
  }
}

bool COrmandScannerList::IsScannerAllowed(nsTAVI::CBasicScanner* probe) {
  if (!IsScannerWhitelisted(probe)) return false;
  const bool error = HasError(probe);
  (void)HasDiagnostic(probe);  // read, as the scanner expects, but not judged
  return !error;
}

bool COrmandScannerList::IsScannerWhitelisted(nsTAVI::CBasicScanner*) { return true; }

bool COrmandScannerList::HasError(nsTAVI::CBasicScanner* probe) {
  std::uint8_t status[kStatusBytes] = {};
  // The large start value lets a failed read that sets no count reach the check of byte 55, where
  // the zeroed record ends as an error.
  int count = 0x7FFFFFFF;
  const int r = probe->Read(status, kStatusBytes, kStatusType, 0, count, true);
  if (r == 0 && count <= 0) return true;
  if (r == 0 && status[0] != kStateError) return false;
  // Reached when the read failed or the state is 5. With byte 55 at 0x0B the low bits give 3, so a
  // word of 0 means no errors and the scanner is kept.
  if (count >= kStatusBytes && (status[kErrorKindByte] & 7) == 3) {
    return GetBe32(status + kErrorWordByte) != 0;
  }
  return true;
}

bool COrmandScannerList::HasDiagnostic(nsTAVI::CBasicScanner* probe) {
  nsTAVI::DiagnosticsErrorList errors;
  return probe->ReceiveDiagnostics(errors, true) != 0 || !errors.empty();
}

void COrmandScannerList::AddScanner(int handle) {
  // Zeroed, with one byte held back from the call, so the name stays terminated.
  char name[kNameBytes] = {};
  (void)scanGetScannerNameToDisplay(handle, name, kNameBytes - 1);
  m_Scanners.push_back(std::make_unique<COrmandScanner>(m_pPropertyList, handle, name, m_rClock));
}

void COrmandScannerList::CloseAllScanners() {
  for (const auto& scanner : m_Scanners) (void)scanner->CloseScanner();
}

// Same order as GetNames, so equal indexes mean the same scanner.
std::vector<int> COrmandScannerList::GetHandles() const {
  std::vector<int> handles;
  for (const auto& scanner : m_Scanners) handles.push_back(scanner->GetScannerHandle());
  return handles;
}

std::vector<std::string> COrmandScannerList::GetNames() const {
  std::vector<std::string> names;
  for (const auto& scanner : m_Scanners) names.push_back(scanner->GetScannerName());
  return names;
}

}  // namespace QX
