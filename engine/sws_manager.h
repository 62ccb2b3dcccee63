#pragma once

// CSWS_Manager: the set-up manager of one engine instance. This part of it decides which
// sensor pixels the scanner transfers for a scan (the line mask, sws_manager_line_mask.cpp),
// turns that into the Control-RAM bitmap with its padding and lost pixels
// (sws_manager_control_ram.cpp), takes the application's black and white points and
// writes the scan-settings lines (sws_manager_settings.cpp).
//
// The scan's parameters, the active stages and the display switches are set by the
// manager's set-window and mode-choice steps before a scan; the engine's parameters and
// line padding come from the engine through ISWSParameters.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/models/image_parameters.h"
#include "command/set_window_parms.h"
#include "engine/engine_vocabulary.h"
#include "engine/line_mask.h"

class CConfMgr;
class CScannerData;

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
  virtual bool EnableCalculations(bool* active) = 0;
  virtual void DoBlur(bool blur) = 0;
  virtual int SetupForScan(CImPar* parameters, CLineMask* mask) = 0;
  virtual void SetMaxNrLines(int lines) = 0;
  virtual void SetCalcPars(tCalcPars* pars) = 0;
  virtual void Notify(eNotification item) = 0;
};

class CSWS_Manager {
 public:
  // The scanner data, model configuration and line mask stay the caller's.
  CSWS_Manager(CScannerData* data, CConfMgr* conf, CLineMask* mask);
  ~CSWS_Manager() = default;
  CSWS_Manager(const CSWS_Manager&) = delete;
  CSWS_Manager& operator=(const CSWS_Manager&) = delete;

  void SetEngine(ISWSParameters* engine) { m_pEngine = engine; }
  void GetInputParameters(CImPar* parameters);
  void GetOutputParameters(CImPar* parameters);
  void GetCurrentScanParameters(CImPar* parameters) { *parameters = m_ScanParameters; }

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

  // ---- State the scan set-up fills ----
  CImPar m_ScanParameters;
  int m_RequestedColorsPerPixel = -1;
  std::uint8_t m_Speed = 0;
  bool m_ActiveCalcs[NR_CALCULATIONS] = {};
  bool m_bShowNonImagePixels = false;
  bool m_bAllRealPixelsRequested = false;
  int m_NrCam = 0;
  int m_PaddingPixels[2] = {0, 0};  // per eSide

  bool IsCalcActive(eCalc calc) const { return calc >= 0 && calc < NR_CALCULATIONS && m_ActiveCalcs[calc]; }

  // ---- Set window, bit modes, speed requirements (sws_manager_set_window.cpp) ----
  // A SET WINDOW parameter block pairs an image composition (2 gray, 5 colour) with the
  // bits per pixel of one pixel.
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
  void SetSetWindowSizes(int min, int max);
  void GetSetWindowSizes(int* min, int* max) const;
  int GetNrLinesLostInConversion() const { return m_NrLinesAdded; }

  // ---- Enable lists, mode choice and the active stages (sws_manager_mode.cpp) ----
  void SetPermanent(const eEnableCalc* list);
  void GetPermanent(eEnableCalc* list) const;
  void SetVolatile(const eEnableCalc* list);
  void CheckForFunctionality();
  void SetUseMode(int dpi);
  void ChooseMode(int dpi);
  // maxNrLines above 0 limits the engine's input ring to one record of that many lines.
  int SetupForScan(int maxNrLines, eOddEvenPixels oddEven);
  void CreateActiveCalcList(eOddEvenPixels oddEven);
  void CheckLGM();
  bool ApplyMode(int dpi);
  bool ApplyModeByIndex(int index);
  void Notify(eNotification item);

  bool m_CalcAdded[NR_CALCULATIONS] = {};
  bool m_CalcFunctional[NR_CALCULATIONS] = {};
  eEnableCalc m_CalcPermanentEnableList[NR_CALCULATIONS] = {eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE,
                                                            eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE, eFE};
  eEnableCalc m_CalcVolatileEnableList[NR_CALCULATIONS] = {eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD,
                                                           eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD, eFD};
  std::vector<tBitMode> m_BitModesToUse = {{2, 0}, {5, 0}};
  std::vector<tBitMode> m_BitModesAvailable = {{2, 8}, {5, 24}};
  std::vector<tSpeedReqs> m_SpeedReqs;
  int m_MinSetWindowSize = 0;
  int m_MaxSetWindowSize = 0;
  int m_NrLinesAdded = 0;
  int m_ModeToUse = -1;
  eMemoryMode m_MemoryMode = eRegular;
  bool m_bSWSInited = false;
  bool m_bIsConverting = false;
  bool m_bInput16Bit = false;
  bool m_bCalc16Bit = false;
  eCalcMode m_CalcMode = eCalcSSE2;
  bool m_bScanPhysicalWidthAndDpiAllowed = false;
  bool m_bStitchedImageRequested = true;
  bool m_bBrailleBottomTurnOfTop = false;
  bool m_bBrailleTopTurnOfBottom = false;
  std::uint8_t m_LightOff = 0;  // bit 0: byPassSelection bit 0x20, bit 1: bit 0x40
  char m_FilePath48BitTiff[400] = {};
  char m_FilePath48BitTiff_ICC[400] = {};
  bool m_FilePath48BitTiff_UseBigTiff = false;

 private:
  int EnginePadding(eSide side);
  void RequireCameras() const;

  CScannerData* m_pScannerData;
  CConfMgr* m_pConfMgr;
  CLineMask* m_pLineMask;
  ISWSParameters* m_pEngine = nullptr;
  bool m_bHasNeutralBWPoints = false;
  std::vector<int> m_pControlRAMNrBytes;
  std::vector<int> m_pBytesPerCamera;
};
