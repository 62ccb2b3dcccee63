// The bar-code reading steps over any small picture: frame search, size markers, cell
// measurement (with and without marks), then the decoding, sheet check and result keys
// when a frame was found.
//
// Input: a flags byte (bit 0 mark the picture, bit 1 RGB, bit 2 an allowed-sheet list),
// the resolution in dpi (one byte), width and height (16-bit little-endian each), then the
// pixel bytes row by row; missing bytes are paper (230). Pictures above 256 KiB are
// skipped, which bounds the time of one input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/toolkit/bar_code_reader.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/sheet_layout.h"

namespace {

class NullSink : public CResultBase {
 public:
  bool Write(const char*, const char* key, const char* value) override {
    if (key == nullptr || value == nullptr) std::abort();
    return true;
  }
  bool Initialized() override { return true; }
  void SetDelayUpdate(bool) override {}
};

constexpr std::int64_t kMaxBytes = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint8_t flags = data[0];
  const int resolution = data[1];
  const int width = data[2] | data[3] << 8;
  const int height = data[4] | data[5] << 8;
  const bool rgb = (flags & 2) != 0;
  const std::int64_t bytes = std::int64_t{width} * height * (rgb ? 3 : 1);
  if (width < 1 || height < 1 || bytes > kMaxBytes) return 0;

  CBarCodeReader reader;
  CPicture& picture = reader.Picture();
  // MakePic refuses a resolution of 0; such a picture is still measured.
  if (!picture.MakePic(resolution < 1 ? 1 : resolution, width, height, rgb ? PIC_RGB : PIC_GRAY, 230, 230, 230))
    return 0;
  picture.m_iResolution = resolution;
  const std::size_t pixels = size - 6;
  std::memcpy(picture.Data(), data + 6, pixels < static_cast<std::size_t>(bytes) ? pixels : bytes);
  if ((flags & 4) != 0) reader.m_AllowedSheets = {"7300C002", "colorsheet"};

  const int read = reader.ReadBarCode((flags & 1) != 0);
  const int allowedErrors[] = {0, MapOrmTestErrorIDToOrmResult(858), MapOrmTestErrorIDToOrmResult(859),
                               MapOrmTestErrorIDToOrmResult(937)};
  bool known = false;
  for (int e : allowedErrors) known = known || e == read;
  if (!known) std::abort();
  if (read != 0) return 0;
  if (reader.MarkersFound() && (reader.LeftMarkers().size() != 21 || reader.RightMarkers().size() != 21))
    std::abort();

  reader.ParseBarCode();
  const std::string it8 = reader.GetIT8();
  if (!it8.empty() && SafeIT8Name(it8) != it8) std::abort();
  NullSink sink;
  reader.SaveResults(sink, "ReadBarCode");
  return 0;
}
