// The processing engine's rings, data path, start and stop, and the forwards to its
// processors. The chain itself is built in sws_chain.cpp.

#include "engine/sws.h"

#include <algorithm>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scanner_data.h"

namespace {

// The most records a ring gets from "Corvane.ini": each holds a scanner buffer of up to
// 4 MiB, so this keeps one ring below 256 MiB whatever the file says.
constexpr int kMaxBuffersFromSettings = 64;

// A buffer count from the settings file, kept within 1 to kMaxBuffersFromSettings.
int BufferCountSetting(const char* key) {
  const int value = ReadCorvaneIniFile("BUFFERING_SYSTEM", key, 10);
  const int kept = std::clamp(value, 1, kMaxBuffersFromSettings);
  if (kept != value) {
    ENGINE_LOG(0) << "[BUFFERING_SYSTEM] " << key << " = " << value << " out of range, using " << kept << "\n";
  }
  return kept;
}

// A regular ring of two records holds two of the engine's usual 1 MiB buffers. Smaller
// buffers get as many records as hold those bytes (at most kMaxBuffersFromSettings): a
// ring hands over half its records at a time, so with two records every buffer cost a
// wake and a context switch, which a small buffer's copy cannot pay for.
constexpr int kRegularRingBytes = 2 * 1024 * 1024;

int RegularRingRecords(int bufferSize) {
  if (bufferSize <= 0) return 2;
  return std::clamp(kRegularRingBytes / bufferSize, 2, kMaxBuffersFromSettings);
}

}  // namespace

CSWS::CSWS(CScannerData* data, CSharedMemory* memory)
    : m_BufferSystem("SWS"), m_pScannerData(data), m_pSharedMemory(memory), m_pStageFactory(&BuiltInStages()) {
  m_BufferSystem.SetSharedMemory(memory);
  EmptyReadBuffer();
}

CSWS::~CSWS() {
  Stop();
  for (auto& processor : m_Processors) processor.reset();
  m_Processors.clear();
}

void CSWS::EmptyReadBuffer() {
  m_ReadBuffer = tBuffer{};
  m_bReadRecordHeld = false;
}

void CSWS::SetScanPhysicalWidthAndDpiAllowed(bool allowed) {
  m_bScanPhysicalWidthAndDpiAllowed = allowed;
  ENGINE_LOG(1) << "SetScanPhysicalWidthAndDpiAllowed (SWS): " << allowed << "\n";
}

void CSWS::SetStageFactory(ISWSStageFactory* factory) {
  m_pStageFactory = factory != nullptr ? factory : &BuiltInStages();
}

void CSWS::SetBufferSize(int size) {
  m_BufferSize = size;
  ENGINE_LOG(2) << "SetBufferSize, m_BufferSize : " << size << "\n";
}

void CSWS::Init(CScannerData* data, bool input16Bit, bool calc16Bit, eCalcMode mode, bool* calcAdded,
                eMemoryMode memoryMode) {
  int startBuffers = 10;
  int endBuffers = 10;
  if (ReadCorvaneIniFile("BUFFERING_SYSTEM", "OVERRULE", 0) == 1) {
    startBuffers = BufferCountSetting("NR_START_BUFFERS");
    endBuffers = BufferCountSetting("NR_END_BUFFERS");
  }
  int size = m_BufferSize;
  switch (memoryMode) {
    case eRegular:
      if (!m_bScanPhysicalWidthAndDpiAllowed) startBuffers = endBuffers = RegularRingRecords(size);
      break;
    case eLight:
      startBuffers = endBuffers = 1;
      break;
    case eZero:
      startBuffers = endBuffers = 0;
      size = 0;
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled memory mode");
  }
  ENGINE_LOG(2) << "StartBuffers, Nr : " << startBuffers << ", Size : " << size << "\n";
  ENGINE_LOG(2) << "EndBuffers, Nr : " << endBuffers << ", Size : " << size << "\n";
  ENGINE_LOG(2) << "SWS::m_BufferSystem.Init" << "\n";
  m_BufferSystem.Init(data, false, mode, true, endBuffers, size);

  bool chain16Bit = false;
  for (auto& processor : m_Processors) {
    ENGINE_LOG(2) << "--NEXT PROCESSOR : " << processor->GetID() << "\n";
    processor->Init(data, input16Bit, calc16Bit, &chain16Bit, mode, startBuffers, size, calcAdded,
                    m_pSharedMemory, memoryMode);
  }
}

bool CSWS::EnableCalculations(bool* active) {
  bool any = false;
  for (auto& processor : m_Processors) any = processor->EnableCalculations(active) || any;
  return any;
}

void CSWS::ReinitCalculations() {
  for (auto& processor : m_Processors) processor->ReinitCalculations();
}

void CSWS::DoBlur(bool blur) {
  for (auto& processor : m_Processors) processor->DoBlur(blur);
}

void CSWS::Reinit(bool input16Bit, bool calc16Bit, eCalcMode mode, bool* active, eMemoryMode memoryMode) {
  if (m_pFirstProcessor == nullptr || active == nullptr) return;
  bool chain16Bit = false;
  for (auto& processor : m_Processors) {
    ENGINE_LOG(2) << "--NEXT PROCESSOR : " << processor->GetID() << "\n";
    processor->Reinit(input16Bit, calc16Bit, &chain16Bit, mode, active, memoryMode);
  }
  // From the end: a processor without an active stage is bridged over.
  CUnit* next = &m_BufferSystem;
  for (auto it = m_Processors.rbegin(); it != m_Processors.rend(); ++it) {
    if ((*it)->GetNrActiveCalc() <= 0) continue;
    (*it)->SetSuccessor(next);
    next = it->get();
  }
}

int CSWS::SetupForScan(CImPar* parameters, CLineMask* mask) {
  EmptyReadBuffer();
  if (m_pFirstProcessor != nullptr && !m_bBypass) {
    ENGINE_LOG(2) << "SWS::m_pFirstProcessor->SetupForScan" << "\n";
    return m_pFirstProcessor->SetupForScan(parameters, mask);
  }
  ENGINE_LOG(2) << "SWS::m_BufferSystem->SetupForScan" << "\n";
  return m_BufferSystem.SetupForScan(parameters, mask);
}

int CSWS::QuickSetupForScan() {
  EmptyReadBuffer();
  if (m_pFirstProcessor != nullptr && !m_bBypass) {
    ENGINE_LOG(2) << "SWS::m_pFirstProcessor->QuickSetupForScan" << "\n";
    return m_pFirstProcessor->QuickSetupForScan();
  }
  ENGINE_LOG(2) << "SWS::m_BufferSystem->QuickSetupForScan" << "\n";
  return m_BufferSystem.QuickSetupForScan();
}

int CSWS::SetOddEvenPixels(eOddEvenPixels order, unsigned char* list, int count) {
  if (m_pFirstProcessor != nullptr && !m_bBypass) {
    ENGINE_LOG(2) << "SWS::m_pFirstProcessor->SetOddEvenPixels" << "\n";
    return m_pFirstProcessor->SetOddEvenPixels(order, list, count);
  }
  ENGINE_LOG(2) << "SWS::m_BufferSystem->SetOddEvenPixels" << "\n";
  return m_BufferSystem.SetOddEvenPixels(order, list, count);
}

void CSWS::SetMaxNrLines(int n) {
  for (auto& processor : m_Processors) processor->SetMaxNrLines(n);
  m_BufferSystem.UseMaxNrBuffer(n > 0 ? 1 : -1);
}

void CSWS::SetCalcPars(tCalcPars* pars) {
  for (auto& processor : m_Processors) processor->SetCalcPars(pars);
}

void CSWS::Notify(eNotification item) {
  for (auto& processor : m_Processors) processor->Notify(item);
}

void CSWS::SetGammaBuffer(unsigned char* table, int length, ePrecision precision) {
  for (auto& processor : m_Processors) processor->SetGammaBuffer(table, length, precision);
}

void CSWS::GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last) {
  for (auto& processor : m_Processors) processor->GetProcessedInfo(first, last);
}

void CSWS::SetPadding(ePaddingType type, eSide side, int bytes) {
  for (auto& processor : m_Processors) processor->SetPadding(type, side, bytes);
}

int CSWS::GetPadding(ePaddingType type, eSide side) {
  int value = -1;
  for (auto& processor : m_Processors) value = processor->GetPadding(type, side);
  return value;
}

void CSWS::GetInputParameters(CImPar* parameters) {
  if (!m_Processors.empty()) m_Processors.front()->GetInputParameters(parameters);
}

void CSWS::GetOutputParameters(CImPar* parameters) {
  if (!m_Processors.empty()) m_Processors.back()->GetOutputParameters(parameters);
}

void CSWS::ResetBufferSystem() {
  m_BufferSystem.ResetBufferSystem();
  for (auto& processor : m_Processors) processor->ResetBufferSystem();
}

void CSWS::Bypass(bool bypass) {
  m_bBypass = bypass;
  ENGINE_LOG(2) << "  Bypass all calculations: " << bypass << "\n";
}

bool CSWS::CheckForArea(int camera, eAreaType type) {
  int start = 0;
  int end = 0;
  m_pScannerData->GetPhysicalArea(camera, type, &start, &end);
  return start >= 0 && end >= 0;
}

void CSWS::Print() {
  ENGINE_LOG(2) << "SWS" << "\n";
  if (m_pFirstProcessor != nullptr) m_pFirstProcessor->Print();
}

void CSWS::Start() {
  if (m_bBypass) return;
  for (auto& processor : m_Processors) {
    if (processor->GetNrActiveCalc() <= 0) continue;
    processor->Start();
    // A processor whose thread did not start would leave the data retriever waiting for
    // a ring nobody empties.
    if (processor->IsIdle()) {
      Stop();
      RAISE_ENGINE_ERROR("Processor thread could not be started");
    }
  }
}

tBuffer* CSWS::AllocateWriteBuffer() {
  if (m_pFirstProcessor != nullptr && !m_bBypass) return m_pFirstProcessor->AllocateWriteBuffer();
  return m_BufferSystem.AllocateWriteBuffer();
}

void CSWS::SubmitWriteBuffer() {
  if (m_pFirstProcessor != nullptr && !m_bBypass) {
    m_pFirstProcessor->SubmitWriteBuffer();
  } else {
    m_BufferSystem.SubmitWriteBuffer();
  }
}

tBuffer* CSWS::AllocateReadBuffer() {
  // A record taken and not yet given back is the reader's until it has read it all.
  if (m_bReadRecordHeld) return &m_ReadBuffer;
  const tBuffer* record = nullptr;
  try {
    record = m_BufferSystem.AllocateReadBuffer();
  } catch (...) {
    RAISE_ENGINE_ERROR("Exception caught");
  }
  if (record == nullptr) return nullptr;  // the engine was stopped
  const int nr = m_ReadBuffer.Nr;
  m_ReadBuffer = *record;
  m_ReadBuffer.Nr = nr;
  m_bReadRecordHeld = true;
  return &m_ReadBuffer;
}

void CSWS::SubmitReadBuffer(int taken) {
  if (!m_bReadRecordHeld) return;  // nothing was handed out
  if (taken < 0 || taken > m_ReadBuffer.lNrUsed) {
    // The record stays taken until the next reset; what is left of it is not handed out
    // again, so a reader that goes on reads nothing from it instead of beyond it.
    m_ReadBuffer.lNrUsed = 0;
    RAISE_ENGINE_ERROR("Read more than was available");
  }
  m_ReadBuffer.lNrUsed -= taken;
  if (m_ReadBuffer.lNrUsed == 0) {
    m_bReadRecordHeld = false;
    m_BufferSystem.SubmitReadBuffer();
  } else {
    m_ReadBuffer.pData += taken;
  }
}

bool CSWS::Stop() {
  // The output ring first, then the processors from the last to the first: a processor
  // waiting for room in its successor's ring is released only when that ring is stopped.
  m_BufferSystem.TryUnlock();
  bool all = true;
  for (auto it = m_Processors.rbegin(); it != m_Processors.rend(); ++it) {
    if (!(*it)->Stop()) all = false;
  }
  if (!all) ENGINE_LOG(0) << "Not all stopped" << "\n";
  return all;
}

bool CSWS::IsIdle() {
  bool idle = true;
  for (auto& processor : m_Processors) idle = processor->IsIdle() && idle;
  return idle;
}

double CSWS::DoPerformanceTest(int n) {
  double total = 0.0;
  for (auto& processor : m_Processors) total += processor->DoPerformanceTest(n);
  return total;
}

double CSWS::GetNrPerformanceSeconds(double* start, double* end, bool* done) {
  *done = true;
  double total = 0.0;
  bool spanSet = false;
  for (auto& processor : m_Processors) {
    double s = 0.0;
    double e = 0.0;
    bool d = false;
    total += processor->GetNrPerformanceSeconds(&s, &e, &d);
    if (!d) *done = false;
    if (s == 0.0 || e == 0.0) continue;
    if (!spanSet) {
      *start = s;
      *end = e;
      spanSet = true;
    } else {
      *start = std::min(*start, s);
      *end = std::max(*end, e);
    }
  }
  return total;
}

void CSWS::PrintPerformanceTest(double seconds) {
  for (auto& processor : m_Processors) processor->PrintPerformanceTest(seconds);
}
