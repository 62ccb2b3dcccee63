// Arbitrary SET WINDOW blocks through the set-up manager's check and rewrite, on a
// synthetic scanner whose design data (cameras, modes, colour support, delays) and model
// switches come from the input too, then the scanner check, the mode choice and the
// active stage list of the scan set-up. A refused block must come back unchanged; a
// refused value may raise the engine error (a plain character string); nothing may read
// or write outside the block.
//
// Input: a 16-byte head (cameras, mode set, colour support, memory mode, model switches,
// stages the engine has as three bytes, a speed requirement, extra bit modes, a forced
// mode, request switches, restricted resolutions, extra lines), then the accepted block
// sizes as two little-endian shorts, then the block itself (the rest of the input).

#include <cstdint>
#include <cstring>
#include <vector>

#include "access/models/conf_mgr.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"
#include "fuzz/fuzz_records.h"
#include "testing/design_data.h"
#include "testing/sws_engine_double.h"

namespace {

using qx::fuzz::Records;
using qx::fuzz::TryEngine;

class FuzzConf : public CConfMgr {
 public:
  int GetRestrictedDpiX(int dpi) override { return Restricted(m_restrictX, dpi); }
  int GetRestrictedDpiY(int dpi) override { return Restricted(m_restrictY, dpi); }
  // A restriction with its top bit set is a model that scans nothing above the rest of it
  // (-1, as a Miravo's transport above 600 dpi); other non-zero ones force that resolution.
  static int Restricted(int restrict, int dpi) {
    if (restrict >= 0x8000) return dpi > (restrict & 0x7FFF) ? -1 : dpi;
    return restrict != 0 ? restrict : dpi;
  }
  int ExtendScanHeight(int) override { return m_extend; }
  int m_restrictX = 0;
  int m_restrictY = 0;
  int m_extend = 0;
};

const std::vector<int> kModeSets[] = {{300}, {150, 300, 600}, {600, 150}, {300, 600, 1200}};
const eModeSupport kSupport[] = {eGrayOnly, eGrayAndColor, eColorOnly, eGrayAndColor};
const eMemoryMode kMemory[] = {eRegular, eLight, eZero, eRegular};
const eOddEvenPixels kOrders[] = {eOE_None, eOE_PerCamera, eOE_PerSegment, eOE_Undefined};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Records in(data, size);
  qx::testing::tDesignData design;
  design.nrCameras = 1 + in.UnsignedByte() % 8;
  const int modeByte = in.UnsignedByte();
  design.dpis = kModeSets[modeByte % 4];
  design.binnings.assign(design.dpis.size(), 1);
  design.lgoType = static_cast<eLGOType>((modeByte >> 2) % 4);
  const int supportByte = in.UnsignedByte();
  const int switches = in.UnsignedByte();
  const int added = in.UnsignedByte() | (in.UnsignedByte() << 8) | (in.UnsignedByte() << 16);
  const int speedByte = in.UnsignedByte();
  const int bitsByte = in.UnsignedByte();
  const int forcedByte = in.UnsignedByte();
  const int requests = in.UnsignedByte();
  const int restrictX = in.Short();
  const int restrictY = in.Short();
  const int extend = in.SignedShort();
  const int minSize = in.Short();
  const int maxSize = in.Short();

  CScannerData scanner(nullptr);
  CLineMask mask;
  try {
    qx::testing::FillScannerData(scanner, design);
    qx::testing::FillLineMask(mask, scanner);
    for (int i = 0; i < scanner.GetNrModes(); ++i) {
      scanner.ApplyModeByIndex(i);
      scanner.SetModeSupport(kSupport[supportByte % 4]);
    }
  } catch (const char*) {
    return 0;
  }
  scanner.SetCalibratePreLinesPatches((switches & 0x40) != 0);
  scanner.DisableGrayPatches((switches & 0x80) != 0);

  FuzzConf conf;
  conf.m_iSimType = (switches & 1) != 0 ? 18 : 0;
  conf.m_iLGOType = (switches >> 1) & 3;
  conf.m_b600dpiIsAlways8bits = (switches & 8) != 0;
  conf.m_b1200dpiIsAlways16bits = (switches & 16) != 0;
  conf.m_restrictX = restrictX;
  conf.m_restrictY = restrictY;
  conf.m_extend = extend;

  qx::testing::CRecordingSWS engine;
  CSWS_Manager manager(nullptr, &scanner, &mask, kMemory[(supportByte >> 2) % 4], &conf, false);
  manager.SetEngine(&engine);
  TryEngine([&] {
    manager.InitLineMask();
    manager.ApplyModeByIndex(0);
  });
  for (int i = 0; i < NR_CALCULATIONS; ++i) manager.m_CalcAdded[i] = manager.m_CalcFunctional[i] = (added >> i) & 1;
  manager.m_bScanPhysicalWidthAndDpiAllowed = (switches & 32) != 0;
  manager.m_bBrailleBottomTurnOfTop = (requests & 1) != 0;
  manager.m_bBrailleTopTurnOfBottom = (requests & 2) != 0;
  manager.m_bAllRealPixelsRequested = (requests & 4) != 0;
  manager.m_bShowNonImagePixels = (requests & 8) != 0;
  manager.m_bStitchedImageRequested = (requests & 16) != 0;
  if (speedByte != 0) manager.SetSpeedRequirement(static_cast<eScanMode>(speedByte & 1), 100 * (speedByte >> 1), 5);
  if ((bitsByte & 1) != 0) manager.AddBitModesAvailable({2, 16});
  if ((bitsByte & 2) != 0) manager.AddBitModesAvailable({5, 48});
  manager.WriteBitModeToUse({2, (bitsByte & 4) != 0 ? 16 : 8});
  manager.WriteBitModeToUse({5, (bitsByte & 8) != 0 ? 48 : 24});
  if (forcedByte != 0) TryEngine([&] { manager.SetUseMode(design.dpis[forcedByte % design.dpis.size()]); });
  manager.SetSetWindowSizes(minSize, maxSize);

  const std::uint8_t* rest = data + (size < 21 ? size : 21);
  std::vector<std::uint8_t> block(rest, data + size);
  const std::vector<std::uint8_t> original = block;
  int result = 0;
  bool raised = false;
  try {
    result = manager.SetWindowBuffer(block.data(), static_cast<int>(block.size()));
  } catch (const char*) {
    raised = true;
  }
  if ((raised || result != 0) && block != original) __builtin_trap();
  if (raised || result != 0) return 0;

  TryEngine([&] { manager.CheckScanParametersWithScanner(); });
  TryEngine([&] { manager.SetupForScan(requests >> 5, kOrders[(requests >> 6) % 4]); });
  return 0;
}
