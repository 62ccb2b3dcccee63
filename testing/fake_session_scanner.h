#pragma once

// A double of the scanner front end a session drives: a scanner list that Initialize
// refreshes, the selected scanner's properties (limits in 1/1200 inch) and the codes a
// real front end answers. Its state is shared with the test, which scripts it before a
// session creates the scanner and inspects it afterwards.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scanners/property_list.h"
#include "sdk/session_scanner.h"

namespace qx::testing {

struct FakeSessionScannerState {
  // The scanners Initialize finds.
  std::vector<std::string> attached{"Velmora SX 44 USB"};
  int initializeResult = 0;
  // Initialize throws this text as a std::runtime_error when it is not empty.
  std::string initializeThrows;
  // Properties the scanner lacks (reads answer "Property not found.").
  std::set<std::string> missing;
  // Read as a text although the front end holds an int.
  std::set<std::string> wrongType;
  std::string firmwareRelease = "2.14";
  std::string firmwareRevision = "r7";
  int family = 999;
  int minDpi = 50;
  int physicalDpi = 600;
  int maxWidth = 44 * 1200;    // 1/1200 inch
  int maxLength = 600 * 1200;  // 1/1200 inch
  // What the scanner did.
  int initializeCalls = 0;
  std::string selected;
};

class FakeSessionScanner : public QxSdkImplementation::ISessionScanner {
 public:
  explicit FakeSessionScanner(std::shared_ptr<FakeSessionScannerState> state) : m_state(std::move(state)) {}

  static QxSdkImplementation::SessionScannerFactory Factory(std::shared_ptr<FakeSessionScannerState> state);

  int Initialize() override;
  int GetProperty(const std::string& key, QX::Property& property) override;
  int SetPropertyValue(const std::string& key, const std::any& value) override;

 private:
  std::shared_ptr<FakeSessionScannerState> m_state;
  QX::IPropertyList m_properties;
};

}  // namespace qx::testing
