#pragma once

// A stand-in for the host-side processing that records every call the flat interface
// makes of it (name and arguments as one text) and answers with scripted results, so a
// test can check routing (emulation or firmware) and the arguments passed on.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "access/host_processing.h"

namespace qx::testing {

class RecordingHostProcessing final : public IHostProcessing {
 public:
  // Installs itself; the destructor installs the built-in stand-in again.
  RecordingHostProcessing();
  ~RecordingHostProcessing() override;
  RecordingHostProcessing(const RecordingHostProcessing&) = delete;
  RecordingHostProcessing& operator=(const RecordingHostProcessing&) = delete;

  // The result of the call of that name (0 unless set) and whether a command with a
  // forward flag leaves it true (the default) for the firmware.
  void SetResult(const std::string& name, int result);
  void SetForward(bool forward) { m_forward = forward; }
  // The list GetPermanent fills in (ePGO entry) and the stitched answer.
  void SetPixelGainOffset(int value) { m_pgo = value; }
  void SetStitched(bool stitched) { m_stitched = stitched; }

  std::vector<std::string> Calls() const;
  // The calls whose text starts with the name.
  std::vector<std::string> CallsOf(const std::string& name) const;
  std::vector<std::string> LogLines() const;
  void Clear();

  int Corvane_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                              std::uint8_t page) override;
  int Corvane_scanScan(int h, std::uint8_t* list, std::uint8_t length) override;
  int Corvane_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                       std::uint16_t qualifier, int* bytes, bool* forward,
                       TAKE_CRIT_SECT* lock) override;
  int Corvane_scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) override;
  int Corvane_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                             std::uint32_t offset, std::uint32_t length, bool* forward) override;
  int Corvane_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                              std::uint32_t offset, std::uint32_t length, bool* forward) override;
  int Corvane_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                       std::uint16_t qualifier, bool* forward, TAKE_CRIT_SECT* lock) override;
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
  // Stores `size` bytes of the value 'a' + type per data set, sizes set by SetDataSetSizes;
  // loads check the bytes and the bound.
  int ReadWriteData(int h, bool load, eDataType type, int index, std::uint8_t* buffer,
                    std::uint32_t size, std::uint32_t& position, std::uint32_t& scratch) override;
  void NotifyEngine(int h, int what) override;
  // Identifies a software scanner as the emulation does: byte 124 of page 0xC1 non-zero,
  // the model class of the family code in byte 128 into the record.
  bool FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                         std::uint8_t* pageC7) override;
  // A FakeEngine(h), or null when CreateEngine's result is set non-zero.
  CCorvane* CreateEngine(tEngineErrorCallback onError, int h, int h2, CScannerData* data,
                         CLineMask* mask, eMemoryMode mode, int sharedMemorySize,
                         CConfMgr* configuration, bool calledByTools) override;
  int InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation, eCalcMode mode) override;
  CScannerData* EngineScannerData(int h) override;
  CLineMask* EngineLineMask(int h) override;
  void SetScanPhysicalWidthAndDpiAllowed(int h, bool allowed) override;
  // Engine values: each handle keeps its own buffer size, paddings and set-window sizes.
  int GetBufferSize(int h, int* size) override;
  int SetBufferSize(int h, int size) override;
  int GetPadding(int h, int type, int side, int* value) override;
  int SetPadding(int h, int type, int side, int value) override;
  int GetSetWindowSizes(int h, int* a, int* b) override;
  int SetSetWindowSizes(int h, int a, int b) override;
  eCalcMode HostCalcMode() override;
  void SetHostCalcMode(eCalcMode mode) { m_calcMode = mode; }
  int GetProductIdentification(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                               std::uint8_t* pageC7) override;
  int SetCalcInCorvane(int h) override;
  int GetScannerDesignData(int h, std::uint8_t* const (&pages)[kVendorInquiryPages]) override;
  // True unless its result is set non-zero.
  bool ReadSpecialFlashIfRequired(int h, bool bootMode) override;
  // True when its result is set non-zero.
  bool GetPrecisionBitModesAndHas16Bit(int h, std::uint8_t* pageC1) override;
  int GetAfterInit(int h, std::uint8_t* pageC1, std::uint8_t* pageC7) override;
  // An engine value of a handle (as set by the Set functions), or -1.
  int EngineValue(int h, const std::string& name) const;
  void SetEngineValue(int h, const std::string& name, int value);

  void SetDataSetSizes(const std::uint32_t (&sizes)[4]) {
    for (int i = 0; i < 4; ++i) m_setSizes[i] = sizes[i];
  }

 private:
  int Record(const std::string& name, const std::string& arguments);

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_log;
  std::map<std::string, int> m_results;
  bool m_forward = true;
  int m_pgo = 1;
  bool m_stitched = true;
  std::uint32_t m_setSizes[4] = {0, 0, 0, 0};
  eCalcMode m_calcMode = eCalcSSE2;
  std::map<std::pair<int, std::string>, int> m_engineValues;
};

// A stand-in engine pointer for a record: the flat interface only tests it for null and
// hands it back to the host-side processing.
CCorvane* FakeEngine(int n = 1);
// Stand-in scanner data and line mask pointers of the fake engine n.
CScannerData* FakeScannerData(int n = 1);
CLineMask* FakeLineMask(int n = 1);

}  // namespace qx::testing
