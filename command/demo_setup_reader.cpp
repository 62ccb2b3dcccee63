/*
 * Keeps one process-wide record of override values behind a mutex. SetDemoSetupValues swaps the
 * whole record, so earlier overrides that the new one lacks are gone, and each lookup searches it
 * under the same lock.
 */
#include "command/demo_setup_reader.h"

#include <mutex>

namespace nsTAVI {

namespace {

std::mutex& ValuesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Built on first use. Callers hold ValuesMutex while they use the reference.
DemoSetupValues& Values() {
  static DemoSetupValues values;
  return values;
}

}  // namespace

void SetDemoSetupValues(DemoSetupValues values) {
  std::lock_guard<std::mutex> lock(ValuesMutex());
  Values() = std::move(values);
}

std::int32_t CDemoSetupReader::GetInteger(const std::string& section, const std::string& key,
                                          std::int32_t defaultValue) const {
  std::lock_guard<std::mutex> lock(ValuesMutex());
  const auto& map = Values().integers;
  const auto it = map.find({section, key});
  return it == map.end() ? defaultValue : it->second;
}

std::string CDemoSetupReader::GetString(const std::string& section, const std::string& key,
                                        const std::string& defaultValue) const {
  std::lock_guard<std::mutex> lock(ValuesMutex());
  const auto& map = Values().strings;
  const auto it = map.find({section, key});
  // The result is copied before the lock is released.
  return it == map.end() ? defaultValue : it->second;
}

}  // namespace nsTAVI
