#pragma once

// The driver of one main-brand scanner, and of the simulated scanner on access-library
// handle 0: a line source over the command object. OpenPage applies the page's options
// and starts the scan and the read thread; SendLine cuts the ring's elements into lines
// and passes them on through the output stage; the page ends at its line limit, at the
// scanner's end of medium, on a read error, a flush or a cancel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/generic_scanner.h"
#include "runtime/clock.h"
#include "scanners/base_scanner.h"
#include "scanners/image_data_read_thread.h"
#include "scanners/output_thread.h"
#include "scanners/scan_data_queue.h"
#include "scanners/scan_line_cutter.h"

namespace QX {

class COrmandScanner : public CBaseScanner {
 public:
  // The ring: at most 100 elements and 50 MiB in all.
  static constexpr int kMaxRingElements = 100;
  static constexpr std::int64_t kRingBytes = 52'428'800;
  // One element is at most a quarter of the ring, so at least three elements can hold
  // data while the chain takes the fourth: a scanner's larger buffer size only shortens
  // the READs.
  static constexpr int kMaxElementBytes = static_cast<int>(kRingBytes / 4);
  // How long OpenPage waits for the scanner to tell its line size, unless set otherwise.
  static constexpr std::int64_t kDefaultBytesPerLineLimitMs = 30'000;
  static constexpr std::int64_t kPollMs = 10;
  // Pause before the stop commands of a page that brought no data at all.
  static constexpr std::int64_t kNoDataPauseMs = 250;

  COrmandScanner(CPropertyList* propertyList, int handle, const std::string& name,
                 IClock& clock = SystemClock());
  ~COrmandScanner() override;
  COrmandScanner(const COrmandScanner&) = delete;
  COrmandScanner& operator=(const COrmandScanner&) = delete;

  // ---- Transfer ----------------------------------------------------------------------
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // ---- Driver ------------------------------------------------------------------------
  int GetPropertyValue(Property& property) override;
  int SetPropertyValue(const Property& property, const std::any& value) override;
  std::string GetScannerName() const override { return m_Scanner.GetScannerName(); }
  int GetScannerHandle() const override;
  int MoveOriginal(OriginalPositionType type, bool wait) override;
  void DefineProperties() override;
  void DefineDiagnosticsProperties() override;
  int CloseScanner() override { return m_Scanner.CloseScanner(); }
  ScannerStateType GetScannerState() override;
  int GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& texts) override;
  void IncrementScanCount() override { (void)m_Scanner.IncrementScanCount(); }
  int PowerDown() override { return m_Scanner.PowerDown(); }
  int ConditionalSleep() override { return m_Scanner.ConditionalSleep(); }

  // May come from any thread: ends the waits of this driver (the line-size poll, the
  // original's moves, the read thread's polls) within one step.
  void RequestStop();
  void SetBytesPerLineLimitMs(std::int64_t ms) { m_bytesPerLineLimitMs = ms; }

  // ---- Parts, public for their tests -------------------------------------------------
  void DefineAttributeProperties();
  void DefineAdvancedProperties();
  int ApplyOptions();
  int UpdateFastBatch();
  int UpdateWindow();
  int UpdateValuesIfChanged();
  int UpdateValuesIfNotBatch();
  int UpdateValuesAlways();
  int Update16BitToSoftwareScanner();
  int UpdateEnhancedHorizontalAccuracy();
  int UpdateHighQuality();
  int UpdateCustomStitchingValues();
  int UpdateHorizontalAdjustmentFactor();
  int UpdateVerticalAdjustmentFactor();
  int UpdateMediaOffsets();
  int UpdateCustomStitchingEnabled();
  int UpdateLightSource();
  int Update16BitDuplicate() { return 0; }
  int UpdateManualLoad();
  bool UseManualLoad() const;
  int GetColorDepth() const;
  int GetBatchState() const { return m_iBatchState; }
  ImageTransferResult StopScan(const ImageTransferResult& result, bool cancel);

  nsTAVI::CGenericScanner& CommandObject() { return m_Scanner; }
  CImageDataReadThread& ReadThread() { return m_ReadThread; }
  const CLockFreeScanDataQueue& Ring() const { return m_Ring; }

 private:
  // The read thread's source: one image READ through the command object.
  class CCommandSource : public IScanDataSource {
   public:
    explicit CCommandSource(nsTAVI::CGenericScanner& scanner) : m_rScanner(scanner) {}
    int GetImageData(std::uint8_t* buffer, int length, int& count) override {
      return m_rScanner.GetImageData(buffer, length, count);
    }

   private:
    nsTAVI::CGenericScanner& m_rScanner;
  };

  int InitializeBuffers();
  int StartScan();
  int WaitForBytesPerLine();
  int LoadMediaIfNecessary();
  ImageTransferResult ReadBuffer();
  ImageTransferResult SendBufferedLine();
  bool HasProperty(const char* name) const;
  // Sends a factor in thousandths when the property is offered and the value changed.
  int UpdateAdjustmentFactor(const char* property, double factor, bool& known, std::int32_t& cached,
                             int (nsTAVI::CGenericScanner::*get)(int&),
                             int (nsTAVI::CGenericScanner::*set)(int));

  IClock& m_rClock;
  std::atomic<bool> m_bStopRequested{false};
  std::int64_t m_bytesPerLineLimitMs = kDefaultBytesPerLineLimitMs;

  CImageDataReadThread m_ReadThread;
  COutputThread m_OutputThread;
  CLockFreeScanDataQueue m_Ring;
  nsTAVI::CGenericScanner m_Scanner;
  CCommandSource m_Source{m_Scanner};

  // Lines are cut from here: the part line an element left over, then the next element.
  CScanLineCutter m_Cutter;
  bool m_bDataSeen = false;
  std::int32_t m_iLinesInBuffer = 0;
  std::int32_t m_iNextLine = 0;
  std::int32_t m_iEndSeen = 0;
  std::int32_t m_iBytesPerLine = 0;
  std::int32_t m_iLinesSent = 0;
  bool m_bScanning = false;
  std::int32_t m_iLineLimit = 0;
  nsTAVI::AutoMoveType m_iAutoMove = nsTAVI::kAutoMoveNone;  // the last one set

  // What the scanner was last told or reported; kept for the life of the object.
  std::int32_t m_iBatchState = 0;
  bool m_b16BitSent = false;
  std::int32_t m_iResolutionFunction = 0;
  bool m_bResolutionFunctionKnown = false;
  bool m_bQualityKnown = false;
  bool m_bQuality = false;
  bool m_bStitchOffsetsKnown = false;
  std::vector<std::int8_t> m_StitchOffsets;
  bool m_bHorizontalAdjustmentKnown = false;
  std::int32_t m_iHorizontalAdjustment = 0;
  bool m_bVerticalAdjustmentKnown = false;
  std::int32_t m_iVerticalAdjustment = 0;
};

}  // namespace QX
