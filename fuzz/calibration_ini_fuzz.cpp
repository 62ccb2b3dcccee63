// The calibration INI accessor over any file: reads of a section and key as text, as
// integer and as flag, the section's key list, then a copy, a move and a delete of the
// section with delayed writing, saved once into a private folder and read back.
//
// Input: the section, a NUL; the key, a NUL; the file. A missing NUL leaves the key (and
// the file) empty.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/toolkit/calibration_ini.h"
#include "fuzz/fuzz_pieces.h"

using qx::fuzz::Piece;

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_calibration_ini_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  const std::string section = Piece(at, end);
  const std::string key = Piece(at, end);

  const std::string path = Folder() + "/calibration.ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  const std::size_t bytes = static_cast<std::size_t>(end - at);
  if (bytes > 0 && std::fwrite(at, 1, bytes, file) != bytes) std::abort();
  std::fclose(file);

  {
    CIni ini;
    ini.Open(path.c_str());
    const std::string value = ini.Read(section.c_str(), key.c_str(), "");
    ini.Read<int>(section.c_str(), key.c_str(), -1);
    ini.Read(section.c_str(), key.c_str(), false);
    const std::size_t keys = ini.ReadSection(section.c_str()).size();
    if (!value.empty() && keys == 0) std::abort();

    ini.SetDelayUpdate(true);
    ini.CopySection(section.c_str(), "fuzz copy");
    ini.MoveSection(section.c_str(), "fuzz moved");
    ini.Delete("fuzz copy", key.c_str());
    ini.m_sKeyPrefix = "p_";
    ini.Write(section.c_str(), key.c_str(), value.c_str());
    ini.SetDelayUpdate(false);
  }
  CIni reread;
  reread.Open(path.c_str());
  reread.ReadSection("fuzz moved");
  return 0;
}
