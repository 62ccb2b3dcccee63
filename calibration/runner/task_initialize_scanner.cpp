/*
 * Brings the scanner into a known, ready state before the other tasks use it, and collects its
 * identity for the result file. DoTaskUnsafe opens it, runs the classic or the generic board's
 * sequence, switches on the default calculations and reads the names and versions. Both sequences
 * do the writes that need a cold boot first, then boot, check errors and warm-up, reopen the
 * scanner, remember the user's settings, and only then back up or clear data. They share the
 * helpers for opening, reserving and rebooting, and a failing step generally ends the task with
 * its code. Time limits are measured on m_clock.
 */
#include "calibration/runner/task_initialize_scanner.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "access/scan_api.h"
#include "calibration/toolkit/backup_task.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/family_names.h"
#include "calibration/toolkit/file_helpers.h"

namespace {

// Mode-read results after which the wait for a mode change simply reads again: the
// scanner is still booting, or its connection is being re-established.
bool PassingReadResult(int result) { return result == -1005 || result == 31 || result == 1167 || result == 8; }

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

}  // namespace

CTaskInitializeScanner::CTaskInitializeScanner(QX::IClock& clock) : m_clock(clock) {
  // The task needs no sheet.
  m_bCheckPaper = false;
  SetClock(clock);
}

// The test id shows in the low digits of the result: 848 is 0x350, and the result file then holds
// 0x84370350.
int CTaskInitializeScanner::Code(int id) const { return MapOrmTestErrorIDToOrmResult(static_cast<unsigned>(id)); }

void CTaskInitializeScanner::LogStep(const char* text) const { Log_Msg(text, true); }

int CTaskInitializeScanner::DoTaskUnsafe() {
  TheLog().WriteLineFormat(1, eTimeStamp, "CTaskInitializeScanner::DoTaskUnsafe. m_hScanner=%i", m_hScanner);
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  int result = 0;
  if (!m_bScannerOpen) {
    // This first open leaves data processing off and does not set m_bScannerOpen. The classic
    // board's sequence relies on that flag still being false to close the scanner and open it
    // again with processing on.
    result = OpenScanner(false, 30);
    if (result != 0) return result;
  }
  CFactoryAddOn_Mode factory(m_pScanner->GetScannerHandle());
  factory.EnterZelvaFactoryMode();
  result = m_bGenericBoard ? DoTask_GenericBoard() : DoTask_ClassicBoard();
  if (result != 0) return result;
  result = EnableDefaultTestCalculations();
  if (result != 0) return result;
  return ReadInfo();
}

int CTaskInitializeScanner::StopScanLeftRunning() {
  // The paper stays in its scanning state until the scan is stopped or read to its end,
  // and every paper wait of the run would wait that out to its limit.
  constexpr int kPaperScanning = 0x24;
  // The error number is read after the status, so it tells whether that read worked; a status that
  // could not be read does not lead to a stop.
  if (m_pScanner->GetPaperStatus() != kPaperScanning || m_pScanner->GetErrorNo() != 0) return 0;
  LogStep("CTaskInitializeScanner::StopScanLeftRunning");
  return m_pScanner->StopScanning();
}

void CTaskInitializeScanner::ClearErrors() { m_pScanner->OrmTermCommand("clear errors", 200); }

// Only the first error is reported, even if the scanner holds several; 0 means none.
int CTaskInitializeScanner::FirstDiagnosticError() {
  const std::vector<CDiagnostics::Result> errors = m_pScanner->m_Diagnostics.ReceiveDiagnosticErrors();
  return errors.empty() ? 0 : errors.front().result;
}

int CTaskInitializeScanner::DoTask_ClassicBoard() {
  TheLog().WriteLineFormat(1, eTimeStamp, "CTaskInitializeScanner::DoTask_ClassicBoard. m_hScanner=%i", m_hScanner);
  bool wrote = false;
  if (m_bWriteSUVersion) {
    const int result = WriteSUVersion();
    if (result != 0) return result;
    // The written value calls for a cold boot, so the flag is raised here whatever the run's setup
    // asked for.
    m_bColdBoot = wrote = true;
  }
  if (m_bWriteMacAddress) {
    const int result = WriteMacAddress();
    if (result != 0) return result;
    m_bColdBoot = wrote = true;
  }
  if (wrote || m_bColdBoot) m_pScanner->m_Diagnostics.ColdReboot();

  WaitForScannerReadyAfterReboot(m_pScanner, 60, false);
  // Clearing has to come before the check below, or an old error that the run was told to clear
  // would end the task.
  if (m_bClearErrors) ClearErrors();
  int result = FirstDiagnosticError();
  if (result != 0) return result;
  if (!m_bSkipWarmUp) {
    result = CheckForScannerWarm();
    if (result != 0) return result;
  }
  if (!m_bScannerOpen) {
    m_pScanner->CloseScanner(true);
    result = OpenScanner(true, 0);
    if (result != 0) return result;
    m_bScannerOpen = true;
  }
  // A scan still running is stopped before the wait for ready. From here to the reservation each
  // step runs only while the result is 0, so the first failure is what gets returned.
  result = StopScanLeftRunning();
  if (result == 0) result = WaitForScannerStatusReady();
  if (result == 0) result = CheckModelAllowed();
  if (result == 0 && m_bTestMode) result = m_pScanner->m_Diagnostics.EnterTestMode();
  if (result == 0) result = ReserveIfNeeded();
  if (result != 0) return result;

  if (m_pSettingsScanner != nullptr) {
    // The settings are remembered before the steps below can clear the parameter block or write a
    // new identity.
    m_pSettingsScanner->SetScannerHandle(m_pScanner->GetScannerHandle());
    CTaskBase::m_pScannerThatRemembersSettings = m_pSettingsScanner;
    m_pSettingsScanner->Remember_UserSettings();
  }
  m_pScanner->EnableAutoload();

  if (m_bBackupCalibrationData) {
    // The backup comes before the clearing, and a failed backup ends the task while the parameter
    // block is still untouched.
    result = BackupCalibrationData();
    if (result != 0) return result;
  }
  if (m_bClearParameterBlock) {
    result = ClearParameterBlock();
    if (result != 0) return result;
  }
  if (m_bWriteOem) WriteOem();

  bool reboot = false;
  // With a new serial number to write, neither the pattern check nor the hardware revision step
  // runs, and the reboot is always due. Otherwise a reboot follows only if something was cleared
  // or written.
  if (m_bWriteSerialNumber) {
    result = WriteSerialNumber();
    if (result != 0) return result;
    reboot = true;
  } else {
    if (!m_sSerialPattern.empty()) {
      result = CheckSerialNumber();
      if (result != 0) return result;
    }
    if (m_iHardwareRevision > 0) SetScannerHardwareRevision();
    reboot = m_bClearParameterBlock || m_bWriteOem || m_iHardwareRevision > 0;
  }
  if (!reboot) return 0;
  // The flag is forced on for this one reboot and then put back, so later code sees the value it
  // had before.
  const bool before = m_bRebootNeeded;
  m_bRebootNeeded = true;
  result = Reboot();
  m_bRebootNeeded = before;
  return result;
}

int CTaskInitializeScanner::DoTask_GenericBoard() {
  TheLog().WriteLineFormat(1, eTimeStamp, "CTaskInitializeScanner::DoTask_GenericBoard. m_hScanner=%i", m_hScanner);
  const std::int64_t start = m_clock.NowMs();
  int result = 0;
  std::string serial;
  GetSerialNumber(serial);
  // A board that reports no serial number skips this early test mode and the cold boot it brings.
  if (!serial.empty() && m_bTestMode) {
    m_pScanner->OrmTermCommand("ignore errors", 200);
    ClearErrors();
    m_bColdBoot = true;
    result = m_pScanner->m_Diagnostics.EnterTestMode();
    if (result != 0) return result;
  }
  if (m_bWriteMacAddress) {
    if ((result = WriteMacAddress()) != 0) return result;
    m_bColdBoot = true;
  }
  if (m_bWriteSUVersion) {
    if ((result = WriteSUVersion()) != 0) return result;
    m_bColdBoot = true;
  }
  // Unlike on the classic board, the serial number is written before the boot, so one cold boot
  // covers all three writes.
  if (m_bWriteSerialNumber) {
    if ((result = WriteSerialNumber()) != 0) return result;
    m_bColdBoot = true;
  }
  m_bScannerOpen = m_pScanner->IsOpen();

  if (m_bColdBoot) {
    // The reservation is given back before the boot and taken again only after the scanner has
    // been reopened below.
    ReleaseIfNeeded();
    m_pScanner->m_Diagnostics.ColdReboot();
    // The boot is followed a second at a time, for at most the limit of a mode change
    // measured on the clock: each status read takes its own time besides the pause.
    const std::int64_t deadline = m_clock.NowMs() + kModeChangeLimitMs;
    for (;;) {
      if (m_clock.NowMs() >= deadline) return Code(848);
      if (CCancel::TakeCancelRequest()) return Code(120);
      Pause(1000);
      int mode = 0;
      result = GetScannerModeStatusEx(mode, 30000);
      if (result != 0) return result;
      TheLog().WriteLineFormat(2, eTimeStamp, "status=%i", mode);
      // Mode 4 ends the wait, as does 6 in a rework run. Mode 5 fails with 1012, modes 6 to 8 get
      // a warm reboot, and anything above 11 fails with 846. The remaining modes, such as 0 or 3,
      // just go round again. A warm reboot does not extend the deadline, so a scanner that keeps
      // falling back into mode 7 ends with 848.
      if (mode == 4 || (mode == 6 && m_bRework)) break;
      if (mode == 5) return Code(1012);
      if (mode == 6 || mode == 7 || mode == 8) {
        ReleaseIfNeeded();
        m_pScanner->m_Diagnostics.WarmReboot();
      } else if (mode > 11) {
        return Code(846);
      }
    }
    if (m_bClearErrors) ClearErrors();
    if ((result = FirstDiagnosticError()) != 0) return result;
    CFactoryAddOn_Mode factory(m_pScanner->GetScannerHandle());
    // Entered again because the call in DoTaskUnsafe came before the cold boot.
    factory.EnterZelvaFactoryMode();
    m_pScanner->CloseScanner(true);
    if ((result = OpenScanner(true, 0)) != 0) return result;
    if ((result = ReserveIfNeeded()) != 0) return result;
    m_bScannerOpen = m_pScanner->IsOpen();
    TheLog().WriteLineFormat(1, eTimeStamp, "elapsed=%.1f", static_cast<double>(m_clock.NowMs() - start) / 1000.0);
  }

  if (!m_bSkipWarmUp && (result = CheckForScannerWarm()) != 0) return result;
  if ((result = CheckModelAllowed()) != 0) return result;
  if (m_bTestMode && (result = m_pScanner->m_Diagnostics.EnterTestMode()) != 0) return result;
  if (m_pSettingsScanner != nullptr) {
    m_pSettingsScanner->SetScannerHandle(m_pScanner->GetScannerHandle());
    CTaskBase::m_pScannerThatRemembersSettings = m_pSettingsScanner;
    m_pSettingsScanner->Remember_UserSettings();
  }
  m_pScanner->EnableAutoload();
  if (m_bBackupCalibrationData && (result = BackupCalibrationData()) != 0) return result;
  if (!m_sSerialPattern.empty() && (result = CheckSerialNumber()) != 0) return result;
  // Only the clearing needs another reboot here, since the identity writes were covered by the
  // cold boot above.
  if (!m_bClearParameterBlock) return 0;
  if ((result = ClearParameterBlock()) != 0) return result;
  const bool before = m_bRebootNeeded;
  m_bRebootNeeded = true;
  result = Reboot();
  m_bRebootNeeded = before;
  return result;
}

int CTaskInitializeScanner::Reboot() {
  LogStep("CTaskInitializeScanner::Reboot");
  int result = RebootNeeded_Release_RebootAndWait_Reserve(30);
  // The reservation is given back before the handle is closed and taken again on the reopened
  // scanner. Test mode and the default calculations are then set anew for the rebooted device.
  if (result == 0) result = ReleaseIfNeeded();
  if (result == 0) {
    m_pScanner->CloseScanner(true);
    result = OpenScanner(true, 0);
  }
  if (result == 0) result = ReserveIfNeeded();
  if (result == 0 && m_bTestMode) result = m_pScanner->m_Diagnostics.EnterTestMode();
  if (result != 0) return result;
  result = EnableDefaultTestCalculations();
  m_pScanner->ClearAllBuffers_ExceptScannerArrays();
  return result;
}

int CTaskInitializeScanner::OpenScannerTryOnce(bool bApplyDataProcessing) {
  // Kept so that WaitForScannerStatusChange can reopen the scanner the same way when it finds it
  // reserved.
  m_bApplyDataProcessing = bApplyDataProcessing;
  m_pScanner->OpenScanner(m_hScanner, bApplyDataProcessing);
  return m_pScanner->GetErrorNo();
}

int CTaskInitializeScanner::OpenScanner(bool bApplyDataProcessing, int iRetrySeconds) {
  m_pScanner->SetScannerHandle(m_hScanner);
  // The 30 seconds of DoTaskUnsafe become 60 for this method, while 0 stays 0 and means a single
  // try.
  if (m_pScanner->GetScannerCommunicationMethod() == 4) iRetrySeconds *= 2;
  TheLog().WriteLineFormat(1, eTimeStamp, "CTaskInitializeScanner::OpenScanner. bApplyDataProcessing=%s, iRetrySeconds=%i.",
                           bApplyDataProcessing ? "TRUE" : "FALSE", iRetrySeconds);
  int result = OpenScannerTryOnce(bApplyDataProcessing);
  if (result == 0 || iRetrySeconds <= 0) return result;
  int counted = 0;
  // Only the pauses count towards the limit, not the time the tries take. With 30 seconds there
  // are six pauses of 5 and up to seven tries. With 12 there are two pauses of 5, then one of the
  // remaining 2, and up to four tries.
  while (iRetrySeconds - counted > 4) {
    Pause(5000);
    counted += 5;
    result = OpenScannerTryOnce(bApplyDataProcessing);
    if (result == 0 || counted >= iRetrySeconds) return result;
  }
  const int left = iRetrySeconds - counted;
  if (left >= 1) {
    Pause(left * 1000);
    result = OpenScannerTryOnce(bApplyDataProcessing);
  }
  return result;
}

int CTaskInitializeScanner::GetScannerModeStatusEx(int& mode, int limitMs) {
  const std::int64_t deadline = m_clock.NowMs() + limitMs;
  // The mode is read at least once, even with a limit of 0. At the deadline the last read's own
  // error is returned, and the mode counts only when the result is 0.
  for (;;) {
    const int result = GetScannerModeStatus(m_pScanner, mode);
    if (result == 0 || m_clock.NowMs() >= deadline) return result;
    if (CCancel::TakeCancelRequest()) return Code(120);
    Pause(500);
  }
}

int CTaskInitializeScanner::WaitForScannerStatusReady() {
  LogStep("CTaskInitializeScanner::WaitForScannerStatusReady");
  int mode = 0;
  int result = GetScannerModeStatus(m_pScanner, mode);
  // Results 5 and 8 are retried up to 20 times at 500 ms, so for about 10 seconds plus the reads
  // themselves.
  for (int retry = 0; (result == 5 || result == 8) && retry < 20; ++retry) {
    Pause(500);
    result = GetScannerModeStatus(m_pScanner, mode);
  }
  if (result != 0) return result;
  switch (mode) {
    case 4:
      return 0;
    case 0:
    case 2:
    case 3:
    case 9:
      // Mode 3 is good enough when the run skips the warm-up; otherwise it is waited out like the
      // others here.
      if (mode == 3 && m_bSkipWarmUp) return ReserveIfNeeded();
      result = WaitForScannerStatusChange(mode, kModeChangeLimitMs);
      // The new mode need not be the ready one, so it is judged by calling this method again. A
      // scanner going from 0 to 2 to 4 passes through three nested calls, and each wait for a
      // change has a full time limit of its own.
      if (result == 0) result = WaitForScannerStatusReady();
      if (result == 0) result = ReserveIfNeeded();
      return result;
    case 1:
      return Code(845);
    case 5:
      return Code(1012);
    case 6:
      if (m_bRework) return 0;
      [[fallthrough]];
    case 7:
    case 8:
      ReleaseIfNeeded();
      m_pScanner->m_Diagnostics.WarmReboot();
      // The wait compares with the mode read before the reboot, so a scanner that stays in it or
      // comes straight back to it runs into 848.
      result = WaitForScannerStatusChange(mode, kModeChangeLimitMs);
      if (result == 0) result = WaitForScannerStatusReady();
      if (result == 0) result = ReserveIfNeeded();
      return result;
    default:
      return Code(846);
  }
}

int CTaskInitializeScanner::WaitForScannerStatusChange(int mode, int limitMs) {
  LogStep("CTaskInitializeScanner::WaitForScannerStatusChange");
  // The limit is time on the clock, not the sum of the pauses: every status read, and
  // its retries, take time of their own.
  const std::int64_t deadline = m_clock.NowMs() + limitMs;
  while (m_clock.NowMs() < deadline) {
    if (CCancel::TakeCancelRequest()) return Code(120);
    Pause(kStepMs);
    int now = mode;
    int result = GetScannerModeStatus(m_pScanner, now);
    // One round can spend 50 pauses of 200 ms here, 10 seconds in all, without looking at the
    // deadline or a cancel request.
    for (int retry = 0; (result == 10054 || result == 31 || result == 21) && retry < 50; ++retry) {
      Pause(200);
      result = GetScannerModeStatus(m_pScanner, now);
    }
    if (result == SCAN_RESULT_NOT_REACHABLE) {
      // The outcome of a reopening is not looked at, because the next round's read shows whether
      // it helped. This call also sets m_bApplyDataProcessing, so a later reopening in this wait
      // has processing on too.
      OpenScannerTryOnce(true);
    } else if (result == SCAN_RESULT_LIB_RESERVED) {
      OpenScannerTryOnce(m_bApplyDataProcessing);
    } else if (result == 0) {
      // Only a successful read of a different mode ends the wait well. The same mode, or a passing
      // error, leads to another round.
      if (now != mode) return 0;
    } else if (!PassingReadResult(result)) {
      return result;
    }
  }
  return Code(848);
}

int CTaskInitializeScanner::ReserveIfNeeded() {
  // Returning 0 when the scanner is already reserved lets callers ask again after a nested wait
  // has reserved it.
  if (!m_bReserveAroundReboot || CScanner::IsReserved()) return 0;
  m_pScanner->ReserveScanner(true);
  return m_pScanner->GetErrorNo();
}

int CTaskInitializeScanner::ReleaseIfNeeded() {
  if (!m_bReserveAroundReboot || !CScanner::IsReserved()) return 0;
  m_pScanner->ReleaseScanner(true);
  return m_pScanner->GetErrorNo();
}

int CTaskInitializeScanner::CheckModelAllowed() {
  LogStep("CTaskInitializeScanner::CheckModelAllowed");
  // An empty list allows every model. Otherwise a family without a known code fails with 994 and
  // one not on the list with 995; upper and lower case do not matter.
  if (m_AllowedModels.empty()) return 0;
  const std::string code = CStaticHelpers::GetFamilyFolder(m_pScanner->GetSoftwareScannerFamily());
  if (code.empty()) return Code(994);
  for (const std::string& allowed : m_AllowedModels) {
    if (strcasecmp(allowed.c_str(), code.c_str()) == 0) return 0;
  }
  return Code(995);
}

int CTaskInitializeScanner::GetSerialNumber(std::string& serial) {
  char text[13] = {};
  const int result = m_pScanner->GetSerialNumber(text);
  // A serial number has at most 12 characters; the thirteenth byte is forced to zero so the text
  // always ends.
  text[12] = 0;
  serial = text;
  return result;
}

int CTaskInitializeScanner::CheckSerialNumber() {
  LogStep("CTaskInitializeScanner::CheckSerialNumber");
  std::string serial;
  const int result = GetSerialNumber(serial);
  if (result != 0) return result;
  // The pattern "A?C" accepts "ABC", "AXC9" and even "A", but refuses "ABD" with 1131. Characters
  // of the serial beyond the pattern's length are not compared.
  for (std::size_t i = 0; i < m_sSerialPattern.size(); ++i) {
    // A position past the serial's end matches, as does a "?".
    if (i >= serial.size() || m_sSerialPattern[i] == '?') continue;
    if (m_sSerialPattern[i] != serial[i]) return Code(1131);
  }
  return 0;
}

int CTaskInitializeScanner::ClearParameterBlock() {
  LogStep("CTaskInitializeScanner::ClearParameterBlock");
  // A cancel is taken only here, before anything is changed; once the clearing has begun it runs
  // through.
  if (CCancel::TakeCancelRequest()) return Code(120);
  m_pScanner->LoadPaper();
  WaitForOriginalStatusReady();
  const int handle = m_pScanner->GetScannerHandle();
  unsigned char value[2] = {0xFF, 0xFF};
  int received = 0;
  const int read = scanRead(handle, value, 2, 0x81, 4, &received);
  unsigned char zero = 0;
  const int write = scanWriteBuffer(handle, &zero, 1, 0x3F, 0, 1);
  // The value read before the clearing is put back into the fresh block.
  if (write == 0 && read == 0) scanSend(handle, value, 2, 0x81, 4);
  // The clearing write alone decides the result; a failed read before it only means that nothing
  // is put back.
  return write;
}

int CTaskInitializeScanner::BackupCalibrationData() {
  CTaskBackupCalibration backup;
  backup.m_pScanner = m_pScanner;
  const int result = backup.DoTask();
  if (result == 0) m_bBackupDone = true;
  return result;
}

int CTaskInitializeScanner::WriteSerialNumber() {
  if (m_sSerialNumber.empty() || m_sSerialNumber.size() > 12) return Code(1013);
  // All 12 bytes are written, so a shorter serial is padded with zeros and overwrites the tail of
  // a longer old one. A serial of 10 characters is followed by two zero bytes and reads back as
  // the same 10.
  unsigned char serial[12] = {};
  std::memcpy(serial, m_sSerialNumber.data(), m_sSerialNumber.size());
  const int result = scanWriteBuffer(m_pScanner->GetScannerHandle(), serial, 1, 0x28, 0, 12);
  if (result != 0) return result;
  std::string stored;
  GetSerialNumber(stored);
  // The write counts only if the scanner gives the same text back; otherwise the result is 1014.
  return stored == m_sSerialNumber ? 0 : Code(1014);
}

int CTaskInitializeScanner::ReadInfo() {
  LogStep("CTaskInitializeScanner::ReadInfo");
  m_sScannerName = TrimRight(m_pScanner->GetScannerNameEx());
  m_sFirmwareBuild = m_pScanner->GetFirmwareBuildText();
  m_sFirmwareRelease = m_pScanner->GetFirmwareVersionText();
  // Replaces the number the run asked to write with the one the scanner reports, so this has to
  // come after WriteSerialNumber.
  m_sSerialNumber = m_pScanner->GetSerialNumberEx();
  return 0;
}

bool CTaskInitializeScanner::IsBornOnDateSet() {
  char date[33] = {};
  if (m_pScanner->GetBornOnDate(date) != 0) return false;
  // Either of the first two bytes being non-zero counts as a date; a failed read counts as none.
  return date[0] != 0 || date[1] != 0;
}

void CTaskInitializeScanner::SaveResult(CResultBase* sink) {
  SetSaveResult(true, sink);
  CTaskBase::SaveResult(false);
}

void CTaskInitializeScanner::SaveResultSpecial() {
  if (m_pSaveResult == nullptr) return;
  // Read from the scanner only when no address is known yet, with "Unknown" as the fallback. The
  // other values are written as they stand, so a run that failed before ReadInfo leaves a blank
  // firmware version.
  if (m_sMacAddress.empty()) m_sMacAddress = m_pScanner->m_InquiryPages.GetString(0xC7, 100, 18, "Unknown");
  const char* section = m_sTaskName.c_str();
  // The key names are padded with blanks to 15 characters, as readers of the file expect.
  m_pSaveResult->Write(section, "Serial         ", m_sSerialNumber.c_str());
  m_pSaveResult->Write(section, "HWID           ", m_sHWID.c_str());
  m_pSaveResult->Write(section, "ScannerName    ", m_sScannerName.c_str());
  m_pSaveResult->Write(section, "FirmwareRelease", m_sFirmwareRelease.c_str());
  m_pSaveResult->Write(section, "FirmwareBuild  ", m_sFirmwareBuild.c_str());
  m_pSaveResult->Write(section, "MACAddress     ", m_sMacAddress.c_str());
}

void CTaskInitializeScanner::SaveResultDbData() {
  // The runner gives the task no results-database record.
}
