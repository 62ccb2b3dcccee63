/*
 * Packs the lines of a scan into the larger buffers of the successor. AllocateWriteBuffer hands
 * out a window, one input line long, inside the current output buffer; the stage before writes
 * into it, and Process then counts those bytes as used. A line that arrives in a foreign buffer is
 * copied into such a window first. Full buffers go on without codes, while the scan's first return
 * and error codes are held back for the one buffer marked as last, which carries no image bytes
 * when the scan ends normally.
 */
#include "pipeline/make_buffers.h"

#include <cstdint>
#include <cstring>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/scan_summary.h"

namespace {

// Lines per output buffer when the engine sets no limit of its own.
constexpr int kDefaultMaxNrLines = 200;

}  // namespace

// The window descriptor owns no memory; its data pointer is set anew by each AllocateWriteBuffer
// and points into the successor's buffer.
CCalcMakeBuffers::CCalcMakeBuffers(CPortCritSection* lock) : m_pCritSection(lock) {
  m_Type = eMB;
  m_BufferForAllocate.pData = nullptr;
  m_BufferForAllocate.dTimeStamp = -1.0;
  m_BufferForAllocate.NrLineDelayLinesReset = 0;
  m_BufferForAllocate.UsedExposuresPerLine = -1;
  m_BufferForAllocate.Nr = -1;
  m_BufferForAllocate.bSkip = false;
}

// Bytes are passed on unchanged, so input and output must have the same sample width.
void CCalcMakeBuffers::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcMakeBuffers");
  m_CalcMode = eCalcNormal;
}

// Also lifts the block that a line too long for a buffer puts on AllocateWriteBuffer and Process,
// so the next scan can run.
void CCalcMakeBuffers::ResetScanCodes() {
  m_ScanReturnVal = 0;
  m_ScanErrVal = 0;
  m_bLineDoesNotFit = false;
}

// Sets the byte limit back to none, so SetMaxNrLines has to be called after this set-up to have an
// effect.
int CCalcMakeBuffers::IndividualSetupForScan(CLineMask*) {
  m_pBufOut = nullptr;
  m_MaxSize = -1;
  ResetScanCodes();
  return 0;
}

// Clears the counters of the scan but keeps the byte limit. A start time of -1 means that no line
// with a time stamp has come yet.
int CCalcMakeBuffers::IndividualQuickSetupForScan() {
  m_pBufOut = nullptr;
  m_NrBytesProcessed = 0;
  m_NrLines = 0;
  m_NrStartSeconds = -1.0;
  m_NrEndSeconds = 0.0;
  ResetScanCodes();
  return 0;
}

void CCalcMakeBuffers::SetMaxNrLines(int nrLines) {
  const int lines = nrLines >= 1 ? nrLines : kDefaultMaxNrLines;
  // The product is formed in 64 bits: 30000 bytes × 100000 lines is 3000000000, beyond a 32-bit
  // int, and is cut to INT32_MAX. A request of 0 lines gives 30000 × 200 = 6000000.
  const std::int64_t size = static_cast<std::int64_t>(ScanPar::BytesPerLine(m_ImParsInput)) * lines;
  m_MaxSize = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  ENGINE_LOG(2) << "CCalcMakeBuffers, MaxNrLines : " << lines << ", m_MaxSize : " << m_MaxSize << "\n";
}

// The pointer is dropped after the hand-over, which makes AllocateWriteBuffer fetch a new buffer
// for the next line.
void CCalcMakeBuffers::SubmitOrdinary() {
  m_pBufOut->bLastBuffer = false;
  m_pBufOut->ReturnVal = 0;
  m_pBufOut->ErrVal = 0;
  m_pSuccessor->SubmitWriteBuffer();
  m_pBufOut = nullptr;
}

tBuffer* CCalcMakeBuffers::AllocateWriteBuffer() {
  if (m_bLineDoesNotFit) return nullptr;
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  // Runs at most twice for a fresh buffer: a part-filled one that is too full is submitted, and
  // the empty one after it either fits or ends the scan. With 100-byte lines and a 250-byte
  // buffer, the third line needs 300 and goes into the next buffer.
  for (;;) {
    if (m_pBufOut == nullptr) {
      m_pBufOut = m_pSuccessor->AllocateWriteBuffer();
      if (m_pBufOut == nullptr) return nullptr;
      m_pBufOut->lNrUsed = 0;
      m_pBufOut->dTimeStamp = -1.0;
    }
    const std::int64_t need = static_cast<std::int64_t>(m_pBufOut->lNrUsed) + in;
    if (need <= m_pBufOut->lBufferSize && (m_MaxSize <= 0 || need <= m_MaxSize)) break;
    if (m_pBufOut->lNrUsed == 0) {
      // Not even an empty buffer holds the line: handing on empty buffers would never
      // end. The scan ends here, with its one last buffer, and the error goes up.
      m_bLineDoesNotFit = true;
      // Codes already collected from earlier lines take precedence over the stage's own error
      // code.
      if (m_ScanReturnVal != 0 || m_ScanErrVal != 0) {
        m_pBufOut->ReturnVal = m_ScanReturnVal;
        m_pBufOut->ErrVal = m_ScanErrVal;
      } else {
        qx::pipeline::MarkBufferError(*m_pBufOut, qx::pipeline::kAscStageError);
      }
      m_pBufOut->bLastBuffer = true;
      m_pSuccessor->SubmitWriteBuffer();
      m_pBufOut = nullptr;
      RAISE_ENGINE_ERROR("CCalcMakeBuffers: a line does not fit an output buffer");
    }
    SubmitOrdinary();
  }
  // The fill level moves on in Process, not here, so a second call without Process between hands
  // out the same place again.
  tBuffer& w = m_BufferForAllocate;
  w.pData = m_pBufOut->pData + m_pBufOut->lNrUsed;
  w.lBufferSize = in;
  w.bLastBuffer = false;
  w.lNrUsed = 0;
  w.ReturnVal = 0;
  w.ErrVal = 0;
  w.dTimeStamp = -1.0;
  w.NrLineDelayLinesReset = 0;
  w.UsedExposuresPerLine = -1;
  w.bSkip = false;
  return &w;
}

void CCalcMakeBuffers::Process(const tBuffer* pBuf) {
  if (m_bLineDoesNotFit) return;
  tBuffer& w = m_BufferForAllocate;
  if (pBuf != nullptr && pBuf != &w) {
    // First in its processor: the line comes from a ring and is copied into a window.
    const tBuffer source = *pBuf;
    if (AllocateWriteBuffer() == nullptr) return;
    // Checked before the copy: a negative length would turn into a huge size, and a longer one
    // would write past the window.
    if (source.lNrUsed < 0 || source.lNrUsed > w.lBufferSize) {
      RAISE_ENGINE_ERROR("CCalcMakeBuffers: line longer than the input line");
    }
    if (source.lNrUsed > 0) std::memcpy(w.pData, source.pData, static_cast<std::size_t>(source.lNrUsed));
    w.bLastBuffer = source.bLastBuffer;
    w.lNrUsed = source.lNrUsed;
    w.ReturnVal = source.ReturnVal;
    w.ErrVal = source.ErrVal;
    w.dTimeStamp = source.dTimeStamp;
    w.NrLineDelayLinesReset = source.NrLineDelayLinesReset;
    w.UsedExposuresPerLine = source.UsedExposuresPerLine;
    if (source.dTimeStamp > 0) m_NrStartSeconds = source.dTimeStamp;
  }
  if (m_pBufOut == nullptr) return;  // no window was handed out: nothing to take over

  // The first codes of the scan stay, whatever the lines after them carry, and a line
  // beyond the image height still hands on its codes (not its bytes).
  if (qx::pipeline::CarriesCodes(w) && m_ScanReturnVal == 0 && m_ScanErrVal == 0) {
    m_ScanReturnVal = w.ReturnVal;
    m_ScanErrVal = w.ErrVal;
  }
  const int height = ScanPar::Height(m_ImParsOutput);
  // Height 0 means no limit. For a line beyond the height the fill level stays put, so the next
  // window overwrites its bytes.
  if (height == 0 || m_NrLines < height) {
    const int out = ScanPar::BytesPerLine(m_ImParsOutput);
    m_pBufOut->lNrUsed += w.lNrUsed;
    m_pBufOut->dTimeStamp = w.dTimeStamp;
    if (w.dTimeStamp > 0 && m_NrStartSeconds < 0) m_NrStartSeconds = w.dTimeStamp;
    m_NrBytesProcessed += w.lNrUsed;
    // Counts whole output lines, rounding down, and the test avoids a division by zero.
    if (out > 0) m_NrLines += w.lNrUsed / out;
  }
  if (!w.bLastBuffer) return;
  EndOfScan();
}

// Takes the codes into locals first, since the reset clears them. An empty current buffer becomes
// the last one itself; otherwise it is submitted as an ordinary buffer and a further, empty one
// carries the end mark and the codes.
void CCalcMakeBuffers::EndOfScan() {
  StopTimer();
  const int r = m_ScanReturnVal;
  const int e = m_ScanErrVal;
  ResetScanCodes();
  if (m_pBufOut->lNrUsed == 0) {
    m_pBufOut->bLastBuffer = true;
    m_pBufOut->ReturnVal = r;
    m_pBufOut->ErrVal = e;
    CheckForZeroBytesInScan(m_pBufOut);
    LogLastBuffer("CCalcMakeBuffers, last buffer (m_BufferForAllocate.lNrUsed == 0): ", *m_pBufOut,
                  "  m_pBufOut->");
    m_pSuccessor->SubmitWriteBuffer();
    m_pBufOut = nullptr;
    return;
  }
  // Logged before the submission, which clears the codes and the pointer.
  LogLastBuffer("CCalcMakeBuffers, last buffer (prelast one): ", *m_pBufOut, "  m_pBufOut->");
  SubmitOrdinary();
  tBuffer* last = m_pSuccessor->AllocateWriteBuffer();
  if (last == nullptr) {
    ENGINE_LOG(0) << "CCalcMakeBuffers: no buffer for the last buffer of the scan\n";
    return;
  }
  last->lNrUsed = 0;
  last->bLastBuffer = true;
  last->ErrVal = e;
  last->ReturnVal = r;
  CheckForZeroBytesInScan(last);
  LogLastBuffer("CCalcMakeBuffers, last buffer (empty buffer): ", *last, "  pBuf->");
  m_pSuccessor->SubmitWriteBuffer();
}

void CCalcMakeBuffers::LogLastBuffer(const char* head, const tBuffer& buffer, const char* label) {
  // Returns before any text is built; above this level the block is collected and written to the
  // log in one go.
  if (g_iLogLevel < 3) return;
  const tBuffer b = buffer;
  const std::string l = label;
  std::ostringstream text;
  text << head << "\n";
  text << l << "ErrVal                : " << b.ErrVal << "\n";
  text << l << "lNrUsed               : " << b.lNrUsed << "\n";
  text << l << "ReturnVal             : " << b.ReturnVal << "\n";
  text << l << "bLastBuffer           : " << (b.bLastBuffer ? 1 : 0) << "\n";
  text << l << "NrLineDelayLinesReset : " << b.NrLineDelayLinesReset << "\n";
  text << l << "UsedExposuresPerLine  : " << b.UsedExposuresPerLine << "\n";
  CLog::GetLog() << text.str();
}

// The end time is subtracted from by the lines' time stamps, so both must come from the same
// clock.
void CCalcMakeBuffers::StopTimer() {
  if (m_NrStartSeconds < 0) {
    ENGINE_LOG(0) << "Warning: start time < 0. No speed calculation in CCalcMakeBuffers\n";
    return;
  }
  m_NrEndSeconds = GetNrSeconds();
  LogEndOfScanInfo();
}

void CCalcMakeBuffers::LogEndOfScanInfo() {
  const qx::pipeline::ScanTotals totals{m_NrBytesProcessed, m_NrEndSeconds - m_NrStartSeconds,
                                        ScanPar::BytesPerLine(m_ImParsOutput), m_NrLines, ScanPar::DpiY(m_ImParsInput)};
  const char* heading = "STOP TIMING OF SCAN IN CALCMAKEBUFFERS:\n";
  qx::pipeline::LogScanSummary("make buffers", heading, totals, [&](std::ostringstream& text) {
    qx::pipeline::WriteTone(text, ScanPar::ColorsPerPixel(m_ImParsInput));
    // Speeds divide by the duration, so a scan with no measurable time gets a plain note instead.
    if (totals.seconds > 0) {
      qx::pipeline::WriteSpeeds(text, totals.bytes, m_NrLines, totals.dpiY, totals.seconds);
    } else {
      text << "  m_NrEndSeconds - m_NrStartSeconds == 0\n";
    }
    qx::pipeline::WriteHeightMatch(text, m_NrLines, ScanPar::Height(m_ImParsInput));
  });
}
