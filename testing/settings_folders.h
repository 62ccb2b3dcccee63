#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace qx::testing {

// Points the engine's settings lookup ("Corvane.ini") at two folders inside a private
// temporary folder for the life of the object, so that no settings file on the machine
// changes a test's result: the fixed folder "<temp>/orm" (created) and the shared folder
// "<temp>/ocv" (not created). The lookup's user folder (HOME + "/qx_sdk") is consulted
// only when the fixed folder holds no file; tests that need it run the lookup in a child
// process with a HOME of their own. The default folders come back at the end.
class ScopedSettingsFolders {
 public:
  ScopedSettingsFolders();
  ~ScopedSettingsFolders();
  ScopedSettingsFolders(const ScopedSettingsFolders&) = delete;
  ScopedSettingsFolders& operator=(const ScopedSettingsFolders&) = delete;

  // Writes "Corvane.ini" into the fixed folder; the lookup looks again at the next read.
  void WriteFixedIni(const std::string& content);

  const TempDir& Dir() const { return m_dir; }
  std::string FixedFolder() const { return m_dir.File("orm"); }
  std::string SharedFolder() const { return m_dir.File("ocv"); }

 private:
  TempDir m_dir;
};

}  // namespace qx::testing
