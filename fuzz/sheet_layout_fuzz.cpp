// The sheet-layout reader over any INI text: the whole layout of one section, then each
// patch entry on its own.
//
// Input: the section name, a NUL, the INI file. Without a NUL the section is "Sheet" and
// the whole input is the file.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/sheet_layout.h"
#include "fuzz/fuzz_pieces.h"

namespace {

// The INI accessor opens no file through a symbolic link, so the input goes to a real
// file in a private folder.
const std::string& IniPath() {
  static const std::string path = [] {
    char name[] = "/tmp/qx_sheet_layout_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name) + "/sheet.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  std::string section = "Sheet";
  if (std::memchr(data, 0, size) != nullptr) section = qx::fuzz::Piece(at, end);
  const std::string& path = IniPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  const std::size_t bytes = static_cast<std::size_t>(end - at);
  if (bytes > 0 && std::fwrite(at, 1, bytes, file) != bytes) std::abort();
  std::fclose(file);

  CSheetLayout layout;
  layout.Load(path.c_str(), section.c_str());
  const CPatchPosition& area = layout.m_AlignmentArea;
  if (area.m_bValid && !(layout.m_Ruler.m_bValid && layout.m_SlantedLines.m_bValid)) std::abort();
  if (area.m_bValid && (area.m_dX != -1.0 || area.m_dWidth != -1.0)) std::abort();

  CIni ini;
  ini.Open(path.c_str());
  for (const char* key : {"BarCode", "BlackPatch", "WhitePatch", "Ruler", "SlantedLines", "GrayBars", "Focus",
                          "HorizontalLines", "KPattern", "IT8", "Full"}) {
    double x = 0, width = 0, y = 0, height = 0;
    if (layout.ReadValue(ini, section.c_str(), key, x, width, y, height)) {
      // Stream extraction refuses out-of-range numbers, so every value read is finite.
      if (!std::isfinite(x) || !std::isfinite(width) || !std::isfinite(y) || !std::isfinite(height)) std::abort();
    }
  }
  CSheetLayout copy(layout);
  copy = layout;
  return 0;
}
