/*
 * Gives the access library one way to reach the host-side processing, whether or not an
 * implementation is installed. An atomic pointer names the installed one, and a stateless built-in
 * object answers while that pointer is null. HostProcessing() chooses between them at each call,
 * so a change made through SetHostProcessing counts from the next call on. The pointer is
 * borrowed: an implementation must outlive its installation and every reference already handed
 * out. LogWithValue goes through the same choice, while the detection of the calculation variant
 * asks the processor and depends on no installation.
 */
#include "access/host_processing.h"

#include <atomic>
#include <cstdio>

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
  // The caller passes forward as true, which would send the read on to the firmware; clearing it
  // makes the error code the final answer. The other overrides with a forward flag do the same.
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
    // A legal handle without an engine has nothing to wait for and counts as stopped. The legality
    // test comes first because it guards the index into g_ScannerInfo.
    return IsLegalHandle(h) && g_ScannerInfo[h].pCorvane == nullptr ? 0 : kNotAvailable;
  }
  int CheckForStatusReady(int, const char*) override { return kNotAvailable; }
  // Only a real request to reserve is refused; with reserve false the answer is 0, as it is for a
  // release with keep true below.
  int INTERNAL_scanReserveUnit(int, bool reserve) override { return reserve ? kNotAvailable : 0; }
  int INTERNAL_scanReleaseUnit(int, bool keep, std::uint32_t) override {
    return keep ? 0 : kNotAvailable;
  }
  int GetAreaLayout(int) override { return kNotAvailable; }
  int RewriteScaling(int) override { return kNotAvailable; }
  int RewriteCCDAndKPLateStopStart(int) override { return kNotAvailable; }
  void LogAnalogGainOffsetValues(int, std::uint8_t*, std::uint32_t) override {}
  void LogLightLevelValues(int, std::uint8_t, std::uint8_t*, std::uint32_t, const char*) override {}
  // The list stays unwritten, as do the outputs of the other refused queries, so a caller must
  // check the result before reading them.
  int GetPermanent(int, eEnableCalc*) override { return kNotAvailable; }
  int GetStitchedImageRequested(int, bool*) override { return kNotAvailable; }
  void Log(bool, const char*) override {}
  void LogText(int, const char*) override {}
  void SetCallBacks(const tCallbacks&) override {}
  // CreateEngine here returns only null, so there is no engine of this object to stop. One made by
  // an installed implementation has to be handed back while that is still installed.
  void StopAndDeleteEngine(CCorvane*) override {}
  void ReleaseSpecialFlashCaches() override {}
  int ReadWriteData(int, bool, eDataType, int, std::uint8_t*, std::uint32_t, std::uint32_t&,
                    std::uint32_t&) override {
    return kNotAvailable;
  }
  void NotifyEngine(int, int) override {}

  // A scanner that processes in firmware needs nothing of the host-side processing; a
  // software scanner is reported as such, and then gets no engine (the open says so).
  bool FindConfiguration(int, std::uint8_t*, std::uint8_t* pageC1, std::uint8_t*) override {
    // Byte 124 is read, so a page that is passed must hold at least 125 bytes; a null page counts
    // as a scanner that processes in firmware.
    return pageC1 != nullptr && pageC1[kSoftwareScannerByte] != 0;
  }
  CCorvane* CreateEngine(tEngineErrorCallback, int, int, CScannerData*, CLineMask*, eMemoryMode,
                         int, CConfMgr*, bool) override {
    return nullptr;
  }
  int InitEngine(int, bool, bool, eCalcMode) override { return kNotAvailable; }
  CScannerData* EngineScannerData(int) override { return nullptr; }
  CLineMask* EngineLineMask(int) override { return nullptr; }
  void SetScanPhysicalWidthAndDpiAllowed(int, bool) override {}
  int GetBufferSize(int, int*) override { return kNotAvailable; }
  int SetBufferSize(int, int) override { return kNotAvailable; }
  int GetPadding(int, int, int, int*) override { return kNotAvailable; }
  int SetPadding(int, int, int, int) override { return kNotAvailable; }
  int GetSetWindowSizes(int, int*, int*) override { return kNotAvailable; }
  int SetSetWindowSizes(int, int, int) override { return kNotAvailable; }
  // Answered properly even here, since it depends on the processor alone.
  eCalcMode HostCalcMode() override { return DetectHostCalcMode(); }
  int GetProductIdentification(int, std::uint8_t*, std::uint8_t*, std::uint8_t*) override {
    return kNotAvailable;
  }
  int SetCalcInCorvane(int) override { return kNotAvailable; }
  int GetScannerDesignData(int, std::uint8_t* const (&)[kVendorInquiryPages]) override {
    return kNotAvailable;
  }
  bool ReadSpecialFlashIfRequired(int, bool) override { return false; }
  bool GetPrecisionBitModesAndHas16Bit(int, std::uint8_t*) override { return false; }
  int GetAfterInit(int, std::uint8_t*, std::uint8_t*) override { return kNotAvailable; }

 private:
  // Byte of inquiry page 0xC1 that is non-zero on a software scanner.
  static constexpr int kSoftwareScannerByte = 124;
  static constexpr int kNotAvailable = SCAN_RESULT_NOT_SUPPORTED;
};

CNoHostProcessing g_noHostProcessing;
// Null selects the built-in object; the pointer is never deleted here.
std::atomic<IHostProcessing*> g_pHostProcessing{nullptr};

}  // namespace

IHostProcessing& HostProcessing() {
  // Loaded once into a local, so that the null test and the dereference see the same pointer even
  // if another thread changes it in between.
  IHostProcessing* installed = g_pHostProcessing.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_noHostProcessing;
}

void SetHostProcessing(IHostProcessing* processing) {
  // Release pairs with the acquire above: a thread that sees the pointer also sees the object as
  // it was set up before installing. Calls already running on the previous implementation are not
  // waited for.
  g_pHostProcessing.store(processing, std::memory_order_release);
}

eCalcMode DetectHostCalcMode() {
  // Lets the checks below work even when called during static initialisation, before the runtime
  // has filled in its processor data.
  __builtin_cpu_init();
  // The higher variant is tested first, because a processor with SSE4.1 has SSE2 too and would
  // otherwise stop at the lower one.
  if (__builtin_cpu_supports("sse4.1")) return eCalcSSE41;
  return __builtin_cpu_supports("sse2") ? eCalcSSE2 : eCalcNormal;
}

void LogWithValue(bool error, const char* text, int value) {
  char line[256];
  // A text "gain" with 7 gives "gain 7". Longer lines are cut to 255 characters, and the value at
  // the end goes first: a text of 254 characters leaves room only for the space.
  std::snprintf(line, sizeof line, "%s %d", text, value);
  HostProcessing().Log(error, line);
}
