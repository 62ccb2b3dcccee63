// Shared by the front-end's and the super scanner's tests: a driver that reports the
// limits and states a test gives it, records what it was told, and delivers a page of
// the window it was given; and a front-end that drives it as its current scanner.
#pragma once

#include <any>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "scanners/base_scanner.h"
#include "scanners/scanner.h"

namespace qx::testing {

// Plays a scanner from plain public fields: a test sets the values, result codes and pixel, then
// reads back the recorded calls. A page takes its size from the options last given to SetOptions;
// OpenPage turns them into a header and a line count, and each SendLine fills one buffer borrowed
// from the receiver until the count runs out.
class FakeDriver : public QX::CBaseScanner {
 public:
  explicit FakeDriver(QX::CPropertyList* list) : CBaseScanner(list) {}

  // A scanner of 100 to 1200 dpi with physical resolutions 300 and 600, 6 to 24 inches
  // wide, centre-loaded, up to 600 inches long.
  void UseDefaultLimits() {
    values["ormScannerProp_naIsRealScanner"] = 1;
    values["ormScannerProp_naMinDpiX"] = 100;
    values["ormScannerProp_naMaxDpiX"] = 1200;
    // std::any_cast needs the exact stored type, so a test that replaces a value should keep it:
    // int for the plain numbers, a vector of int here.
    values["ormScannerProp_propPhysicalDpis"] = std::vector<int>{600, 300};
    values["ormScannerProp_naPhysicalDpiX"] = 600;
    values["ormScannerProp_naMinDpiY"] = 100;
    values["ormScannerProp_naMaxDpiY"] = 1200;
    // Widths and lengths are in 1/1200 inch: 7200 / 1200 = 6 inches.
    values["ormScannerProp_naMinScanWidth"] = 7200;
    values["ormScannerProp_naMaxScanWidth"] = 28800;
    values["ormScannerProp_naPhysicalScanWidth"] = 28800;
    values["ormScannerProp_CurrentLoadPosition"] = 0;
    values["ormScannerProp_naMaxScanLength"] = 720000;
    values["ormScannerProp_naRGBSupport"] = 1;
  }

  // ---- Transfer: the page of the window it was given, every pixel `pixel` ------------
  QX::ImageTransferResult OpenPage(int) override {
    calls.push_back("OpenPage");
    // Call and options are recorded before the failure check, so a refused page shows up too; the
    // receiver then hears nothing and the previous header stays.
    opened.push_back(m_Options);
    if (openCode != 0) return {openCode, 0};
    header = QX::ImageTransferHeader{};
    header.colorDepth = m_Options.m_eColorDepth;
    // Converts 1/1200 inch to pixels, rounding down: 28800 at 200 dpi gives 28800 * 200 / 1200 =
    // 4800. The product is formed in 64 bits so that large windows do not overflow.
    header.width = static_cast<std::int32_t>(std::int64_t{m_Options.m_iWidth} * m_Options.m_iXResolution / 1200);
    header.dpiX = m_Options.m_iXResolution;
    header.dpiY = m_Options.m_iYResolution;
    // Lines follow the same rule: 13200 at 300 dpi gives 3300. A length of 0 opens a page without
    // lines, as no maximum is substituted here.
    linesLeft = static_cast<int>(std::int64_t{m_Options.m_iLength} * m_Options.m_iYResolution / 1200);
    return NextReceiver().OpenPage(header);
  }
  QX::ImageTransferResult SendLine() override {
    // Also counts the call that reports the end, so a page of 3 lines read to its end counts 4.
    ++sendLines;
    if (linesLeft <= 0) return {0, QX::eTransferNoMoreLines};
    --linesLeft;
    unsigned char* line = NextReceiver().GetLine();
    // The line has already been deducted when the receiver offers no buffer.
    if (line == nullptr) return {-1, 0};
    // Every byte of the line gets the same value, whatever the colour depth.
    std::memset(line, pixel, static_cast<std::size_t>(QX::LineBytes(header.colorDepth, header.width)));
    return NextReceiver().SubmitLine();
  }
  QX::ImageTransferResult SendFlush() override { return NextReceiver().Flush(); }
  QX::ImageTransferResult ClosePage() override {
    calls.push_back("ClosePage");
    return NextReceiver().ClosePage();
  }
  QX::ImageTransferResult CancelPage() override {
    calls.push_back("CancelPage");
    return NextReceiver().CancelPage();
  }

  // ---- Driver ------------------------------------------------------------------------
  int GetPropertyValue(QX::Property& property) override {
    ++propertyReads;
    const auto at = values.find(property.m_szName);
    // A name missing from the map leaves the property's value untouched and still returns 0.
    if (at != values.end()) property.m_Value = at->second;
    return 0;
  }
  int SetPropertyValue(const QX::Property& property, const std::any&) override {
    // Only the name is recorded; the new value is dropped, so later reads still give what the map
    // holds.
    calls.push_back(std::string("Set ") + property.m_szName);
    return 0;
  }
  std::string GetScannerName() const override { return "fake"; }
  int GetScannerHandle() const override { return 7; }
  int MoveOriginal(QX::OriginalPositionType type, bool wait) override {
    // The move appears by its number: a load that waits is recorded as "MoveOriginal 3 wait".
    calls.push_back("MoveOriginal " + std::to_string(type) + (wait ? " wait" : ""));
    if (moveCode == 0) {
      // Applied after every move that returns 0, whatever its type, and not cleared afterwards. A
      // failed move leaves the properties as they were.
      for (const auto& [key, value] : afterLoad) values[key] = value;
    }
    return moveCode;
  }
  void DefineProperties() override {
    // Ids follow the map's sorted key order, so adding a property can shift the ids of those after
    // it.
    int id = 0x200;
    for (const auto& [key, value] : values) m_pPropertyList->AddPropertyValue(id++, key, "", value, true, false);
    DefineDiagnosticsProperties();
  }
  void DefineDiagnosticsProperties() override {
    // The list receives a copy of the errors as they are now; a later change reaches it only
    // through another call, whereas GetDiagnosticErrors reads the fields each time.
    std::vector<std::any> codes(errors.begin(), errors.end());
    std::vector<std::string> names;
    for (int c : errors) names.push_back(std::to_string(c));
    m_pPropertyList->AddPropertyEnumeration(0x10002, "ormScannerProp_propScannerErrorNumbers", "",
                                            errors.empty() ? 0 : errors.front(), codes, names, true, false);
    m_pPropertyList->AddPropertyEnumeration(0x10003, "ormScannerProp_propScannerErrors", "", std::string(),
                                            std::vector<std::any>(texts.begin(), texts.end()), texts, true, false);
  }
  int CloseScanner() override {
    calls.push_back("CloseScanner");
    return closeCode;
  }
  QX::ScannerStateType GetScannerState() override { return state; }
  int GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& out) override {
    // Both outputs are filled even when the result code reports a failure.
    codes = errors;
    out = texts;
    return diagnosticsCode;
  }
  void IncrementScanCount() override { calls.push_back("IncrementScanCount"); }
  int PowerDown() override {
    calls.push_back("PowerDown");
    return powerDownCode;
  }
  int ConditionalSleep() override {
    calls.push_back("ConditionalSleep");
    return sleepCode;
  }

  QX::IImageTransferReceiver* Receiver() const { return m_pReceiver; }

  std::map<std::string, std::any> values;      // the properties, read live
  std::map<std::string, std::any> afterLoad;   // values a successful load changes
  std::vector<int> errors;
  std::vector<std::string> texts;
  QX::ScannerStateType state = QX::eScannerStateReady;
  // What the matching methods return; 0 lets the call succeed.
  int openCode = 0, moveCode = 0, closeCode = 0, powerDownCode = 0, sleepCode = 0, diagnosticsCode = 0;
  std::uint8_t pixel = 0;

  // In call order. Lines sent and property reads are only counted, in the fields below.
  std::vector<std::string> calls;
  // One copy of the options per OpenPage, refused ones included.
  std::vector<QX::ScannerOptions> opened;
  int sendLines = 0;
  int propertyReads = 0;
  QX::ImageTransferHeader header;
  int linesLeft = 0;
};

// A front-end (the plain one or the super scanner) whose current scanner is a fake driver.
template <class Front>
class FrontWithDriver : public Front {
 public:
  // The driver is borrowed and must outlive its use here. It gets the receiver the front-end holds
  // at this moment, so that one has to be set beforehand.
  void Use(QX::CBaseScanner& driver) {
    this->m_pCurrentScanner = &driver;
    this->m_iCurrentIndex = 0;
    driver.SetReceiver(this->m_pReceiver);
    this->UpdatePropertyList();
  }
  // A mutable reference, so a test can alter the front-end's own options in place.
  QX::ScannerOptions& S() { return this->m_Options; }
};

}  // namespace qx::testing
