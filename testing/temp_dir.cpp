/*
 * Ties a folder's life to an object: the constructor creates it, Write and Names work inside it,
 * and the destructor deletes it. Read and ReadBytes are static and take a full path, such as the
 * one Write returns.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qx::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx_test_XXXXXX").string();
  // mkdtemp fills in the X's in the string's own buffer, so pattern holds the real name only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

std::string TempDir::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> TempDir::ReadBytes(const std::string& path) {
  const std::string text = Read(path);
  return {text.begin(), text.end()};
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(m_path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so tests can compare the list only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qx::testing
