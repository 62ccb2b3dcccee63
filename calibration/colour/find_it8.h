#pragma once

// Finds the IT8.7 colour target in a scanned picture and measures its patches.
//
// The target lies inside a black frame whose inside is 24 x 16 patch pitches. Patch
// (column c, row r) has its centre at fiducial 0 plus c column steps plus r row steps;
// the colour patches are columns 1..22 of rows 1..12 (row letters A..L), the gray scale
// is columns 0..23 of rows 14 and 15 (white at 0, black at 23). Four-point arrays are
// ordered 0 upper left, 1 lower left, 2 lower right, 3 upper right.
//
// Every search reads and paints a private working copy of the scanned picture; the
// diagnostic marks go into the scanned picture itself. Nothing here reads or writes
// outside either picture, whatever the picture's size or resolution.

#include <cstdint>

#include "calibration/toolkit/picture.h"

// A pixel rectangle: left, top, right, bottom.
struct CRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct IT8Point {
  int x = 0;
  int y = 0;
};

class CFindIT8 {
 public:
  static constexpr int kRows = 16;
  static constexpr int kColumns = 24;

  CFindIT8() = default;
  ~CFindIT8();
  CFindIT8(const CFindIT8&) = delete;
  CFindIT8& operator=(const CFindIT8&) = delete;

  // Recognition: a fresh working copy, the left-edge search, and when that fails the
  // right-edge search. True when the frame, the fiducials and every patch were measured.
  bool DoRecognize();
  bool FindBlackCornerPoints();
  bool FindBlackCornerPoints_LeftRight();
  bool ValidateBlackCornerPoints();
  // Corner 1 from corners 0, 3 and 2 when the frame's sides there are near right angles.
  void ApproximateLeftDown();

  void CopyPicture();
  void FindIT8_SheetDirection();
  bool FindFiducialCorners();
  bool ValidateFiducialCornerPoints();
  bool SeekLight_UpLeft_to_LowRight(int& x, int& y, int size, int threshold);
  bool SeekLight_LowRight_to_UpLeft(int& x, int& y, int size, int threshold);
  bool SeekLight_LowLeft_to_UpRight(int& x, int& y, int size, int threshold);
  bool SeekLight_UpRight_to_LowLeft(int& x, int& y, int size, int threshold);
  bool Convert_IT8_To_Pixels(int column, int row, CRect& rect) const;
  // False when a patch area reaches outside the working picture: its average would be
  // the -1 of a failed measurement, which must not pass for a colour.
  bool Get_IT8_RGB();

  void SetPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  void SetPixels(const CRect& rect, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  void MarkFiducialCorner(int x, int y);

  // Tab-separated diagnostic tables; a null path or a file that cannot be created
  // writes nothing.
  void SaveResult(const char* path) const;
  void SaveResult_Vertical_All(const char* path, const char* reference) const;

  CPicture* m_ptrPic_Raw = nullptr;
  CPicture* m_ptrPic = nullptr;
  double m_dRGB[kRows][kColumns][3] = {};
  IT8Point m_ptBlackCorners[4] = {};
  CPicture* m_pOwnedPic = nullptr;
  IT8Point m_ptFiducialCorners[4] = {};
  IT8Point m_ptPatchCenter[kRows][kColumns] = {};
  double m_dColumnStepX = 0.0;
  double m_dColumnStepY = 0.0;
  double m_dRowStepX = 0.0;
  double m_dRowStepY = 0.0;
  bool m_bIgnorePossibleDust = true;
  // The working picture was turned by 180 degrees to bring the target upright.
  bool m_bUpsideDown = false;

 private:
  // Intensity 0..255 of a w x h area of the working picture; an area outside the
  // picture reads as white (255).
  int Intensity(int x, int y, int w, int h) const;
  int BorderLimit() const;
  // The patch-grid rectangles of columns 1..22 and rows 1..12, 14, 15, corners marked.
  void MarkPatchGrid();
  bool CommonEnd();

  template <typename Key, typename Better>
  bool SeekLight(int& x, int& y, int left, int top, int size, int threshold, Key key, Better better);
};

// Window, in inches from the left and top of the scan, in which the colour calibration
// scans the target on a scanner of the given scan width. Always true.
bool GetIT8Position(int scanWidthInch, double& x, double& y, double& width, double& height);
