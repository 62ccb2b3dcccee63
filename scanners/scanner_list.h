#pragma once

// Every scanner the process's scanner switches allow, in one list: the simulated scanner
// (a main-brand driver on access-library handle 0), the main brand's scanners, then the
// second brand's scanner. The list owns the drivers; the front-end keeps one of them as
// its current scanner. The second brand is listed once per name its driver reports (one
// attached scanner at most), with the handle -1.

#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "scanners/base_scanner.h"
#include "scanners/ormand_scanner.h"
#include "scanners/ormand_scanner_list.h"
#include "scanners/velmora_scanner.h"

namespace QX {

class CScannerList {
 public:
  static constexpr const char* kDemoScannerName = "Demo Scanner";

  explicit CScannerList(CPropertyList* propertyList, IClock& clock = SystemClock());
  ~CScannerList();
  CScannerList(const CScannerList&) = delete;
  CScannerList& operator=(const CScannerList&) = delete;

  // Builds the simulated scanner once, lets the second brand and the main brand look for
  // their scanners. Only a main-brand switch of 2 passes that refresh's result on.
  int Refresh();
  // The driver at `index` in list order, or null when the list has none there.
  CBaseScanner* GetScanner(int index);
  std::vector<int> GetHandles() const;
  std::vector<std::string> GetNames() const;

  COrmandScanner* DemoScanner() const { return m_pDemoScanner.get(); }
  COrmandScannerList& OrmandList() { return m_OrmandList; }
  CVelmoraScanner& SecondBrandScanner() { return m_SecondBrandScanner; }

 private:
  // Each share is in the list, its names and its handles alike, so the three never
  // disagree after a switch changed between two refreshes.
  bool DemoListed() const;
  bool OrmandListed() const;
  bool SecondBrandListed() const;

  CPropertyList* m_pPropertyList;  // the front-end's; not owned
  IClock& m_rClock;
  std::unique_ptr<COrmandScanner> m_pDemoScanner;
  CVelmoraScanner m_SecondBrandScanner;
  COrmandScannerList m_OrmandList;
};

// A scanner-family switch of the process settings counts as on at 1 and 2.
bool IsScannerSwitchOn(int value);

}  // namespace QX
