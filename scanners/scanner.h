#pragma once

// The scanner object a host works with: lists the scanners the process's switches allow,
// keeps one as the current driver and stands in front of it twice over, as the line
// source of the image chain (every page call goes to the driver) and as the property
// list (the driver's properties plus the scanner list as two properties of its own).

#include <mutex>
#include <string>

#include "runtime/clock.h"
#include "scanners/base_scanner.h"
#include "scanners/scanner_list.h"

namespace QX {

class CScanner : public IImageTransferSource, public IPropertyList {
 public:
  // Ids of the front-end's own records and of the main-brand driver's diagnostics pair,
  // which is defined anew before each read.
  static constexpr int kIdScanner = 0x10000;
  static constexpr int kIdScannerHandle = 0x10001;
  static constexpr int kIdDiagnosticsFirst = 0x10002;
  static constexpr int kIdDiagnosticsLast = 0x10003;
  static constexpr const char* kKeyScanner = "ormScannerProp_propScanner";
  static constexpr const char* kKeyScannerHandle = "ormScannerProp_propScannerHandle";

  explicit CScanner(IClock& clock = SystemClock());
  ~CScanner() override;
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // Refreshes the list and selects its first scanner; facility 59 code 78 when the list
  // is empty.
  int Initialize();
  // Refreshes the list and selects again, by name, the scanner that was current (the
  // first one when it is gone).
  void RefreshScannerList();
  // 0, or facility 59 code 54 when no listed scanner has the name.
  int SetScanner(const std::string& name);
  // 0, or code 54 when the list has no scanner at `index` (the current one stays).
  int SelectScanner(int index);
  void CloseCurrentScanner();
  void UpdatePropertyList();
  void DefineScannerListProperties(int index);
  int SendCommand(ScannerCommandType command);
  // Sends a motor text only to a main-brand software scanner (not of type 3 or 8); 0 and
  // nothing sent for any other scanner.
  int SendMotorCommand(const std::string& command);
  // Whether the current scanner takes the depth of the options (gray always, colour when
  // it reports RGB support). Throws PropertyTypeError when that support is not an int.
  bool IsColorDepthSupported();
  ScannerStateType GetScannerState();

  // ---- Transfer ----------------------------------------------------------------------
  void SetReceiver(IImageTransferReceiver* receiver) override;
  ImageTransferResult OpenPage(int page) override;
  // The text of the last OpenPage result, which carries a code only: on a scanner in its
  // error state the scanner's first error text (empty when it is longer than 1023
  // characters) or "Unknown reason for error state." when the scanner named no error;
  // empty after any other result, whose text is its code's. Read it on the thread that
  // opened the page.
  const std::string& PageMessage() const { return m_sPageMessage; }
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // ---- Properties, under the lock ------------------------------------------------------
  int GetProperty(const std::string& name, Property& out) override;
  int SetPropertyValue(const std::string& name, const std::any& value) override;
  virtual void SetOptions(const ScannerOptions& options) { m_Options = options; }

  CBaseScanner* CurrentScanner() const { return m_pCurrentScanner; }
  int CurrentIndex() const { return m_iCurrentIndex; }
  const ScannerOptions& Options() const { return m_Options; }
  CScannerList& ScannerList() { return m_ScannerList; }

 protected:
  ScannerOptions m_Options;
  std::int32_t m_iCurrentIndex = -1;
  CBaseScanner* m_pCurrentScanner = nullptr;  // owned by the list
  CScannerList m_ScannerList;
  // Recursive: a property write that selects a scanner reads a property on the way.
  std::recursive_mutex m_Mutex;

 private:
  std::string m_sPageMessage;

  // The composite code of the command layer's table for a scanner that is not there.
  static ImageTransferResult NoScanner();
};

// Code of a property value of another type than its reader needs (facility 59, "get_Property.
// INVALID_ARG while getting property value."): the front-end and the super scanner answer
// it where a bad cast would otherwise leave them.
int PropertyValueTypeErrorCode();

}  // namespace QX
