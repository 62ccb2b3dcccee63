// The set-up manager's core: construction, the engine's start-up, notifications, the
// forwards to the engine and the small switches.

#include <cstring>

#include "access/models/conf_mgr.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "engine/sws_manager.h"
#include "runtime/port_functions.h"

namespace {

// Gives the platform's Sleep the signature of tSleep, so that the constructor can install it as
// the default wait. The count is cast to unsigned, so a negative value would become a very long
// sleep.
void SleepMilliseconds(int milliseconds) { Sleep(static_cast<unsigned int>(milliseconds)); }

// Copies a path into one of the manager's 400-character fields; one that does not fit
// whole is refused rather than cut into another name.
void CopyPath(char (&field)[400], const char* path) {
  if (path == nullptr) RAISE_ENGINE_ERROR("No file path");
  // The array is taken by reference, so sizeof is the full 400 and not a pointer's size. The
  // terminator needs one place: 399 characters fit, 400 are refused.
  if (std::strlen(path) >= sizeof field) RAISE_ENGINE_ERROR("File path too long");
  std::strcpy(field, path);
}

}  // namespace

CSWS_Manager::CSWS_Manager(CSharedMemory* memory, CScannerData* data, CLineMask* mask, eMemoryMode memoryMode,
                           CConfMgr* conf, bool useFirstMode)
    : m_pScannerData(data), m_pConfMgr(conf), m_pLineMask(mask), m_pSharedMemory(memory),
      m_fpSleep(&SleepMilliseconds) {
  m_NrProcessors = GetNrPracticalProcessors();
  ENGINE_LOG(2) << "Eventual m_NrProcessors instances: " << m_NrProcessors << "\n";
  if (data != nullptr) {
    m_bScannerDataGiven = true;
    if (conf != nullptr) data->SetPrescanDpi(conf->GetRestrictedDpiX(100));
  }
  m_bLineMaskGiven = mask != nullptr;
  if (mask == nullptr) {
    m_pOwnLineMask = std::make_unique<CLineMask>();
    m_pLineMask = m_pOwnLineMask.get();
  }
  m_MemoryMode = memoryMode;
  m_bUseFirstMode = useFirstMode;
  m_bIsConverting = false;
  // ResetMembers leaves the processor count, memory mode, first-mode flag and both "given" flags
  // alone, so the values set above survive it.
  ResetMembers();
}

// The engine goes first: its threads are stopped and its stages gone before the scanner
// data and line mask they read.
CSWS_Manager::~CSWS_Manager() {
  m_SpeedReqs.clear();
  // After Init this points into the object that the next line frees, so it is cleared first. An
  // engine handed in with SetEngine is not deleted here.
  m_pEngine = nullptr;
  m_pSWS.reset();
  m_pOwnScannerData.reset();
  m_pOwnLineMask.reset();
}

// Clears m_bSWSInited but keeps m_pSWS and m_pEngine. Run after Init, it would leave an engine
// that Notify no longer reaches and that a new Init refuses to replace.
void CSWS_Manager::ResetMembers() {
  m_bInput16Bit = m_bCalc16Bit = false;
  m_BufferSize = -1;
  m_RememberedModeIndex = -1;
  m_bScanPhysicalWidthAndDpiAllowed = false;
  m_bStitchedImageRequested = true;
  m_bAllRealPixelsRequested = false;
  m_bShowNonImagePixels = false;
  InitAddList(m_CalcAdded, false);
  InitAddList(m_CalcFunctional, false);
  InitAddList(m_ActiveCalcs, false);
  InitEnableCalc(m_CalcPermanentEnableList, eFE);
  InitEnableCalc(m_CalcVolatileEnableList, eFD);
  m_NrLinesAdded = 0;
  m_NrCam = 0;
  m_ModeToUse = -1;
  m_bSWSInited = false;
  m_PaddingPixels[eLeft] = m_PaddingPixels[eRight] = 0;
  m_BitModesToUse = {{2, 0}, {5, 0}};
  m_BitModesAvailable = {{2, 8}, {5, 24}};
  m_MinSetWindowSize = m_MaxSetWindowSize = 0;
  m_SpeedReqs.clear();
  m_FilePath48BitTiff[0] = m_FilePath48BitTiff_ICC[0] = '\0';
  m_FilePath48BitTiff_UseBigTiff = false;
  m_bHasNeutralBWPoints = false;
  m_bBrailleBottomTurnOfTop = m_bBrailleTopTurnOfBottom = false;
  m_LightOff = 0;

  CImPar& p = m_ScanParameters;
  for (int* field : {&ScanPar::Width(p), &ScanPar::OffsetX(p), &ScanPar::OffsetY(p), &ScanPar::DpiX(p),
                     &ScanPar::DpiY(p), &ScanPar::ColorsPerPixel(p), &ScanPar::BytesPerLine(p),
                     &ScanPar::Height(p)}) {
    *field = -1;
  }
  ScanPar::OutputType(p) = eStitched;
  ScanPar::ColorSpace(p) = esRGB;
  // The in and out points are equal at both ends, 0 to 0 and 255 to 255, so a straight line
  // through them leaves a value such as 128 unchanged.
  for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) {
    ScanPar::BWPoint(p, ch, ScanPar::eBP_In) = 0;
    ScanPar::BWPoint(p, ch, ScanPar::eBP_Out) = 0;
    ScanPar::BWPoint(p, ch, ScanPar::eWP_In) = 255;
    ScanPar::BWPoint(p, ch, ScanPar::eWP_Out) = 255;
  }
}

// Without scanner data from the caller, this must run before Init, which raises on a null pointer
// instead of making the data itself. m_bScannerDataGiven stays false for data made here, which
// SetPadding depends on.
CScannerData* CSWS_Manager::GetScannerRef() {
  if (m_pScannerData == nullptr) {
    m_pOwnScannerData = std::make_unique<CScannerData>(this);
    m_pScannerData = m_pOwnScannerData.get();
  }
  return m_pScannerData;
}

void CSWS_Manager::Init(CScannerData*, bool input16Bit, bool calc16Bit, eCalcMode mode) {
  m_bInput16Bit = input16Bit;
  m_bCalc16Bit = calc16Bit;
  m_CalcMode = mode;
  ENGINE_LOG(1) << "CSWS_Manager::Init" << "\n";
  ENGINE_LOG(1) << "  m_bInput16Bit: " << input16Bit << "\n";
  ENGINE_LOG(1) << "  m_bCalc16Bit:  " << calc16Bit << "\n";
  ENGINE_LOG(1) << "  m_CalcMode:  " << static_cast<int>(mode) << " (0 = normal, 1 = SSE2)" << "\n";
  if (mode <= 0) RAISE_ENGINE_ERROR("Only SSE2 calculations allowed");
  if (m_pSWS != nullptr) RAISE_ENGINE_ERROR("Sws already inited");
  if (m_pScannerData == nullptr) RAISE_ENGINE_ERROR("Error: m_pScannerData not yet initialised");

  m_NrCam = m_pScannerData->GetNrCam();
  if (m_ScanParameters.GetNrCam() > 0) m_ScanParameters.DeleteAll();
  m_ScanParameters.SetNrCam(m_NrCam);

  // The engine is built in a local and moved to the member only once its own Init has returned. An
  // exception on the way frees it and leaves m_pSWS null, so Init can be tried again.
  auto engine = std::make_unique<CSWS>(m_pScannerData, m_pSharedMemory);
  // SetStageFactory only stores its pointer, so a factory set after this point does not reach this
  // engine. The width switch differs: its setter also forwards later changes.
  engine->SetStageFactory(m_pStageFactory);
  engine->SetScanPhysicalWidthAndDpiAllowed(m_bScanPhysicalWidthAndDpiAllowed);
  engine->SetUseLiveAlignmentV2(m_pConfMgr != nullptr && m_pConfMgr->UseLiveAlignmentV2());
  // The constructor's figure is only the request; the count the engine returns replaces it.
  m_NrProcessors = engine->AddProcessorsAndCalculations(m_NrProcessors, m_CalcAdded);
  InitLineMask();
  engine->SetBufferSize(m_BufferSize);
  engine->Init(m_pScannerData, input16Bit, calc16Bit, mode, m_CalcAdded, m_MemoryMode);
  m_pSWS = std::move(engine);
  m_pEngine = m_pSWS.get();

  // Must be set before the calls below, because Notify returns at once while it is false and the
  // closing eMode notification would be lost.
  m_bSWSInited = true;
  if (m_bUseFirstMode) SetUseMode(m_pScannerData->GetModeByIndex(0));
  CheckForFunctionality();
  Notify(eMode);
}

// Returns string literals, so the caller frees nothing. An unknown item gets a text instead of an
// error, because Notify logs the name before its own switch rejects the item.
const char* CSWS_Manager::NoficationString(eNotification item) {
  switch (item) {
    case eCSCMatrix:
      return "eCSCMatrix";
    case eAreas:
      return "eAreas";
    case eMode:
      return "eMode";
    case eRandomStitchLimits:
      return "eRandomStitchLimits";
    case eCameraCoarseDelay:
      return "eCameraCoarseDelay";
    case eCameraFineDelay:
      return "eCameraFineDelay";
    case eStitchValues:
      return "eStitchValues";
    case eLinearityPoints:
      return "eLinearityPoints";
    case eDummyPatchRef:
      return "eDummyPatchRef";
  }
  return "error in notification";
}

void CSWS_Manager::Notify(eNotification item) {
  if (m_pEngine == nullptr || !m_bSWSInited) return;
  ENGINE_LOG(2) << "   *** Notification of item: " << NoficationString(item) << "\n";
  switch (item) {
    case eAreas:
    case eDummyPatchRef:
      // Worked out afresh on both items, so the stage can also become non-functional again: added
      // but with uncalibrated patches gives false, and a stage that was not added stays false
      // whatever the patches say.
      m_CalcFunctional[eLGO] = m_CalcAdded[eLGO] && m_pScannerData->BasicPatchesCalibrated();
      break;
    // These items change nothing in the manager itself. They are listed so that the default branch
    // catches only unknown values, which raise before the engine hears of them.
    case eCSCMatrix:
    case eMode:
    case eRandomStitchLimits:
    case eCameraCoarseDelay:
    case eCameraFineDelay:
    case eStitchValues:
    case eLinearityPoints:
      break;
    default:
      ENGINE_LOG(0) << "Unhandled notification item: " << NoficationString(item) << "\n";
      RAISE_ENGINE_ERROR("Unhandled notification item");
  }
  // Converting recorded data in the regular memory mode keeps the stages' state.
  if (m_MemoryMode == eRegular && m_bIsConverting) return;
  m_pEngine->Notify(item);
}

// This and the buffer forwards below go through m_pSWS, not m_pEngine, so a double from SetEngine
// is not called. Before Init the answer is 0, which therefore does not show that an engine did
// anything.
int CSWS_Manager::QuickSetupForScan() { return m_pSWS != nullptr ? m_pSWS->QuickSetupForScan() : 0; }

int CSWS_Manager::SetOddEvenPixels(eOddEvenPixels order, unsigned char* table, int length) {
  return m_pSWS != nullptr ? m_pSWS->SetOddEvenPixels(order, table, length) : 0;
}

void CSWS_Manager::Start() {
  ENGINE_LOG(2) << "CSWS_Manager::Start" << "\n";
  if (m_pSWS != nullptr) m_pSWS->Start();
}

// Null before Init, so the caller must test the pointer before filling the buffer and handing it
// on with SubmitWriteBuffer.
tBuffer* CSWS_Manager::AllocateWriteBuffer() { return m_pSWS != nullptr ? m_pSWS->AllocateWriteBuffer() : nullptr; }

void CSWS_Manager::SubmitWriteBuffer() {
  if (m_pSWS != nullptr) m_pSWS->SubmitWriteBuffer();
}

tBuffer* CSWS_Manager::AllocateReadBuffer() { return m_pSWS != nullptr ? m_pSWS->AllocateReadBuffer() : nullptr; }

void CSWS_Manager::SubmitReadBuffer(int taken) {
  if (m_pSWS != nullptr) m_pSWS->SubmitReadBuffer(taken);
}

void CSWS_Manager::Stop() {
  ENGINE_LOG(2) << "CSWS_Manager::Stop" << "\n";
  if (m_pSWS != nullptr && !m_pSWS->Stop()) RAISE_ENGINE_ERROR("Not all stopped");
}

// No engine counts as idle, so a caller waiting for idleness before Init does not wait forever.
bool CSWS_Manager::IsIdle() {
  ENGINE_LOG(2) << "CSWS_Manager::IsIdle" << "\n";
  return m_pSWS == nullptr || m_pSWS->IsIdle();
}

void CSWS_Manager::Bypass(bool bypass) {
  if (m_pSWS != nullptr) m_pSWS->Bypass(bypass);
}

void CSWS_Manager::ResetBufferSystem() {
  if (m_pSWS != nullptr) m_pSWS->ResetBufferSystem();
}

// Without an engine neither structure is written, so the caller should fill them with defaults
// first.
void CSWS_Manager::GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last) {
  if (m_pSWS != nullptr) m_pSWS->GetProcessedInfo(first, last);
}

void CSWS_Manager::SetGammaBuffer(unsigned char* table, int length, ePrecision precision) {
  if (m_pSWS != nullptr) m_pSWS->SetGammaBuffer(table, length, precision);
}

void CSWS_Manager::GetInputParameters(CImPar* parameters) {
  if (m_pEngine != nullptr) m_pEngine->GetInputParameters(parameters);
}

void CSWS_Manager::GetOutputParameters(CImPar* parameters) {
  if (m_pEngine != nullptr) m_pEngine->GetOutputParameters(parameters);
}

// The line mask is told only when the scanner data came in through the constructor; with data made
// by GetScannerRef, only the engine gets the padding.
void CSWS_Manager::SetPadding(ePaddingType type, eSide side, int bytes) {
  if (m_pSWS != nullptr) m_pSWS->SetPadding(type, side, bytes);
  if (m_bScannerDataGiven) m_pLineMask->SetPadding(type, side, bytes);
}

int CSWS_Manager::GetPadding(ePaddingType type, eSide side) {
  return m_pEngine != nullptr ? m_pEngine->GetPadding(type, side) : 0;
}

// Only stores the size. Init passes it to the engine, so a call after Init changes what
// GetBufferSize reports but not the running engine.
void CSWS_Manager::SetBufferSize(int size) {
  m_BufferSize = size;
  ENGINE_LOG(2) << "SetBufferSize, m_BufferSize : " << size << "\n";
}

int CSWS_Manager::GetNrLinesLostInConversion() const {
  ENGINE_LOG(2) << "m_NrLinesAdded: " << m_NrLinesAdded << "\n";
  return m_NrLinesAdded;
}

void CSWS_Manager::SetShowNonImagePixels(bool show) {
  m_bShowNonImagePixels = show;
  ENGINE_LOG(2) << "  SetShowNonImagePixels: " << show << "\n";
}

void CSWS_Manager::SetScanPhysicalWidthAndDpiAllowed(bool allowed) {
  m_bScanPhysicalWidthAndDpiAllowed = allowed;
  ENGINE_LOG(1) << "SetScanPhysicalWidthAndDpiAllowed: " << allowed << "\n";
  if (m_pSWS != nullptr) m_pSWS->SetScanPhysicalWidthAndDpiAllowed(allowed);
}

eScanMode CSWS_Manager::GetScanMode() { return ConvertColorsPerPixelToScanMode(ScanPar::ColorsPerPixel(m_ScanParameters)); }

eScanMode CSWS_Manager::ConvertColorsPerPixelToScanMode(int colorsPerPixel) {
  if (colorsPerPixel == eOneColor) return eGrayTone;
  if (colorsPerPixel == eThreeColors) return eColorTone;
  RAISE_ENGINE_ERROR("Unknown eColorsPerPixel value");
}

// The list must hold NR_CALCULATIONS entries. Call this before Init, which gives m_CalcAdded to
// the engine. Functional starts equal to added; Notify can later change the eLGO entry.
void CSWS_Manager::AddCalculations(const bool* list) {
  for (int i = 0; i < NR_CALCULATIONS; ++i) m_CalcAdded[i] = m_CalcFunctional[i] = list[i];
  LogCalcList(m_CalcAdded);
}

void CSWS_Manager::GetUseMode(int* dpi) const {
  *dpi = m_ModeToUse;
  ENGINE_LOG(2) << "  GetUseMode: " << m_ModeToUse << "\n";
}

// Scanner data and line mask each keep their own applied index, and the two must agree: 1 in one
// and 0 in the other raises, so a mask for another mode is not used unnoticed.
int CSWS_Manager::GetAppliedModeIndex() {
  const int index = GetScannerRef()->GetAppliedModeIndex();
  if (index != m_pLineMask->GetAppliedModeIndex()) {
    RAISE_ENGINE_ERROR("Unequal modes for m_pScannerData and m_pLineMask");
  }
  return index;
}

// There is one slot, so a second call overwrites the first. Until the first call it holds -1,
// which ReSetMode would pass on as it is.
void CSWS_Manager::RememberMode() { m_RememberedModeIndex = GetAppliedModeIndex(); }

void CSWS_Manager::ReSetMode() { ApplyModeByIndex(m_RememberedModeIndex); }

void CSWS_Manager::SetFilePath48BitTiff(const char* path) {
  // The copy comes before the log line because it rejects null and overlong paths; after a refusal
  // the field keeps its former path.
  CopyPath(m_FilePath48BitTiff, path);
  ENGINE_LOG(2) << "m_FilePath48BitTiff: " << path << "\n";
}

void CSWS_Manager::SetFilePath48BitTiff_ICC(const char* path) {
  CopyPath(m_FilePath48BitTiff_ICC, path);
  ENGINE_LOG(2) << "m_FilePath48BitTiff_ICC: " << path << "\n";
}

void CSWS_Manager::SetFilePath48BitTiff_UseBigTiff(bool use) {
  m_FilePath48BitTiff_UseBigTiff = use;
  ENGINE_LOG(2) << "m_FilePath48BitTiff_UseBigTiff: " << (use ? "true" : "false") << "\n";
}

void CSWS_Manager::ScanBrailleBottomTurnOfTop() {
  m_bBrailleBottomTurnOfTop = true;
  ENGINE_LOG(2) << "ScanBrailleBottomTurnOfTop requested" << "\n";
}

void CSWS_Manager::ScanBrailleTopTurnOfBottom() {
  m_bBrailleTopTurnOfBottom = true;
  ENGINE_LOG(2) << "ScanBrailleTopTurnOfBottom requested" << "\n";
}

// In the eRegular memory mode, Notify stops forwarding while this is true. Those notifications are
// dropped, not queued, so switching back to false does not replay them.
void CSWS_Manager::IsConverting(bool converting) {
  m_bIsConverting = converting;
  ENGINE_LOG(2) << "IsConverting: " << converting << " (" << m_MemoryMode << ")" << "\n";
}

namespace {

// Polls of the performance figures, 100 ms apart, before the test counts as hung.
constexpr int kPerformancePolls = 600;
constexpr int kPerformanceLines = 5000;

}  // namespace

// Overwrites the scan parameters and the volatile enable list and does not restore them, so a real
// scan afterwards needs its own set-up.
void CSWS_Manager::DoPerformanceTest(int n) {
  ENGINE_LOG(0) << "" << "\n";
  ENGINE_LOG(0) << "---PREPARATION PERFORMANCE TEST---" << "\n";
  ENGINE_LOG(0) << "" << "\n";
  if (m_pSWS == nullptr) RAISE_ENGINE_ERROR("sws not yet inited");
  InitEnableCalc(m_CalcVolatileEnableList, eFE);
  CImPar& p = m_ScanParameters;
  const int optical = m_pScannerData->GetOpticalResolution();
  ScanPar::DpiX(p) = ScanPar::DpiY(p) = ScanPar::RequestedDpiX(p) = ScanPar::RequestedDpiY(p) = optical;
  ScanPar::ColorsPerPixel(p) = 3;
  ScanPar::Width(p) = 21600;
  ScanPar::OffsetY(p) = 0;
  ScanPar::BytesPerSample(p) = 1;
  ScanPar::Height(p) = 0;
  ScanPar::ColorSpace(p) = esRGB;
  ScanPar::SaturationLevel(p) = 100;
  m_pLineMask->MakeDefaultListOfIndices();
  SetupForScan(-1, eOE_PerCamera);

  // Read only after SetupForScan: nothing above sets it, and its start-up value is -1.
  const int bytesPerLine = ScanPar::BytesPerLine(p);
  ENGINE_LOG(0) << "---START PERFORMANCE TEST---" << "\n";
  ENGINE_LOG(0) << "  in RELEASE mode" << "\n";
  ENGINE_LOG(0) << "Nr Lines per calculation: " << kPerformanceLines << "\n";
  ENGINE_LOG(0) << "Nr bytes per line: " << bytesPerLine << "\n";
  m_pSWS->DoPerformanceTest(n);
  // Polling starts after five seconds when n is above 0, and at once otherwise. The first query
  // stands before the loop, so a finished test costs no further wait.
  if (n > 0) m_fpSleep(5000);
  double start = 0.0;
  double end = 0.0;
  bool done = false;
  double seconds = m_pSWS->GetNrPerformanceSeconds(&start, &end, &done);
  // The stages report when they finished; one that never does must not hold the caller.
  for (int poll = 0; !done; ++poll) {
    // Tested before the sleep, so the error comes after 600 waits of 100 ms, about 60 s, plus the
    // five seconds above when n is positive.
    if (poll == kPerformancePolls) RAISE_ENGINE_ERROR("Performance test did not finish");
    m_fpSleep(100);
    seconds = m_pSWS->GetNrPerformanceSeconds(&start, &end, &done);
  }
  // The figures go only to the log; at level 0 the test still runs but its result is dropped.
  if (g_iLogLevel > 0) {
    m_pSWS->PrintPerformanceTest(end - start);
    ENGINE_LOG(0) << "TotNrSeconds: " << end - start << "\n";
    ENGINE_LOG(0) << "TotNrPerformanceSeconds: " << seconds << "\n";
    // Uses the engine's own seconds, not the end - start span logged above. With 64,800 bytes per
    // line, 5000 lines are 324,000,000 bytes; in 2 seconds that gives about 154.5 MB/s.
    ENGINE_LOG(0) << "MB/s: " << bytesPerLine * static_cast<double>(kPerformanceLines) / (seconds * 1024 * 1024)
                  << "\n";
    ENGINE_LOG(0) << "---END PERFORMANCE TEST---" << "\n";
  }
}
