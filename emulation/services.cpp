// Services the emulated commands share: live values, the slot unit's state, the reported
// binning modes, the area-layout re-read, the settings test of every model, and the
// first steps of the special-flash read at the open.

#include <cmath>
#include <memory>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// The bit tested sits in byte 27, the last of the block, so an answer even one byte short cannot
// hold it.
constexpr int kStatusLength = 28;
constexpr std::uint8_t kSlotUpBit = 0x04;
constexpr int kConvertMode = 2;

// Gives every model's constructor the same function type, so that they fit in one table. The
// caller owns the object returned.
template <typename T>
CConfMgr* Make() {
  return new T;
}

// Null for an illegal handle and for an entry that holds no scanner data, so callers need a single
// test for both.
CScannerData* DataOf(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pScannerData : nullptr; }

}  // namespace

// Writes two bytes per boundary between neighbouring cameras, alignment first and stitch second:
// three cameras have two boundaries and fill four bytes.
int ReadLiveValues(int h, std::uint8_t* buffer, int length) {
  CScannerData* data = DataOf(h);
  if (data == nullptr) return kNotSupported;
  const int boundaries = data->GetNrCam() - 1;
  // Tested before the buffer, so with one camera a null buffer or a length of 0 still succeeds.
  if (boundaries <= 0) return 0;
  // Refused before the first write, so a buffer that is too short stays untouched.
  if (buffer == nullptr || length < 2 * boundaries) return kNotSupported;
  for (int b = 0; b < boundaries; ++b) {
    buffer[2 * b] = LiveAlignmentByte(data->GetBoundaryLiveAlignment(b));
    buffer[2 * b + 1] = static_cast<std::uint8_t>(data->GetBoundaryLiveStitch(b) & 0xFF);
  }
  return 0;
}

// Wraps to the low eight bits instead of stopping at a limit: 300.0 becomes 300 - 256 = 44.
std::uint8_t LiveAlignmentByte(double x) {
  // Far outside any alignment a scanner reports; kept inside a long before the cut.
  x = std::fmax(-1e9, std::fmin(1e9, x));
  // The cast cuts toward zero, so the half is added with the sign of x: -2.5 becomes -3.0 and then
  // -3.
  const long rounded = x >= 0 ? static_cast<long>(x + 0.5) : static_cast<long>(x - 0.5);
  // Going through unsigned gives negatives their two's complement byte: -3 becomes 0xFD.
  return static_cast<std::uint8_t>(static_cast<unsigned long>(rounded) & 0xFFu);
}

int ResetLiveValues(int h) {
  CScannerData* data = DataOf(h);
  if (data == nullptr) return kNotSupported;
  data->ResetLiveAlignment();
  data->ResetLiveStitch();
  return 0;
}

// False means down or unknown; only the log line tells the two apart.
bool GetSlotraStatus(int h) {
  std::uint8_t status[kStatusLength] = {};
  int received = 0;
  const int result = INTERNAL_scanRead(h, status, kStatusLength, 0x80, 0, &received);
  // Success alone is not enough: after a shorter answer status[27] could still hold its initial 0
  // and would read as down.
  if (result == 0 && received == kStatusLength) {
    const bool up = (status[27] & kSlotUpBit) != 0;
    EngineLog(h, false, up ? "Slotra is UP" : "Slotra is DOWN");
    return up;
  }
  EngineLog(h, true, "Slotra could not be determined");
  return false;
}

// Several resolutions share a bit, and one outside the list is answered false without asking for
// the binning.
bool HasReportedBinning(int h, int dpi) {
  int bit = 0;
  switch (dpi) {
    case 300: bit = 0x01; break;
    case 285:
    case 600: bit = 0x02; break;
    case 570:
    case 1200: bit = 0x04; break;
    default: return false;
  }
  const int binning = GetReportedBinning(h);
  // A negative result has to be ruled out first, since its bits would pass the test: -115 has both
  // 0x01 and 0x04 set.
  return binning >= 0 && (binning & bit) != 0;
}

int RereadAreaLayoutIfNeeded(int h) {
  CScannerData* data = DataOf(h);
  if (data == nullptr || g_ScannerInfo[h].pCorvane == nullptr) return kNotSupported;
  const eLGOType type = data->GetLGOType();
  // Other types succeed here, before the engine's mode is touched.
  if (type != eLGO_DummyPatches && type != eLGO_PatchPreLines) return 0;
  CCorvane* engine = g_ScannerInfo[h].pCorvane;
  EngineLog(h, false, "Start Rereading AreaLayout");
  // Pairs with ReSetMode() below, because the loop applies one mode after another.
  engine->RememberMode();
  int result = 0;
  for (int i = 0; i < data->GetNrModes() && result == 0; ++i) {
    bool applied = false;
    result = engine->ApplyModeByIndex(i, &applied);
    // A mode that was not applied is passed over without an error; a failed read ends the loop.
    if (result == 0 && applied) result = GetAreaLayout(h, data->GetNrCam(), data->GetNrModes(), i);
  }
  // Also reached after a failure, since the loop ends by its condition and not by a return.
  engine->ReSetMode();
  EngineLog(h, false, "Finished Rereading AreaLayout");
  return result;
}

int SetCalibrationStatus(int, bool, const char*) { return 0; }

int TestOneScannerSetting(int h, CConfMgr* configuration) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || configuration == nullptr) {
    return kNotSupported;
  }
  bool list[NR_CALCULATIONS];
  InitAddList(list, false);
  configuration->GetApplicableCalculations(list);
  // Logged before the stages are added, so the log already names the model when adding them fails.
  EngineLog(h, false, configuration->GetFamilyName());
  return g_ScannerInfo[h].pCorvane->AddCalculations(list);
}

// Goes through all models even after one fails and returns the first failure: results of 0, -5 and
// -7 give -5.
int TestScannerSettings(int h) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr) return kNotSupported;
  using tMake = CConfMgr* (*)();
  // The order here is the order of the family names in the log. Holding functions instead of
  // objects means that just one configuration exists at a time.
  static constexpr tMake kModels[] = {
      &Make<CConfMgr_Corvane>,  &Make<CConfMgr_Pardo24>,
      &Make<CConfMgr_Pardo44>,  &Make<CConfMgr_Lumiro>,
      &Make<CConfMgr_Lumiro_VAD2>, &Make<CConfMgr_Lumiro_VAD3>,
      &Make<CConfMgr_Unimar>,   &Make<CConfMgr_Nadro24>,
      &Make<CConfMgr_Nadro44>,  &Make<CConfMgr_Bilume24>,
      &Make<CConfMgr_Bilume44>, &Make<CConfMgr_Miravo24>,
      &Make<CConfMgr_Miravo36>, &Make<CConfMgr_Sorrel42>,
      &Make<CConfMgr_oTarn>,    &Make<CConfMgr_Tarsin60>,
      &Make<CConfMgr_Dellum>,   &Make<CConfMgr_Vintra>,
      &Make<CConfMgr_Kowel24>,  &Make<CConfMgr_Kowel36>,
      &Make<CConfMgr_Kowel44>,
  };
  int result = 0;
  for (tMake make : kModels) {
    std::unique_ptr<CConfMgr> configuration(make());
    const int one = TestOneScannerSetting(h, configuration.get());
    if (result == 0) result = one;
  }
  return result;
}


}  // namespace qx::emulation
