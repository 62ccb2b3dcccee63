/*
 * Adapts the super scanner to the interface a session works with, forwarding each call and passing
 * result codes through unchanged. It also offers a separate check for an attached USB scanner that
 * bypasses the session's front end.
 */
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
  // The pointer refers to the member below, so it is valid only as long as this session scanner
  // lives.
  QX::IImageTransferSource* Source() override { return &m_Scanner; }
  void SetOptions(const QX::ScannerOptions& options) override { m_Scanner.SetOptions(options); }
  // The values are stored as given, with no range check.
  void SetLiveWidth(int mode, double margin, int after) override {
    m_Scanner.m_iLiveWidthMode = mode;
    m_Scanner.m_dLiveWidthMargin = margin;
    m_Scanner.m_iCFCRadius = after;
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
  // The answer is taken before Release, so it does not depend on what Release does to the list.
  const bool attached = !driver.GetScannerList().empty();
  driver.Release();
  return attached;
}

std::unique_ptr<ISessionScanner> CreateSessionScanner() { return std::make_unique<CSuperScannerSession>(); }

}  // namespace QxSdkImplementation
