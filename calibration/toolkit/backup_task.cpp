#include "calibration/toolkit/backup_task.h"

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "pipeline/general_info.h"

namespace {

// The serial number field holds 12 characters.
constexpr std::size_t kSerialLength = 12;

}  // namespace

std::string CTaskBackupCalibration::BackupFolder(const char* applicationPath, const char* serial) {
  // The serial comes from the device: it must not be able to leave the folder or name
  // another one.
  const std::string name = Path::SafeNamePart(serial != nullptr ? serial : "", kSerialLength);
  return std::string(applicationPath != nullptr ? applicationPath : "") + "Backup_SN_" + name + "/";
}

int CTaskBackupCalibration::DoTaskUnsafe() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  char serial[kSerialLength + 1] = {};
  // An unreadable serial leaves the name empty; the backup goes on.
  m_pScanner->GetSerialNumber(serial);
  const std::string folder = BackupFolder(CGeneralInfo::GetPath(), serial);
  return m_pScanner->BackupCalibration(folder.c_str());
}

void CTaskBackupCalibration::SaveResultSpecial() {
  if (m_pSaveResult != nullptr) m_pSaveResult->Write(m_sTaskName.c_str(), "TaskBackupCalibration", 1);
}
