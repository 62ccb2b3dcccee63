#pragma once

// The calibration task that measures how neighbouring CIS cameras join on a scan of the
// calibration sheet: per stitch area (the joint between camera n and n+1) the stitching
// correction (horizontal overlap, pixels), the alignment correction (vertical offset,
// lines) and the alignment amplitude (how much that offset wanders along the joint). In
// calibration mode the corrections are added to every CIS mode's stitch values and CIS
// alignment; in test mode they are compared with limits. The measurement itself works on
// the picture parts of the stitch-area scan (task_alignment_analysis.cpp).

#include <string>
#include <vector>

#include "calibration/stitching/stitch_area_scan.h"
#include "calibration/toolkit/calibration_task.h"

// The scanner operations of the task, behind a seam so that a test can answer them with
// a model of the scanner's per-mode values; CTaskAlignmentScanner asks the scanner.
class ITaskAlignmentScanner {
 public:
  virtual ~ITaskAlignmentScanner() = default;
  virtual int GetCameraCount(CScanner& scanner) = 0;
  virtual int GetPhysicalResolution(CScanner& scanner) = 0;
  virtual bool IsCISScanner(CScanner& scanner) = 0;
  // Inquiry page 0xC1 byte 124 bit 0: the scanner keeps live stitch/align values.
  virtual bool HasLiveStitchAlign(CScanner& scanner) = 0;
  virtual int GetLiveStitchAlign(CScanner& scanner, char* stitch, char* align) = 0;
  virtual int ResetLiveStitchAlign(CScanner& scanner) = 0;
  virtual int Cis_Support_Multible_Modes_Count(CScanner& scanner) = 0;
  virtual int Get_Multible_Modes_Indexed(CScanner& scanner, int i) = 0;
  virtual int Cis_SelectMode(CScanner& scanner, int dpi) = 0;
  virtual int CIS_SelectModeForDPI(CScanner& scanner, int dpi) = 0;
  virtual int Get_UseModeForDPI(CScanner& scanner, int dpi, int& index) = 0;
  virtual int EnableAllCalculations(CScanner& scanner, bool on) = 0;
  virtual int UseCorrectedFunction(CScanner& scanner, bool on) = 0;
  // Seven values each; the stitch write answers non-zero when the scanner limited one.
  virtual int GetStitchValues(CScanner& scanner, int* values) = 0;
  virtual int SetStitchValues(CScanner& scanner, const int* values) = 0;
  virtual int SetCISAlignment(CScanner& scanner, const double* values, bool bRelative) = 0;
  // The eight raw alignment bytes, read and written back as they were.
  virtual int GetCISAlignmentRaw(CScanner& scanner, char* values) = 0;
  virtual int SetCISAlignmentRaw(CScanner& scanner, const unsigned char* values) = 0;
  // A scanner failure as the caller should see it (a check condition as its sense).
  virtual void GetRealError(CScanner& scanner, int& code) = 0;
};

class CTaskAlignmentScanner : public ITaskAlignmentScanner {
 public:
  int GetCameraCount(CScanner& scanner) override;
  int GetPhysicalResolution(CScanner& scanner) override;
  bool IsCISScanner(CScanner& scanner) override;
  bool HasLiveStitchAlign(CScanner& scanner) override;
  int GetLiveStitchAlign(CScanner& scanner, char* stitch, char* align) override;
  int ResetLiveStitchAlign(CScanner& scanner) override;
  int Cis_Support_Multible_Modes_Count(CScanner& scanner) override;
  int Get_Multible_Modes_Indexed(CScanner& scanner, int i) override;
  int Cis_SelectMode(CScanner& scanner, int dpi) override;
  int CIS_SelectModeForDPI(CScanner& scanner, int dpi) override;
  int Get_UseModeForDPI(CScanner& scanner, int dpi, int& index) override;
  int EnableAllCalculations(CScanner& scanner, bool on) override;
  int UseCorrectedFunction(CScanner& scanner, bool on) override;
  int GetStitchValues(CScanner& scanner, int* values) override;
  int SetStitchValues(CScanner& scanner, const int* values) override;
  int SetCISAlignment(CScanner& scanner, const double* values, bool bRelative) override;
  int GetCISAlignmentRaw(CScanner& scanner, char* values) override;
  int SetCISAlignmentRaw(CScanner& scanner, const unsigned char* values) override;
  void GetRealError(CScanner& scanner, int& code) override;
};

// The measurements and limits of one pass. "area" n lies between cameras n and n+1;
// "side" 0 is the left camera, 1 the right one.
struct CTaskAlignment_Result {
  double m_dLimitStitching = 0.0;           // pixels
  double m_dLimitAlignment = 0.0;           // lines
  double m_dLimitAlignmentAmplitude = 0.0;  // lines
  std::vector<std::vector<double>> m_vecHorizontalLine;  // per area {left, right} centre row
  signed char m_cLiveStitch[7] = {};
  signed char m_cLiveAlign[7] = {};
  std::vector<std::vector<std::vector<double>>> m_vecCmTicks;  // per area, per side: columns
  std::vector<double> m_vecStitchingCorrection;
  std::vector<std::vector<std::vector<double>>> m_vecAlignmentLines;  // per area, per side: rows
  std::vector<std::vector<double>> m_vecAlignmentDifferences;
  std::vector<double> m_vecAlignmentCorrection;
  std::vector<double> m_vecAlignmentAmplitude;
};

// A host's choice of resolutions and limits (pixels at m_iLimitResolution).
struct AlignmentDpiSetup {
  int m_iLimitResolution = 0;
  std::vector<int> m_vecResolutions;
  double m_dLimitAlignment = 0.0;
  double m_dLimitStitching = 0.0;
  double m_dLimitAlignmentAmplitude = 0.0;
};

class CTaskAlignment : public CTaskBase {
 public:
  static constexpr int kMaxAreas = CStitchAreaScan::kMaxParts;
  static constexpr int kModes = 3;

  explicit CTaskAlignment(QX::IClock& clock = QX::SystemClock());
  ~CTaskAlignment() override;

  int PreTask() override;
  int PostTask() override;
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override;
  void SaveResultDbData() override;

  void SetAlignmentScanner(ITaskAlignmentScanner& operations) { m_pOperations = &operations; }

  int DoTaskUnsafe_Org();
  int Setup();
  int SetDPILimits();
  int Scan();
  int Analyze();
  int TestAlignmentAmplitude();
  int TestLimits();
  int Calibrate();
  int ApplyStitchingCorrection();
  int ApplyAlignmentCorrection();
  int ClearStitching();
  int ClearAlignment();
  static int ConvertCorrection(double correction, int fromDpi, int toDpi);
  int SaveScan();
  int LoadScan();
  int SaveCorrectedScan();
  int SaveCorrectedScan(const std::string& name, int area);
  static std::string GetFilename(int area, bool corrected);
  void SaveResultVector(const std::string& name, const std::vector<double>& values, double limit, bool withLimit);
  void SaveResultSpecial_Org();
  void SaveResultDbData_Org(int index);

  // The measurement of one stitch area.
  int FindHorizontalLine(int area, int side);
  int FindCmTicks(int area, int side);
  int CalculateStitchingCorrection(int area);
  int FindAlignmentLines(int area, int side);
  int CalculateAlignmentCorrection(int area);

  // The picture part of an area, or null (also when the pass record does not hold the area).
  CPicture* Part(int area);

  CTaskAlignment_Result* m_pResult;
  CTaskAlignment_Result m_Results[kModes];
  AlignmentDpiSetup* m_pSetup = nullptr;  // the host's, not owned
  CStitchAreaScan m_StitchAreaScan;
  int m_iMode = 1;  // 0 calibrate, 1 test
  bool m_bSaveCorrectedScan = false;
  bool m_bStoreToFlash = false;
  bool m_bScanFromSheetTop = false;
  int m_iResolution = 0;
  int m_iNumberOfStitches = 0;
  int m_iScanParameter = -1;
  double m_dSearchStart = 0.0;  // inches below the top of each part

  static const char* const g_arrSide[2];

 private:
  // Runs `step` once per CIS mode with that mode selected; the first failure ends it.
  template <typename Step>
  int ForEachMode(Step&& step);
  // The index of the pass record of a listed resolution; -1 when no CIS mode has it.
  int ModeIndexFor(int dpi);
  // Per mode index: stitch values and alignment read before calibration mode clears
  // them, written back when the pass fails before its corrections were applied.
  void RememberModeValues();
  void RestoreModeValues();
  double BandTop() const;
  double BandHeight() const;

  CTaskAlignmentScanner m_defaultOperations;
  ITaskAlignmentScanner* m_pOperations;
  struct SavedMode {
    int dpi = 0;
    int stitch[7] = {};
    char alignment[8] = {};
  };
  std::vector<SavedMode> m_savedModes;
  bool m_bCalibrated = false;
  bool m_bScansSaved = false;
};
