#pragma once

// CSWS_Manager: the set-up manager of one engine instance. It owns the processing engine
// (CSWS), starts it (Init), passes notifications and buffer traffic on to it and runs the
// performance test (sws_manager.cpp); it decides which sensor pixels the scanner
// transfers for a scan (the line mask, sws_manager_line_mask.cpp), turns that into the
// Control-RAM bitmap with its padding and lost pixels (sws_manager_control_ram.cpp),
// takes the application's black and white points and writes the scan-settings lines
// (sws_manager_settings.cpp).
//
// The scan's parameters, the active stages and the display switches are set by the
// manager's set-window and mode-choice steps before a scan; the engine answers the
// set-up's calls through ISWSParameters (the engine itself once Init made it, or a test
// double handed in with SetEngine).
//
// Threads: construction, Init, set-up and notifications arrive one at a time; the write
// pair runs on the data retriever's thread and the read pair on the READ thread, which
// the manager only forwards (the engine's rings synchronise them).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/models/image_parameters.h"
#include "command/set_window_parms.h"
#include "engine/engine_unit.h"
#include "engine/engine_vocabulary.h"
#include "engine/line_mask.h"
#include "engine/scanner_data.h"

class CConfMgr;
class CScannerData;
class CSWS;
class ISWSStageFactory;
struct tCalcPars;
struct tProcessedInfo;
enum ePrecision : int;

// What the manager asks of the processing engine. Without an engine the parameter blocks
// are left untouched and the engine adds no padding.
class ISWSParameters {
 public:
  virtual ~ISWSParameters() = default;
  virtual void GetInputParameters(CImPar* parameters) = 0;
  virtual void GetOutputParameters(CImPar* parameters) = 0;
  virtual int GetPadding(ePaddingType type, eSide side) = 0;

  // The scan set-up's calls (set window, active stages, SetupForScan).
  virtual void ReinitCalculations() = 0;
  virtual void Reinit(bool input16Bit, bool calc16Bit, eCalcMode mode, bool* active, eMemoryMode memoryMode) = 0;
  // Whether any stage is active afterwards.
  virtual bool EnableCalculations(bool* active) = 0;
  virtual void DoBlur(bool blur) = 0;
  virtual int SetupForScan(CImPar* parameters, CLineMask* mask) = 0;
  virtual void SetMaxNrLines(int lines) = 0;
  virtual void SetCalcPars(tCalcPars* pars) = 0;
  virtual void Notify(eNotification item) = 0;
};

class CSWS_Manager : public CUnit, public IScannerDataListener {
 public:
  // A SET WINDOW image composition (2 gray, 5 colour) with its bits per pixel.
  struct tBitMode {
    int ScanMode;
    int Bits;
    bool operator==(const tBitMode&) const = default;
  };
  struct tSpeedReqs {
    int dpi;
    int Speed_1200;
    eScanMode ScanMode;
  };

  // ---- Start-up, engine and forwards (sws_manager.cpp) ----
  // The shared memory, model configuration and a given scanner data or line mask stay
  // the caller's; without a line mask the manager makes its own, without scanner data it
  // makes one at the first GetScannerRef. useFirstMode forces the first optical mode at
  // Init.
  CSWS_Manager(CSharedMemory* memory, CScannerData* data, CLineMask* mask, eMemoryMode memoryMode,
               CConfMgr* conf, bool useFirstMode);
  ~CSWS_Manager() override;
  CSWS_Manager(const CSWS_Manager&) = delete;
  CSWS_Manager& operator=(const CSWS_Manager&) = delete;

  using CUnit::Init;
  // Creates and starts the engine once: raises "Only SSE2 calculations allowed" for a
  // mode of 0 or less, "Sws already inited" the second time and "Error: m_pScannerData not
  // yet initialised" without scanner data. The scanner-data argument is not used.
  void Init(CScannerData* unused, bool input16Bit, bool calc16Bit, eCalcMode mode);
  CScannerData* GetScannerRef();
  CLineMask* GetLineMaskRef() { return m_pLineMask; }
  CSWS* GetSWS() const { return m_pSWS.get(); }
  // The engine the set-up talks to; Init sets it to the engine it makes. Tests of the
  // set-up alone hand in a double.
  void SetEngine(ISWSParameters* engine) { m_pEngine = engine; }
  // Where the engine's stages come from (null: the built-in ones); set before Init.
  void SetStageFactory(ISWSStageFactory* factory) { m_pStageFactory = factory; }

  // Ignored until Init completed; "Unhandled notification item" for an unknown item.
  void Notify(eNotification item) override;
  static const char* NoficationString(eNotification item);

  int QuickSetupForScan() override;
  int SetOddEvenPixels(eOddEvenPixels order, unsigned char* table, int length) override;
  void Start() override;
  tBuffer* AllocateWriteBuffer() override;
  void SubmitWriteBuffer() override;
  tBuffer* AllocateReadBuffer() override;
  using CUnit::SubmitReadBuffer;
  void SubmitReadBuffer(int taken);
  // Raises "Not all stopped" when a processor thread did not end within its bound.
  void Stop();
  bool IsIdle();
  void Bypass(bool bypass);
  void ResetBufferSystem();
  void GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last);
  void SetGammaBuffer(unsigned char* table, int length, ePrecision precision);

  void GetInputParameters(CImPar* parameters);
  void GetOutputParameters(CImPar* parameters);
  void GetCurrentScanParameters(CImPar* parameters) { *parameters = m_ScanParameters; }
  void SetPadding(ePaddingType type, eSide side, int bytes);
  int GetPadding(ePaddingType type, eSide side);
  void SetBufferSize(int size);
  void GetBufferSize(int* size) const { *size = m_BufferSize; }
  int GetNrLinesLostInConversion() const;
  void StitchedImageRequested(bool requested) { m_bStitchedImageRequested = requested; }
  void GetStitchedImageRequested(bool* requested) const { *requested = m_bStitchedImageRequested; }
  void AllRealPixelsRequested(bool requested) { m_bAllRealPixelsRequested = requested; }
  void SetShowNonImagePixels(bool show);
  void GetShowNonImagePixels(bool* show) const { *show = m_bShowNonImagePixels; }
  void SetScanPhysicalWidthAndDpiAllowed(bool allowed);
  bool IsScanPhysicalWidthAndDpiAllowed() const { return m_bScanPhysicalWidthAndDpiAllowed; }
  eMemoryMode GetMemoryMode() const { return m_MemoryMode; }
  eScanMode GetScanMode();
  static eScanMode ConvertColorsPerPixelToScanMode(int colorsPerPixel);
  void AddCalculations(const bool* list);
  bool HasCalcThatNeedsToKnowNumberOfExposuresPerScanline() const { return IsCalcActive(eIPOE); }
  void GetUseMode(int* dpi) const;
  int GetAppliedModeIndex();
  bool ApplyModeByIndex(int index);
  bool ApplyMode(int dpi);
  void RememberMode();
  void ReSetMode();
  void SetSetWindowSizes(int min, int max);
  void GetSetWindowSizes(int* min, int* max) const;
  // Paths longer than the field are refused ("File path too long"), never cut.
  void SetFilePath48BitTiff(const char* path);
  void SetFilePath48BitTiff_ICC(const char* path);
  void SetFilePath48BitTiff_UseBigTiff(bool use);
  void ScanBrailleBottomTurnOfTop();
  void ScanBrailleTopTurnOfBottom();
  void IsConverting(bool converting);
  // Runs the engine's performance stages over n lines (sws_manager.cpp); the waits are
  // the manager's sleep, which tests replace.
  void DoPerformanceTest(int n);
  using tSleep = void (*)(int milliseconds);
  void SetSleep(tSleep sleep) { m_fpSleep = sleep; }

  // ---- Set window, bit modes, speed requirements (sws_manager_set_window.cpp) ----
  // The SCSI answer for a parameter value the scanner cannot take (sense 26h/02h).
  static constexpr int kInvalidParameterValue = 0x2602;

  // Checks the block and rewrites it in place: 0, or kInvalidParameterValue with the
  // caller's block unchanged.
  int SetWindowBuffer(std::uint8_t* block, int length);
  int CheckAllParameters(nsTAVI::CSetWindowParms* parms);
  int CheckImageFormat(nsTAVI::CSetWindowParms* parms);
  bool CheckScanParametersWithScanner();
  void AddBitModesAvailable(tBitMode mode);
  bool HasBitModeAvailable(tBitMode mode) const;
  bool WriteBitModeToUse(tBitMode mode);
  bool ReadBitModeToUse(tBitMode* mode) const;
  int GetBitsToUse(int imageComposition) const;
  void SetSpeedRequirement(eScanMode mode, int dpi, int speed);
  int HasSpeedRequirement(eScanMode mode, int dpi) const;

  // ---- Enable lists, mode choice and the active stages (sws_manager_mode.cpp) ----
  void SetPermanent(const eEnableCalc* list);
  void GetPermanent(eEnableCalc* list) const;
  void SetVolatile(const eEnableCalc* list);
  void CheckForFunctionality();
  void SetUseMode(int dpi);
  void ChooseMode(int dpi);
  // maxNrLines above 0 limits the engine's rings to one record (the first and last stage
  // to that many lines); -1 or 0 is a normal scan. The facade passes its caller's value
  // through unchanged.
  using CUnit::SetupForScan;
  int SetupForScan(int maxNrLines, eOddEvenPixels oddEven);
  void CreateActiveCalcList(eOddEvenPixels oddEven);
  void CheckLGM();

  // ---- Line mask ----
  void InitLineMask();
  void CalculateLineMask();
  void CalculateLineMask_AllPixels();
  void CalculateLineMask_NotAllPixels();
  void ReinitLineMask();
  bool DoesImageAreaOverlapWithOtherArea(int cam, int start, int end, int* pStart, int* pEnd);
  void AddPatchesToLineMask();
  int AddImageToLineMask(int widthPix, int offsetPix, int opticalResolution);
  void AddPaddingPixelsToLineMask();
  void CheckParameters(int nrImagePixels, int widthPix);
  static void CountActuallyAddedPixels(int* count, const tMissingPixelSet* set);
  static void LogCounts(int nrImagePixels, int added, int removed);
  bool IsPixelToAdd(const std::vector<tPixelRange>* list, int pixel, tPixelRange* found) const;
  bool IsPixelToRemove(const std::vector<tPixelRange>* list, int pixel, tPixelRange* found) const;
  bool IsMissingPixel(const tPixelRangeSet* set, int pixel, int* index) const;
  bool HasCalcThatNeedsOverlap() const;

  // ---- Control-RAM bitmap ----
  void CalcControlRAMBuffer(int iMaxNrCam, int* pOffset, int* pLength, unsigned char* pBuffer, int iBufferLength,
                            bool bUpsampled, bool bLostPixels, bool bTwoCamerasPerBoard, eOddEvenPixels order,
                            int iOddEvenExtraBits, int iBytesPerSample, unsigned char* pOddEvenMarks);
  // Padding and lost-pixel bits are checked against the bitmap: a bit before its start or
  // after its end raises "Can not add padding pixels" or "Can not add lost pixels".
  void AdjustControlRAMBufferForPadding(unsigned char* pBuffer, int iBufferLength, bool bUpsampled,
                                        eOddEvenPixels order);
  void AdjustControlRAMBufferForLostPixels(unsigned char* pBuffer, int iBufferLength, bool bUpsampled);
  int* GetBytesPerCamera(eEnds end, int* pNrCam);
  int GetExpectedBytesPerLine();
  void LogNrBytes();
  const int* GetControlRAMNrBytes() const { return m_pControlRAMNrBytes.empty() ? nullptr : m_pControlRAMNrBytes.data(); }

  // ---- Black/white points and scan-settings lines ----
  void SetBWPointBuffer(const std::uint8_t* buffer, int length);
  bool HasNeutralBWPoints() const { return m_bHasNeutralBWPoints; }
  // The two header lines of "ScanSettings.csv" (a null pointer is skipped).
  void GetHeaders(std::string* line1, std::string* line2);
  // Appends the settings of the current scan to `line`, whole however many cameras.
  void GetSettings(std::string* line, std::uint8_t mode, eOutputType outputType);

  // ---- State (the engine's start-up values; the set-up fills the scan's) ----
  int m_NrProcessors = 1;
  bool m_bInput16Bit = false;
  bool m_bCalc16Bit = false;
  eCalcMode m_CalcMode = eCalcSSE2;
  int m_BufferSize = -1;
  bool m_bScannerDataGiven = false;
  bool m_bLineMaskGiven = false;
  int m_RememberedModeIndex = -1;
  bool m_bScanPhysicalWidthAndDpiAllowed = false;
  eMemoryMode m_MemoryMode = eRegular;
  bool m_bStitchedImageRequested = true;
  bool m_CalcAdded[NR_CALCULATIONS] = {};
  bool m_CalcFunctional[NR_CALCULATIONS] = {};
  eEnableCalc m_CalcPermanentEnableList[NR_CALCULATIONS] = {eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE,
                                                            eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE};
  eEnableCalc m_CalcVolatileEnableList[NR_CALCULATIONS] = {eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD,
                                                           eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD};
  int m_NrLinesAdded = 0;
  int m_ModeToUse = -1;
  bool m_bSWSInited = false;
  std::vector<tBitMode> m_BitModesToUse = {{2, 0}, {5, 0}};
  std::vector<tBitMode> m_BitModesAvailable = {{2, 8}, {5, 24}};
  int m_MinSetWindowSize = 0;
  int m_MaxSetWindowSize = 0;
  std::vector<tSpeedReqs> m_SpeedReqs;
  char m_FilePath48BitTiff[400] = {};
  char m_FilePath48BitTiff_ICC[400] = {};
  bool m_FilePath48BitTiff_UseBigTiff = false;
  bool m_bBrailleBottomTurnOfTop = false;
  bool m_bBrailleTopTurnOfBottom = false;
  std::uint8_t m_LightOff = 0;  // bit 0: byPassSelection bit 0x20, bit 1: bit 0x40
  bool m_bIsConverting = false;
  bool m_bUseFirstMode = false;

  CImPar m_ScanParameters;
  int m_RequestedColorsPerPixel = -1;
  std::uint8_t m_Speed = 0;
  bool m_ActiveCalcs[NR_CALCULATIONS] = {};
  bool m_bShowNonImagePixels = false;
  bool m_bAllRealPixelsRequested = false;
  int m_NrCam = 0;
  int m_PaddingPixels[2] = {0, 0};  // per eSide

  bool IsCalcActive(eCalc calc) const { return calc >= 0 && calc < NR_CALCULATIONS && m_ActiveCalcs[calc]; }

 private:
  int EnginePadding(eSide side);
  void RequireCameras() const;

  // Resets the members to their start-up values (the constructor's last step).
  void ResetMembers();

  std::unique_ptr<CScannerData> m_pOwnScannerData;  // made by GetScannerRef
  std::unique_ptr<CLineMask> m_pOwnLineMask;        // made when none was given
  std::unique_ptr<CSWS> m_pSWS;
  CScannerData* m_pScannerData;
  CConfMgr* m_pConfMgr;
  CLineMask* m_pLineMask;
  CSharedMemory* m_pSharedMemory;
  ISWSParameters* m_pEngine = nullptr;
  ISWSStageFactory* m_pStageFactory = nullptr;
  tSleep m_fpSleep;
  bool m_bHasNeutralBWPoints = false;
  std::vector<int> m_pControlRAMNrBytes;
  std::vector<int> m_pBytesPerCamera;
};
