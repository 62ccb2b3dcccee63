#include "pipeline/make_lines.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/scan_summary.h"
#include "runtime/port_memory.h"

namespace {

// The widest line of a scan: three colours of the scanner's largest pixel count.
constexpr std::int64_t kColoursOfWidestLine = 3;
// Empty buffers in a row after which the scanner is reported as silent, and the period
// at which that report also reaches the host's error callback.
constexpr int kSilentBuffers = 100;
constexpr int kSilentReportPeriod = 200;
// 16-bit samples count 256 per 8-bit level up to 255 x 256: inversion mirrors that range.
constexpr unsigned kWhite16 = 0xFF00;

const char* TrueFalse(bool value) { return value ? "T" : "F"; }

}  // namespace

CCalcMakeLines::CCalcMakeLines(CPortCritSection* lock) : m_pCritSection(lock) {
  m_Type = eML;
  if (g_iLogLevel >= 1) {
    m_bLogLinesPerBuffer = ReadCorvaneIniFile("EXTRAS", "LOGLINESPERBUFFER", 0) == 1;
  }
}

CCalcMakeLines::~CCalcMakeLines() {
  if (m_pRemainingBytes != nullptr) orm_free(eMemoryTypeDefault, m_pRemainingBytes);
}

// ---- Initialisation and set-up ----------------------------------------------------------

void CCalcMakeLines::IndividualInit(bool reinit) {
  IndividualReinit();
  if (!reinit) {
    m_NrStartSeconds = 0.0;
    m_NrBytesProcessed = 0;
    m_NrLines = 0;
    m_bTimerStarted = false;
    m_NrBuffersReceived = 0;
    m_FirstWrongSizeBuffer = -1;
    const std::int64_t size =
        static_cast<std::int64_t>(m_pScannerData->GetMaxTotalPixels()) * kColoursOfWidestLine * (m_b16BitCalc ? 2 : 1);
    if (size > INT_MAX) RAISE_ENGINE_ERROR("Line block size out of range");
    ReserveRemainder(static_cast<int>(size));
  }
  m_bInvert = ReadCorvaneIniFile("PROCESSOR", "INVERT", 0) == 1;
  ENGINE_LOG(2) << "m_bInvert: " << TrueFalse(m_bInvert) << "\n";
}

void CCalcMakeLines::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcMakeLines");
  m_CalcMode = eCalcNormal;
  m_PendingLinesReset = 0;
  m_PendingExposuresPerLine = -1;
}

void CCalcMakeLines::ReserveRemainder(int bytes) {
  if (bytes <= m_RemainingSize) return;
  auto* block = static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, static_cast<unsigned int>(bytes)));
  if (block == nullptr) RAISE_ENGINE_ERROR("No memory for the line remainder");
  if (m_pRemainingBytes != nullptr) orm_free(eMemoryTypeDefault, m_pRemainingBytes);
  m_pRemainingBytes = block;
  m_RemainingSize = bytes;
}

void CCalcMakeLines::ResetScanState() {
  m_NrEmptyBuffers = 0;
  m_NrBuffersReceived = 0;
  m_FirstWrongSizeBuffer = -1;
  m_NrRemainingBytes = 0;
  m_bTimerStarted = false;
  m_PendingLinesReset = 0;
  m_PendingExposuresPerLine = -1;
}

int CCalcMakeLines::IndividualSetupForScan(CLineMask*) {
  ResetScanState();
  m_MaxNrLines = -1;
  AdjustBytesForPaddingPerLine(eLeft);
  AdjustBytesForPaddingPerLine(eRight);
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  if (in <= 0) RAISE_ENGINE_ERROR("CCalcMakeLines: no bytes per line");
  // The remainder holds an incomplete padded line, and the first line of a buffer is
  // completed in it: one padded line, which the padding can make longer than the widest
  // unpadded line the block was first sized for.
  ReserveRemainder(in);
  return 0;
}

int CCalcMakeLines::IndividualQuickSetupForScan() {
  ResetScanState();
  m_NrBytesProcessed = 0;
  m_NrLines = 0;
  m_NrStartSeconds = 0.0;
  m_NrEndSeconds = 0.0;
  return 0;
}

void CCalcMakeLines::AdjustBytesForPaddingPerLine(eSide side) {
  const int p = GetPadding(eScanLinePadding, side);
  if (p <= 0) return;
  CImPar& in = m_ImParsInput;
  ENGINE_LOG(2) << "CCalcMakeLines, m_ImParsInput.bytesPerLine (without padding, side " << static_cast<int>(side)
                << "): " << ScanPar::BytesPerLine(in) << "\n";
  const int bytesPerLine = ScanPar::BytesPerLine(in);
  if (bytesPerLine % p != 0) {
    const int colours = ScanPar::ColorsPerPixel(in);
    const int sampleBytes = ScanPar::BytesPerSample(in);
    const int pixels = AdjustForPaddingPerLine(p, ScanPar::ActualPixelsPerLine(in), sampleBytes, colours);
    const int delta = (pixels * colours * sampleBytes - bytesPerLine) / colours / sampleBytes;
    if (in.m_pPixelsPerCamera != nullptr && in.GetNrCam() > 0) {
      in.ChangesPixelsPerCamera(0, delta);
    } else {
      ScanPar::ActualPixelsPerLine(in) += delta;
      ScanPar::BytesPerLine(in) += delta * colours * sampleBytes;
    }
  }
  ENGINE_LOG(2) << "CCalcMakeLines, m_ImParsInput.bytesPerLine (with padding, side " << static_cast<int>(side)
                << "): " << ScanPar::BytesPerLine(in) << "\n";
}

void CCalcMakeLines::SetMaxNrLines(int nrLines) {
  m_MaxNrLines = nrLines >= 1 ? nrLines : -1;
  ENGINE_LOG(2) << "CCalcMakeLines, m_MaxNrLines : " << m_MaxNrLines << "\n";
}

// ---- The step ---------------------------------------------------------------------------

void CCalcMakeLines::Process(const tBuffer* pBufIn) {
  if (pBufIn == nullptr) RAISE_ENGINE_ERROR("CalcMakeLines must be the first in a processor");
  // The header as received; the zero-data check may change its codes, which the end of
  // the scan then hands on.
  tBuffer codes = *pBufIn;
  const bool last = codes.bLastBuffer;
  const int used = codes.lNrUsed;
  if (last) LogBuf(codes);

  if (m_PendingLinesReset == 0) {
    m_PendingLinesReset = codes.NrLineDelayLinesReset;
  } else if (codes.NrLineDelayLinesReset > 0) {
    ENGINE_LOG(0) << "A new stop/start (rewind) received, while the other one has not been handled yet. This "
                     "should never occur.\n";
  }
  if (m_PendingExposuresPerLine == -1) {
    m_PendingExposuresPerLine = codes.UsedExposuresPerLine;
  } else if (codes.UsedExposuresPerLine > 0) {
    ENGINE_LOG(0) << "A new subimode received, while the other one has not been handled yet. This should never "
                     "occur.\n";
  }

  // The count comes with the device's data: it must describe the buffer it came with.
  if (used < 0 || used > codes.lBufferSize || (used > 0 && codes.pData == nullptr)) {
    RAISE_ENGINE_ERROR("CCalcMakeLines: raw buffer with an invalid byte count");
  }
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  if (in <= 0) RAISE_ENGINE_ERROR("CCalcMakeLines: no bytes per line");
  if (used > 0) ++m_NrBuffersReceived;
  m_NrBytesProcessed += used;
  CheckForZeroBytesInScan(&codes);

  if (g_iLogLevel >= 2 && m_bLogLinesPerBuffer && used > 0) {
    CLog::GetLog() << "Buffer from scanner, nr bytes : " << used << ", nr lines : " << used / in
                   << ", remainder : " << used % in << ", (total so far: " << static_cast<long long>(m_NrBytesProcessed)
                   << ")\n";
  }
  if (used == 0 && !last) {
    ++m_NrEmptyBuffers;
    LogEmptyBuffers();
  }
  if (g_iLogLevel >= 3) {
    try {
      FindHigherBytesPerLine(codes);
      FindLowerBytesPerLine(codes);
    } catch (...) {
      ENGINE_LOG(-1) << "Error in FindHigherBytesPerLine/FindLowerBytesPerLine\n";
    }
  }
  if (last && used == 0) {
    EndOfScan(codes);
    return;
  }
  if (used > 0) m_NrEmptyBuffers = 0;

  const int kept = m_NrRemainingBytes;
  const std::int64_t total = static_cast<std::int64_t>(used) + kept;
  const int whole = static_cast<int>(total / in);
  const int rest = static_cast<int>(total % in);
  if (rest != 0) {
    if (m_FirstWrongSizeBuffer == -1) m_FirstWrongSizeBuffer = m_NrBuffersReceived;
    if (g_iLogLevel >= 1) {
      CLog::GetLog() << "Buffer should always contain a whole number of lines\n";
      CLog::GetLog() << "  m_FirstWrongSizeBuffer: " << m_FirstWrongSizeBuffer << "\n";
      CLog::GetLog() << "  old m_NrRemainingBytes: " << kept << "\n";
      CLog::GetLog() << "  NrWholeLines: " << whole << "\n";
      CLog::GetLog() << "  new Remainder   : " << rest << "\n";
      CLog::GetLog() << "  pBufIn->lNrUsed: " << used << "\n";
      CLog::GetLog() << "  m_ImParsInput.bytesPerLine: " << in << "\n";
      CLog::GetLog() << "  m_ImParsOutput.bytesPerLine: " << ScanPar::BytesPerLine(m_ImParsOutput) << "\n";
      CLog::GetLog() << "  m_NrBuffersReceived: " << m_NrBuffersReceived << "\n";
    }
  }

  if (whole == 0) {
    // Not one whole line yet: the bytes join the kept ones (total < one padded line, so
    // they fit) and wait for the rest of the line.
    if (used > 0) std::memcpy(m_pRemainingBytes + kept, codes.pData, static_cast<std::size_t>(used));
    m_NrRemainingBytes = rest;
    if (last) EndOfScan(codes);  // a last buffer ends the scan whether or not it held a line
    return;
  }

  int n = whole;
  if (m_MaxNrLines > 0 && n > m_MaxNrLines) {
    ENGINE_LOG(0) << "CCalcMakeLines: " << n - m_MaxNrLines << " lines beyond the line limit of " << m_MaxNrLines
                  << " dropped\n";
    n = m_MaxNrLines;
  }
  m_NrLines += n - codes.NrLineDelayLinesReset;  // repeated lines after a rewind are not new

  // The first line starts in the kept bytes: it is completed there. Every other line lies
  // in the buffer, `kept` bytes earlier than its place in the total.
  if (kept > 0) std::memcpy(m_pRemainingBytes + kept, codes.pData, static_cast<std::size_t>(in - kept));
  m_NrRemainingBytes = 0;  // taken into the first line, also when a later stage fails on it
  for (int i = 0; i < n; ++i) {
    const unsigned char* line =
        (i == 0 && kept > 0) ? m_pRemainingBytes : codes.pData + static_cast<std::ptrdiff_t>(i) * in - kept;
    HandOnLine(line, codes, i == n - 1);
  }

  // The tail after the last whole line (not after the n-th: lines beyond a limit are not
  // part of it) waits for the next buffer.
  m_NrRemainingBytes = rest;
  if (rest > 0) {
    const std::ptrdiff_t tail = static_cast<std::ptrdiff_t>(whole) * in - kept;
    std::memcpy(m_pRemainingBytes, codes.pData + tail, static_cast<std::size_t>(rest));
  }
  if (last && rest != 0) {
    // The last buffer has gone on with the last whole line; what is left is an
    // incomplete final line, which no later buffer can complete.
    ENGINE_LOG(0) << "Error buffer seen, but ignored since it was the last one\n";
    m_NrRemainingBytes = 0;
  }
}

void CCalcMakeLines::HandOnLine(const unsigned char* paddedLine, const tBuffer& codes, bool last) {
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  const int out = ScanPar::BytesPerLine(m_ImParsOutput);
  tBuffer* b = m_pSuccessor->AllocateWriteBuffer();
  if (b == nullptr) {
    // The next ring was stopped: a stage further on failed and the scan is ending; its
    // error reaches the reader from there. This stage reads on to its last buffer.
    ENGINE_LOG(1) << "CCalcMakeLines: no output buffer, line not handed on\n";
    return;
  }
  if (b->lBufferSize < out) RAISE_ENGINE_ERROR("CCalcMakeLines: output buffer smaller than a line");
  // With padding at the start of the line the samples stand behind it, else in front.
  const int offset = GetPadding(eScanLinePadding, eLeft) > 0 ? in - out : 0;
  std::memcpy(b->pData, paddedLine + offset, static_cast<std::size_t>(out));
  if (m_bInvert) {
    if (ScanPar::BytesPerSample(m_ImParsOutput) == 1) {
      for (int i = 0; i < out; ++i) b->pData[i] = static_cast<unsigned char>(255 - b->pData[i]);
    } else {
      for (int i = 0; i + 1 < out; i += 2) {
        std::uint16_t v;
        std::memcpy(&v, b->pData + i, 2);
        v = static_cast<std::uint16_t>(kWhite16 - v);
        std::memcpy(b->pData + i, &v, 2);
      }
    }
  }
  b->bLastBuffer = false;
  b->ReturnVal = 0;
  b->ErrVal = 0;
  b->lNrUsed = out;
  b->NrLineDelayLinesReset = 0;
  if (m_PendingLinesReset > 0) {
    b->NrLineDelayLinesReset = m_PendingLinesReset;
    m_PendingLinesReset = 0;
  }
  b->UsedExposuresPerLine = -1;
  if (m_PendingExposuresPerLine > 0) {
    b->UsedExposuresPerLine = m_PendingExposuresPerLine;
    m_PendingExposuresPerLine = -1;
  }
  if (!m_bTimerStarted) {
    StartTimer();
    m_bTimerStarted = true;
  }
  b->dTimeStamp = m_NrStartSeconds;
  if (last) {
    b->bLastBuffer = codes.bLastBuffer;
    b->ReturnVal = codes.ReturnVal;
    b->ErrVal = codes.ErrVal;
  }
  const bool endsScan = b->bLastBuffer;
  m_pSuccessor->Process(b);
  if (endsScan && m_bTimerStarted) StopTimer();
  m_pSuccessor->SubmitWriteBuffer();
}

void CCalcMakeLines::EndOfScan(const tBuffer& codes) {
  bool drop = false;
  if (m_FirstWrongSizeBuffer != -1) {
    if (m_FirstWrongSizeBuffer == m_NrBuffersReceived || m_FirstWrongSizeBuffer == m_NrBuffersReceived - 1) {
      drop = true;
      ENGINE_LOG(0) << "Error buffer seen, but ignored since it was the last one\n";
    } else if (codes.ErrVal == 0 && codes.ReturnVal == 0) {
      RAISE_ENGINE_ERROR(
          "Error : Buffer should always contain a whole number of lines; not ignored since it was not the last one.");
    }
  }
  if (!m_bTimerStarted) {
    StartTimer();
    m_bTimerStarted = true;
  }
  tBuffer* b = m_pSuccessor->AllocateWriteBuffer();
  if (b == nullptr) {
    ENGINE_LOG(0) << "CCalcMakeLines: no output buffer for the last buffer\n";
    m_NrRemainingBytes = 0;
    if (m_bTimerStarted) StopTimer();
    return;
  }
  int bytes = drop ? 0 : m_NrRemainingBytes;
  if (bytes > b->lBufferSize) {
    ENGINE_LOG(0) << "CCalcMakeLines: " << bytes - b->lBufferSize << " bytes of the incomplete last line dropped\n";
    bytes = b->lBufferSize;
  }
  // The kept bytes go on as received (neither unpadded nor inverted): the end of a scan
  // that already carries an error.
  if (bytes > 0) std::memcpy(b->pData, m_pRemainingBytes, static_cast<std::size_t>(bytes));
  m_NrRemainingBytes = 0;
  b->lNrUsed = bytes;
  b->bLastBuffer = true;
  b->ReturnVal = codes.ReturnVal;
  b->ErrVal = codes.ErrVal;
  b->NrLineDelayLinesReset = codes.NrLineDelayLinesReset;
  b->UsedExposuresPerLine = codes.UsedExposuresPerLine;
  b->dTimeStamp = m_NrStartSeconds;
  m_pSuccessor->SubmitWriteBuffer();
  m_pSuccessor->Process(b);
  if (m_bTimerStarted) StopTimer();
}

// ---- Timing and logs --------------------------------------------------------------------

void CCalcMakeLines::StartTimer() {
  ++m_NrTimedScans;
  m_NrStartSeconds = GetNrSeconds();
  ENGINE_LOG(0) << "START TIMING OF SCAN : " << m_NrTimedScans << "\n";
}

void CCalcMakeLines::StopTimer() {
  m_bTimerStarted = false;
  m_NrEndSeconds = GetNrSeconds();
  LogEndOfScanInfo();
}

void CCalcMakeLines::LogEndOfScanInfo() {
  const qx::pipeline::ScanTotals totals{m_NrBytesProcessed, m_NrEndSeconds - m_NrStartSeconds,
                                        ScanPar::BytesPerLine(m_ImParsInput), m_NrLines, ScanPar::DpiY(m_ImParsInput)};
  const char* heading = "STOP TIMING OF SCAN IN CALCMAKELINES:\n";
  qx::pipeline::LogScanSummary("make lines", heading, totals, [&](std::ostringstream& text) {
    qx::pipeline::WriteHeightMatch(text, m_NrLines, ScanPar::Height(m_ImParsInput));
    qx::pipeline::WriteTone(text, ScanPar::ColorsPerPixel(m_ImParsInput));
    qx::pipeline::WriteSpeeds(text, totals.bytes, m_NrLines, totals.dpiY, totals.seconds);
    text << "    NrBuffersReceived: " << m_NrBuffersReceived << "\n";
  });
}

void CCalcMakeLines::LogBuf(const tBuffer& buffer) {
  if (g_iLogLevel < 1) return;
  std::ostringstream text;
  text << "CalcMakeLines: pBuf->bLastBuffer == true\n";
  text << "               pBuf->ErrVal: " << buffer.ErrVal << "\n";
  text << "               pBuf->ReturnVal: " << buffer.ReturnVal << "\n";
  CLog::GetLog() << text.str();
}

void CCalcMakeLines::LogEmptyBuffers() {
  if (g_iLogLevel >= 2 && m_bLogLinesPerBuffer) CLog::GetLog() << "Empty buffer received (not the last one).\n";
  if (g_iLogLevel >= 1 && m_NrEmptyBuffers > kSilentBuffers) {
    const std::string text =
        "SW-scanner has not received image data in the last " + std::to_string(m_NrEmptyBuffers) + " buffers";
    CLog::GetLog() << text << "\n";
    if (m_NrEmptyBuffers % kSilentReportPeriod == 0) {
      std::string copy = text;
      CLog::LogToOrmErrors(copy.data());
    }
  }
}

void CCalcMakeLines::FindHigherBytesPerLine(const tBuffer& buffer) {
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  const int used = buffer.lNrUsed;
  if (used == 0 || used % in == 0) return;
  for (int v = in + 1; v < 5 * in; ++v) {
    if (used % v == 0) {
      CLog::GetLog() << "New buffer IN: \n" << used << "\n" << v << "\n" << in << "\n";
      CLog::GetLog() << "    first higher match for: " << v << " bytes per line \n";
      return;
    }
  }
}

void CCalcMakeLines::FindLowerBytesPerLine(const tBuffer& buffer) {
  const int in = ScanPar::BytesPerLine(m_ImParsInput);
  const int used = buffer.lNrUsed;
  if (used == 0 || used % in == 0) return;
  for (int v = in - 1; v >= 1; --v) {
    if (used % v == 0) {
      CLog::GetLog() << "New buffer IN: \n" << used << "\n" << v << "\n" << in << "\n";
      CLog::GetLog() << " first lower match for: " << v << " bytes per line \n";
      return;
    }
  }
}
