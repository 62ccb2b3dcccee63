// The .ovk header over any file: ReadHeader and every typed reader, then the three
// light-profile loaders on the same file. The file is the whole input.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "calibration/toolkit/light_profiles.h"
#include "calibration/toolkit/ovk_file.h"
#include "fuzz/fuzz_input_file.h"

// Stores the input as a file once and passes its path to two independent users: a header object,
// reading through a stream opened here, and then one profile object, whose three loads run even
// when the header is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one holder serves every run in the process.
  static qx::fuzz::InputFile input;
  const std::string path = input.Hold(data, size);
  if (path.empty()) return 0;

  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    COvkFileHeader header;
    if (header.ReadHeader(file)) {
      int n = 0;
      bool flag = false;
      // Sized by the header class's own constant, because the text readers below are passed no
      // length.
      char text[COvkFileHeader::kLineBuffer];
      header.GetCameraCount(&n);
      header.GetWidth(&n);
      header.GetScannerWidth1200(&n);
      header.GetFirmwareBuild(n);
      // Ten indexes, -1 to 8, so a negative camera is asked for too.
      for (int camera = -1; camera <= 8; ++camera) header.GetCameraBytes(camera, n);
      header.GetCameraUsed(&n);
      header.GetColor(&n);
      header.GetDate(text);
      header.GetScannerName(text);
      header.GetIsColorScanner(&flag);
      header.GetIsSigned_32_Profile(flag);
      header.GetQXMT_ContScanUseDefaultDirectory(&flag);
      int a = 0, b = 0, c = 0;
      header.GetCenterLines(a, b, c);
      header.GetMagnification(a, b, c);
      header.IsLightProfile();
      header.Is_Z4_VerticalCameraVerification();
      header.MakeDataPointer();
      header.GetDataPointerValue();
    }
    std::fclose(file);
  }

  CLightProfile profile;
  profile.LoadLightProfile(path.c_str());
  unsigned char* out = nullptr;
  int length = 0;
  // On success the array belongs to the caller and must be released with delete[].
  if (profile.LoadLightProfile(&out, length, path.c_str())) delete[] out;
  unsigned char buffer[64];
  // This form fills the caller's buffer, so it is told the 64-byte limit.
  profile.LoadLightProfile(buffer, sizeof buffer, path.c_str());
  return 0;
}
