// The colour matching LUT files as the stage loads them: the first input byte chooses the
// number of camera boundaries (1 to 8), the rest is the file. Both tables are read from
// it (a file too short for every boundary leaves a table at zero), the absolute tables
// are composed, a few measurements taken from the input update the tables, and a table
// taken from a file must give back the file's bytes. Nothing may read or write outside
// a table.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matching/color_luts.h"
#include "matching/lut_storage.h"

namespace {

using namespace qx::matching;

// A private folder of the process for the file under test, removed at exit.
std::string g_folder;

void RemoveFolder() {
  ::unlink((g_folder + "/" + kColorLutFile).c_str());
  ::rmdir(g_folder.c_str());
}

const std::string& Folder() {
  if (g_folder.empty()) {
    char name[] = "/tmp/qx_color_luts_fuzz_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    g_folder = name;
    std::atexit(RemoveFolder);
  }
  return g_folder;
}

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int boundaries = 1 + data[0] % 8;
  const std::string path = Folder() + "/" + kColorLutFile;
  if (!WriteFile(path, data + 1, size - 1)) return 0;

  CColorLuts luts;
  luts.Allocate(boundaries);
  std::vector<std::uint8_t> colour, gray;
  bool longer = false;
  if (ReadLutFile(path, static_cast<std::size_t>(boundaries) * kColorBlockBytes, colour, longer) &&
      luts.SetColorBytes(colour.data(), colour.size()) && luts.ColorBytes() != colour) {
    std::abort();
  }
  if (ReadLutFile(path, static_cast<std::size_t>(boundaries) * kGrayBlockBytes, gray, longer) &&
      luts.SetGrayBytes(gray.data(), gray.size()) && luts.GrayBytes() != gray) {
    std::abort();
  }
  luts.BuildAbsolute();

  // Measurements from the input: 13 bytes each (boundary, left and right R, G, B).
  for (std::size_t at = 1; at + 13 <= size && at < 1 + 13 * 32; at += 13) {
    const std::uint8_t* m = data + at;
    const int b = m[0] % boundaries;
    unsigned short left[3], right[3];
    for (int ch = 0; ch < 3; ++ch) {
      left[ch] = static_cast<unsigned short>(m[1 + 2 * ch] | m[2 + 2 * ch] << 8);
      right[ch] = static_cast<unsigned short>(m[7 + 2 * ch] | m[8 + 2 * ch] << 8);
    }
    luts.UpdateColor(b, left, right);
    luts.UpdateGray(b, left[0], right[0]);
  }
  const std::vector<std::uint8_t> saved = luts.ColorBytes();
  CColorLuts again;
  again.Allocate(boundaries);
  if (!again.SetColorBytes(saved.data(), saved.size()) || again.ColorBytes() != saved) std::abort();
  return 0;
}
