/*
 * Runs a calibration task through its life cycle and provides the scanner services that tasks
 * share. DoTask limits the transport speed, loads paper if asked, then calls PreTask, DoTaskUnsafe
 * and PostTask, puts the speed back and writes the outcome to the result sink under the task's
 * name. The remaining methods cover paper status, reboots, warm-up, flash, scans and statistics.
 * Results travel as integer codes with 0 for success, and waiting methods ask CCancel between
 * their pauses. The scanner, sink, clock and file access are reached through pointers the task
 * holds.
 */
#include "calibration/toolkit/calibration_task.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/ini_progress.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/toolkit_files.h"

// Shared by all tasks. StoreToFlash skips the restoring of user settings while this is null.
CScanner* CTaskBase::m_pScannerThatRemembersSettings = nullptr;

namespace {

// Fixed-width base keys of the result file.
constexpr const char* kKeyResult = "OrmResult    ";
// Padded with blanks to the 13 characters of the longest key, so that the four base keys have
// equal width.
constexpr const char* kKeyMessage = "ErrorMessage ";
constexpr const char* kKeyRetries = "RetryCount   ";
constexpr const char* kKeyTime = "TimeInSeconds";
// The key of a task whose work threw (no blank at its end).
constexpr const char* kKeyException = "ErrorMessage";

// Size of the buffer for a status read. Of its bytes, the first is used as the scanner mode and
// the second as the paper status.
constexpr int kStatusLength = 21;
constexpr double kNoSpeed = 0.000001;

// Paper status codes of byte 1 of the status block.
enum : int {
  kNotPresent = 0, kEjected = 16, kInserted = 17, kUnknown = 18, kJammed = 19, kLoading = 32,
  kBasicCalibrating = 37, kReady = 48, kReadyButMoved = 49,
};

// Takes an error id and gives the result code that tasks return; the numbers passed to it below
// are ids, not results.
int Code(unsigned int id) { return MapOrmTestErrorIDToOrmResult(id); }
int CancelCode() { return Code(120); }

// Line breaks of a text become blanks, so that a value stays on its line of the file.
std::string OnOneLine(std::string text) {
  // Replaced one for one, so the length stays the same and a CR LF pair becomes two blanks.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The field may fill its first 32 characters without a terminator. strnlen stops there, so such a
// text comes out 32 characters long and nothing past the array is read.
std::string Text33(const char (&text)[33]) { return OnOneLine(std::string(text, strnlen(text, 32))); }

// Shifting a 32-bit value by a negative count or by 32 and more is undefined in C++. The
// conversion to unsigned and the mask keep the count within 0 to 31: -4 becomes 28, and 36 becomes
// 4.
std::uint32_t Shifted(std::uint32_t bits, std::int64_t shift) {
  // Shift counts are taken modulo 32, as the masks of cameras outside A to H always were.
  return bits << (static_cast<std::uint64_t>(shift) & 31U);
}

}  // namespace

// The methods below use these four pointers without a null check, so a replacement must be
// non-null and must live as long as the task uses it.
CTaskBase::CTaskBase()
    : m_pLogger(&CLogger::TheLog()),
      m_pClock(&QX::SystemClock()),
      m_pScannerOperations(&DefaultTaskScannerOperations()),
      m_pPictureFiles(&DefaultTaskPictureFiles()) {}

CTaskBase::~CTaskBase() = default;

// Copies member by member, run state such as m_Result and m_iRetryCount included, so a new member
// has to be added here by hand. The scanner and the result sink are plain pointers: afterwards
// both tasks work on the same objects. The logger is not taken over.
void CTaskBase::CopyOptions(const CTaskBase& other) {
  m_pScanner = other.m_pScanner;
  m_ui64TaskWord = other.m_ui64TaskWord;
  m_sPath = other.m_sPath;
  m_sTempPath = other.m_sTempPath;
  m_pSaveResult = other.m_pSaveResult;
  m_sTaskName = other.m_sTaskName;
  m_sLoadScansPath = other.m_sLoadScansPath;
  m_bSaveScans = other.m_bSaveScans;
  m_SheetLayout = other.m_SheetLayout;
  m_bCheckPaper = other.m_bCheckPaper;
  m_bLoadPaper = other.m_bLoadPaper;
  m_bLoadPaperAgain = other.m_bLoadPaperAgain;
  m_bSpare = other.m_bSpare;
  m_ui64TaskOption = other.m_ui64TaskOption;
  m_pNotification = other.m_pNotification;
  m_dMaxOriginalSpeed = other.m_dMaxOriginalSpeed;
  m_dSavedOriginalSpeed = other.m_dSavedOriginalSpeed;
  m_pResultDbData = other.m_pResultDbData;
  m_uiTaskId = other.m_uiTaskId;
  m_pIniProgress = other.m_pIniProgress;
  m_bReserveAroundReboot = other.m_bReserveAroundReboot;
  m_bTestMode = other.m_bTestMode;
  m_bRebootNeeded = other.m_bRebootNeeded;
  m_bBackupDone = other.m_bBackupDone;
  m_bSkipWarmUp = other.m_bSkipWarmUp;
  m_iTaskValue = other.m_iTaskValue;
  m_Result = other.m_Result;
  m_dTimeInSeconds = other.m_dTimeInSeconds;
  m_uiHelpMask = other.m_uiHelpMask;
  m_sErrorText = other.m_sErrorText;
  m_bTaskFlag = other.m_bTaskFlag;
  m_iRetryCount = other.m_iRetryCount;
  // A task made from another talks to the scanner and the files the same way.
  m_pClock = other.m_pClock;
  m_pScannerOperations = other.m_pScannerOperations;
  m_pPictureFiles = other.m_pPictureFiles;
}

// SaveScan and LoadScan append the file name directly to the stored folder and rely on the slash
// added here.
void CTaskBase::SetPath(const char* folder) { m_sPath = qx::calibration::FolderWithSlash(folder); }
void CTaskBase::SetTempPath(const char* folder) { m_sTempPath = qx::calibration::FolderWithSlash(folder); }
void CTaskBase::SetLoadScansPath(const char* folder) { m_sLoadScansPath = qx::calibration::FolderWithSlash(folder); }

bool CTaskBase::CreateStoragePath() { return Path::CreateFolder(m_sPath.c_str()); }

void CTaskBase::SetLog(const char* fileName, int level) {
  // Changes the one common logger, so file and level apply to everything that logs through it. A
  // null name is passed on as an empty one.
  CLogger::TheLog().SetFilename(fileName != nullptr ? fileName : "");
  CLogger::TheLog().SetLogLevel(level);
}

// A sink that is set but not initialized counts as absent, and the writes guarded by this test are
// then left out.
bool CTaskBase::ResultSinkBound() const { return m_pSaveResult != nullptr && m_pSaveResult->Initialized(); }

bool CTaskBase::ProgressBound() const { return m_pIniProgress != nullptr && m_pIniProgress->m_bInitialized; }

void CTaskBase::Trace(const char* text) { m_pLogger->WriteLine(1, eNoTimeStamp, text); }

// Hands its own copy of the code to GetRealError and returns what that leaves in it. Without a
// scanner the code comes back unchanged.
int CTaskBase::Refined(int code) const {
  if (m_pScanner != nullptr) m_pScanner->GetRealError(code);
  return code;
}

// ---- The life cycle ----

namespace {

// Puts the scanner's transport speed back when the task leaves before doing so itself:
// an early failure, or an exception from any phase. The speed must not stay reduced for
// the tasks and scans that follow.
class CSpeedRestorer {
 public:
  // Created only after SetMaxSpeed has succeeded. The reference means it must not outlive the
  // task, which holds for a local of DoTask.
  explicit CSpeedRestorer(CTaskBase& task) : m_task(task) {}
  ~CSpeedRestorer() {
    if (!m_armed) return;
    // The destructor can run while another exception unwinds the stack, and one escaping from here
    // would end the program. Failures are therefore only logged.
    try {
      const int result = m_task.RestoreMaxSpeed();
      if (result != 0) Log_Msg_Error("CTaskBase::DoTask. RestoreMaxSpeed", result, false);
    } catch (...) {
      Log_Msg("CTaskBase::DoTask. RestoreMaxSpeed threw.", false);
    }
  }
  CSpeedRestorer(const CSpeedRestorer&) = delete;
  CSpeedRestorer& operator=(const CSpeedRestorer&) = delete;

  int Restore() {
    // Disarmed before the call, so the destructor does not restore a second time, whether the call
    // succeeds, fails or throws.
    m_armed = false;
    return m_task.RestoreMaxSpeed();
  }

 private:
  CTaskBase& m_task;
  bool m_armed = true;
};

}  // namespace

int CTaskBase::DoTask() {
  // Cleared at the start so that a second run of the same object does not report the code or time
  // of the first.
  m_Result = 0;
  m_dTimeInSeconds = 0.0;
  if (m_pScanner != nullptr) m_pScanner->WriteTextToLog(m_sTaskName.c_str());
  const char* section = m_sTaskName.c_str();
  // A task that never finishes stays visible in the result file.
  if (ResultSinkBound()) m_pSaveResult->Write(section, kKeyResult, "???");
  if (ProgressBound()) m_pIniProgress->SetTask(m_uiTaskId);
  const std::int64_t start = m_pClock->NowMs();

  // Asked before the speed is touched, so this exit has nothing to restore. The result entry keeps
  // its question marks.
  if (CCancel::TakeCancelRequest()) return m_Result = CancelCode();

  int result = SetMaxSpeed();
  if (result != 0) return m_Result = result;
  CSpeedRestorer speed(*this);

  if (m_bCheckPaper) {
    // LoadPaper has saved its failure.
    result = LoadPaper();
    if (result != 0) return result;
  }
  // Cleared after the paper is loaded and before PreTask, so marks and texts set by the task's own
  // phases are kept.
  m_uiHelpMask = 0;
  m_sErrorText.clear();

  Trace("CTaskBase::DoTask. Before PreTask");
  result = PreTask();
  // PostTask is not called on this path. The time is written as 0.0, because it is measured only
  // at the end, and the speed goes back through the destructor of speed.
  if (result != 0) {
    m_Result = result;
    SaveResult(true);
    return result;
  }
  Trace("CTaskBase::DoTask. After PreTask");
  Trace("CTaskBase::DoTask. Before DoTaskUnsafe");
  try {
    // A cancel that came during the preparation skips the work, and the task says so.
    m_Result = CCancel::TakeCancelRequest() ? CancelCode() : DoTaskUnsafe();
  } catch (...) {
    Log_Msg("CTaskBase::DoTask. Caught exception.", false);
    if (ResultSinkBound()) m_pSaveResult->Write(section, kKeyException, "Exception in DoTaskUnsafe");
    // The cleanup runs before the exception goes on to the caller. Its result is dropped, since no
    // code is returned on this path.
    PostTask();
    throw;  // the speed is restored on the way out
  }
  Trace("CTaskBase::DoTask. After DoTaskUnsafe");
  Trace("CTaskBase::DoTask. Before PostTask");
  // Runs after a failed or cancelled DoTaskUnsafe as well, so an override has to cope with work
  // that is incomplete or was not begun.
  const int post = PostTask();
  Trace("CTaskBase::DoTask. After PostTask");
  const int restore = speed.Restore();
  // The earliest failure wins: if the work returns 0, PostTask 5 and the restore 7, the task
  // reports 5. Cleanup and restore have both run by then.
  if (m_Result == 0) m_Result = post;
  if (m_Result == 0) m_Result = restore;

  // Wall time: a task spends most of it waiting for the scanner, not computing.
  m_dTimeInSeconds = static_cast<double>(m_pClock->NowMs() - start) / 1000.0;
  if (ResultSinkBound()) SaveResult(false);
  if (ProgressBound()) {
    // Written through a separate CIni opened on the progress file, with the same composite code
    // that SaveResult puts in the result file.
    CIni progress;
    progress.Open(m_pIniProgress->m_sFilePath.c_str());
    progress.Write("Data", "OrmResult", CompositeTaskResult(m_Result));
  }
  return m_Result;
}

// With bBaseKeysOnly set, just the four common keys are written, which suits a task that failed
// before its work and has no values of its own.
void CTaskBase::SaveResult(bool bBaseKeysOnly) {
  if (!ResultSinkBound()) return;
  const char* section = m_sTaskName.c_str();
  m_pSaveResult->SetDelayUpdate(true);
  // The code as the run reports it to the host, so the file and the completion agree.
  const int result = CompositeTaskResult(m_Result);
  // Success is stored as a plain 0, a failure as eight hexadecimal digits: code 26 appears as
  // 0x0000001a.
  char code[16] = "0";
  if (result != 0) std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned int>(result));
  m_pSaveResult->Write(section, kKeyResult, code);
  const std::string message = result == 0 ? std::string() : OnOneLine(ormErrorNS::GetErrorMessage(result, false));
  m_pSaveResult->Write(section, kKeyMessage, message.c_str());
  m_pSaveResult->Write(section, kKeyRetries, m_iRetryCount);
  m_pSaveResult->Write(section, kKeyTime, m_dTimeInSeconds);
  // Compares the raw m_Result and not the composite code, as CancelCode is a raw code too. A
  // cancelled task keeps its base keys but writes no special values.
  if (!bBaseKeysOnly && m_Result != CancelCode()) {
    SaveResultSpecial();
    // A task may have set a prefix for its own keys; it must not reach the next task's.
    if (auto* ini = dynamic_cast<CIni*>(m_pSaveResult)) ini->m_sKeyPrefix.clear();
    if (m_pResultDbData != nullptr) SaveResultDbData();
  }
  m_pSaveResult->SetDelayUpdate(false);
}

// ---- Transport speed ----

int CTaskBase::SetMaxSpeed() {
  // Marks that no speed has been read yet. RestoreMaxSpeed ignores values up to 0.000001, so a
  // task without a limit writes nothing back.
  m_dSavedOriginalSpeed = -1.0;
  if (m_dMaxOriginalSpeed <= kNoSpeed) return 0;
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  // The present speed is read before the limit is set; in the other order the limit itself would
  // be saved and later restored.
  int result = m_pScannerOperations->Get_MaxOriginalMoveSpeed(*m_pScanner, m_dSavedOriginalSpeed);
  if (result == 0) result = m_pScannerOperations->Set_MaxOriginalMoveSpeed(*m_pScanner, m_dMaxOriginalSpeed, false);
  return Refined(result);
}

// Sends the limit again but does not read the speed, so m_dSavedOriginalSpeed keeps the value from
// the start of the task.
int CTaskBase::SetMaxSpeedAfterReboot() {
  if (m_dMaxOriginalSpeed <= kNoSpeed || m_pScanner == nullptr) return 0;
  return Refined(m_pScannerOperations->Set_MaxOriginalMoveSpeed(*m_pScanner, m_dMaxOriginalSpeed, false));
}

int CTaskBase::RestoreMaxSpeed() {
  if (m_dSavedOriginalSpeed <= kNoSpeed || m_pScanner == nullptr) return 0;
  return Refined(m_pScannerOperations->Set_MaxOriginalMoveSpeed(*m_pScanner, m_dSavedOriginalSpeed, false));
}

// ---- Paper ----

int CTaskBase::GetPaperStatus(int& status) {
  Trace("CTaskBase::GetPaperStatus");
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  unsigned char block[kStatusLength];
  int received = 0;
  const int result = Refined(m_pScanner->GetScannerStatus(block, received, kStatusLength));
  if (result != 0) return result;
  // The paper status is the second byte, so at least two bytes must have arrived; otherwise an
  // uninitialized byte would be used.
  if (received <= 1) return Code(851);
  status = block[1];
  m_pLogger->WriteLineFormat(1, eNoTimeStamp, "CTaskBase::GetPaperStatus. Status=%i", status);
  return 0;
}

// Returns 0 as soon as the status differs from the given one, whatever the new status is. The
// caller has to read it again and judge it.
int CTaskBase::WaitForOriginalStatusChange(int status, int timeoutMs) {
  Trace("CTaskBase::WaitForOriginalStatusChange");
  // The limit is time on the clock: each status read takes its own time besides the pause.
  const std::int64_t deadline = m_pClock->NowMs() + timeoutMs;
  for (;;) {
    if (CCancel::TakeCancelRequest()) return CancelCode();
    Pause(100);
    int now = 0;
    const int result = GetPaperStatus(now);
    if (result != 0) return result;
    if (now != status) return 0;
    // Tested after the read, so even a timeout of 0 gets one reading, and a change seen in the
    // last reading counts as success.
    if (m_pClock->NowMs() >= deadline) return Code(852);
  }
}

int CTaskBase::WaitForOriginalStatusReady() {
  Trace("CTaskBase::WaitForOriginalStatusReady");
  // Each round handles one status, and after a load or a wait the next round reads it afresh. The
  // fixed number of rounds keeps a sheet that is ejected again and again from holding the task
  // forever.
  for (int round = 0; round < kPaperReadyRounds; ++round) {
    int status = 0;
    int result = GetPaperStatus(status);
    if (result != 0) return result;
    switch (status) {
      case kNotPresent:
        return Code(849);
      case kEjected:
      case kUnknown:
        // The scanner cannot be null here, because GetPaperStatus has already returned an error in
        // that case.
        result = Refined(m_pScanner->LoadPaper());
        if (result != 0) return result;
        break;
      case kInserted:
      case kReady:
      case kReadyButMoved:
        return 0;
      case kJammed:
        return Code(850);
      default:
        // Accepts the whole range 32 to 37 as work in progress, including 33 to 36, which have no
        // name here. A status of 40 is an error at once.
        if (status < kLoading || status > kBasicCalibrating) return Code(860);
        result = WaitForOriginalStatusChange(status, 60'000);
        if (result != 0) return result;
        break;
    }
  }
  // The sheet went on being loaded and moved without ever coming ready.
  return Code(852);
}

int CTaskBase::LoadPaper() {
  int result = 0;
  // With either flag set the sheet is brought to ready, loaded once more, and then waited for
  // again below. Without them only the final wait takes place.
  if (m_bLoadPaper || m_bLoadPaperAgain) {
    result = WaitForOriginalStatusReady();
    if (result == 0) result = Refined(m_pScanner->LoadPaper());
  }
  if (result == 0) result = WaitForOriginalStatusReady();
  if (result != 0) {
    m_Result = result;
    SaveResult(true);
  }
  return result;
}

// ---- Scanner mode, reboots and warm-up ----

int CTaskBase::GetScannerModeStatus(CScanner* scanner, int& mode) {
  if (scanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  unsigned char block[kStatusLength];
  int received = 0;
  int result = scanner->GetScannerStatus(block, received, kStatusLength);
  scanner->GetRealError(result);
  if (result != 0) return result;
  // The mode is the first byte, so one received byte is enough, where the paper status needs two.
  if (received < 1) return Code(847);
  mode = block[0];
  return 0;
}

int CTaskBase::WaitForScannerReadyAfterReboot(CScanner* scanner, int seconds, bool bIgnoreSafeMode) {
  if (scanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  // The scanner object's wait polls twice a second; over the network four times.
  const int rounds = scanner->GetScannerCommunicationMethod() == 4 ? seconds * 2 : seconds;
  const int result = scanner->WaitForScannerReadyAfterReboot(rounds, bIgnoreSafeMode);
  // Leaves before autoload is switched on again; after any other failure of the wait it is still
  // switched on.
  if (result == CancelCode()) return result;
  scanner->EnableAutoload();
  if (result != 0) return result;
  CFactoryAddOn_Mode factory(scanner->GetScannerHandle());
  return factory.EnterZelvaFactoryMode();
}

int CTaskBase::RebootAndWait(int seconds) {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  m_pScanner->m_Diagnostics.WarmReboot();
  // Lets a second pass after the reboot command before the first poll.
  Pause(1000);
  return WaitForScannerReadyAfterReboot(m_pScanner, seconds, true);
}

// Does nothing and reports success unless the task asked for it and a reservation is held. Callers
// must have checked m_pScanner, which is used here directly.
int CTaskBase::ReleaseAroundReboot() {
  if (!m_bReserveAroundReboot || !CScanner::IsReserved()) return 0;
  return Refined(m_pScanner->ReleaseScanner(false));
}

// Looks at the present state and not at what the release did: with the flag set, a scanner that
// was free before the reboot is reserved after it.
int CTaskBase::ReserveAfterReboot() {
  if (!m_bReserveAroundReboot || CScanner::IsReserved()) return 0;
  return Refined(m_pScanner->ReserveScanner(false));
}

int CTaskBase::RebootNeeded_Release_RebootAndWait_Reserve(int seconds) {
  if (!m_bRebootNeeded) return 0;
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  int result = ReleaseAroundReboot();
  if (result != 0) return result;
  // Cleared between release and reboot. After a failed release the request stands and a later call
  // tries again; after a failed wait it does not.
  m_bRebootNeeded = false;
  result = RebootAndWait(seconds);
  if (result != 0) return result;
  return ReserveAfterReboot();
}

// CheckForScannerWarm sends 0 when the scanner is warm and -1 when waiting ends in an error or a
// cancel. Both the notification and its callback may be null.
void CTaskBase::NotifyRemainingSeconds(int seconds) {
  if (m_pNotification != nullptr && m_pNotification->pRemainingSeconds != nullptr) {
    m_pNotification->pRemainingSeconds(m_pNotification->pUser, seconds);
  }
}

int CTaskBase::CheckForScannerWarm() {
  Trace("CTaskBase::CheckForScannerWarm");
  if (m_bSkipWarmUp) return 0;
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  // There is no time limit: the loop runs until the scanner reports a time of zero or below, a
  // read fails or a cancel arrives.
  for (;;) {
    int seconds = 0;
    const int result = m_pScanner->GetRemainingWarmUpTime(&seconds);
    if (result != 0) {
      NotifyRemainingSeconds(-1);
      return result;
    }
    if (seconds == 0) {
      NotifyRemainingSeconds(0);
      return 0;
    }
    if (CCancel::IsCancelRequested()) {
      // The request was only looked at in the condition, so it is marked as carried out here,
      // before the listener is told.
      CCancel::SetCancelled();
      Trace("CCancel::IsCancelRequested()");
      NotifyRemainingSeconds(-1);
      return CancelCode();
    }
    NotifyRemainingSeconds(seconds);
    Pause(1000);
    // Zero has already returned above, so only a negative time gets here. It is passed on,
    // followed by one pause, and the method then ends with 0.
    if (seconds < 1) {
      NotifyRemainingSeconds(-1);
      return 0;
    }
  }
}

// ---- Flash ----

int CTaskBase::StoreToFlash(bool bRebootAfterwards) {
  Trace("CTaskBase::StoreToFlash");
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  // Comes before the save, so that the flash is written with the user settings back in place. The
  // scanner that remembers them may be another object than m_pScanner.
  if (m_pScannerThatRemembersSettings != nullptr) {
    m_pScannerOperations->Restore_UserSettings(*m_pScannerThatRemembersSettings);
  }
  // The flash entry is named after the moment: dd/mm-yyyy_hh:mm:ss.
  char date[32] = {};
  char time[32] = {};
  GetTimeStamp(date, time);
  const std::string name = std::string(date) + "_" + time;
  int result = Refined(m_pScannerOperations->SaveCalibrationValuesToFLASH(*m_pScanner, name.c_str()));
  if (result != 0 || !bRebootAfterwards) return result;
  // The order matters: the reservation is given up before the reboot and taken again once the
  // scanner answers, and only then are the test calculations and the speed limit sent. The first
  // failure ends the chain, so the later steps are skipped.
  result = ReleaseAroundReboot();
  if (result != 0) return result;
  result = m_pScanner->m_Diagnostics.WarmReboot();
  if (result != 0) return result;
  result = WaitForScannerReadyAfterReboot(m_pScanner, 30, true);
  if (result != 0) return result;
  result = ReserveAfterReboot();
  if (result != 0) return result;
  result = EnableDefaultTestCalculations();
  if (result != 0) return result;
  return SetMaxSpeedAfterReboot();
}

int CTaskBase::EnableDefaultTestCalculations() {
  Trace("CTaskBase::EnableDefaultTestCalculations");
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  // A scanner without this flag needs no preparation, which counts as success.
  if (!m_pScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false)) return 0;
  const int modes = m_pScannerOperations->Cis_Support_Multible_Modes_Count(*m_pScanner);
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_pScannerOperations->Get_Multible_Modes_Indexed(*m_pScanner, i);
    // The two calls that follow act on the mode selected here, so the selection must come first.
    // After a full pass the last mode stays selected, not the one from before the call.
    int result = Refined(m_pScannerOperations->Cis_SelectMode(*m_pScanner, dpi));
    if (result == 0) result = Refined(m_pScannerOperations->EnableAllCalculations(*m_pScanner, true));
    if (result == 0) result = Refined(m_pScanner->m_EdgeAdjust.SetNeutral());
    if (result != 0) return result;
  }
  return 0;
}

// ---- Help mask ----

void CTaskBase::SetHelpMaskCameraFailed(int camera) {
  // Each camera owns four bits, the first camera the highest: camera 0 gives 0xF0000000 and camera
  // 7 gives 0x0000000F. Bits are added to the mask, so earlier marks stay.
  m_uiHelpMask |= Shifted(0xF, (7 - static_cast<std::int64_t>(camera)) * 4);
}

void CTaskBase::SetHelpMaskCameraSectionFailed(int camera, int section) {
  // Within a camera's four bits section 0 is the highest: camera 1, section 2 shifts by 24 + 3 - 2
  // = 25 and sets 0x02000000.
  m_uiHelpMask |= Shifted(1, (7 - static_cast<std::int64_t>(camera)) * 4 + 3 - section);
}

void CTaskBase::SetHelpMaskStitchAreaFailed(int area) {
  // Marks the two sections that meet at a seam. Area 0 shifts 3 by 27, giving 0x18000000: the last
  // section of camera 0 and the first of camera 1.
  m_uiHelpMask |= Shifted(3, (7 - static_cast<std::int64_t>(area)) * 4 - 1);
}

// ---- Scans ----

void CTaskBase::SaveScan(const char* name, CPicture* picture) {
  // An empty path means that scans are not kept, and the call returns without a log line.
  if (m_sPath.empty() || picture == nullptr) return;
  const std::string path = m_sPath + (name != nullptr ? name : "");
  if (!CreateStoragePath()) {
    m_pLogger->WriteLineFormat(0, eTimeStamp, "CTaskBase::SaveScan. Unable to create the folder %s", m_sPath.c_str());
    return;
  }
  bool saved = false;
  try {
    saved = m_pPictureFiles->SavePictureWhole(*picture, path.c_str());
  } catch (...) {
    // A scan that cannot be kept does not end the calibration.
    saved = false;
  }
  // A returned false and an exception end in the same log line. The method returns nothing, so the
  // log is the only place where the failure shows.
  if (!saved) m_pLogger->WriteLineFormat(0, eTimeStamp, "CTaskBase::SaveScan. Unable to save %s", path.c_str());
}

int CTaskBase::LoadScan(const char* name, CPicture& picture) {
  if (m_sLoadScansPath.empty()) return Code(922);
  // Reset first, so that the test after the load judges this file and not what the picture held
  // before.
  picture.ResetVariables();
  const std::string path = m_sLoadScansPath + (name != nullptr ? name : "");
  m_pPictureFiles->LoadPicAsTiff(picture, path.c_str());
  // Success is read from the picture itself: it needs data and at least 1 in m_iReceived. The same
  // code 922 also stands for an unset folder.
  if (picture.Data() == nullptr || picture.m_iReceived < 1) return Code(922);
  return 0;
}

// ---- Statistics ----

int CTaskBase::GetStatistics(TaskScannerStatistics& s, bool bWrite, bool bCheck) {
  // A missing scanner gives the statistics error here, not SCAN_RESULT_NOT_OPEN as in the other
  // methods.
  if (m_pScanner == nullptr || m_pScannerOperations->GetScannerStatistics(*m_pScanner, s) != 0) return Code(1030);
  // Paired by index with kCounterKeys below, so both lists must keep the same order and length.
  // The compile-time check covers only the temperature keys.
  const std::uint32_t counters[] = {
      s.iNumberOfScans, s.iNumberOfScansWithExtendedThickness, s.iTotalLengthOfScannedDocuments_Inch,
      s.iTotalLengthDocumentsMovement_Inch, s.iTotalTime_MotorCurrent_Sec, s.iTotalTime_LightOn_Sec,
      s.iTotalTime_PowerUp_Sec, s.iTotalTime_PowerDown_Sec, s.iNumber_OfErrors,
  };
  const std::uint32_t boots[] = {s.iNumber_DocumentLoads, s.iNumber_ColdBoots, s.iNumber_WarmBoots,
                                 s.iNumber_Boots};
  // Writing comes before the check, so implausible values also reach the result file.
  if (bWrite && ResultSinkBound()) {
    static constexpr const char* kCounterKeys[] = {
        "iNumberOfScans", "iNumberOfScansWithExtendedThickness", "iTotalLengthOfScannedDocuments_Inch",
        "iTotalLengthDocumentsMovement_Inch", "iTotalTime_MotorCurrent_Sec", "iTotalTime_LightOn_Sec",
        "iTotalTime_PowerUp_Sec", "iTotalTime_PowerDown_Sec", "iNumber_OfErrors",
    };
    static constexpr const char* kBootKeys[] = {"iNumber_DocumentLoads", "iNumber_ColdBoots", "iNumber_WarmBoots",
                                                "iNumber_Boots"};
    static constexpr const char* kTemperatureKeys[] = {
        "iTemperature_Area_(00-14)", "iTemperature_Area_(15-19)", "iTemperature_Area_(20-24)",
        "iTemperature_Area_(25-29)", "iTemperature_Area_(30-34)", "iTemperature_Area_(35-39)",
        "iTemperature_Area_(40-44)", "iTemperature_Area_(45-49)", "iTemperature_Area_(50-54)",
        "iTemperature_Area_(55-59)", "iTemperature_Area_(60-64)", "iTemperature_Area_(65-69)",
        "iTemperature_Area_(70-100)",
    };
    static_assert(std::size(kTemperatureKeys) == std::size(TaskScannerStatistics{}.iTemperature_Area));
    CResultBase& sink = *m_pSaveResult;
    const char* section = m_sTaskName.c_str();
    const auto asInt = [](std::uint32_t v) { return static_cast<int>(v); };
    // Values from 32768 up appear as negative numbers in the file: 65535 is written as -1.
    const auto asShort = [](std::uint16_t v) { return static_cast<short>(v); };
    for (std::size_t i = 0; i < std::size(kCounterKeys); ++i) sink.Write(section, kCounterKeys[i], asInt(counters[i]));
    sink.Write(section, "iNumber_WritsToFlash", asShort(s.iNumber_WritsToFlash));
    sink.Write(section, "iNumber_Calibrations", asShort(s.iNumber_Calibrations));
    sink.Write(section, "txtLastCalibrationTimeStamp", Text33(s.txtLastCalibrationTimeStamp).c_str());
    for (std::size_t i = 0; i < std::size(kBootKeys); ++i) sink.Write(section, kBootKeys[i], asInt(boots[i]));
    sink.Write(section, "txtBornOnDate", Text33(s.txtBornOnDate).c_str());
    sink.Write(section, "iOOB_Time_left", asInt(s.iOOB_Time_left));
    for (std::size_t i = 0; i < std::size(kTemperatureKeys); ++i) {
      sink.Write(section, kTemperatureKeys[i], asShort(s.iTemperature_Area[i]));
    }
    sink.Write(section, "iSelftest_temperature_accumulated", asInt(s.iSelftest_temperature_accumulated));
    sink.Write(section, "iNo_of_Selftest_temperature_adds", asShort(s.iNo_of_Selftest_temperature_adds));
  }
  if (!bCheck) return 0;
  // Plausible: 16-bit counters not negative, 32-bit counters not above 0x1FFFFFFF.
  constexpr std::uint32_t kMax32 = 0x1FFFFFFF;
  const auto bad32 = [&](std::uint32_t v) { return v > kMax32; };
  // The same reading as in the file: 32767 passes, and 32768 turns into -32768 and fails.
  const auto bad16 = [](std::uint16_t v) { return static_cast<short>(v) < 0; };
  for (std::uint32_t v : counters) {
    // The first implausible value ends the check, and the code does not tell which counter it was.
    if (bad32(v)) return Code(1030);
  }
  for (std::uint32_t v : boots) {
    if (bad32(v)) return Code(1030);
  }
  // These values stand outside the two arrays and need their own tests, as does any field added
  // later.
  if (bad32(s.iOOB_Time_left) || bad32(s.iSelftest_temperature_accumulated)) return Code(1030);
  if (bad16(s.iNumber_WritsToFlash) || bad16(s.iNumber_Calibrations) || bad16(s.iNo_of_Selftest_temperature_adds)) {
    return Code(1030);
  }
  for (std::uint16_t v : s.iTemperature_Area) {
    if (bad16(v)) return Code(1030);
  }
  return 0;
}
