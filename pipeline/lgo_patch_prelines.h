#pragma once

// CCalcLGO_PatchPreLines: the line gain/offset stage of scanners that scan a calibration
// strip before the document. At scan start the transport passes a bright area and then a
// black calibration area under every camera, with a bright triangle mark in the black area
// under the middle camera; these first lines are the patch pre-lines. The stage:
//   1. stores, line by line, every camera's dummy-patch pixels (the pre-line store) and a
//      one-inch window around the middle camera's centre (the centre window), and passes
//      those lines on empty and skipped;
//   2. finds, per camera side, the first black line and the length of the black area, and
//      from them the first valid scan line;
//   3. on that line measures the white and black patch levels, locates the triangle
//      (CTriangleLocator) for the scan line's centre offset and computes the factors;
//   4. corrects every later line as the side-patch stage does;
//   5. in calibration mode writes the measured levels back as references, with the black
//      area lengths and the centre offset, then leaves calibration mode.
// Failures end the scan with the pre-line error buffer (ReturnVal 2, ErrVal 0xE008).
//
// Scales: measured levels are kept on the 8-bit scale like the rest of the family (the
// 16-bit averages of the store divided by 256), and references are written on the 16-bit
// scale (256 × the 8-bit level), so a scanner calibrated here is corrected by unit gain.
// A calibration write-back is checked as a whole first (levels inside the sample range,
// white above black, every black area length known); a scan that fails the check stores
// nothing, logs why, and ends with the error buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/lgo_patches.h"

class CCalcLGO_PatchPreLines : public CCalcLGO_Patches {
 public:
  CCalcLGO_PatchPreLines();
  ~CCalcLGO_PatchPreLines() override;

  std::string GetClassName() const override { return "CCalcLGO_PatchPreLines:"; }
  void SetCalcPars(tCalcPars* pars) override;

  // The store and the centre window may hold at most this many bytes each: their sizes
  // follow the scanner's pre-line distance and the scan's resolution.
  static constexpr long long kMaxStoreBytes = 256LL << 20;
  // Searches for a free debug file number stop here.
  static constexpr int kMaxDebugFileNumber = 10000;

  // Read by tests.
  int LinesBeforeFirstValidLine() const { return m_LinesBeforeFirstValidLineInScan; }
  int FirstBlackLine(int cam, int side) const { return m_FirstBlackLine[cam][side]; }
  int BlackPatchLines(int cam, int side) const { return m_BlackPatchLines[cam][side]; }
  int CenterOffsetCalibration() const { return m_CenterOffsetCalibration; }
  int PreLinesStored() const { return m_PatchPreLinesStored; }
  int CenterLinesStored() const { return m_CenterTriangleLinesStored; }
  int PreLineBytes() const { return m_PatchPreLinesBytesPrLine; }
  int CenterLineBytes() const { return m_CenterTriangleBytesPrLine; }
  const std::vector<unsigned char>& PreLineStore() const { return m_PatchPreLinesBuffer; }
  const std::vector<unsigned char>& CenterWindow() const { return m_CenterTriangleBuffer; }
  bool HasError() const { return m_bError; }

 protected:
  static constexpr int kMaxCameras = CCalcLineGainOffset::kMaxCameras;

  using CCalcLGO_Patches::IndividualSetupForScan;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;
  eAreaType Convert(int patch) override;
  void CalculateAvgs(const unsigned char* line) override;
  void CalculateFactors(const unsigned char* line, double (*dFactorTable)[2][4], short (*sFactorTable)[2][4]) override;

  void InitPreLinesScanning();
  // The first valid line once the black areas are known, else -1 while the pre-line
  // phase goes on.
  int SeekAndStorePatchPreLines(const unsigned char* line);
  // Marks pixel `pixel` of the pre-line store (byte offset of its first sample).
  void SetPixel(std::size_t pixel, unsigned char r, unsigned char g, unsigned char b, unsigned char gray);
  // Average of colour `colour` (3: every sample) of the stored block of camera `cam` and
  // side `side` over stored lines first … last (clipped to the stored lines); NaN when
  // nothing is summed.
  double CalculateAvgPatchArea(int first, int last, int cam, int side, int colour);
  bool CalculatePatchValues();
  void LogAndStorePatchValues();
  void LogCalculatedFactors();

 private:
  struct tBlock {
    int firstPixel = 0;  // in the input line
    int nrPixels = 0;
  };
  static void ThreadProcessOneCamera_SSE2_16(void* stage, int cam);
  tBlock Block(int cam, int side) const;
  int BytesPerSample() const { return m_b16BitInput ? 2 : 1; }
  // The buffer leaves as a pre-line (empty, skipped) or as the error buffer.
  void PassPreLine();
  void SendErrorBuffer();
  void StoreCentreLine(const unsigned char* line);
  void FindCentre();
  // Checks the whole calibration write-back, then stores it; false (nothing stored) when
  // any value is out of range.
  bool WriteBackCalibration();
  void WriteDebugImages();
  bool WriteDebugImage(const std::string& path, const std::vector<unsigned char>& lines, int nrLines, int bytesPerLine,
                       const char* nullLineMessage);

  bool m_bFactorsFresh = false;
  int m_LinesBeforeFirstValidLineInScan = -1;
  int m_ScanOffsetLines = 0;
  bool m_bError = false;
  bool m_bGeneratePreScanLinesError = false;
  int m_DarkLinesNeeded = 0;
  int m_PatchGapBytes = 0;
  int m_PatchPreLinesBytesPrLine = 0;
  std::vector<unsigned char> m_PatchPreLinesBuffer;
  int m_PatchPreLinesStored = 0;
  int m_MiddleCamera = 0;
  std::vector<unsigned char> m_CenterTriangleBuffer;
  int m_CenterTriangleBytesPrLine = 0;
  int m_CenterTriangleLinesStored = 0;
  int m_CenterOffsetCalibration = 0;
  bool m_bWritePatchPreLines = false;
  std::string m_IniFileFolder;
  unsigned char m_LightOff = 0;

  int m_PatchBlockOffset[kMaxCameras][2] = {};
  int m_PatchBlockBytes[kMaxCameras][2] = {};
  std::uint32_t m_PivotSum[kMaxCameras][2] = {};
  std::uint32_t m_PivotLines[kMaxCameras][2] = {};
  std::uint32_t m_DarkLines[kMaxCameras][2] = {};
  int m_FirstBlackLine[kMaxCameras][2] = {};
  int m_BlackPatchLines[kMaxCameras][2] = {};
};
