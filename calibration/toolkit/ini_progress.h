#pragma once

// The progress file through which another program follows a calibration: section
// "Data" names the running task, the scanner and the setting file, and the result of the
// last task. Whenever the task, the scanner or the setting file changes, the old task's
// keys go first, so a monitor never reads a result that belongs to another task.

#include <string>

class CIniProgress {
 public:
  CIniProgress() = default;

  int Initialize() {
    m_bInitialized = true;
    return 0;
  }
  // Removes "Task", "TaskProgress" and "OrmResult", saving the file once.
  void ClearTask();
  // Nothing changes while the file already names this task.
  void SetTask(unsigned int id);
  void SetSerialNumber(const char* serial);
  void SetIniFile(const char* path);

  bool m_bInitialized = false;
  // Set by the owner.
  std::string m_sFilePath;

 private:
  void SetText(const char* key, const char* text);
};
