#pragma once

// The CIS start/stop record: a run of scan lines of one CIS mode is summed per pixel and
// colour; once enough lines are in, it finds per camera the usable pixel range and the
// windows of the reference patches (black, white, second white) and measures the mean
// intensity of each patch per colour.
//
// Every camera of the bar images, left to right, its usable light pixels, a dark
// reference patch, a light reference patch and a few end pixels; scanners without a black
// patch show the usable pixels followed by a light end region.

#include <cstdint>
#include <vector>

#include "calibration/sensor/byte_line_sums.h"

class CScanner;
class CPicture;

class CCISStartStop {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kColours = 4;  // red, green, blue, gray
  static constexpr int kSubCis = 12;
  // Pixels per line and colour: eight cameras of at most 65,535 pixels each. A longer
  // line is cut to this.
  static constexpr int kMaxLength = 8 * 65535;
  // The sums are 32-bit: 255 x lines must stay below 2^31.
  static constexpr int kMaxLines = 0x7FFFFFFF / 255;
  // Error values of m_iError.
  enum { kOk = 0, kNotEnoughLight = 1, kDeadSubCis = 2, kValueOutsideCamera = 3 };
  // A window that does not exist (the no-black-patch search's black window).
  static constexpr int kNoWindow = 65535;

  CCISStartStop();
  ~CCISStartStop();
  CCISStartStop(const CCISStartStop&) = delete;
  CCISStartStop& operator=(const CCISStartStop&) = delete;

  void Reset();
  void SetScanner(CScanner* scanner) { m_pScanner = scanner; }
  void SetCameraCount(int cameras) { m_iCameraCount = cameras; }
  void SetResolution(int dpi) { m_iResolution = dpi; }
  void SetWidth(double inches) { m_dWidth = inches; }
  void SetPicture(CPicture* picture) { m_pPicture = picture; }
  // False, and nothing stored, for a count below 1 or one whose sums could overflow.
  bool SetCountBufferMax(int lines);
  int GetCountBufferMax() const { return m_iCountBufferMax; }
  void SetDone(bool done) { m_bDone = done; }
  bool Done() const { return m_bDone; }
  void DataHasBeenSentToScanner() { m_bDataSent = true; }
  bool DataSentToScanner() const { return m_bDataSent; }
  void SetRawSignal(bool raw) { m_bRawSignal = raw; }
  bool RawSignal() const { return m_bRawSignal; }
  void SetGray(bool gray) { m_bGray = gray ? 1 : 0; }
  bool Gray() const { return m_bGray != 0; }
  int GetError() const { return m_iError; }
  bool Calculated() const { return m_bCalculated; }
  bool DeadSubCis() const { return m_bDeadSubCIS; }
  bool DeadSubCisFlag(int camera, int sub) const;
  int Count() const { return m_iCount; }
  int ZeroPixels() const { return m_iZeroPixels; }
  int FullPixels() const { return m_iFullPixels; }
  int CameraCount() const { return m_iCameraCount; }
  int CamFirstPix(int camera) const { return At(m_iCamFirstPix, camera); }
  int CamEndPix(int camera) const { return At(m_iCamEndPix, camera); }

  bool Initialized() const;
  void Allocate();
  // Adds one line of each given colour (any may be null); the first line sizes the record.
  void SetBuffer(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                 const std::uint8_t* gray, int length);
  // The rounded mean lines, n values each; n is cut to the record's length.
  void GetBuffer(std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue, std::uint8_t* gray, int n) const;
  void GetLength(int& length) const { length = m_iLength; }

  int GetStart(int camera) const { return At(m_iStart, camera); }
  int GetEnd(int camera) const { return At(m_iEnd, camera); }
  int GetWhiteStart(int camera) const { return At(m_iWhiteStart, camera); }
  int GetWhiteEnd(int camera) const { return At(m_iWhiteEnd, camera); }
  int GetBlackStart(int camera) const { return At(m_iBlackStart, camera); }
  int GetBlackEnd(int camera) const { return At(m_iBlackEnd, camera); }
  int GetWhite_2_Start(int camera) const { return At(m_iWhite_2_Start, camera); }
  int GetWhite_2_End(int camera) const { return At(m_iWhite_2_End, camera); }
  int GetLightFirst(int camera) const { return At(m_iLightFirst, camera); }
  int GetLightLast(int camera) const { return At(m_iLightLast, camera); }
  int GetPatchEdge(int camera) const { return At(m_iPatchEdge, camera); }
  int GetEndLight(int camera) const { return At(m_iEndLight, camera); }
  int GetCamAverage(int camera) const { return At(m_iCamAverage, camera); }

  double GetWhitePatchIntensity(int colour, int camera) const { return Patch(m_dWhitePatch, colour, camera); }
  double GetBlackPatchIntensity(int colour, int camera) const { return Patch(m_dBlackPatch, colour, camera); }
  double GetWhite_2_PatchIntensity(int colour, int camera) const { return Patch(m_dWhite_2_Patch, colour, camera); }
  void SetWhitePatchIntensity(int colour, int camera, double v) { SetPatch(m_dWhitePatch, colour, camera, v); }
  void SetBlackPatchIntensity(int colour, int camera, double v) { SetPatch(m_dBlackPatch, colour, camera, v); }
  void SetWhite_2_PatchIntensity(int colour, int camera, double v) { SetPatch(m_dWhite_2_Patch, colour, camera, v); }

  double CalculateWhitePatchIntensity(int colour, int camera);
  double CalculateBlackPatchIntensity(int colour, int camera);
  double CalculateWhite_2_PatchIntensity(int colour, int camera);

  void Calculate();
  void Calculate_WhenNoBlackPatchAvailable();
  void Calculate_UseStaticStartStop();
  void Calculate_RollingDouble();
  void Check_StartStopValues();

  // The rolling (smoothed mean) line and its raw-signal copy of a colour; null before
  // the first line.
  const std::int32_t* Rolling(int colour) const;
  const std::int32_t* RollingCopy(int colour) const;

 private:
  static int At(const int (&a)[kCameras], int camera) {
    return camera >= 0 && camera < kCameras ? a[camera] : -1;
  }
  static double Patch(const double (&a)[kColours * kCameras], int colour, int camera) {
    return colour >= 0 && colour < kColours && camera >= 0 && camera < kCameras ? a[colour * kCameras + camera] : 0.0;
  }
  static void SetPatch(double (&a)[kColours * kCameras], int colour, int camera, double v) {
    if (colour >= 0 && colour < kColours && camera >= 0 && camera < kCameras) a[colour * kCameras + camera] = v;
  }
  double PatchIntensity(double (&store)[kColours * kCameras], const int (&start)[kCameras],
                        const int (&end)[kCameras], int colour, int camera);
  int Cameras() const;
  int CameraStart(int camera) const;
  int CameraEnd(int camera) const;
  int PictureResolution() const;
  int Mean(const std::int32_t* line, int from, int to) const;
  void DeadSubCisTest(const std::int32_t* line, int camera, int from, int to);
  bool HasLines() const { return !m_sum[0].empty() || !m_sum[3].empty(); }
  void ActiveColours(int* colours, int& n) const;
  void PatchIntensities(int camera, bool white2);

 public:
  // Fields in the record's order; the per-colour arrays are owned vectors.
  CScanner* m_pScanner = nullptr;
  int m_iError = 0;
  CPicture* m_pPicture = nullptr;
  int m_iCamFirstPix[kCameras];
  int m_iCamEndPix[kCameras];
  int m_iPicWidth = -1;
  int m_iCamAverage[kCameras];
  int m_iLightFirst[kCameras];
  int m_iLightLast[kCameras];
  int m_iPatchEdge[kCameras];
  int m_iEndLight[kCameras];
  bool m_bRawSignal = false;
  bool m_bCalculated = false;
  int m_iStart[kCameras];
  int m_iEnd[kCameras];
  int m_iWhiteStart[kCameras];
  int m_iWhiteEnd[kCameras];
  int m_iBlackStart[kCameras];
  int m_iBlackEnd[kCameras];
  int m_iWhite_2_Start[kCameras];
  int m_iWhite_2_End[kCameras];
  double m_dWhitePatch[kColours * kCameras] = {};
  double m_dBlackPatch[kColours * kCameras] = {};
  double m_dWhite_2_Patch[kColours * kCameras] = {};
  int m_bGray = 0;
  int m_iPixPerCamera = -1;
  int m_iPatchWidth = 40;
  int m_iRollingHalf = 5;
  bool m_bDeadSubCIS = false;
  bool m_bDeadSubCISFlag[kCameras][kSubCis] = {};

 private:
  // The 32-bit sums are settled from the 16-bit block sums of the last lines before they
  // are read (block sums are only a faster way to add bytes; see byte_line_sums.h).
  mutable std::vector<std::int32_t> m_sum[kColours];
  mutable qx::calibration::tBlockSums m_partial[kColours];
  mutable int m_iPartialLines = 0;
  mutable unsigned m_uPartialColours = 0;  // bit k: colour k has lines in the block
  void SettleSums() const;
  std::vector<std::int32_t> m_rolling[kColours];
  std::vector<std::int32_t> m_rollingCopy[kColours];

 public:
  int m_iCount = -1;
  int m_iZeroPixels = 0;
  int m_iFullPixels = 0;
  int m_iCameraCount = -1;
  int m_iLength = -1;
  int m_iCamEndPos[kCameras] = {};
  int m_iResolution = -1;
  int m_iCountBufferMax = -1;
  double m_dWidth = -1.0;
  bool m_bDone = false;
  bool m_bDataSent = false;
};
