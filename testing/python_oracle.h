#pragma once

#include <map>
#include <string>
#include <vector>

namespace qx::testing {

// Runs `python3 -c script args...` (no shell between) and returns what it printed on
// its standard output; `ok` tells whether it ended with status 0. The standard library
// of python3 serves as an independent reader of the files the tests write.
std::string RunPython(const std::string& script, const std::vector<std::string>& args, bool& ok);

// One section of an INI file as python3's configparser reads it (no interpolation,
// strict, keys in their own case); `ok` is false when it cannot read the file.
std::map<std::string, std::string> ReadIniSection(const std::string& path, const std::string& section, bool& ok);

}  // namespace qx::testing
