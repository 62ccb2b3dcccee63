/*
 * Carries a page from the scanner to the receiver. OpenPage applies the options, sizes the ring,
 * starts the scan and then the read thread, which fills the ring through the same m_Scanner that
 * the caller's commands use. Repeated SendLine calls drive the rest: each sends a line already cut
 * or has ReadBuffer take one more element from the ring. Line limit, end of medium, read error,
 * flush and cancel all lead to StopScan, which m_bScanning lets act once per page.
 */
#include "scanners/ormand_scanner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/result_codes.h"
#include "scanners/ormand_attribute_ids.h"

namespace QX {

using ormand::Code;

namespace {

// Numbers of the command layer's table that the page flow raises.
constexpr int kLoadInvalidState = 43;
constexpr int kScanCommandFailed = 48;   // the line-size wait was stopped
constexpr int kNoDataBuffer = 61;        // the scanner reports no usable buffer size
constexpr int kStandby = 62;
constexpr int kLoadFailed = 63;
constexpr int kTransferTimeOut = 79;     // the line size did not come in time

// Senses of a move that the scanner refuses because the original is already there.
constexpr int kMoveAlreadyDone1 = 0x3A82;
constexpr int kMoveAlreadyDone2 = 0x3A83;

// The scanner's "Read past end of medium" (1010) and "Read past beginning of medium"
// (1011): the end of the page.
bool IsEndOfMedium(int code) {
  // The facility is checked as well as the id: 1010 from another facility stays an error and does
  // not end the page quietly.
  return ormErrorNS::GetOrmResultFacility(code) == ormErrorNS::eFacilityScanner &&
         (ormErrorNS::GetOrmResultId(code) == 1010 || ormErrorNS::GetOrmResultId(code) == 1011);
}

}  // namespace

COrmandScanner::COrmandScanner(CPropertyList* propertyList, int handle, const std::string& name,
                               IClock& clock)
    : CBaseScanner(propertyList), m_rClock(clock), m_Scanner(handle, name, clock) {
  m_ReadThread.SetSource(&m_Source);
  m_ReadThread.SetClock(&m_rClock);
}

// Members are destroyed in reverse order of declaration, so m_Source, m_Scanner and m_Ring go
// before m_ReadThread; the thread must therefore be stopped here, while they still exist.
COrmandScanner::~COrmandScanner() {
  // A page left running must not leave its worker filling a ring that goes away.
  m_ReadThread.StopReadingData();
}

int COrmandScanner::GetScannerHandle() const {
  // Handle 0 is reported as 1; m_Scanner itself keeps 0.
  const int handle = m_Scanner.GetHandle();
  return handle == 0 ? 1 : handle;
}

int COrmandScanner::GetColorDepth() const {
  switch (m_Scanner.GetScanMode()) {
    case nsTAVI::kScanModeGray8: return eColorDepthGray8;
    case nsTAVI::kScanModeColor24: return eColorDepthRGB24;
    default: return 0;
  }
}

bool COrmandScanner::HasProperty(const char* name) const {
  return m_pPropertyList != nullptr && m_pPropertyList->Contains(name);
}

bool COrmandScanner::UseManualLoad() const {
  // The option alone is not enough: on a scanner that does not offer the property it is ignored
  // and the driver loads the original itself.
  return m_Options.m_bManualLoad && HasProperty("ormScannerProp_naManualLoadSupported");
}

void COrmandScanner::RequestStop() {
  // OpenPage clears this flag and the command object's request, so a stop asked for before a page
  // opens does not carry over into it.
  m_bStopRequested.store(true);
  m_Scanner.RequestStop();
  m_ReadThread.RequestStop();
}

ScannerStateType COrmandScanner::GetScannerState() {
  nsTAVI::SCANNER_STATUS status{};
  // A failed status read looks like state none, which MoveOriginal then reports as
  // kLoadInvalidState rather than as the read's own code.
  if (m_Scanner.GetStatus(status) != 0) return eScannerStateNone;
  return status.ScannerMode;
}

// ---------------------------------------------------------------- opening a page

int COrmandScanner::InitializeBuffers() {
  // The buffer size is the scanner's word: refused when it is no size at all, and cut
  // to a quarter of the ring so the ring always has room for data.
  const int bufferSize = m_Scanner.GetNumericalAttribute(nsTAVI::kAttrBufferSize);
  if (bufferSize <= 0) return Code(kNoDataBuffer);
  const int elementSize = std::min(bufferSize, kMaxElementBytes);
  // A 4096-byte buffer would allow 12800 elements and is held to 100; a 20,000,000-byte buffer is
  // cut to 13,107,200 bytes, which gives 4.
  const int count = static_cast<int>(std::min<std::int64_t>(kMaxRingElements, kRingBytes / elementSize));
  m_Ring.SetSize(count, elementSize);
  return 0;
}

int COrmandScanner::WaitForBytesPerLine() {
  const std::int64_t deadline = m_rClock.NowMs() + m_bytesPerLineLimitMs;
  for (;;) {
    int bytes = 0;
    // A reply of 0 bytes means the size is not known yet. The scanner is asked before the stop
    // flag and the deadline are looked at, so even a limit of 0 ms gets one query, and a size that
    // arrives at the last moment still counts.
    if (const int r = m_Scanner.GetBytesPerLine(bytes); r != 0) return r;
    if (bytes > 0) {
      m_iBytesPerLine = bytes;
      return 0;
    }
    if (m_bStopRequested.load()) return Code(kScanCommandFailed);
    if (m_rClock.NowMs() >= deadline) return Code(kTransferTimeOut);
    m_rClock.SleepMs(kPollMs);
  }
}

int COrmandScanner::LoadMediaIfNecessary() {
  nsTAVI::MediaStatusType media = nsTAVI::kMediaNone;
  if (const int r = m_Scanner.GetMediaStatus(media); r != 0) return r;
  // The media status is read first, so a scanner that cannot report it fails the page even with
  // manual load.
  if (UseManualLoad()) return 0;
  if (media == nsTAVI::kMediaPresent || media == nsTAVI::kMediaNotReady || media == nsTAVI::kMediaMoving) {
    return MoveOriginal(eOriginalLoad, true);
  }
  return 0;
}

int COrmandScanner::StartScan() {
  // The unit is reserved before anything moves. A failure in a later step leaves it reserved;
  // OpenPage undoes that.
  if (const int r = m_Scanner.ReserveUnit(); r != 0) return r;
  if (const int r = LoadMediaIfNecessary(); r != 0) return r;
  if (const int r = m_Scanner.ApplySetWindowAndStartScan(m_iBatchState == 2); r != 0) return r;
  m_iBytesPerLine = 0;
  return WaitForBytesPerLine();
}

ImageTransferResult COrmandScanner::OpenPage(int /*page*/) {
  m_bStopRequested.store(false);
  m_Scanner.ClearStopRequest();
  if (const int r = ApplyOptions(); r != 0) return {r, 0};
  if (const int r = InitializeBuffers(); r != 0) return {r, 0};
  // StopScan cannot clean up here because m_bScanning is not yet set for this page. The results of
  // both clean-up calls are dropped so that the caller gets the code that made the start fail.
  if (const int r = StartScan(); r != 0) {
    (void)m_Scanner.StopScanning();
    (void)m_Scanner.ReleaseUnit();
    return {r, 0};
  }
  // StartScan succeeded, so the line size is above 0 here. The cutter must have it before the
  // first element is consumed.
  m_Cutter.Reset(static_cast<std::size_t>(m_Ring.ElementSize()), static_cast<std::size_t>(m_iBytesPerLine));
  m_bScanning = true;
  m_bDataSeen = false;
  m_iLinesInBuffer = m_iNextLine = m_iEndSeen = m_iLinesSent = 0;

  m_ReadThread.SetRing(&m_Ring);
  m_OutputThread.SetColorDepth(m_Options.m_eColorDepth);
  m_OutputThread.SetBytesPerLine(m_iBytesPerLine);
  m_ReadThread.StartReadingData(m_Ring.ElementSize());
  m_iLineLimit = PageLines(m_Options.m_iYResolution, m_Options.m_iLength);
  if (m_pReceiver == nullptr) return {};
  // If the receiver refuses the page, the scan and the read thread are already running;
  // m_bScanning is set, so CancelPage can still stop them.
  return m_OutputThread.SendOpenPage(m_pReceiver, m_Options);
}

// ---------------------------------------------------------------- lines

ImageTransferResult COrmandScanner::ReadBuffer() {
  ScanDataElem* element = m_Ring.BeginConsume();
  if (element == nullptr) {
    // A worker that ended without publishing (a ring left full too long) ends the page.
    if (const int code = m_ReadThread.UnpublishedResult(); code != 0) return {code, 0};
    return {0, eTransferNoLineYet};
  }
  // The part line left by the previous element goes first (the cutter keeps it).
  const std::size_t received =
      static_cast<std::size_t>(std::clamp(element->filled, 0, m_Ring.ElementSize()));
  if (received > 0) m_bDataSeen = true;
  m_iNextLine = 0;
  // With 300-byte lines, a 4096-byte element gives 13 lines and leaves 196 bytes; the next one
  // makes 4292 bytes, so 14 lines and 92 left over.
  m_iLinesInBuffer = static_cast<std::int32_t>(m_Cutter.Append(element->data, received));
  // Read before EndConsume, which hands the element back to the worker.
  const int code = element->result;
  m_Ring.EndConsume();
  if (code == 0) return {};
  if (IsEndOfMedium(code)) return {0, eTransferNoMoreLines};
  return {code, 0};
}

ImageTransferResult COrmandScanner::SendBufferedLine() {
  const std::uint8_t* line = m_Cutter.Line(static_cast<std::size_t>(m_iNextLine));
  ++m_iNextLine;
  ++m_iLinesSent;
  return m_OutputThread.SendLine(m_pReceiver, line, m_iBytesPerLine);
}

ImageTransferResult COrmandScanner::SendLine() {
  // The limit comes before the buffered lines, so lines beyond it are dropped even when already
  // cut. A limit of 0 means none.
  if (m_iLineLimit != 0 && m_iLinesSent >= m_iLineLimit) return StopScan({0, eTransferNoMoreLines}, false);
  if (m_iNextLine < m_iLinesInBuffer) return SendBufferedLine();
  if (m_iEndSeen != 0 || !m_bScanning) return StopScan({0, eTransferNoMoreLines}, false);
  const ImageTransferResult r = ReadBuffer();
  if (r.state == eTransferNoMoreLines) {
    // The end can come together with the last data. If that element holds 3 lines, this call and
    // the next two send them, and the fourth finds the buffer empty and stops the scan.
    m_iEndSeen = 1;
    if (m_iLinesInBuffer > 0) return SendBufferedLine();
    return StopScan(r, false);
  }
  if (r.state == eTransferNoLineYet) return r;
  // An error stops the scan before any line of the failed element goes out.
  if (r.Failed()) return StopScan(r, true);
  if (m_iLinesInBuffer == 0) return {0, eTransferNoLineYet};  // only a part line so far
  return SendBufferedLine();
}

// ---------------------------------------------------------------- stopping

ImageTransferResult COrmandScanner::StopScan(const ImageTransferResult& result, bool cancel) {
  // Later calls for the same page return the given result and send no commands, so a flush or
  // close after the last line is harmless to the scanner.
  if (!m_bScanning) return result;
  m_bScanning = false;
  const int c = result.code;
  if (!m_bDataSeen) m_rClock.SleepMs(kNoDataPauseMs);
  const bool software = m_Scanner.GetNumericalAttribute(nsTAVI::kAttrSoftwareScanner) == 1;
  const bool move = m_iAutoMove != nsTAVI::kAutoMoveNone;
  int stopResult = 0, moveResult = 0, releaseResult = 0;
  // The order depends on the scanner. The simulated one gets its stop command before the read
  // thread is ended, the others after it. A page that ends normally with an automatic move set
  // gets the move without a stop command, and a cancelled page gets no move.
  if (software && (cancel || !move)) {
    stopResult = m_Scanner.StopScanning();
    m_ReadThread.StopReadingData();
    if (!cancel) moveResult = m_Scanner.DoAutoMove();
  } else if (cancel) {
    m_ReadThread.StopReadingData();
    stopResult = m_Scanner.StopScanning();
  } else if (move) {
    m_ReadThread.StopReadingData();
    moveResult = m_Scanner.DoAutoMove();
  } else {
    m_ReadThread.StopReadingData();
    stopResult = m_Scanner.StopScanning();
    moveResult = m_Scanner.DoAutoMove();
  }
  releaseResult = m_Scanner.ReleaseUnit();
  // The page's own error wins, then the first failure among stop, move and release. Such a failure
  // also replaces an end-of-page state, so {0, eTransferNoMoreLines} with a failed release becomes
  // {release code, 0}.
  if (c != 0) return {c, 0};
  for (const int r : {stopResult, moveResult, releaseResult}) {
    if (r != 0) return {r, 0};
  }
  return result;
}

ImageTransferResult COrmandScanner::SendFlush() {
  // A flush ends the scan; it is not a pause between lines.
  const ImageTransferResult r = StopScan({}, false);
  if (r.Failed()) return r;
  return m_OutputThread.SendFlush(m_pReceiver);
}

ImageTransferResult COrmandScanner::ClosePage() {
  const ImageTransferResult flushed = SendFlush();
  // The receiver gets a cancel in place of the close, and the caller gets the flush's error.
  if (flushed.Failed()) {
    (void)m_OutputThread.SendCancelPage(m_pReceiver);
    return flushed;
  }
  return m_OutputThread.SendClosePage(m_pReceiver);
}

ImageTransferResult COrmandScanner::CancelPage() {
  m_iBatchState = 0;
  const ImageTransferResult r1 = StopScan({}, true);
  // The receiver is told even when stopping the scanner failed; the scanner's error is the one
  // returned.
  const ImageTransferResult r2 = m_OutputThread.SendCancelPage(m_pReceiver);
  return r1.Failed() ? r1 : r2;
}

// ---------------------------------------------------------------- moving the original

int COrmandScanner::MoveOriginal(OriginalPositionType type, bool wait) {
  switch (GetScannerState()) {
    case eScannerStateNone:
    case 2:
    case 3:
      return Code(kLoadInvalidState);
    case eScannerStateStandby:
      return Code(kStandby);
    default:
      break;
  }
  // While a load is running no command goes out, whatever the type; with wait set, the wait for
  // the requested type still follows.
  if (!m_Scanner.IsLoading()) {
    int r = 0;
    switch (type) {
      case eOriginalLoad: r = m_Scanner.LoadObject(); break;
      case eOriginalUnload: r = m_Scanner.UnloadObject(); break;
      case eOriginalEject: r = m_Scanner.EjectObject(0xFFFFFF); break;
      case eOriginalEjectAlternate: r = m_Scanner.EjectObject(0xFFFFFE); break;
      default: throw std::runtime_error("Not implemented");
    }
    // The two refusals for an original already in place count as success.
    if (r != 0 && r != kMoveAlreadyDone1 && r != kMoveAlreadyDone2) return r;
  }
  if (!wait) return 0;
  bool finished = false;
  switch (type) {
    case eOriginalEject:
    case eOriginalEjectAlternate: finished = m_Scanner.WaitForEjectToFinish(); break;
    case eOriginalUnload: finished = m_Scanner.WaitForUnloadToFinish(); break;
    case eOriginalLoad: finished = m_Scanner.WaitForLoadToFinish(); break;
    default: throw std::runtime_error("Not implemented");
  }
  // The waits answer only yes or no, so an eject or unload that does not finish also gives
  // kLoadFailed.
  return finished ? 0 : Code(kLoadFailed);
}

}  // namespace QX
