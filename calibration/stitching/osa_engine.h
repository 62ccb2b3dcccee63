#pragma once

// The continuous-scan stitch and alignment engine: on one running continuous scan of the
// internal line target it finds, buffer by buffer, the dark vertical lines near both ends
// of every camera (per colour) and the two K-plate lines, keeps the lines seen in all three
// colours on the target's regular spacing, turns their spacing into the height of the scan
// line on the target's slant lines, and chains the heights into each camera's vertical
// distance and each joint's stitch. Everything runs in the owner's thread.

#include <cstdint>
#include <memory>

#include "calibration/stitching/camera_layout.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/numeric_helpers.h"
#include "calibration/toolkit/picture.h"

struct COSA_Line {
  double centre = -1.0;
  double left = -1.0;
  double right = -1.0;
};

// The lines of one colour on one side of one camera, in ascending position.
struct COSA_Data_Color {
  static constexpr int kMaxLines = 100;
  COSA_Line m_pLines[kMaxLines];
  int m_iLines = 0;
  int m_iMaxLines = kMaxLines;
  double m_dHeightPos[2] = {0.0, 0.0};
  double m_dHeight[2] = {0.0, 0.0};
  double m_dSpan = 0.0;

  // Appends while the list has room; false when full.
  bool AddLine(double centre, double left, double right);
  // Removes one stored line; any other index is ignored.
  void RemoveLine(int index);
  // Centre of line i, or -1.0 outside the list.
  double Centre(int i) const { return i >= 0 && i < m_iLines ? m_pLines[i].centre : -1.0; }
};

struct COSA_Triple {
  int index[3] = {-1, -1, -1};
};

// One side of one camera.
struct COSA_Data {
  static constexpr int kMaxTriples = 100;
  COSA_Data_Color m_pColor[3];
  COSA_Triple m_pTriples[kMaxTriples];
  int m_iTriples = 0;
  int m_iMaxTriples = kMaxTriples;
  double m_dColorPos[3] = {0.0, 0.0, 0.0};
  double m_dHeightRGB[3] = {0.0, 0.0, 0.0};
  double m_dSideHeight = 0.0;
  // Red, green, blue offset, first index, first-index flag of the first matched line.
  int m_iLineInfo[5] = {0, 0, 0, 0, -1};
  double m_dAvgLinePos = 0.0;
  double m_dInterval[2] = {0.0, 0.0};
  double m_dMarkLine = 0.0;
  double m_dMarkPos = 0.0;
  bool m_bInPlace = false;

  // True when a green and a blue line lie within 2 pixels of red line `red`; the walks
  // start at greenFrom and blueFrom.
  bool IsRedVerticalLine(int red, int greenFrom, int blueFrom, int& green, int& blue) const;
  bool IsRedVerticalLine(int red, int& green, int& blue) const { return IsRedVerticalLine(red, 0, 0, green, blue); }
  void RemoveTriple(int index);
  // Clears the lists and triples for a new buffer; heights stay.
  void ClearLines();
};

enum eOSA_CA_Status : int {
  OSA_CA_STATUS_IDLE = 0,
  OSA_CA_STATUS_MEASURE_START = 1,
  OSA_CA_STATUS_PARKED = 2,
  OSA_CA_STATUS_START_MOTOR = 3,
  OSA_CA_STATUS_MOTOR_RUNNING = 4,
  OSA_CA_STATUS_WAIT_1_SEC = 5,
  OSA_CA_STATUS_MEASURE_50 = 6,
  OSA_CA_STATUS_MOTOR_X_SEC = 7,
  OSA_CA_STATUS_FAILED = 8,
  OSA_CA_STATUS_ENDED = 9,
  OSA_CA_STATUS_DONE = 10,
};

class COscilloscopeStitchAndAlignment {
 public:
  static constexpr int kCameras = CSorrelCameraLayout::kMaxCameras;
  static constexpr int kEmptyScanLimit = 10;

  COscilloscopeStitchAndAlignment();
  virtual ~COscilloscopeStitchAndAlignment();
  COscilloscopeStitchAndAlignment(const COscilloscopeStitchAndAlignment&) = delete;
  COscilloscopeStitchAndAlignment& operator=(const COscilloscopeStitchAndAlignment&) = delete;

  // The state name of the log, ten characters space-padded ("-invalid-" otherwise).
  static const char* StatusName(int status);

  void Initialize(CContScan* scan);
  void CalculateSlantLines();
  int DoScan(CContScan* scan);
  std::uint32_t DoTest(CContScan* scan);

  void DetectLines(CContScan* scan);
  void DetectKPlates(CContScan* scan);
  void FilterLines(CContScan* scan);
  void MatchInterCmLines(CContScan* scan, COSA_Data* side, int colour, int from, int to, int windowFrom,
                         int windowTo, COSA_Data_Color* list, bool forward);
  void AnalyzeLines(CContScan* scan);
  void FindPosition(CContScan* scan);
  bool FindSingelLineHeight(double r, double g, double b, double* line0, double* line1, COSA_Data* side);
  bool FindLineHeights(double x0, double x1, double x2, double y0, double y1, double y2, double* h0, double* h1,
                       double* g0, double* g1);
  void DisplaceHalfCmPosition(double* heights);
  // One step of the motor adjustment (scanners outside the Sorrel and Harlo families).
  void Act(CContScan* scan);
  int OKtoRunMotorForShortPeriod(int camera) const;
  // One step of the phased adjustment of the Sorrel and Harlo families and newer ones.
  void ActHarlo(CContScan* scan);
  // Stops every motor this engine started; the owner calls it when it ends a run early.
  void StopMotors(CContScan* scan);
  static constexpr int kMaxRecorded = 1000;
  // Recording also stops before the copies would pass this many bytes together.
  static constexpr std::int64_t kRecordedBytesBudget = std::int64_t{1} << 31;
  int RecordedCount() const { return m_iRecorded; }
  const CPicture* Recorded(int i) const {
    return i >= 0 && i < m_iRecorded ? m_pRecorded[i].get() : nullptr;
  }
  int ActCalls() const { return m_iActCalls; }
  // Placement of a side from the height differences of its two intervals.
  static void SetPlacement(COSA_Data& side, double dR, double dG, double dB);

  // Takes a layout read elsewhere (the owner's, or a test's); Initialize then keeps it.
  void SetLayout(std::unique_ptr<CSorrelCameraLayout> layout) { m_ptrLayout = std::move(layout); }
  const CSorrelCameraLayout* Layout() const { return m_ptrLayout.get(); }

  // Counters of the run: empty scans in a row and failed DoTest runs. Initialize resets them.
  int EmptyScans() const { return m_iEmptyScans; }
  int FailedRuns() const { return m_iFailedRuns; }

  std::uint32_t m_dwResult = 0;
  COSA_Data m_Data[kCameras][2];
  bool m_bLimitTimerStarted = false;
  bool m_bLimitActive = false;
  std::uint32_t m_dwLimitStart = 0;
  double m_dWWW_Limit[kCameras] = {};
  double m_dWWW_Margin = 10.0;
  int m_iLogLevel = -1;
  int m_iMaxRetries = -1;
  bool m_bCameraFailed[kCameras] = {};
  int m_iMeasureCount[kCameras] = {};
  CRollingDouble m_rdDist[kCameras];
  CRollingDouble m_rdKPlateDiff;
  int m_iStatus[kCameras] = {};
  CPicture m_StartPicture;
  double m_TargetStopLimit = 3.0;
  double m_dStepLimit = 0.03;
  // Per camera: the last motor start or stop; in the phased variant, when its wait ends.
  std::uint32_t m_dwTimeStamp[kCameras] = {};
  double m_dKPlateDiff[2] = {0.0, 0.0};
  double m_dDist[kCameras] = {};
  bool m_bCameraEnabled[kCameras] = {};
  bool m_bMotorRunning[kCameras] = {};
  bool m_bDirectionPositive[kCameras] = {};
  int m_iOvershootCount[kCameras] = {};
  double m_dStitch[kCameras] = {};
  bool m_bStitchValid[kCameras] = {};
  double m_dLineDistance_mm = 8.2;
  double m_dLineDistance = -1.0;
  bool m_bCheckPreAlignment = true;
  double m_dAlignDiff_Pre[kCameras - 1];
  double m_dPixPerCm = 0.0;
  double m_dSpacingTolerance = 3.0;
  double m_dSlope[2] = {1.0, -1.0};
  double m_dOffset[2] = {-0.45, 8.2 + 0.45};
  bool m_ReverseAllowed[kCameras];
  bool m_ForwardAllowed[kCameras];
  int m_iHarloPhase = 16;

 protected:
  // One step of the continuous scan: its result and the bytes it received. Tests replace it.
  virtual int ScanStep(CContScan* scan, int& received);
  // Whether the scanner measures only every sixth buffer (the newer families).
  virtual bool SixBuffersPerTest(CContScan* scan);
  virtual bool SorrelOrHarlo(CContScan* scan);
  // The camera motors and the time base, through the continuous scan's scanner.
  enum eMotor { kMotorForward, kMotorReverse, kMotorStop };
  virtual void Motor(CContScan* scan, int camera, eMotor command);
  virtual void MotorsKeepAlive(CContScan* scan);
  virtual int MotorState(CContScan* scan, int camera);
  virtual std::uint32_t NowMs(CContScan* scan);
  virtual void MotorStep(CContScan* scan, int camera, int steps);
  virtual void SleepMs(CContScan* scan, std::uint32_t ms);

 private:
  int CameraCount() const;
  // Pixels of cameras 0..n of the scan's picture (0 for n < 0).
  static int PixSum(const CContScan* scan, int n);
  // Finds the dark lines of one colour in [start, end] of row 0, keeping those wider than
  // minWidth, at most `limit` of them (-1 for the list's capacity).
  static void FindLines(CContScan* scan, int start, int end, int colour, double minWidth, int threshold,
                        COSA_Data_Color& list, int limit);
  void AnalyzeSide(CContScan* scan, int camera, int side);

  void AdvanceCamera(CContScan* scan, int c, double v);
  void AdvanceCameraHarlo(CContScan* scan, int c, double v, double mid, double vb, std::uint32_t now);
  void Record(CContScan* scan, int& calls);
  void RollDistances(double (&v)[kCameras]);
  bool PreAlignmentFails(CContScan* scan, const double* v);
  std::uint32_t TimerMs(CContScan* scan);
  void StartMotor(CContScan* scan, int c, double v);

  std::unique_ptr<CSorrelCameraLayout> m_ptrLayout;
  std::unique_ptr<CPicture> m_pRecorded[kMaxRecorded];
  int m_iRecorded = 0;
  std::int64_t m_iRecordedBytes = 0;
  int m_iActCalls = 0;
  int m_iHarloCalls = 0;
  bool m_bTimerStarted = false;
  std::uint32_t m_dwTimerStart = 0;
  std::uint32_t m_dwLastStep = 0;
  // Values added to each camera's rolling mean since it was reset.
  int m_iDistValues[kCameras] = {};
  int m_iEmptyScans = 0;
  int m_iFailedRuns = 0;
};
