#pragma once

// The main brand's share of the scanner list: opens the access library, enumerates the
// scanners it reaches, probes each and keeps one driver per scanner not in an error state.

#include <memory>
#include <string>
#include <vector>

#include "command/basic_scanner.h"
#include "runtime/clock.h"
#include "scanners/ormand_scanner.h"

namespace QX {

class COrmandScannerList {
 public:
  explicit COrmandScannerList(CPropertyList* propertyList, IClock& clock = SystemClock())
      : m_pPropertyList(propertyList), m_rClock(clock) {}
  ~COrmandScannerList();
  COrmandScannerList(const COrmandScannerList&) = delete;
  COrmandScannerList& operator=(const COrmandScannerList&) = delete;

  // Always 0: a library that does not open, a failed enumeration and scanners in an
  // error state only shorten the list.
  int Refresh();
  std::vector<int> GetHandles() const;
  std::vector<std::string> GetNames() const;

  void CloseAllScanners();
  void ReopenLibrary();
  std::vector<int> GetRawScannerList() const;
  void BuildScannerList();
  void AddScanner(int handle);
  bool IsScannerAllowed(nsTAVI::CBasicScanner* probe);
  bool IsScannerWhitelisted(nsTAVI::CBasicScanner* probe);
  bool HasError(nsTAVI::CBasicScanner* probe);
  bool HasDiagnostic(nsTAVI::CBasicScanner* probe);

  std::size_t Count() const { return m_Scanners.size(); }
  COrmandScanner* At(std::size_t index) const { return m_Scanners.at(index).get(); }
  bool LibraryOpen() const { return m_bLibraryOpen; }

 private:
  bool m_bLibraryOpen = false;
  std::vector<std::unique_ptr<COrmandScanner>> m_Scanners;
  CPropertyList* m_pPropertyList;  // the front-end's; not owned
  IClock& m_rClock;
};

}  // namespace QX
