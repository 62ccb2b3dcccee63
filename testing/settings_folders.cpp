/*
 * Redirects the engine's settings lookup through process-wide state set by SetSettingsFolders, so
 * two overlapping instances would overwrite each other's folders.
 */
#include "testing/settings_folders.h"

#include <filesystem>

#include "engine/corvane_ini.h"

namespace qx::testing {

ScopedSettingsFolders::ScopedSettingsFolders() {
  std::filesystem::create_directory(FixedFolder());
  qx::engine::SetSettingsFolders(FixedFolder().c_str(), SharedFolder().c_str());
}

ScopedSettingsFolders::~ScopedSettingsFolders() { qx::engine::SetSettingsFolders(nullptr, nullptr); }

void ScopedSettingsFolders::WriteFixedIni(const std::string& content) {
  m_dir.Write("orm/Corvane.ini", content);
  // Setting the same folders again makes the lookup notice the new file.
  qx::engine::SetSettingsFolders(FixedFolder().c_str(), SharedFolder().c_str());
}

}  // namespace qx::testing
