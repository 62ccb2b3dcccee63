#pragma once

// The host-side processing the access library calls through its seam IHostProcessing.
// One object is installed when the library is loaded; tests may install a double in its
// place (SetHostProcessing) and this one again with Install().
//
// No exception leaves an entry: a text thrown by the data model ("Unknown color mode"),
// an engine error or anything else is logged (access-library log and engine log) and
// answered with -115 (false, or null, where the entry answers those).

#include "access/host_processing.h"

namespace qx::emulation {

class CHostProcessing final : public IHostProcessing {
 public:
  int Corvane_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page) override;
  int Corvane_scanScan(int h, std::uint8_t* list, std::uint8_t length) override;
  int Corvane_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier,
                       int* bytes, bool* forward, TAKE_CRIT_SECT* lock) override;
  int Corvane_scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) override;
  int Corvane_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                             std::uint32_t length, bool* forward) override;
  int Corvane_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                              std::uint32_t offset, std::uint32_t length, bool* forward) override;
  int Corvane_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier,
                       bool* forward, TAKE_CRIT_SECT* lock) override;
  bool ScannerDataBusy(int h) override;
  int CheckForCorvaneStopped(int h, TAKE_CRIT_SECT* lock) override;
  int CheckForStatusReady(int h, const char* caller) override;
  int INTERNAL_scanReserveUnit(int h, bool reserve) override;
  int INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t processId) override;
  int GetAreaLayout(int h) override;
  int RewriteScaling(int h) override;
  int RewriteCCDAndKPLateStopStart(int h) override;
  void LogAnalogGainOffsetValues(int h, std::uint8_t* buffer, std::uint32_t length) override;
  void LogLightLevelValues(int h, std::uint8_t id, std::uint8_t* buffer, std::uint32_t length,
                           const char* heading) override;
  int GetPermanent(int h, eEnableCalc* list) override;
  int GetStitchedImageRequested(int h, bool* requested) override;
  void Log(bool error, const char* text) override;
  void LogText(int h, const char* text) override;
  void SetCallBacks(const tCallbacks& callbacks) override;
  void StopAndDeleteEngine(CCorvane* engine) override;
  void ReleaseSpecialFlashCaches() override;
  int ReadWriteData(int h, bool load, eDataType type, int index, std::uint8_t* buffer, std::uint32_t size,
                    std::uint32_t& position, std::uint32_t& scratch) override;
  void NotifyEngine(int h, int what) override;
  bool FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1, std::uint8_t* pageC7) override;
  CCorvane* CreateEngine(tEngineErrorCallback onError, int h, int h2, CScannerData* data, CLineMask* mask,
                         eMemoryMode mode, int sharedMemorySize, CConfMgr* configuration,
                         bool calledByTools) override;
  int InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation, eCalcMode mode) override;
  CScannerData* EngineScannerData(int h) override;
  CLineMask* EngineLineMask(int h) override;
  void SetScanPhysicalWidthAndDpiAllowed(int h, bool allowed) override;
  int GetBufferSize(int h, int* size) override;
  int SetBufferSize(int h, int size) override;
  int GetPadding(int h, int type, int side, int* value) override;
  int SetPadding(int h, int type, int side, int value) override;
  int GetSetWindowSizes(int h, int* a, int* b) override;
  int SetSetWindowSizes(int h, int a, int b) override;
  eCalcMode HostCalcMode() override;
  int GetProductIdentification(int h, std::uint8_t* pageC0, std::uint8_t* pageC1, std::uint8_t* pageC7) override;
  int SetCalcInCorvane(int h) override;
  int GetScannerDesignData(int h, std::uint8_t* const (&pages)[kVendorInquiryPages]) override;
  bool ReadSpecialFlashIfRequired(int h, bool bootMode) override;
  bool GetPrecisionBitModesAndHas16Bit(int h, std::uint8_t* pageC1) override;
  int GetAfterInit(int h, std::uint8_t* pageC1, std::uint8_t* pageC7) override;
};

// The object installed at load.
CHostProcessing& Processing();
// Installs it again (after a test's double).
void Install();

}  // namespace qx::emulation
