// What the host-side processing reads out of a software scanner when it opens it: the
// vendor inquiry pages 0xC0 to 0xC7 (model identification, product identification, the
// design data, the after-init values) and the design buffers of the firmware (side
// offsets, camera layouts, image areas, stitch values and limits, lost pixels, pipeline
// offsets), each answered from the input by a scripted low-level scanner. Counts the
// scanner reports (cameras, modes, buffer size, padding) must be refused or bounded
// before anything is sized or indexed by them.
//
// Input: byte 0 switches what the model says the firmware manages (bit 0 the pixels,
// bit 1 lost pixels, bit 2 pipeline offsets); then the scripted replies of
// fuzz/reply_scanner.h, one per command in the order the open sends them.

#include <cstddef>
#include <cstdint>

#include "access/access_clock.h"
#include "access/models/conf_mgr.h"
#include "access/open_close.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "emulation/emulation.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/reply_scanner.h"

using qx::fuzz::Input;
using qx::fuzz::NoWaitClock;
using qx::fuzz::ReplyScanner;
namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoWaitClock clock;
  static const bool once = [] {
    // No settings file of the machine changes what the harness runs.
    qx::engine::SetSettingsFolders("/nonexistent/qx-fuzz", "/nonexistent/qx-fuzz");
    em::Install();
    return true;
  }();
  (void)once;
  SetAccessClock(&clock);
  Input input{data, size};
  const std::uint8_t switches = input.U8();
  constexpr int h = 2;
  CKestrelLock lock;
  InitConnectedScannerInfo();
  g_pScanner = new CScannerWrapper(new ReplyScanner(&input));
  em::CHostProcessing& processing = em::Processing();

  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
  tScannerEntry& record = g_ScannerInfo[h];
  if (processing.FindConfiguration(h, all[0], all[1], all[7]) && record.pConfMgr != nullptr &&
      GetInquiryPage(h, all[7], 0xC7) == 0) {
    CConfMgr* model = record.pConfMgr;
    model->m_bPixelMgtIsDoneInFW = (switches & 0x01) != 0;
    model->m_bHasLostPixels = (switches & 0x02) != 0;
    model->m_bHasPipelineOffsets_Etc = (switches & 0x04) != 0;
    record.pCorvane = processing.CreateEngine(nullptr, h, h, nullptr, nullptr, eRegular,
                                              model->GetSharedMemorySize(eRegular), model, false);
    if (record.pCorvane != nullptr) {
      record.pScannerData = processing.EngineScannerData(h);
      record.pLineMask = processing.EngineLineMask(h);
      processing.GetProductIdentification(h, all[0], all[1], all[7]);
      processing.SetCalcInCorvane(h);
      if (ReadScanInquiryPages(h, nullptr, nullptr, all[2], all[3], all[4], all[5], all[6], nullptr) == 0 &&
          processing.GetScannerDesignData(h, all) == 0) {
        processing.GetPrecisionBitModesAndHas16Bit(h, all[1]);
        processing.GetAfterInit(h, all[1], all[7]);
        // Later commands reach these through guarded entries; here a refusal of the
        // engine (a plain character string) is no finding either.
        qx::fuzz::TryEngine([&] { em::GetReportedBinning(h); });
        qx::fuzz::TryEngine([&] { em::RereadAreaLayoutIfNeeded(h); });
        std::uint8_t live[16] = {};
        qx::fuzz::TryEngine([&] { em::ReadLiveValues(h, live, sizeof live); });
        qx::fuzz::TryEngine([&] { em::GetSlotraStatus(h); });
      }
    }
  }
  ClearConnectedScannerInfo();
  delete g_pScanner;
  g_pScanner = nullptr;
  return 0;
}
