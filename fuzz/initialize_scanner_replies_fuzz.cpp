// What the scanner initialisation task reads from the scanner: the mode in the status
// block (ready, transitional, programming, not ready, reboot wanted, unknown), the read
// results the mode waits retry or end on, the diagnostic error list, the warm-up time,
// the generic board's boot wait, the serial number it checks against a pattern, the parameter-block value it writes
// back, and the identity texts of its result keys.
//
// Input: a byte of task switches, then the replies of fuzz/reply_scanner.h (per command a
// result byte, a 16-bit little-endian count and the bytes); once they are used up every
// command fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "calibration/runner/task_initialize_scanner.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/cancel.h"
#include "fuzz/calibration_flat_scanner.h"

namespace {

// A result file in memory.
class MemoryResults final : public CResultBase {
 public:
  bool Write(const char* section, const char* key, const char* value) override {
    values[std::string(section) + "/" + key] = value;
    return true;
  }
  bool Initialized() override { return true; }
  void SetDelayUpdate(bool) override {}
  std::map<std::string, std::string> values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t switches = size > 0 ? data[0] : 0;
  qx::fuzz::FlatCalibrationScanner flat(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  CCancel::Reset();
  qx::fuzz::NoWaitClock clock;
  CScanner settings(clock);
  MemoryResults results;
  {
    CTaskInitializeScanner task(clock);
    task.m_pScanner = &flat.scanner;
    task.m_pSettingsScanner = &settings;
    task.m_sTaskName = "InitializeScanner";
    task.m_hScanner = qx::fuzz::FlatCalibrationScanner::kHandle;
    task.m_bScannerOpen = (switches & 1) == 0;
    task.m_bClearParameterBlock = (switches & 2) != 0;
    task.m_bRework = (switches & 4) != 0;
    task.m_bSkipWarmUp = (switches & 8) != 0;
    task.m_bClearErrors = (switches & 16) != 0;
    if ((switches & 32) != 0) task.m_sSerialPattern = "AB??????";
    if ((switches & 64) != 0) task.m_AllowedModels = {"Harlo36"};
    // The generic board's path, with its cold boot when the scanner is not yet open.
    task.m_bGenericBoard = (switches & 128) != 0;
    task.m_bColdBoot = task.m_bGenericBoard && !task.m_bScannerOpen;
    task.SetSaveResult(true, &results);
    task.DoTask();
    task.CheckSerialNumber();
    task.ReadInfo();
    task.SaveResultSpecial();
  }
  if (CScanner::IsReserved()) flat.scanner.ReleaseScanner(false);
  CTaskBase::m_pScannerThatRemembersSettings = nullptr;
  return 0;
}
