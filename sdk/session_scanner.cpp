#include "sdk/session_scanner.h"

#include "command/scanner_result_codes.h"
#include "scanners/super_scanner.h"
#include "scanners/velmora_rv_scanner.h"

namespace QxSdkImplementation {

namespace {

class CSuperScannerSession : public ISessionScanner {
 public:
  int Initialize() override { return m_Scanner.Initialize(); }
  int GetProperty(const std::string& key, QX::Property& property) override {
    return m_Scanner.GetProperty(key, property);
  }
  int SetPropertyValue(const std::string& key, const std::any& value) override {
    return m_Scanner.SetPropertyValue(key, value);
  }

 private:
  QX::CSuperScanner m_Scanner;
};

}  // namespace

int NoScannerFoundCode() {
  // The front end answers this very code when its list is empty.
  return nsTAVI::ScannerComponentErrorCode(78);
}

bool SecondBrandUsbScannerAttached() {
  CVelmoraRVScanner driver;
  driver.UpdateScannerList();
  const bool attached = !driver.GetScannerList().empty();
  driver.Release();
  return attached;
}

std::unique_ptr<ISessionScanner> CreateSessionScanner() { return std::make_unique<CSuperScannerSession>(); }

}  // namespace QxSdkImplementation
