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
