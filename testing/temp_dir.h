#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qx::testing {

// A fresh private folder (mode 0700) under the system's temporary folder, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  // The path of a name inside the folder, as text.
  std::string File(const std::string& name) const { return (m_path / name).string(); }

  // Writes bytes (or text) to a file inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Reads a whole file; empty when it cannot be read.
  static std::string Read(const std::string& path);
  // The same, as bytes.
  static std::vector<std::uint8_t> ReadBytes(const std::string& path);
  // The names in the folder (hidden ones too), sorted: shows what a writer left behind.
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path m_path;
};

}  // namespace qx::testing
