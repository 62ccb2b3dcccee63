/*
 * Keeps the progress file to one task at a time. Both setters first compare with what the file
 * holds, return if it is the same, and otherwise clear the old task's keys before writing.
 */
#include "calibration/toolkit/ini_progress.h"

#include "calibration/toolkit/calibration_ini.h"

namespace {

constexpr const char* kSection = "Data";

}  // namespace

void CIniProgress::ClearTask() {
  CIni ini;
  ini.Open(m_sFilePath.c_str());
  ini.SetDelayUpdate(true);
  ini.Delete(kSection, "Task");
  ini.Delete(kSection, "TaskProgress");
  ini.Delete(kSection, "OrmResult");
}

void CIniProgress::SetTask(unsigned int id) {
  {
    CIni ini;
    ini.Open(m_sFilePath.c_str());
    // A missing task reads as 0, so SetTask(0) leaves a file without a task untouched.
    const unsigned int current = static_cast<unsigned int>(ini.Read<int>(kSection, "Task", 0));
    if (current == id) return;
  }
  ClearTask();
  CIni ini;
  ini.Open(m_sFilePath.c_str());
  ini.Write(kSection, "Task", id);
}

void CIniProgress::SetText(const char* key, const char* text) {
  const std::string value = text != nullptr ? text : "";
  {
    CIni ini;
    ini.Open(m_sFilePath.c_str());
    if (ini.Read(kSection, key, "") == value) return;
  }
  // Comes before the write, so the new value never stands beside the old result.
  ClearTask();
  CIni ini;
  ini.Open(m_sFilePath.c_str());
  ini.Write(kSection, key, value.c_str());
}

void CIniProgress::SetSerialNumber(const char* serial) { SetText("ScannerId", serial); }

void CIniProgress::SetIniFile(const char* path) { SetText("IniFile", path); }
