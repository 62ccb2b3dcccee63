#include "access/host_processing.h"

#include <atomic>

namespace {

// Stands in while no host-side processing is installed. Without it no record gets an
// engine, so the flat interface routes nothing here in normal use; whatever does arrive
// is answered as an error of the host-side processing, never as a success.
class CNoHostProcessing final : public IHostProcessing {
 public:
  int Corvane_scanInquiryPage(int, std::uint8_t*, std::uint8_t, std::uint8_t) override {
    return kNotAvailable;
  }
  int Corvane_scanScan(int, std::uint8_t*, std::uint8_t) override { return kNotAvailable; }
  int Corvane_scanRead(int, std::uint8_t*, int, std::uint8_t, std::uint16_t, int*, bool* forward,
                       TAKE_CRIT_SECT*) override {
    *forward = false;
    return kNotAvailable;
  }
  int Corvane_scanSetWindow(int, std::uint8_t*, std::uint16_t) override { return kNotAvailable; }
  int Corvane_scanReadBuffer(int, std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                             std::uint32_t, bool* forward) override {
    *forward = false;
    return kNotAvailable;
  }
  int Corvane_scanWriteBuffer(int, std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                              std::uint32_t, bool* forward) override {
    *forward = false;
    return kNotAvailable;
  }
  int Corvane_scanSend(int, std::uint8_t*, int, std::uint8_t, std::uint16_t, bool* forward,
                       TAKE_CRIT_SECT*) override {
    *forward = false;
    return kNotAvailable;
  }
  int CheckForCorvaneStopped(int h, TAKE_CRIT_SECT*) override {
    return IsLegalHandle(h) && g_ScannerInfo[h].pCorvane == nullptr ? 0 : kNotAvailable;
  }
  int CheckForStatusReady(int, const char*) override { return kNotAvailable; }
  int INTERNAL_scanReserveUnit(int, bool reserve) override { return reserve ? kNotAvailable : 0; }
  int INTERNAL_scanReleaseUnit(int, bool keep, std::uint32_t) override {
    return keep ? 0 : kNotAvailable;
  }
  int GetAreaLayout(int) override { return kNotAvailable; }
  int RewriteScaling(int) override { return kNotAvailable; }
  int RewriteCCDAndKPLateStopStart(int) override { return kNotAvailable; }
  void LogAnalogGainOffsetValues(int, std::uint8_t*, std::uint32_t) override {}
  void LogLightLevelValues(int, std::uint8_t, std::uint8_t*, std::uint32_t, const char*) override {}
  int GetPermanent(int, eEnableCalc*) override { return kNotAvailable; }
  int GetStitchedImageRequested(int, bool*) override { return kNotAvailable; }
  void Log(bool, const char*) override {}
  void LogText(int, const char*) override {}
  void SetCallBacks(const tCallbacks&) override {}
  void StopAndDeleteEngine(CCorvane*) override {}
  void ReleaseSpecialFlashCaches() override {}
  int ReadWriteData(int, bool, eDataType, int, std::uint8_t*, std::uint32_t, std::uint32_t&,
                    std::uint32_t&) override {
    return kNotAvailable;
  }
  void NotifyEngine(int, int) override {}
  CCorvane* CreateEngine(int (*)(int, char*), int, int, CScannerData*, CLineMask*, eMemoryMode,
                         int, CConfMgr*, bool) override {
    return nullptr;
  }
  CScannerData* GetScannerRef(CCorvane*) override { return nullptr; }
  CLineMask* GetLineMaskRef(CCorvane*) override { return nullptr; }
  int GetScannerDesignData(int, std::uint8_t (*)[255]) override { return kNotAvailable; }
  int SetCalcInCorvane(int) override { return kNotAvailable; }
  int InitEngine(int, bool, bool, int) override { return kNotAvailable; }
  int GetAfterInit(int, const std::uint8_t*, const std::uint8_t*) override { return kNotAvailable; }

 private:
  static constexpr int kNotAvailable = SCAN_RESULT_NOT_SUPPORTED;
};

CNoHostProcessing g_noHostProcessing;
std::atomic<IHostProcessing*> g_pHostProcessing{nullptr};

}  // namespace

IHostProcessing& HostProcessing() {
  IHostProcessing* installed = g_pHostProcessing.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_noHostProcessing;
}

void SetHostProcessing(IHostProcessing* processing) {
  g_pHostProcessing.store(processing, std::memory_order_release);
}
