// The INI reader and the engine's settings-file reader over a file written from the
// input: GetPrivateProfileString (into a buffer of exactly the size it is told),
// GetPrivateProfileInt, and ReadCorvaneIniFile on the file as "Corvane.ini" of the
// fixed settings folder.
//
// Input: one byte, the buffer size (0 counts as 1); the section, a NUL; the key, a NUL;
// the file. A missing NUL leaves the key (and the file) empty.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/corvane_ini.h"
#include "fuzz/fuzz_pieces.h"
#include "runtime/port_functions.h"

using qx::fuzz::Piece;

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_ini_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int bufferSize = data[0] == 0 ? 1 : data[0];
  const std::uint8_t* at = data + 1;
  const std::uint8_t* end = data + size;
  const std::string section = Piece(at, end);
  const std::string key = Piece(at, end);

  const std::string path = Folder() + "/Corvane.ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  const std::size_t bytes = static_cast<std::size_t>(end - at);
  if (bytes > 0 && std::fwrite(at, 1, bytes, file) != bytes) std::abort();
  std::fclose(file);

  std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
  const int length =
      GetPrivateProfileString(section.c_str(), key.c_str(), "", buffer.data(), bufferSize, path.c_str());
  if (length < 0 || length >= bufferSize || std::strlen(buffer.data()) != static_cast<std::size_t>(length)) {
    std::abort();
  }
  GetPrivateProfileInt(section.c_str(), key.c_str(), -1, path.c_str());

  const std::string shared = Folder() + "/none";
  qx::engine::SetSettingsFolders(Folder().c_str(), shared.c_str());
  ReadCorvaneIniFile(section.c_str(), key.c_str(), -1);
  return 0;
}
