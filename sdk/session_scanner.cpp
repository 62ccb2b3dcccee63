#include "sdk/session_scanner.h"

#include "runtime/result_codes.h"

namespace QxSdkImplementation {

namespace {

class CUnwiredScanner : public ISessionScanner {
 public:
  int Initialize() override { return NoScannerFoundCode(); }
  int GetProperty(const std::string&, QX::Property&) override { return NoScannerFoundCode(); }
  int SetPropertyValue(const std::string&, const std::any&) override { return NoScannerFoundCode(); }
};

}  // namespace

int NoScannerFoundCode() {
  return ormErrorNS::MakeOrmResult(ormErrorNS::eCategoryRnDCorrectable, ormErrorNS::eFacilityCommandLayer, 78);
}

std::unique_ptr<ISessionScanner> CreateSessionScanner() { return std::make_unique<CUnwiredScanner>(); }

}  // namespace QxSdkImplementation
