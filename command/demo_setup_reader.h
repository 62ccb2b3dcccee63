// Where the simulated scanner takes its settings from: every lookup by section and key
// answers the default its caller passes, so the simulated scanner runs on the defaults
// compiled into its callers. No file is read.
//
// Tests (and a host that wants a differently configured simulated scanner, for instance
// one that fails a chosen command) replace single values through SetDemoSetupValues; the
// values are process-wide like the simulated scanner itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace nsTAVI {

struct DemoSetupValues {
  using Key = std::pair<std::string, std::string>;  // section, key
  std::map<Key, std::int32_t> integers;
  std::map<Key, std::string> strings;
};

// Replaces the values that override the defaults (an empty record restores the defaults).
// Takes effect at the next lookup; safe to call while other threads look values up.
void SetDemoSetupValues(DemoSetupValues values);

class CDemoSetupReader {
 public:
  CDemoSetupReader() = default;

  std::int32_t GetInteger(const std::string& section, const std::string& key, std::int32_t defaultValue) const;
  std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
};

}  // namespace nsTAVI
