#pragma once

// The scan worker's body: one document into one image file. It settles the scan area
// (the automatic-size strategy), sets the options of every stage the session setup owns,
// wires the image chain and drives it with the line pump; the first-pass strategy scans
// into the page store and then replays the page, cropped to the detected sheet, into the
// file. The prescan scans a narrow band at 100 dpi only to find the original's edges.

#include <cstdint>

#include "formats/auto_writer.h"
#include "runtime/clock.h"
#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {

class GuardedState;
class Setup;

// The ways the scan area is found.
enum AutoSizeStrategy : std::int32_t {
  eAutoSizeFixed = 0,        // the caller's width, validated and maybe centred
  eAutoSizeNone = 1,         // the super scanner's live auto width during the scan
  eAutoSizePrescan = 2,      // a prescan before the scan
  eAutoSizeFirstPass = 3,    // a full-width pass into the page store, a second that crops
  eAutoSizeFromScanner = 4,  // the width and offset the scanner measured
};

// How long WaitForOriginalReady polls a status that says neither ready nor ejected (the
// scanner still moving the original, or a status that cannot be read), and how often.
inline constexpr std::int64_t kOriginalReadyLimitMs = 60'000;
inline constexpr std::int64_t kOriginalReadyPollMs = 100;

class ScanOperation {
 public:
  // Area values are in 1/1200 inch. `clock` paces the waits for the original and for
  // lines.
  ScanOperation(QxSdk::ScanOptions const& options, Setup* setup, GuardedState* state,
                QX::IClock& clock = QX::SystemClock());
  ~ScanOperation() {}

  // 0 or a composite code; -1 when the wait for the original gave up.
  int Run();
  static int Run(QxSdk::ScanOptions const& options, Setup* setup, GuardedState* state,
                 QX::IClock& clock = QX::SystemClock());

  // ---- Strategy and area (public for their tests) -------------------------------------
  int GetAutoSizeStrategy();
  bool IsDemoScanner();
  bool IsCenterLoad();
  int OriginalStatus();
  int ScannerMode();
  bool WaitForOriginalReady();
  int DetermineScanArea();
  int DetermineScanArea_FixedSize();
  int DetermineScanArea_Prescan();
  int DetermineScanArea_FirstPass();
  int DetermineScanArea_SecondPass();
  int DetermineScanArea_FromScanner();

  // ---- Options and chains: each 0 or a composite code ----------------------------------
  int SetupScannerOptions();
  int SetupSuperScannerOptions();
  int SetupFilterOptions();
  int SetupWriterOptions();
  int SetupJpgOptions(QX::AutoWriterOptions& options);
  int SetupPdfOptions(QX::AutoWriterOptions& options);
  int SetupTifOptions(QX::AutoWriterOptions& options);
  int SetupAutoSizeOptions();
  int SetupMemoryReaderOptions();
  int SetupChain();
  int SetupChainSecondPass();

  QxSdk::ScanOptions m_Options;
  Setup* m_pSetup;
  GuardedState* m_pState;
  std::int32_t _auto_size_strategy = 0;
  std::int32_t _offset_x = 0;
  std::int32_t _width = 0;
  std::int32_t _length = 0;

 private:
  // Edges of a size detection in 1/1200 inch: offset and width (widened to min_width)
  // when `result` holds a sheet; 1 when none, 0 when found and inside the scanner, else
  // the code 4017.
  int AreaFromDetection(std::int32_t left, std::int32_t right, std::int32_t dpiX, bool found);

  QX::IClock* m_pClock;
};

class PrescanOperation {
 public:
  PrescanOperation(Setup* setup, GuardedState* state, QX::IClock& clock = QX::SystemClock())
      : m_pSetup(setup), m_pState(state), m_pClock(&clock) {}
  ~PrescanOperation() {}

  // 0 or a composite code; on success the edges are in the setup's m_pAutoSizeResult.
  int Run();
  static int Run(Setup* setup, GuardedState* state, QX::IClock& clock = QX::SystemClock());

  int SetupScannerOptions();
  int SetupAutoSizeOptions();
  int SetupChain();
  int GetAutoSize();

 private:
  Setup* m_pSetup;
  GuardedState* m_pState;
  QX::IClock* m_pClock;
};

// The composite code of task-engine error `code` (library 61, severity 2).
int TaskEngineCode(int code);

}  // namespace QxSdkImplementation
