#pragma once

// A double of the scanner front end a session drives: a scanner list that Initialize
// refreshes, the selected scanner's properties (limits in 1/1200 inch) and the codes a
// real front end answers. Its state is shared with the test, which scripts it before a
// session creates the scanner and inspects it afterwards.

#include <deque>
#include <map>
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
  // Further int properties of the selected scanner ("ormScannerProp_naIsRealScanner",
  // "VLScanner_AutoWidth", ...).
  std::map<std::string, int> extra;
  // Values "ormScannerProp_propOriginalStatus" reads one after the other, before it reads
  // from `extra` (or fails when it is not there).
  std::deque<int> originalStatuses;
  // The line source a scan drives (not owned); none: the front end cannot scan.
  QX::IImageTransferSource* source = nullptr;
  // What the scanner did.
  int initializeCalls = 0;
  std::string selected;
  QX::ScannerOptions options;
  int optionsSet = 0;
  int liveWidthMode = -1;
  double liveWidthMargin = -1.0;
  int liveWidthAfter = -1;
  int originalStatusReads = 0;
};

class FakeSessionScanner : public QxSdkImplementation::ISessionScanner {
 public:
  explicit FakeSessionScanner(std::shared_ptr<FakeSessionScannerState> state) : m_state(std::move(state)) {}

  static QxSdkImplementation::SessionScannerFactory Factory(std::shared_ptr<FakeSessionScannerState> state);

  int Initialize() override;
  int GetProperty(const std::string& key, QX::Property& property) override;
  int SetPropertyValue(const std::string& key, const std::any& value) override;
  QX::IImageTransferSource* Source() override { return m_state->source; }
  void SetOptions(const QX::ScannerOptions& options) override {
    m_state->options = options;
    ++m_state->optionsSet;
  }
  void SetLiveWidth(int mode, double margin, int after) override {
    m_state->liveWidthMode = mode;
    m_state->liveWidthMargin = margin;
    m_state->liveWidthAfter = after;
  }

 private:
  std::shared_ptr<FakeSessionScannerState> m_state;
  QX::IPropertyList m_properties;
};

}  // namespace qx::testing
