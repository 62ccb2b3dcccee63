// The blocks client programs send a software scanner's host-side processing and the one
// it fills for them: white and black reference patches (both ways), calibrated start/stop
// positions, gray-tone match values (current layout and the old one of models with
// hardware processing) and the unity gamma RAM, with any length and any camera count.
// Each block lies in an allocation of exactly its length, so a read or write past it is
// a finding; values the data model refuses (an engine error, a plain character string)
// are not.
//
// Input: the block kind (byte 0 % 6), the camera count (byte 1, signed), then the block
// (the rest of the input).

#include <cstdint>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"
#include "emulation/emulation.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/simulated_scanner.h"

namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SimulatedScanner(12);
  if (h < 0 || size < 2) return 0;
  const int kind = data[0] % 6;
  const int cameras = static_cast<std::int8_t>(data[1]);
  std::vector<std::uint8_t> block(data + 2, data + size);
  std::uint8_t* bytes = block.empty() ? nullptr : block.data();
  const auto length = static_cast<std::uint32_t>(block.size());
  CKestrelLock lock;
  CConfMgr& model = *g_ScannerInfo[h].pConfMgr;
  qx::fuzz::TryEngine([&] {
    switch (kind) {
      case 0:
        em::GetWhiteAndBlackPatchInfo(h, cameras, bytes, length);
        break;
      case 1:
        em::ReadWhiteAndBlackPatchInfo(h, cameras, bytes, length);
        break;
      case 2:
        em::GetPhysicalAndLogicalStartStopCalibrated(h, cameras, 0, bytes, length);
        break;
      case 3:
      case 4:
        model.m_bHasHWProcessing = kind == 4;
        em::GetGrayToneMatchValues(h, cameras, 0, bytes, length);
        model.m_bHasHWProcessing = false;
        break;
      default:
        em::MakeUnityGammaRAM(bytes, length, cameras);
        break;
    }
  });
  model.m_bHasHWProcessing = false;
  return 0;
}
