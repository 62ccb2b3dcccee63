#pragma once

// What a session needs of the scanner front end (the super scanner): initialise it,
// which refreshes the scanner list and selects the first scanner, and read and write its
// string-keyed properties. A session gets its scanner from a factory handed to it, so
// tests drive the session with a double of the front end.

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "image/image_transfer.h"
#include "scanners/base_scanner.h"
#include "scanners/property_list.h"

namespace QxSdkImplementation {

class ISessionScanner {
 public:
  virtual ~ISessionScanner() = default;
  // 0, or a composite code.
  virtual int Initialize() = 0;
  // 0 and the property of the selected scanner, or a composite code.
  virtual int GetProperty(const std::string& key, QX::Property& property) = 0;
  virtual int SetPropertyValue(const std::string& key, const std::any& value) = 0;

  // The scanner as the line source of a scan (it pushes each line into its receiver);
  // null when the front end cannot scan, which a scan reports as no scanner.
  virtual QX::IImageTransferSource* Source() { return nullptr; }
  // The page options of the next scan.
  virtual void SetOptions(const QX::ScannerOptions& options) { (void)options; }
  // The live auto width of the next scan: mode 0 off, 1 centre-loaded original, 2 not
  // centre-loaded; the margin in per cent of the found width; the field after it.
  virtual void SetLiveWidth(int mode, double margin, int after) { (void)mode, (void)margin, (void)after; }
};

using SessionScannerFactory = std::function<std::unique_ptr<ISessionScanner>()>;

// The front end the library runs with: the super scanner, which lists the scanners the
// process's scanner switches allow (Select sets them) when it is initialised. Without an
// attached scanner Initialize answers "No scanner found." of the driver layer.
std::unique_ptr<ISessionScanner> CreateSessionScanner();

// Whether the second brand's USB scanner is attached, asked through a driver object of
// its own. A device that the selected scanner holds open is reported, not reopened.
bool SecondBrandUsbScannerAttached();

// "No scanner found. Please check that scanner is turned on and properly connected."
// of the scanner driver layer (library 59, code 78).
int NoScannerFoundCode();

}  // namespace QxSdkImplementation
