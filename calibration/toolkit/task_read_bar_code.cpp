/*
 * Runs the bar code reading as a calibration task. SetSettings fills the reader's options,
 * DoTaskUnsafe adds what the scanner reports about itself and starts the reader, and PostTask
 * hands it the outcome. The reader reaches scans only through the nested adapter, which leads back
 * to this task's own Scan, LoadScan and SaveScan. Settings must therefore be in place before the
 * run.
 */
#include "calibration/toolkit/task_read_bar_code.h"

#include <algorithm>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture_scan.h"

// The reading's scan and stored scans, through the task's options and services.
class CTaskReadBarCode::Scans final : public IBarCodeScans {
 public:
  explicit Scans(CTaskReadBarCode& task) : m_task(task) {}
  bool LoadsScans() const override { return !m_task.m_sLoadScansPath.empty(); }
  bool SavesScans() const override { return m_task.m_bSaveScans; }
  int Scan(CPicture& picture) override { return m_task.Scan(picture); }
  int LoadScan(const char* name, CPicture& picture) override { return m_task.LoadScan(name, picture); }
  void SaveScan(const char* name, CPicture& picture) override { m_task.SaveScan(name, picture); }

 private:
  // A plain reference: an adapter lives on the stack of one task step and must not be kept beyond
  // it.
  CTaskReadBarCode& m_task;
};

CTaskReadBarCode::CTaskReadBarCode() = default;
CTaskReadBarCode::~CTaskReadBarCode() = default;

void CTaskReadBarCode::SetSettings(const CalibrationSetup::ReadBarCode& block) {
  std::copy(block.m_dBlackOffset, block.m_dBlackOffset + 3, m_Reader.m_dBlackOffset);
  m_Reader.m_bOverrideBlack = block.m_bOverrideBlack;
  m_Reader.m_bOverrideWhite = block.m_bOverrideWhite;
  std::copy(block.m_dBlackOverrideLab, block.m_dBlackOverrideLab + 3, m_Reader.m_dBlackOverrideLab);
  std::copy(block.m_dWhiteOverrideLab, block.m_dWhiteOverrideLab + 3, m_Reader.m_dWhiteOverrideLab);
  m_Reader.m_AllowedSheets = block.m_AllowedSheets;
}

int CTaskReadBarCode::PreTask() {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::PreTask");
  return 0;
}

int CTaskReadBarCode::DoTaskUnsafe() {
  // Without a scanner the reader keeps the scanner facts it already has and still runs; a scan it
  // then asks for returns SCAN_RESULT_NOT_OPEN.
  if (m_pScanner != nullptr) {
    m_Reader.m_Scanner.duzerBilumeCis = m_pScanner->IsDuzerBilume_CIS();
    m_Reader.m_Scanner.harlo = m_pScanner->IsHarlo();
    m_Reader.m_Scanner.family = m_pScanner->GetSoftwareScannerFamily();
  }
  Scans scans(*this);
  return m_Reader.Run(scans);
}

int CTaskReadBarCode::PostTask() {
  Scans scans(*this);
  // The reader gets the task's result here, but this step itself reports 0 regardless of it.
  m_Reader.AfterRun(m_Result, m_bTaskFlag, scans);
  return 0;
}

void CTaskReadBarCode::SaveResultSpecial() {
  if (m_pSaveResult != nullptr) m_Reader.SaveResults(*m_pSaveResult, m_sTaskName.c_str());
}

int CTaskReadBarCode::Scan(CPicture& picture) {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::Scan");
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_pScanner;
  // The window depends on the bar code's place in the sheet layout, so the layout has to be filled
  // before the reader asks for a scan.
  const BarCodeScanWindow window = BarCodeScanWindowFor(
      m_SheetLayout.m_BarCode, scanner.GetCameraCount(), scanner.m_InquiryPages.GetInt32(0xC1, 28, 0),
      scanner.IsMiravoScanner(), scanner.m_InquiryPages.GetUInt8(0xC1, 8, 0));
  CScan scan;
  scan.m_pScanner = m_pScanner;
  // The scan works on the caller's picture, so no copy is needed afterwards.
  scan.m_ptrPic = &picture;
  const int result = scan.Scan(window.x, window.y, window.width, window.height, window.resolution,
                               static_cast<ScanModeType>(window.mode), READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0, false,
                               false, -1);
  // The conversion depends on the picture alone, not on the scan's result, which is returned
  // unchanged.
  if (picture.IsColor()) picture.MakeGrayFromRGB(1);
  return result;
}
