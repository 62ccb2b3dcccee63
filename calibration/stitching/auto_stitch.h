#pragma once

// The automatic stitch: one scan of a printed stitching sheet (a dark horizontal line
// across every camera seam, short 45-degree diagonals crossing each seam below it, rows of
// vertical lines above it) with the object's own scanner commands, and from it the
// horizontal overlap (stitch) and vertical offset (alignment) of neighbouring cameras.
// Seam i lies between camera i and camera i + 1 and is named by the letters 'A' + i and
// 'B' + i; every per-seam array has kSeams entries.
//
// The object runs in its caller's thread; only Abort may come from another. Waits and
// motor run times come from the clock handed in, so tests run them in no time. The
// diagonal search's remembered row and the screw turn times are kept per object: two
// objects never see each other's values.

#include <atomic>
#include <cstdint>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/clock.h"

enum _eAutoStitch_Scan : int {
  eAutoStitch_Scan_Stitching = 0,  // gray scan of the stitching sheet, analysed
  eAutoStitch_Scan_Color = 1,      // colour scan of the colour chart
  eAutoStitch_Scan_Gray = 2,       // gray scan, not analysed
};

class CAutoStitch {
 public:
  static constexpr int kSeams = 7;
  static constexpr int kHistory = 30;
  static constexpr int kMaxVerticalLines = 10;
  static constexpr int kMaxAllVerticalLines = 100;
  // The largest sheet buffer a scan allocates. A 54-inch sheet band at 1,200 dpi in gray
  // needs about 0.4 GB and the colour chart far less; a larger request comes from a
  // page that misreports the width or resolution and is refused before allocating.
  static constexpr std::int64_t kMaxSheetBytes = std::int64_t{1} << 30;
  // Sense value of a scan that waits for its paper, which ScanSheet counts as success.
  static constexpr int kPaperBeingLoaded = 0x3A82;
  // The own read loop gives up, with 993 and the scan stopped, once the scanner has
  // delivered nothing for this long while answering without error.
  static constexpr std::int64_t kNoDataLimitMs = 90'000;
  // Pause between the clock polls of a motor run.
  static constexpr std::int64_t kMotorPollMs = 10;

  struct tHistory {
    double alignment = 0.0;
    int time = 0;  // ms of the screw turn
  };

  explicit CAutoStitch(QX::IClock& clock = QX::SystemClock());
  ~CAutoStitch();
  CAutoStitch(const CAutoStitch&) = delete;
  CAutoStitch& operator=(const CAutoStitch&) = delete;

  // ---- The object and its scans ----
  void OpenScannerByHandle(int handle);
  int GetScannerCount() { return m_Scanner.GetScannerCount(); }
  bool Initialize();
  void InitAutoStitch();
  void GetStitchValues();
  // Any thread: the running scan stops after the block in progress.
  void Abort() { m_bAbort = true; }
  bool ScanSheet(_eAutoStitch_Scan type);
  bool IsScannerReady();
  bool MayEjectPaper() const { return !m_bCMPattern; }
  int EjectPaper();
  bool GetIT8Position(int widthInch, double& dX, double& dY, double& dW, double& dH);
  std::uint8_t GetGrayPivot() const { return m_iGrayPivot; }
  // The scan of one window into `buffer` (m_Pic.m_iLength bytes). 0, or the failing
  // command's code.
  int Scan(unsigned char* buffer, double dX, double dY, double dW, double dH, int resolution, ScanModeType mode,
           _eAutoStitch_Scan type);
  void check_bools(int step, bool& abort, bool& stop);

  // ---- Feature finders (gray m_Pic) ----
  bool FindGrayPivot();
  bool FindHorizontalLineAtPixelColumn(int column, int& row);
  double FindHorizontalLine(int seam, _eOrmSide side, int distance);
  bool FindCenterOfLine(const unsigned char* profile, int length, double& centre);
  double FindDiagonalLine(int seam, _eOrmSide side);
  double FindDiagonalLine_Impl(int column, _eOrmSide side);
  bool FindVerticalLines(int seam, _eOrmSide side);
  bool FindAllVerticalLines();
  bool FindHorizontalLineEnds();
  void FindPositionOfHorizontalLine();
  // Column of the seam's first pixel in camera seam + 1; -1 for a seam outside 0..6.
  int SeamColumn(int seam);

  // ---- Vertical alignment ----
  void AnalyzeStitchPicture();
  bool AnalysePicture();
  int VerticalAlignment(int seam);
  bool VerticalAlignment();
  void FindSkew();
  bool IsVerticalAlignmentOK(int seam) const;
  bool IsVerticalAlignment_NOT_OK(int seam) const;
  bool OK_ToAutoStitch();
  bool AlignmentWithinLimit(double limit, bool* outside);
  int TurnCamera(int seam) const;
  int Sorrel_CorrectAlign(double limit);
  bool AutoVerticalAlignment_Linear(int seam, int step);

  // ---- Stitch ----
  bool FindStitchFromDiagonalLines(int seam);
  // The whole-pixel step of a measured diagonal difference (rounded, within the scanner's
  // limits) added to the seam's stitch value; the unrounded difference to m_dStitch.
  void ApplyDiagonalCorrection(int seam, double difference);
  bool StitchFromDiagonalLines();
  bool Stitching_FromDiagonalLines();
  bool AutoStitch_UsingDiagonalLines();
  double FindDiffInDiagonalLines(int seam);
  bool FindStitchFromVerticalLines(int seam);
  bool Stitching_FromVerticalLines();
  bool AutoStitch_UsingVerticalLines();
  int SetStitchValues();
  int ScrambleStitch();
  void ZeroOffsets();
  bool StitchWithinLimit(double limit, bool* outside);
  int Sorrel_CorrectStitch(double unused);
  int SubSegmentTranssitionCorrection();

  // ---- Files and crops ----
  bool SaveFile(int seam, const char* path);
  // *buffer becomes a new array of `size` bytes (delete[] by the caller).
  bool MakePartPictureBuffer_Gray(unsigned char** buffer, int& size, int seam);
  int SaveLightProfile(const char* path);
  void SavePictureAsTiff(const char* path);
  bool SaveTIF(const char* path);
  void SaveActualPictureInDir();
  bool SaveLastPic(const char* name);
  bool LoadLastPic();
  bool SaveBMP(const char*, bool) { return false; }
  bool LoadBMP(const char*) { return false; }
  void MakeSaveBuffers();

  // ---- Fields ----
  bool m_bFixedYH = false;
  double m_dFixedY = -1.0;
  double m_dFixedH = -1.0;
  CPicture m_Pic;
  int m_iSavedCameraPixels[4] = {};
  CScanner m_Scanner;
  bool m_bCMPattern = false;
  bool m_bSecondSheet = false;
  int m_iReadyState = 0;
  bool m_bCameraStuck = false;
  char m_cStuckCamera = '-';
  tHistory m_History[kSeams][kHistory] = {};
  int m_iHistoryCount[kSeams] = {};
  double m_dAlignmentOkLimit = 0.2;
  double m_dAlignmentNotOkMargin = 0.1;
  bool m_bGamma22Once = false;
  int m_iHorizontalLineStart = 0;
  int m_iHorizontalLineEnd = 0;
  bool m_bLineEndFound = false;
  int m_iStitchLimitMin[3] = {};
  int m_iStitchLimitMax[3] = {};
  int m_iStitchValue[kSeams] = {};
  int m_iStitchDelta[kSeams] = {};
  int m_iStitchDeltaVertical[kSeams] = {};
  int m_iStitchDeltaDiagonal[kSeams] = {};
  int m_iMaxMotorSeconds = 20;
  double m_dStitch[kSeams] = {};
  double m_dSkew = 0.0;
  double m_dVerticalLinesLeft[kMaxVerticalLines] = {};
  int m_iCountVerticalLinesLeft = 0;
  double m_dVerticalLinesRight[kMaxVerticalLines] = {};
  int m_iCountVerticalLinesRight = 0;
  double m_dVerticalAlignment[kSeams] = {};
  bool m_bWriteCISAlignment = true;
  bool m_bRotatePicture = false;
  bool m_bAlignmentMeasured = false;
  double m_dVerticalAlignmentLimit = 1.0;
  bool m_bFullWidthOnce = false;
  double m_dLineLeft[kSeams] = {};
  double m_dLineRight[kSeams] = {};
  double m_dLineLeftEnd = -1.0;
  double m_dLineRightEnd = -1.0;
  double m_dAllVerticalLines[kMaxAllVerticalLines] = {};
  int m_iCountAllVerticalLines = 0;
  double m_dLineWidthLeft[kSeams] = {};
  double m_dLineWidthRight[kSeams] = {};
  unsigned char* m_pSaveBuffer[kSeams] = {};
  int m_iSaveBufferSize[kSeams] = {};
  int m_iSaveBufferWidth = 0;
  int m_iSaveBufferHeight = 0;
  bool m_bScanFinished = true;
  int m_iScanCount = 0;
  // Code of the last sheet scan: 0 when ScanSheet returned true, else its failure (the
  // scanner's sense value, or -1 for a sheet buffer that was refused).
  int m_iScanResult = 0;
  bool m_bScanning = false;
  std::atomic<bool> m_bAbort{false};
  std::atomic<bool> m_bStop{false};
  bool m_bOpenedByHandle = false;
  CSheetLayout m_SheetLayout;
  char m_szError[200] = "No Error";
  char m_szProgramPath[512] = {};
  double m_dStitchCorrection[kSeams] = {-1000.0, -1000.0, -1000.0, -1000.0, -1000.0, -1000.0, -1000.0};
  std::uint8_t m_iGrayPivot = 100;
  double m_dCameraB_HorizontalLine_Reference = 0.0;
  double m_dCameraB_HorizontalLine_Correction_Inch = 0.0;
  char m_szText[2000] = {};

  // Row of the last left-side diagonal, where the right side's search starts; -1: none.
  int m_iDiagonalRow = -1;
  // Screw adjustment per camera: turn time (ms), start and previous alignment.
  int m_iScrewTime[CScanner::kMaxCameras] = {};
  double m_dScrewStart[CScanner::kMaxCameras] = {};
  double m_dScrewPrevious[CScanner::kMaxCameras] = {};

 private:
  int CameraCount();
  // Seams of the camera count, 0..kSeams.
  int SeamCount();
  int Resolution() const { return m_Pic.m_iResolution; }
  // Whether pixel (x, y) of the gray picture is inside and received; its value in v.
  bool Pixel(int x, int y, int& v) const;
  bool VerticalLineAt(int x, int y) const;
  bool CentreOfDarkRun(int y, int from, int to, double& centre) const;
  void Pause(std::int64_t ms) { m_clock.SleepMs(ms); }
  int SorrelScan(double dX, double dY, double dW, double dH, int resolution, _eAutoStitch_Scan type);
  int ReadLoop(unsigned char* buffer, double dW, int resolution);
  void GuessLayout(int received, double dW, int resolution);

  QX::IClock& m_clock;
};
