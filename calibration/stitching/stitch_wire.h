#pragma once

// The stitch wires: thin dark wires of the internal target inside each measuring window
// of each camera, one pair per colour. From their edges come per camera and side the X
// result (mean wire centre), the floating OAP offset between the end cameras and the
// K-plates, and per camera the stitch-line values and tilt. Also the buffers of a
// measurement walk, and the printable test pattern of the wires.
//
// Indexes: camera 0..7, side 0..2 (_e3X_Side), colour 0..2 (red, green, blue), wire 0..1.
// Windows are cut to the line; a window outside it finds no wire.

#include <cstdint>
#include <vector>

#include "calibration/stitching/three_x_types.h"
#include "calibration/toolkit/numeric_helpers.h"
#include "calibration/toolkit/picture.h"

class C3X;
class CContScan;

// The scan's picture holds the raw read (no rows), so its line searches run on a one-row
// gray copy of a colour line: `copy` keeps its buffer while the width stays. False when
// there is no line or no buffer.
bool CopyLineForSearch(CPicture& copy, const std::uint8_t* line, int width, int dpi);

// Values in arrival order with their minimum, maximum and sum, in a buffer of fixed
// capacity; relative buffers store each value less the first one.
class CDoubleBuffer {
 public:
  // n zeros (none for n <= 0), count 0.
  void Initialize(int n);
  // Ignored once full.
  void SetValue(double value);
  // Entry i for 0 <= i < count, else the last entry; 0.0 when empty.
  double GetValue(int i) const;
  void Clear() { m_iCount = 0; }
  int GetCount() const { return m_iCount; }
  int GetCapacity() const { return m_iCapacity; }

  bool m_bRelative = false;
  double m_dFirst = 0.0;
  std::vector<double> m_dValues;
  double m_dMin = 0.0;
  double m_dMax = 0.0;
  double m_dSum = 0.0;
  int m_iCount = 0;
  int m_iCapacity = 0;
};

struct C3XWalk_Result {
  CDoubleBuffer m_Buffer[2];
};

// The buffers of a measurement walk; the library only initialises them.
class C3XWalk {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kResults = 4;
  // Cameras are held to 0..8 and sizes to 0 and above.
  void Initialize(int cameras, int size);
  // Empties the result buffers of every camera.
  void Reset();

  C3XWalk_Result m_Result[kCameras][kResults];
  std::vector<std::int32_t> m_piValues;
  int m_iCameraCount = -1;
  CDoubleBuffer m_Buffer[3];
};

class CXStitchWire {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kSides = 3;
  static constexpr int kColours = 3;
  // The X result of a camera whose middle window was not measured.
  static constexpr double kNoXResult = -100000000.0;

  CXStitchWire();

  // Finds the wires of one window; after the last camera's call also runs both
  // calculations.
  void DoTest(CContScan* scan, C3X* c3x, int camera, _e3X_Side side, int from, int to);
  void FindWires(CContScan* scan, C3X* c3x);
  void DoCalculate(C3X* c3x, int resolution);
  void DoCalculate_StitchLines(C3X* c3x);
  static void CalculateLine(double x1, double y1, double x2, double y2, double& slope, double& intercept);
  // The wire pattern case 0..5 of a window, or -1; cameras or sides outside the arrays
  // give -1. An unknown pattern while a scan is attached saves that scan.
  int GetCase(int camera, int side);
  // The printable pattern: a white 42 x 8 inch gray picture at 300 dpi.
  static bool DrawSheet(CPicture& picture);
  // Draws the pattern and saves it as "_X-Stitch.tif" in the program folder.
  bool MakeSheet();

  int m_iCameraCount = kCameras;
  double m_dHalfLineSpacing = 6.0;
  CContScan* m_pScan = nullptr;
  int m_iCamera = 0;
  int m_iSide = 0;
  int m_iFrom = 0;
  int m_iTo = 0;
  double m_dWireLeft[kCameras][kSides][kColours][2];
  double m_dWireRight[kCameras][kSides][kColours][2];
  double m_dMinWireWidth[kCameras][kSides];
  double m_dOapXOffset = 0.0;
  double m_dGroup_Center[kCameras][kSides] = {};
  double m_dWireCenter[kCameras][kSides][kColours][2];
  double m_dRawYH[kCameras][kSides] = {};
  double m_dYH[kCameras][kSides] = {};
  double m_dTilt[kCameras];
  CRollingDouble m_avgWire[kCameras];
  CRollingDouble m_avgSide[kCameras][kSides];

 private:
  int Cameras() const;
  CPicture m_Line;
};
