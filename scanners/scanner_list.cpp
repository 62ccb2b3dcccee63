/*
 * Joins the drivers of up to three scanner families into one numbered list. Refresh updates the
 * families whose switches are on, and the lookups read the switches again on every call.
 * GetScanner, GetHandles and GetNames walk the families in the same order, simulated, main brand,
 * second brand, so one index means the same scanner in all three; a change to the order must be
 * made in each.
 */
#include "scanners/scanner_list.h"

#include "runtime/global_vars.h"

namespace QX {

bool IsScannerSwitchOn(int value) { return value == 1 || value == 2; }

CScannerList::CScannerList(CPropertyList* propertyList, IClock& clock)
    : m_pPropertyList(propertyList),
      m_rClock(clock),
      m_SecondBrandScanner(propertyList),
      m_OrmandList(propertyList, clock) {}

CScannerList::~CScannerList() = default;

int CScannerList::Refresh() {
  const CGlobalVars& settings = CGlobalVars::Instance();
  // The simulated driver is built once and kept when its switch goes off; it is then merely left
  // out of the list.
  if (IsScannerSwitchOn(settings.m_iDemoScanner) && !m_pDemoScanner) {
    // Handle 0 of the command layer is its simulated scanner.
    m_pDemoScanner = std::make_unique<COrmandScanner>(m_pPropertyList, 0, kDemoScannerName, m_rClock);
  }
  if (IsScannerSwitchOn(settings.m_iVelmoraScanner)) m_SecondBrandScanner.RefreshScannerList();
  if (settings.m_iOrmandScanner == 1) {
    (void)m_OrmandList.Refresh();
  } else if (settings.m_iOrmandScanner == 2) {
    return m_OrmandList.Refresh();
  }
  return 0;
}

bool CScannerList::DemoListed() const {
  return m_pDemoScanner && IsScannerSwitchOn(CGlobalVars::Instance().m_iDemoScanner);
}

bool CScannerList::OrmandListed() const { return IsScannerSwitchOn(CGlobalVars::Instance().m_iOrmandScanner); }

bool CScannerList::SecondBrandListed() const {
  return IsScannerSwitchOn(CGlobalVars::Instance().m_iVelmoraScanner);
}

// Each listed family takes its count off the index. With the simulated scanner and one main-brand
// scanner listed, index 1 becomes 0 and finds that scanner, while index 2 goes on to the second
// brand as 0.
CBaseScanner* CScannerList::GetScanner(int index) {
  if (index < 0) return nullptr;
  if (DemoListed()) {
    if (index == 0) return m_pDemoScanner.get();
    --index;
  }
  if (OrmandListed()) {
    const int count = static_cast<int>(m_OrmandList.Count());
    if (index < count) return m_OrmandList.At(static_cast<std::size_t>(index));
    index -= count;
  }
  if (SecondBrandListed() && index < static_cast<int>(m_SecondBrandScanner.GetNames().size())) {
    // The lookup itself opens the second-brand scanner, so GetScanner is more than a read.
    m_SecondBrandScanner.OpenScanner(index);
    return &m_SecondBrandScanner;
  }
  return nullptr;
}

std::vector<int> CScannerList::GetHandles() const {
  std::vector<int> handles;
  if (DemoListed()) handles.push_back(m_pDemoScanner->GetScannerHandle());
  if (OrmandListed()) {
    for (int h : m_OrmandList.GetHandles()) handles.push_back(h);
  }
  if (SecondBrandListed()) {
    // The one handle is repeated for each name, which keeps handles and names equally long.
    handles.insert(handles.end(), m_SecondBrandScanner.GetNames().size(), m_SecondBrandScanner.GetScannerHandle());
  }
  return handles;
}

std::vector<std::string> CScannerList::GetNames() const {
  std::vector<std::string> names;
  if (DemoListed()) names.push_back(m_pDemoScanner->GetScannerName());
  if (OrmandListed()) {
    for (const std::string& n : m_OrmandList.GetNames()) names.push_back(n);
  }
  if (SecondBrandListed()) {
    for (const std::string& n : m_SecondBrandScanner.GetNames()) names.push_back(n);
  }
  return names;
}

}  // namespace QX
