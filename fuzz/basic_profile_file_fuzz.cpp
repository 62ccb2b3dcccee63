// Arbitrary files where the basic calibration reads a light-profile copy back
// (ReadProfilesFromDisk): any header, length or payload. Nothing may be read or written
// outside the caller's buffer of the profile's length.
//
// Input: a byte choosing the buffer length (times 37), then the file's bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_basic_profile_fuzz_XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string prefix = Folder() + "/P";
  const std::string file = prefix + "_ScannerLPF_New_2_Green.ovk";
  if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  static CPCAidedBasicCalibration object(nullptr, ePROGRAM_Default);
  const int length = data[0] * 37;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length) + 1, 0xA5);
  object.ReadProfilesFromDisk(buffer.data(), length, 2, eColorGreen, prefix.c_str(), 0);
  if (buffer.back() != 0xA5) std::abort();  // written past the profile
  return 0;
}
