// The model configuration driven by values a scanner or host hands in: the model chosen
// by a family code (or a simulated model), then the camera count, a resolution and the
// bytes per line of a simulated scan, and every question the library asks a model with
// them. Plain character strings are the configuration's programming-error reports
// (an area type its table does not list, a memory mode that does not exist).
//
// Input (little-endian):
//   0      bit 0: byte 1 is a simulated model instead of a family code
//   1      family code or simulated model
//   2-5    camera count, 6-9 resolution, 10-13 bytes per line (signed)
//   14-15  length of a simulated read
//   16     data type of the read, 17 its qualifier, 18 inquiry page, 19 inquiry length
//   20     camera number (signed), 21 area type, 22 segment, 23 sub-segment, 24 memory mode

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"

namespace {

std::int32_t Int32At(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

template <class Call>
void Ask(Call&& call) {
  try {
    call();
  } catch (const char*) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 25) return 0;
  std::unique_ptr<CConfMgr> model((data[0] & 1) != 0 ? CreateConfMgrForSimulation(data[1])
                                                       : CreateConfMgrForFamily(data[1]));
  if (!model) return 0;
  const int cameras = Int32At(data + 2);
  const int dpi = Int32At(data + 6);
  const int bytesPerLine = Int32At(data + 10);
  const int readLength = data[14] | data[15] << 8;
  const int camera = static_cast<std::int8_t>(data[20]);
  const auto area = static_cast<eAreaType>(data[21] % (NR_AREA_TYPES + 1));
  const int segment = static_cast<std::int8_t>(data[22]);
  const int subSegment = static_cast<std::int8_t>(data[23]);
  const auto memoryMode = static_cast<eMemoryMode>(data[24] & 3);

  Ask([&] { model->SetNrCam(cameras); });
  model->SetMaxRes(dpi);
  Ask([&] { model->GetSharedMemorySize(memoryMode); });
  Ask([&] { model->GetSharedMemorySize(eRegular); });
  Ask([&] { model->GetSharedMemorySize(eLight); });
  model->GetExpectedNrSF();
  for (eDataType type : {eLPF, eRest, eSF, eFSLP, eAll}) {
    for (int version = 0; version <= 6; ++version) {
      Ask([&] { model->GetExpectedSFSize(type, static_cast<eSFVersion>(version)); });
    }
  }

  tSegment segmentOut{};
  tCameraLayout layout{};
  int first = 0, last = 0, count = 0, pixels = 0;
  std::vector<tPixelRange> ranges;
  for (eScanMode mode : {eGrayTone, eColorTone}) {
    Ask([&] { model->GetSegment(dpi, mode, camera, segment, &segmentOut); });
    Ask([&] { model->OddEvenPixelRearrangeNeeded(dpi, mode, &pixels); });
  }
  Ask([&] { model->GetCameraLayout(dpi, camera, &layout); });
  Ask([&] { model->GetAreaLayout(dpi, camera, area, &first, &last, &count); });
  Ask([&] { model->GetPatchAvailable(area); });
  Ask([&] { model->GetPixelsPerSubSegment(dpi, segment, subSegment, &pixels); });
  Ask([&] { model->GetMissingGapPixels(dpi, &ranges); });
  Ask([&] { model->GetAreaToFix(dpi, &ranges); });
  Ask([&] { model->GetStitchArea(dpi); });
  Ask([&] { model->GetKPLateLeftToZeroOffset(dpi); });
  Ask([&] { model->GetThickStitchDefaultValue(dpi); });
  Ask([&] { model->MatchDpiToPhysicalDpi(dpi); });
  Ask([&] { model->MatchDpiToMarketingDpi(dpi); });
  Ask([&] { model->GetRestrictedDpiX(dpi); });
  Ask([&] { model->GetRestrictedDpiY(dpi); });
  Ask([&] { model->ExtendScanHeight(dpi); });

  model->SIM_SetExpectedBytesPerLine(0, bytesPerLine);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(readLength));
  int bytesRead = -1;
  model->SIM_ScanRead(buffer.empty() ? nullptr : buffer.data(), readLength, data[16], data[17], &bytesRead);
  if (bytesRead < 0 || bytesRead > readLength) std::abort();
  std::vector<unsigned char> page(data[19]);
  model->SIM_InquiryPage(page.empty() ? nullptr : page.data(), data[19], data[18]);
  return 0;
}
