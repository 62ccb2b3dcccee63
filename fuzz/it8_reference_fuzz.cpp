// The IT8 reference reader over any file, then the data sets, the ALE and the matrix
// against a fixed set of measured colours.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "calibration/colour/matrix_color_calibration.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_it8_reference_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "/reference.IT8";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  CFindIT8 finder;
  int i = 0;
  for (auto& row : finder.m_dRGB)
    for (auto& patch : row)
      for (double& v : patch) v = 5.0 + (i++ * 37) % 245;
  CMatrixColorCalibration calibration;
  calibration.m_dWhiteLevel = 255.0;
  calibration.Calculate_dE(&finder, path.c_str(), true);
  calibration.Calculate_CSC(&finder, path.c_str(), true, 400);
  return 0;
}
