/*
 * Turns one scan request into one image file. ScanOperation::Run picks an automatic-size strategy,
 * lets DetermineScanArea fill the offset, width and length members in 1/1200 inch, runs the option
 * and chain steps and then pumps the page from the scanner. The strategy decides what surrounds
 * that pump: a prescan and a wait for the original before it, or a second pass from the memory
 * reader after it. PrescanOperation works on the same Setup and sets its own scanner options and
 * receivers there, so the steps for the real scan have to follow it. Results are passed up as
 * ints, where 0 means go on and anything else ends the run.
 */
#include "sdk/scan_operation.h"

#include <algorithm>
#include <cstdint>

#include "runtime/result_codes.h"
#include "scanners/property_list.h"
#include "sdk/implementation.h"
#include "sdk/line_pump.h"
#include "sdk/session_scanner.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

namespace {

// Original statuses of the scanner.
constexpr int kStatusEjected = 0x10;
constexpr int kStatusUnknown = 255;

// The pointer form of any_cast gives null for a value of another type instead of throwing, so a
// missing property and a wrongly typed one both end in false. `value` is written only on success.
bool ReadInt(ISessionScanner& scanner, const char* key, int& value) {
  QX::Property property;
  if (scanner.GetProperty(key, property) != 0) return false;
  const int* held = std::any_cast<int>(&property.m_Value);
  if (held == nullptr) return false;
  value = *held;
  return true;
}

const char* YesNo(bool b) { return b ? "true" : "false"; }

// A detected edge in pixels at `dpi` in 1/1200 inch; the division truncates.
std::int64_t ToUnits(std::int32_t pixels, std::int32_t dpi) { return std::int64_t{pixels} * 1200 / dpi; }

}  // namespace

int TaskEngineCode(int code) {
  return ormErrorNS::MakeOrmResult(ormErrorNS::eCategoryRnDCorrectable, ormErrorNS::eFacilityTaskEngine,
                                   static_cast<unsigned int>(code));
}

// The options are copied, while setup, state and clock are kept as pointers and have to outlive
// the operation.
ScanOperation::ScanOperation(QxSdk::ScanOptions const& options, Setup* setup, GuardedState* state, QX::IClock& clock)
    : m_Options(options), m_pSetup(setup), m_pState(state), m_pClock(&clock) {}

int ScanOperation::Run(QxSdk::ScanOptions const& options, Setup* setup, GuardedState* state, QX::IClock& clock) {
  ScanOperation operation(options, setup, state, clock);
  return operation.Run();
}

int ScanOperation::Run() {
  Logger& log = *m_pSetup->m_pLogger;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - Enter");
  QX::IImageTransferSource* scanner = m_pSetup->m_pSuperScanner->Source();
  if (scanner == nullptr) return NoScannerFoundCode();

  // Settled before the step table is built, because the table's SetupAutoSizeOptions entry and the
  // dispatch in DetermineScanArea both depend on it.
  _auto_size_strategy = GetAutoSizeStrategy();
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - _auto_size_strategy: %i", _auto_size_strategy);
  const bool twoPass = _auto_size_strategy == eAutoSizeFirstPass;
  struct Step {
    const char* name;
    int (ScanOperation::*member)();
    bool run;
  };
  // The order matters: with the prescan strategy the first step already runs a complete small
  // scan, which sets scanner options and receivers on the shared setup. The entries after it
  // prepare the real scan and must not be moved ahead of it.
  const Step steps[] = {
      {"DetermineScanArea", &ScanOperation::DetermineScanArea, true},
      {"SetupScannerOptions", &ScanOperation::SetupScannerOptions, true},
      {"SetupSuperScannerOptions", &ScanOperation::SetupSuperScannerOptions, true},
      {"SetupFilterOptions", &ScanOperation::SetupFilterOptions, true},
      {"SetupWriterOptions", &ScanOperation::SetupWriterOptions, true},
      {"SetupAutoSizeOptions", &ScanOperation::SetupAutoSizeOptions, twoPass},
      {"SetupChain", &ScanOperation::SetupChain, true},
  };
  for (const Step& step : steps) {
    if (!step.run) continue;
    const int result = (this->*step.member)();
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - %s: %i", step.name, result);
    // The first failing step ends the run before a line of the document has been pumped.
    if (result != 0) return result;
  }
  // The prescan asks the scanner to load the original again, so only this strategy has to wait
  // until the original is back. The -1 is no composite code and stands for a cancel, an ejected
  // original and a timeout alike.
  if (_auto_size_strategy == eAutoSizePrescan && !WaitForOriginalReady()) return -1;

  int result = Transfer::SendDocument(*scanner, *m_pState, *m_pClock).code;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - SendDocument: %i", result);
  if (result != 0) return result;

  // The detector's result describes the sheet only once the first pass has gone through, so the
  // crop area, the reader's options and the new chain are worked out here and not in the step
  // table.
  if (twoPass) {
    result = DetermineScanArea_SecondPass();
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - DetermineScanArea_SecondPass: %i", result);
    if (result != 0) return result;
    result = SetupMemoryReaderOptions();
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - SetupMemoryReaderOptions: %i", result);
    if (result != 0) return result;
    result = SetupChainSecondPass();
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - SetupChainSecondPass: %i", result);
    if (result != 0) return result;
    // The source is now the memory reader: the page is replayed from the store and the scanner is
    // not asked for it again.
    result = Transfer::SendDocument(*m_pSetup->m_pMemoryReader, *m_pState, *m_pClock).code;
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - SendDocument (second pass): %i", result);
    if (result != 0) return result;
  }
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - Exit");
  return 0;
}

// Chooses by scanner family and by what the request leaves open. The demo test comes first, so a
// demo scanner gets the fixed strategy whatever its family, and a width of 0 is then refused by
// the range check there.
int ScanOperation::GetAutoSizeStrategy() {
  const std::int32_t w = m_Options.width;
  const std::int32_t l = m_Options.length;
  if (IsDemoScanner()) return eAutoSizeFixed;
  switch (m_pSetup->m_pScannerInfo->scanner_family) {
    // This family also needs a length: 7200 by 0 still takes two passes, 7200 by 1200 is fixed.
    case 18: return w == 0 || l < 1 ? eAutoSizeFirstPass : eAutoSizeFixed;
    case 28:
    case 29:
    case 30: return w == 0 ? eAutoSizeNone : eAutoSizeFixed;
    case 999: return w == 0 ? eAutoSizeFromScanner : eAutoSizeFixed;
    // Only a width of exactly 0 asks for detection. A negative one such as -7200 goes to the fixed
    // strategy, whose range check answers with code 4000.
    default: return w == 0 ? eAutoSizePrescan : eAutoSizeFixed;
  }
}

// A property that cannot be read counts as a real scanner; only a readable value other than 1
// makes it a demo.
bool ScanOperation::IsDemoScanner() {
  int real = 0;
  return ReadInt(*m_pSetup->m_pSuperScanner, "ormScannerProp_naIsRealScanner", real) && real != 1;
}

// An unreadable load position counts as not centred, which leaves the offset of a fixed width at
// 0.
bool ScanOperation::IsCenterLoad() {
  int position = 0;
  return ReadInt(*m_pSetup->m_pSuperScanner, "ormScannerProp_CurrentLoadPosition", position) && position == 0;
}

// A failed read becomes 255, which WaitForOriginalReady treats as neither ready nor ejected, so it
// keeps polling until its limit.
int ScanOperation::OriginalStatus() {
  int status = 0;
  return ReadInt(*m_pSetup->m_pSuperScanner, "ormScannerProp_propOriginalStatus", status) ? status : kStatusUnknown;
}

int ScanOperation::ScannerMode() {
  int mode = 0;
  return ReadInt(*m_pSetup->m_pSuperScanner, "ormScannerProp_propScannerMode", mode) ? mode : 0;
}

// Polls until the original is ready, ejected, cancelled or out of time; the caller learns only
// ready or not, the log tells the reason for an ejected original or a timeout.
bool ScanOperation::WaitForOriginalReady() {
  Logger& log = *m_pSetup->m_pLogger;
  // Each poll costs two property reads from the scanner: they are paced, and a scanner
  // whose status cannot be read is given up on instead of being asked forever.
  const std::int64_t giveUp = m_pClock->NowMs() + kOriginalReadyLimitMs;
  for (;;) {
    // Looked at before the property reads, so a cancel set beforehand returns without asking the
    // scanner or sleeping.
    if (m_pState->Get().m_bCancel) return false;
    const int status = OriginalStatus();
    const int mode = ScannerMode();
    log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::Run - original_status: 0x%X, scanner_mode: 0x%X",
                        static_cast<unsigned int>(status), static_cast<unsigned int>(mode));
    if (status == 0x12 || status == 0x30 || status == 0x31) return true;
    if (status == kStatusEjected) {
      log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::WaitForOriginalReady - original ejected");
      return false;
    }
    // The limit is tested after the status, so an original that is ready on the last poll still
    // counts. At 100 ms a poll, 60000 ms allow 600 sleeps when the reads themselves take no time.
    if (m_pClock->NowMs() >= giveUp) {
      log.WriteFormatLine(QxSdk::LogError, "ScanOperation::WaitForOriginalReady - original not ready in %lld ms",
                          static_cast<long long>(kOriginalReadyLimitMs));
      return false;
    }
    m_pClock->SleepMs(kOriginalReadyPollMs);
  }
}

int ScanOperation::DetermineScanArea() {
  // The requested length is the starting value for each strategy; only the first pass overwrites
  // it with 0.
  _length = m_Options.length;
  switch (_auto_size_strategy) {
    case eAutoSizeFixed: return DetermineScanArea_FixedSize();
    // Width and offset stay at their initial 0.
    case eAutoSizeNone: return 0;
    case eAutoSizePrescan: return DetermineScanArea_Prescan();
    case eAutoSizeFromScanner: return DetermineScanArea_FromScanner();
    default: return DetermineScanArea_FirstPass();
  }
}

int ScanOperation::DetermineScanArea_FixedSize() {
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_FixedSize");
  const QxSdk::ScannerInfo& info = *m_pSetup->m_pScannerInfo;
  const std::int32_t w = m_Options.width;
  // Besides refusing widths of 0 or less when min_width is positive, this keeps the centring below
  // from giving a negative offset.
  if (w < info.min_width || w > info.max_width) return TaskEngineCode(4000);
  _width = w;
  // Half of the unused width goes to the left, rounded down: with a maximum of 52800, a width of
  // 7201 gives 45599 / 2 = 22799.
  _offset_x = IsCenterLoad() ? (info.max_width - w) / 2 : 0;
  return 0;
}

int ScanOperation::AreaFromDetection(std::int32_t left, std::int32_t right, std::int32_t dpiX, bool found) {
  // A detector that names no resolution has no usable edges.
  if (!found || left >= right || dpiX <= 0) return 1;
  const QxSdk::ScannerInfo& info = *m_pSetup->m_pScannerInfo;
  const std::int64_t offset = ToUnits(left, dpiX);
  // Both edges are converted before subtracting, so each is truncated by itself: pixels 33 and 67
  // at 300 dpi become 132 and 268, a width of 136. A sheet that truncates to nothing is widened to
  // min_width.
  const std::int64_t width = std::max<std::int64_t>(ToUnits(right, dpiX) - offset, info.min_width);
  // Tested after the widening and still in 64 bits, so the casts below only see values that fit
  // the scanner. Pixels 100 to 4500 at 100 dpi end at 54000 and are refused when the maximum is
  // 52800.
  if (offset < 0 || offset + width > info.max_width) return TaskEngineCode(4017);
  _offset_x = static_cast<std::int32_t>(offset);
  _width = static_cast<std::int32_t>(width);
  return 0;
}

// Runs the small scan to its end and takes the area from the edges it left in the setup. A failed
// prescan ends the operation, whereas one that finds no sheet falls back to the full width.
int ScanOperation::DetermineScanArea_Prescan() {
  Logger& log = *m_pSetup->m_pLogger;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_Prescan");
  const int result = PrescanOperation::Run(m_pSetup, m_pState, *m_pClock);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_Prescan - PrescanOperation::Run: %i", result);
  if (result != 0) return result;
  const QX::SizeDetectResult& r = *m_pSetup->m_pAutoSizeResult;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_Prescan - hasResult: %s, left=%i, right=%i",
                      YesNo(r.found), r.left, r.right);
  const int area = AreaFromDetection(r.left, r.right, r.dpiX, r.found);
  // Passes on both success and code 4017; the 1 is a private mark for no usable edges and must not
  // reach the caller.
  if (area != 1) return area;
  log.WriteFormatLine(QxSdk::LogWarn, "ScanOperation::DetermineScanArea_Prescan - width not found");
  _offset_x = 0;
  _width = m_pSetup->m_pScannerInfo->max_width;
  return 0;
}

// Takes the full width at offset 0 and drops a requested length; DetermineScanArea_SecondPass
// reads that length from the options again.
int ScanOperation::DetermineScanArea_FirstPass() {
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_FirstPass");
  _offset_x = 0;
  _width = m_pSetup->m_pScannerInfo->max_width;
  _length = 0;
  return 0;
}

// Width and length are judged separately: each comes from the request if it is at least 1,
// otherwise from the detector, otherwise from a fallback. A result with unusable left and right
// edges can therefore still give the length.
int ScanOperation::DetermineScanArea_SecondPass() {
  Logger& log = *m_pSetup->m_pLogger;
  const QX::SizeDetectResult r = m_pSetup->m_pAutoSizeDetect->result;
  log.WriteFormatLine(QxSdk::LogInfo,
                      "ScanOperation::DetermineScanArea_SecondPass - hasResult: %s, left=%i, right=%i, top=%i, bottom=%i",
                      YesNo(r.found), r.left, r.right, r.top, r.bottom);
  if (m_Options.width >= 1) {
    _width = m_Options.width;
    // A requested width starts at the left border of the stored page, even if the detector saw the
    // sheet further in.
    _offset_x = 0;
  } else {
    const int area = AreaFromDetection(r.left, r.right, r.dpiX, r.found);
    if (area != 1 && area != 0) return area;
    if (area == 1) {
      log.WriteFormatLine(QxSdk::LogWarn, "ScanOperation::DetermineScanArea_SecondPass - width not found");
      _offset_x = 0;
      _width = m_pSetup->m_pScannerInfo->max_width;
    }
  }
  if (m_Options.length >= 1) {
    _length = m_Options.length;
  } else if (r.found && r.top < r.bottom && r.dpiY > 0) {
    // Truncates each edge by itself as for the width: top 7 and bottom 21 at 300 dpi become 28 and
    // 84, a length of 56.
    _length = static_cast<std::int32_t>(ToUnits(r.bottom, r.dpiY) - ToUnits(r.top, r.dpiY));
  } else {
    log.WriteFormatLine(QxSdk::LogWarn, "ScanOperation::DetermineScanArea_SecondPass - length not found");
    _length = 0;
  }
  return 0;
}

// An unreadable property is no error here: the member it would have set keeps its value, 0 in a
// new operation. The width is read first because the check of the offset adds it.
int ScanOperation::DetermineScanArea_FromScanner() {
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "ScanOperation::DetermineScanArea_FromScanner");
  ISessionScanner& scanner = *m_pSetup->m_pSuperScanner;
  // The scanner measures in 1/600 inch. What it reports is device input: a width or an
  // offset that does not lie inside the scanner is refused, not handed on doubled.
  const std::int32_t maxWidth = m_pSetup->m_pScannerInfo->max_width;
  int width = 0;
  if (ReadInt(scanner, "VLScanner_AutoWidth", width)) {
    // A reported 0 is replaced by 7200, six inches. Other values are doubled in 64 bits, since
    // 0x40000000 doubled would overflow an int and could slip past the range check.
    const std::int64_t units = width == 0 ? 7200 : std::int64_t{2} * width;
    if (units < 0 || units > maxWidth) return TaskEngineCode(4017);
    _width = static_cast<std::int32_t>(units);
  }
  int offset = 0;
  if (ReadInt(scanner, "VLScanner_AutoWidthOffset", offset)) {
    const std::int64_t units = std::int64_t{2} * offset;
    // The right edge counts, not the offset alone: width 3000 and offset 23401 give 6000 + 46802 =
    // 52802, just beyond a maximum of 52800.
    if (units < 0 || units + _width > maxWidth) return TaskEngineCode(4017);
    _offset_x = static_cast<std::int32_t>(units);
  }
  return 0;
}

// ---------------------------------------------------------------------------- prescan

int PrescanOperation::Run(Setup* setup, GuardedState* state, QX::IClock& clock) {
  PrescanOperation operation(setup, state, clock);
  return operation.Run();
}

// Sets up, pumps the band through the detector and stores the edges, stopping at the first result
// that is not 0. On such a failure the setup's stored size result is not updated.
int PrescanOperation::Run() {
  Logger& log = *m_pSetup->m_pLogger;
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - Enter");
  QX::IImageTransferSource* scanner = m_pSetup->m_pSuperScanner->Source();
  if (scanner == nullptr) return NoScannerFoundCode();
  int result = SetupScannerOptions();
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - SetupScannerOptions: %i", result);
  if (result != 0) return result;
  result = SetupAutoSizeOptions();
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - SetupAutoSizeOptions: %i", result);
  if (result != 0) return result;
  result = SetupChain();
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - SetupChain: %i", result);
  if (result != 0) return result;
  result = Transfer::SendDocument(*scanner, *m_pState, *m_pClock).code;
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - SendDocument: %i", result);
  if (result != 0) return result;
  GetAutoSize();
  log.WriteFormatLine(QxSdk::LogInfo, "PrescanOperation::Run - Exit");
  return 0;
}

// At 100 dpi the 1200 units of length are 100 lines, across the whole width because the sheet's
// position is not known yet.
int PrescanOperation::SetupScannerOptions() {
  QX::ScannerOptions options;
  options.m_iXResolution = options.m_iYResolution = 100;
  options.m_iLeft = 0;
  options.m_iWidth = m_pSetup->m_pScannerInfo->max_width;
  options.m_iLength = 1200;  // one inch
  options.m_eColorDepth = QX::eColorDepthGray8;
  options.m_eAutoMove = 3;  // load the original again for the scan
  // Half an inch, in 1/1200 inch like the other area values.
  options.m_iTopOffset = -600;
  options.m_iLeftOffset = 0;
  m_pSetup->m_pSuperScanner->SetOptions(options);
  return 0;
}

int PrescanOperation::SetupAutoSizeOptions() {
  QX::FilterAutoSizeDetectOptions options;
  options.version = 4;
  // The whole structure is replaced, so no option from an earlier use of the detector remains.
  m_pSetup->m_pAutoSizeDetect->m_options = options;
  return 0;
}

// Lines run from the scanner through the detect thread and the detector into the void writer. The
// receivers are borrowed from the setup, which owns them, and these links stay in place after the
// prescan until something sets others.
int PrescanOperation::SetupChain() {
  Setup& s = *m_pSetup;
  s.m_pSuperScanner->Source()->SetReceiver(s.m_pDetectThread.get());
  s.m_pDetectThread->SetReceiver(s.m_pAutoSizeDetect.get());
  s.m_pAutoSizeDetect->SetReceiver(s.m_pVoidWriter.get());
  return 0;
}

// Runs after SendDocument and copies the result whether or not a sheet was found;
// DetermineScanArea_Prescan looks at `found` itself.
int PrescanOperation::GetAutoSize() {
  const QX::SizeDetectResult& r = m_pSetup->m_pAutoSizeDetect->result;
  *m_pSetup->m_pAutoSizeResult = r;
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo,
                                       "PrescanOperation::GetAutoSize - left:%i, right:%i, top:%i, bottom:%i, "
                                       "dpiX:%i, dpiY:%i",
                                       r.left, r.right, r.top, r.bottom, r.dpiX, r.dpiY);
  return 0;
}

}  // namespace QxSdkImplementation
