#pragma once

// CImPar: the scan parameters the software-scanner engine keeps for its current scan and
// hands out by copy (bytes per line, colours, pixels per camera, and the engine's own
// parameters, texts and flags, which this class only stores, clears and copies). It owns
// its per-camera array and its two texts and copies them deeply.
//
// Misuse (a second SetNrCam without DeleteAll, a camera count below 1, pixels before
// cameras, a camera number out of range) is thrown as a plain character string.

#include <cstdint>

class CImPar {
 public:
  CImPar();
  ~CImPar();
  CImPar(const CImPar& other);
  CImPar& operator=(const CImPar& other);

  // Frees the array and the texts and sets every member to its default.
  void DeleteAll();

  // Allocates the per-camera array, all 0.
  void SetNrCam(int n);
  int GetNrCam() const { return m_iNrCam; }
  // Stores the camera's pixels and recomputes the total and the line length.
  void SetPixelsPerCamera(int camera, int pixels);
  // 0 without an array or for a camera number out of range.
  int GetPixelsPerCamera(int camera) const;
  // Adds delta pixels to the camera, the total and the line.
  void ChangesPixelsPerCamera(int camera, int delta);

  std::int32_t m_iScanPar[7];
  std::int32_t m_iNrColors;      // 1 gray, 3 colour
  std::int32_t m_iBytesPerLine;  // m_iTotalPixels x m_iNrColors x m_iBytesPerSample
  std::int32_t m_iScanPar2[16];
  std::int32_t m_iTotalPixels;   // sum over the cameras
  std::int32_t m_iScanPar3[3];
  std::int32_t m_iScanPar4;
  std::int32_t m_iBytesPerSample;
  char* m_pText1;  // owned, may be null
  char* m_pText2;  // owned, may be null
  bool m_bFlag0;
  bool m_bPixelsPerCameraSet;  // false: a copy takes only the total
  bool m_bFlag2;
  std::int32_t m_iNrCam;
  std::int32_t* m_pPixelsPerCamera;  // owned, m_iNrCam entries, may be null

 private:
  void CheckCamera(int camera) const;
  void RecomputeTotals();
};
