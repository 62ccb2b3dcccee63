#include "pipeline/make_buffers.h"

#include <cstdint>
#include <cstring>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "pipeline/buffer_codes.h"

namespace {

// Lines per output buffer when the engine sets no limit of its own.
constexpr int kDefaultMaxNrLines = 200;

}  // namespace

CCalcMakeBuffers::CCalcMakeBuffers(CPortCritSection* lock) : m_pCritSection(lock) {
  m_Type = eMB;
  m_BufferForAllocate.pData = nullptr;
  m_BufferForAllocate.dTimeStamp = -1.0;
  m_BufferForAllocate.NrLineDelayLinesReset = 0;
  m_BufferForAllocate.UsedExposuresPerLine = -1;
  m_BufferForAllocate.Nr = -1;
  m_BufferForAllocate.bSkip = false;
}

void CCalcMakeBuffers::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcMakeBuffers");
  m_CalcMode = eCalcNormal;
}

void CCalcMakeBuffers::ResetScanCodes() {
  m_ScanReturnVal = 0;
  m_ScanErrVal = 0;
  m_bLineDoesNotFit = false;
}

int CCalcMakeBuffers::IndividualSetupForScan(CLineMask*) {
  m_pBufOut = nullptr;
  m_MaxSize = -1;
  ResetScanCodes();
  return 0;
}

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
  const std::int64_t size = static_cast<std::int64_t>(ScanPar::BytesPerLine(m_ImParsInput)) * lines;
  m_MaxSize = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  ENGINE_LOG(2) << "CCalcMakeBuffers, MaxNrLines : " << lines << ", m_MaxSize : " << m_MaxSize << "\n";
}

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
  if (height == 0 || m_NrLines < height) {
    const int out = ScanPar::BytesPerLine(m_ImParsOutput);
    m_pBufOut->lNrUsed += w.lNrUsed;
    m_pBufOut->dTimeStamp = w.dTimeStamp;
    if (w.dTimeStamp > 0 && m_NrStartSeconds < 0) m_NrStartSeconds = w.dTimeStamp;
    m_NrBytesProcessed += w.lNrUsed;
    if (out > 0) m_NrLines += w.lNrUsed / out;
  }
  if (!w.bLastBuffer) return;
  EndOfScan();
}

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

void CCalcMakeBuffers::StopTimer() {
  if (m_NrStartSeconds < 0) {
    ENGINE_LOG(0) << "Warning: start time < 0. No speed calculation in CCalcMakeBuffers\n";
    return;
  }
  m_NrEndSeconds = GetNrSeconds();
  try {
    LogEndOfScanInfo();
  } catch (...) {
    ENGINE_LOG(0) << "Error using critical sections in make buffers\n";
  }
}

void CCalcMakeBuffers::LogEndOfScanInfo() {
  if (g_iLogLevel < 1) return;
  const double t = m_NrEndSeconds - m_NrStartSeconds;
  const int dpiY = ScanPar::DpiY(m_ImParsInput);
  const int height = ScanPar::Height(m_ImParsInput);
  const long long bytes = m_NrBytesProcessed;
  std::ostringstream text;
  text << "STOP TIMING OF SCAN IN CALCMAKEBUFFERS:\n";
  text << "  Scanned " << bytes << " (bytes) in " << t << " (seconds) (number of bytes per line: "
       << ScanPar::BytesPerLine(m_ImParsOutput) << ")\n";
  text << "  And : " << m_NrLines << " (lines) at " << dpiY << " (dpi in transport direction)\n";
  if (dpiY > 0) text << "  Or : " << m_NrLines / dpiY << " (inch) in transport direction\n";
  const int colours = ScanPar::ColorsPerPixel(m_ImParsInput);
  if (colours == 1) {
    text << "  In Gray Tone \n";
  } else if (colours == 3) {
    text << "  In Color Tone \n";
  } else {
    CLog::GetLog() << text.str();
    RAISE_ENGINE_ERROR("Unexpected number of colors per pixel");
  }
  if (t > 0) {
    text << "  Average transfer speed : " << static_cast<double>(bytes) / t / 1024 / 1024 << " (MB/s)\n";
    text << "  Average scan speed : " << (static_cast<double>(m_NrLines) / dpiY) / t << " (inch/s)\n";
  } else {
    text << "  m_NrEndSeconds - m_NrStartSeconds == 0\n";
  }
  if (height != 0 && m_NrLines != 0) {
    text << (m_NrLines == height ? "     Exact match: m_NrLines: " : "     Mismatch: m_NrLines: ") << m_NrLines
         << ", m_ImParsInput.height: " << height << "\n";
  } else {
    text << "     Received: m_NrLines: " << m_NrLines << "\n";
  }
  CLog::GetLog() << text.str();
}
