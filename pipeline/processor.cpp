#include "pipeline/processor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"

namespace {

// Buffers of a ring between two processors unless "Corvane.ini" overrules it.
constexpr int kDefaultInBetweenBuffers = 20;
// Stop polls the thread state this often while it waits.
constexpr std::int64_t kStopPollMs = 5;
// The stack-size argument the engine's threads are started with (the thread layer gives
// every host thread the platform's default stack).
constexpr int kThreadStackArgument = -1000;

}  // namespace

CProcessor::CProcessor(int id) : m_ID(id), m_BufferSystem("Proc", id) {}

CProcessor::~CProcessor() {
  // The thread runs this object's stages and reads its ring: it must be gone before
  // either is. Stop has woken it out of the ring; a thread still busy elsewhere (a full
  // successor ring) is waited for rather than left running on freed memory.
  if (!Stop()) {
    ENGINE_LOG(0) << "Processor " << m_ID << " waits for its thread before it is deleted" << "\n";
    while (m_Thread.IsRunning()) QX::SystemClock().SleepMs(kStopPollMs);
  }
  for (CCalculation* calculation : m_Calculations) delete calculation;
  m_Calculations.clear();
}

// ---- Building the chain -----------------------------------------------------------------

void CProcessor::AddCalculation(CCalculation* calculation) {
  if (calculation == nullptr) return;
  if (!m_Calculations.empty()) m_Calculations.back()->SetSuccessor(calculation);
  calculation->SetSuccessor(m_pSuccessor);
  m_Calculations.push_back(calculation);
  m_pFirstCalc = m_Calculations.front();
}

void CProcessor::SetSuccessor(CUnit* successor) {
  m_pSuccessor = successor;
  if (m_Calculations.empty()) return;
  // The bypassed stages at the end get it too: relinking switches them on again, and
  // they must not write into a successor the processor no longer has.
  auto it = m_Calculations.end();
  do {
    --it;
    (*it)->SetSuccessor(successor);
  } while (it != m_Calculations.begin() && (*it)->IsByPassed());
  m_pFirstCalc = m_Calculations.front();
}

// ---- Initialisation ---------------------------------------------------------------------

void CProcessor::Init(CScannerData* data, bool input16Bit, bool calc16Bit, bool* chain16Bit, eCalcMode mode,
                      int nrBuffers, int bufferSize, bool*, CSharedMemory* memory, eMemoryMode memoryMode) {
  InitBufferSystems(data, calc16Bit, mode, nrBuffers, bufferSize, memory, memoryMode);
  InitCalculations(data, input16Bit, calc16Bit, chain16Bit, mode, false, memoryMode);
}

void CProcessor::Reinit(bool input16Bit, bool calc16Bit, bool* chain16Bit, eCalcMode mode, bool*,
                        eMemoryMode memoryMode) {
  if (m_NrActiveCalc > 0) InitCalculations(nullptr, input16Bit, calc16Bit, chain16Bit, mode, true, memoryMode);
}

void CProcessor::InitBufferSystems(CScannerData* data, bool calc16Bit, eCalcMode mode, int nrBuffers,
                                   int bufferSize, CSharedMemory* memory, eMemoryMode memoryMode) {
  m_BufferSystem.SetSharedMemory(memory);
  if (m_bFirstProcessor) {
    ENGINE_LOG(2) << "Processor::m_BufferSystem.Init(rigid=true)" << "\n";
    m_BufferSystem.Init(data, false, mode, true, nrBuffers, bufferSize);
    return;
  }
  ENGINE_LOG(2) << "Processor::m_BufferSystem.Init(rigid=false)" << "\n";
  int count = 0;
  int bytes = 0;
  if (memoryMode == eRegular || memoryMode == eLight) {
    if (data == nullptr) RAISE_ENGINE_ERROR("No scanner data");
    count = kDefaultInBetweenBuffers;
    if (ReadCorvaneIniFile("BUFFERING_SYSTEM", "OVERRULE", 0) == 1) {
      count = ReadCorvaneIniFile("BUFFERING_SYSTEM", "NR_INBETWEEN_BUFFERS", kDefaultInBetweenBuffers);
    }
    // The count comes from a settings file: each buffer holds a line of the widest
    // scan, so an absurd count would take the machine's memory, and a ring without
    // buffers would drop every line.
    if (count < 1) {
      ENGINE_LOG(0) << "NR_INBETWEEN_BUFFERS " << count << " is below 1, " << kDefaultInBetweenBuffers << " used"
                    << "\n";
      count = kDefaultInBetweenBuffers;
    } else if (count > kMaxInBetweenBuffers) {
      ENGINE_LOG(0) << "NR_INBETWEEN_BUFFERS " << count << " is above " << kMaxInBetweenBuffers << ", "
                    << kMaxInBetweenBuffers << " used" << "\n";
      count = kMaxInBetweenBuffers;
    }
    bytes = qx::pipeline::LineBlockBytes(*data, calc16Bit, memoryMode);
  } else if (memoryMode != eZero) {
    RAISE_ENGINE_ERROR("Unhandled memory mode");
  }
  ENGINE_LOG(2) << "InbetweenBuffers, Nr Of Buffers : " << count << ", BufferSize : " << bytes
                << "\n";
  m_BufferSystem.Init(data, calc16Bit, mode, false, count, bytes);
}

void CProcessor::InitCalculations(CScannerData* data, bool input16Bit, bool calc16Bit, bool* chain16Bit,
                                  eCalcMode mode, bool reinit, eMemoryMode memoryMode) {
  bool localChain = false;
  bool& running = chain16Bit != nullptr ? *chain16Bit : localChain;
  if (input16Bit && !calc16Bit) RAISE_ENGINE_ERROR("Calculation 8 bit, but input/output 16 bit: not possible");
  const bool eightBitChain = !input16Bit && !calc16Bit;
  bool t = input16Bit;  // precision left by the previous stage of this walk
  CCalculation* stage = m_pFirstCalc;
  while (stage != nullptr) {
    bool in = false, calc = false, out = false;
    if (!eightBitChain) {
      const eCalc type = stage->GetType();
      switch (type) {
        case eML:
          in = calc = out = t;
          running = t;
          break;
        case eBCO:
        case eLGO:
        case ePGO:
          // These stages lift 8-bit data to 16 bits.
          if (!t && !running) {
            calc = out = true;
            running = true;
          } else {
            in = calc = out = true;
          }
          break;
        case eGAM:
          // Gamma brings the data down to 8 bits.
          if (running) {
            in = calc = true;
            running = false;
          }
          break;
        case eMB:
          break;
        default:
          if (type < eWRI || type > ePERF || type == eNoCalc) RAISE_ENGINE_ERROR("Unhandled calculation type");
          in = calc = out = running;
          break;
      }
    }
    stage->Init(data, in, calc, out, eightBitChain ? eCalcNormal : mode, reinit, memoryMode);
    t = out;
    stage = dynamic_cast<CCalculation*>(stage->GetSuccessor());
  }
}

// ---- Switching stages -------------------------------------------------------------------

bool CProcessor::EnableCalculations(bool* enable) {
  m_pFirstCalc = nullptr;
  m_NrActiveCalc = 0;
  CCalculation* previous = nullptr;
  for (CCalculation* stage : m_Calculations) {
    const eCalc type = stage->GetType();
    if (type == eNoCalc || type < eML || type > ePERF) {
      RAISE_ENGINE_ERROR("Unhandled calculation type in EnableCalculations");
    }
    const bool alwaysOn = type <= eWRI;
    if (alwaysOn || enable == nullptr || enable[type]) {
      if (!alwaysOn) stage->IsByPassed(false);
      ++m_NrActiveCalc;
      previous = stage;
      if (m_pFirstCalc == nullptr) m_pFirstCalc = stage;
    } else {
      if (previous != nullptr) previous->BypassSuccessor();
      stage->IsByPassed(true);
    }
  }
  ENGINE_LOG(2) << "  Processor " << m_ID << ", m_NrActiveCalc: " << m_NrActiveCalc << "\n";
  return m_pFirstCalc != nullptr;
}

void CProcessor::ReinitCalculations() {
  if (m_Calculations.empty()) {
    m_pFirstCalc = nullptr;
    return;
  }
  for (auto it = m_Calculations.begin(); std::next(it) != m_Calculations.end(); ++it) {
    (*it)->SetSuccessor(*std::next(it));
  }
}

// ---- Settings passed to the stages ------------------------------------------------------

void CProcessor::SetMaxNrLines(int nrLines) {
  m_BufferSystem.UseMaxNrBuffer(nrLines > 0 ? 1 : -1);
  for (CCalculation* stage : m_Calculations) stage->SetMaxNrLines(nrLines);
}

void CProcessor::SetCalcPars(tCalcPars* pars) {
  for (CCalculation* stage : m_Calculations) stage->SetCalcPars(pars);
}

void CProcessor::Notify(eNotification what) {
  for (CCalculation* stage : m_Calculations) stage->Notify(what);
}

void CProcessor::SetGammaBuffer(unsigned char* table, int length, ePrecision precision) {
  for (CCalculation* stage : m_Calculations) stage->SetGammaBuffer(table, length, precision);
}

void CProcessor::DoBlur(bool blur) {
  for (CCalculation* stage : m_Calculations) stage->DoBlur(blur);
}

void CProcessor::SetPadding(ePaddingType type, eSide side, int bytes) {
  for (CCalculation* stage : m_Calculations) {
    if (auto* padded = dynamic_cast<CPadding*>(stage)) padded->SetPadding(type, side, bytes);
  }
}

int CProcessor::GetPadding(ePaddingType type, eSide side) const {
  int value = 0;
  for (CCalculation* stage : m_Calculations) {
    if (const auto* padded = dynamic_cast<const CPadding*>(stage)) {
      const int v = padded->GetPadding(type, side);
      if (v > 0) value = v;
    }
  }
  return value;
}

namespace {

void MarkUnset(CImPar* p) {
  ScanPar::DpiX(*p) = -1;
  ScanPar::DpiY(*p) = -1;
  ScanPar::ColorsPerPixel(*p) = -1;
  ScanPar::BytesPerLine(*p) = -1;
  ScanPar::OutputType(*p) = eStitched;
  ScanPar::ColorSpace(*p) = esRGB;
  ScanPar::SaturationLevel(*p) = 100;
  ScanPar::BytesPerSample(*p) = 1;
}

}  // namespace

void CProcessor::GetInputParameters(CImPar* parameters) const {
  if (m_Calculations.empty()) {
    MarkUnset(parameters);
  } else {
    m_Calculations.front()->GetInputParameters(parameters);
  }
}

void CProcessor::GetOutputParameters(CImPar* parameters) const {
  if (m_Calculations.empty()) {
    MarkUnset(parameters);
  } else {
    m_Calculations.back()->GetOutputParameters(parameters);
  }
}

void CProcessor::GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last) const {
  for (CCalculation* stage : m_Calculations) {
    if (stage->GetType() == eML) stage->GetProcessedInfo(first);
    if (stage->GetType() == eMB) stage->GetProcessedInfo(last);
  }
}

// ---- Unit slots -------------------------------------------------------------------------

void CProcessor::Print() {
  ENGINE_LOG(2) << "Processor : " << m_ID << "\n";
  if (m_pFirstCalc == nullptr) RAISE_ENGINE_ERROR("no first calculation in sws");
  m_BufferSystem.Print();
  m_pFirstCalc->Print();
}

int CProcessor::SetupForScan(CImPar* in, CLineMask* mask) {
  if (m_NrActiveCalc == 0) {
    m_pFirstActiveCalc = nullptr;
    return m_pSuccessor != nullptr ? m_pSuccessor->SetupForScan(in, mask) : 0;
  }
  const int r = m_BufferSystem.SetupForScan(in, mask);
  if (m_pFirstCalc == nullptr) {
    m_pFirstActiveCalc = nullptr;
    return r;
  }
  CCalculation* first = m_pFirstCalc;
  while (first != nullptr && first->IsByPassed()) first = dynamic_cast<CCalculation*>(first->GetSuccessor());
  m_pFirstActiveCalc = first;
  if (r != 0 || first == nullptr) return r;
  return first->SetupForScan(in, mask);
}

int CProcessor::QuickSetupForScan() {
  ENGINE_LOG(2) << "CProcessor::QuickSetupForScan" << "\n";
  ENGINE_LOG(2) << "Processor::m_BufferSystem->QuickSetupForScan" << "\n";
  const int r = m_BufferSystem.QuickSetupForScan();
  if (m_pFirstCalc == nullptr || m_NrActiveCalc <= 0 || r != 0) return r;
  ENGINE_LOG(2) << "Processor::m_pFirstCalc->QuickSetupForScan" << "\n";
  return m_pFirstCalc->QuickSetupForScan();
}

int CProcessor::SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) {
  ENGINE_LOG(2) << "CProcessor::SetOddEvenPixels" << "\n";
  ENGINE_LOG(2) << "Processor::m_BufferSystem->SetOddEvenPixels" << "\n";
  const int r = m_BufferSystem.SetOddEvenPixels(type, table, n);
  if (m_pFirstCalc == nullptr || m_NrActiveCalc <= 0 || r != 0) return r;
  ENGINE_LOG(2) << "Processor::m_pFirstCalc->SetOddEvenPixels" << "\n";
  return m_pFirstCalc->SetOddEvenPixels(type, table, n);
}

void CProcessor::Start() {
  if (m_Thread.IsRunning()) {
    ENGINE_LOG(2) << "Warning: Processor::Start, previous thread still running, SHOULD NEVER OCCUR (m_ID " << m_ID
                  << ")" << "\n";
  }
  if (m_NrActiveCalc <= 0) return;
  const std::string name = "SWS.Proc." + std::to_string(m_ID);
  if (!m_Thread.Start(&CProcessor::ReadAndProcess, this, name.c_str(), eOrmThreadPriorityNormal,
                      kThreadStackArgument)) {
    ENGINE_LOG(2) << "Processor: " << m_ID << " thread start failed" << "\n";
  }
}

// ---- The thread -------------------------------------------------------------------------

void CProcessor::ReadAndProcess(void* processor) { static_cast<CProcessor*>(processor)->RunScan(); }

void CProcessor::RunScan() {
  bool failed = false;
  try {
    if (g_iLogLevel > 2) CLog::GetLogNoTime() << "Processor " << m_ID << " STARTED" << "\n";
    m_bLastBufferSeen = false;
    do {
      tBuffer* buffer = m_BufferSystem.AllocateReadBuffer();
      if (buffer == nullptr) {
        // The ring was stopped (Stop, or a stage error further on): no last buffer will
        // come, so the processor ends the stream itself. Not a stage error: no report.
        ENGINE_LOG(0) << "Processor " << m_ID << " stopped before the last buffer" << "\n";
        EndStream();
        break;
      }
      if (!m_bLastBufferSeen) {
        m_bLastBufferSeen = buffer->bLastBuffer;
        if (m_pFirstActiveCalc != nullptr) m_pFirstActiveCalc->Process(buffer);
      }
      m_BufferSystem.SubmitReadBuffer();
    } while (!m_bLastBufferSeen);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    ENGINE_LOG(0) << "ERROR IN PROCESSOR (start) " << m_ID << ", in ReadAndProcess" << "\n";
    EndStream();
    ENGINE_LOG(0) << "ERROR IN PROCESSOR (end) " << m_ID << ", in ReadAndProcess" << "\n";
    // Nobody reads this ring any more: a predecessor waiting for a free buffer gets none
    // and reads on to its own last buffer instead of waiting for ever.
    m_BufferSystem.TryUnlock();
  }
  if (g_iLogLevel > 2) CLog::GetLogNoTime() << "Processor " << m_ID << " STOPPED" << "\n";
  m_bLastBufferSeen = false;
  // The thread layer marks the thread stopped once this body has returned, so nothing
  // of this object is touched after Stop or IsIdle sees it idle.
}

void CProcessor::EndStream() {
  try {
    InjectErrorBuffer();
  } catch (...) {
    try {
      RAISE_ENGINE_ERROR(
          "ERROR : EXCEPTION AGAIN IN ReadAndProcess, client application will probably never receive data, and "
          "seem to be hanging !");
    } catch (...) {
      // Reported; the thread ends.
    }
  }
}

void CProcessor::InjectErrorBuffer() {
  CCalculation* first = m_pFirstCalc;
  if (first == nullptr) return;
  tBuffer* buffer = first->AllocateWriteBuffer();
  // A first stage that writes straight into a stopped ring (the last stage) has no
  // buffer to give: the stop already ends the stream there.
  if (buffer == nullptr) return;
  buffer->bLastBuffer = true;
  buffer->lNrUsed = 0;
  qx::pipeline::MarkBufferError(*buffer, qx::pipeline::kAscStageError);
  first->SubmitWriteBuffer();
  first->Process(buffer);
}

// ---- Running ----------------------------------------------------------------------------

void CProcessor::SetStopWait(QX::IClock* clock, std::int64_t timeoutMs) {
  m_pStopClock = clock;
  m_StopTimeoutMs = timeoutMs;
}

bool CProcessor::Stop() {
  ENGINE_LOG(2) << "About to stop processor: " << m_ID << "\n";
  // The ring is stopped also when this thread has already ended: a stage before it that
  // ended the scan with an error buffer reads on and writes every later line into this
  // ring, which nobody reads any more; once full, that thread waits in it until it stops.
  m_BufferSystem.TryUnlock();
  if (!m_Thread.IsRunning()) {
    ENGINE_LOG(2) << "The processor was already stopped nicely" << "\n";
    return true;
  }
  QX::IClock& clock = m_pStopClock != nullptr ? *m_pStopClock : QX::SystemClock();
  const std::int64_t deadline = clock.NowMs() + m_StopTimeoutMs;
  while (m_Thread.IsRunning() && clock.NowMs() < deadline) clock.SleepMs(kStopPollMs);
  if (!m_Thread.IsRunning()) {
    ENGINE_LOG(2) << "The processor was able to stop nicely after TryUnlock" << "\n";
    return true;
  }
  ENGINE_LOG(0) << "Warning: processor " << m_ID << " did not stop within " << m_StopTimeoutMs
                << " ms (its thread is not killed)" << "\n";
  return false;
}

bool CProcessor::IsIdle() const {
  const bool idle = !m_Thread.IsRunning();
  if (!idle && g_iLogLevel > 1) CLog::GetLog() << "CProcessor::IsIdle (m_ID=" << m_ID << "): " << idle << "\n";
  return idle;
}

// ---- Performance test -------------------------------------------------------------------

double CProcessor::DoPerformanceTest(int n) {
  double sum = 0.0;
  for (CCalculation* stage : m_Calculations) sum += stage->DoPerformanceTest(n);
  return sum;
}

double CProcessor::GetNrPerformanceSeconds(double* start, double* end, bool* done) const {
  if (done != nullptr) *done = true;
  if (m_Calculations.empty()) return 0.0;
  double sum = 0.0;
  double earliest = 0.0, latest = 0.0;
  bool first = true;
  for (CCalculation* stage : m_Calculations) {
    double s = 0.0, e = 0.0;
    bool finished = false;
    sum += stage->GetNrPerformanceSeconds(&s, &e, &finished);
    if (first || s < earliest) earliest = s;
    if (first || e > latest) latest = e;
    first = false;
    if (!finished && done != nullptr) *done = false;
  }
  if (start != nullptr) *start = earliest;
  if (end != nullptr) *end = latest;
  return sum;
}

void CProcessor::PrintPerformanceTest(double totalSeconds) {
  if (g_iLogLevel <= 0) return;
  for (CCalculation* stage : m_Calculations) {
    const double seconds = stage->GetNrPerformanceSeconds(nullptr, nullptr, nullptr);
    const double percent = totalSeconds > 0.0 ? std::trunc(seconds * 1000.0 / totalSeconds) / 10.0 : 0.0;
    CLog::GetLog() << ConvertCalcToString(stage->GetType()) << ": " << seconds << " seconds (" << percent << "%)"
                   << "\n";
  }
}
