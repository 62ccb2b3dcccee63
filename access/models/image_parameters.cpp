/*
 * Keeps a pixel count per camera together with the total and line length derived from it, and
 * copies the whole record deeply. DeleteAll is the common ground state: construction, destruction
 * and assignment all go through it. SetNrCam must come before any pixels are stored and works once
 * until the next DeleteAll.
 */
#include "access/models/image_parameters.h"

#include <algorithm>
#include <cstring>

#include "runtime/port_functions.h"

namespace {

constexpr const char* kMisuse = "m_pPixelsPerCamera != NULL";

// Null stays null; otherwise the caller owns the new array and must free it with delete[].
char* CopyText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  const std::size_t size = wcslen(text) + 1;
  char* copy = new char[size];
  wcscpy_s(copy, size, text);
  return copy;
}

}  // namespace

// The pointers must be null before DeleteAll runs, because it frees them.
CImPar::CImPar() : m_pText1(nullptr), m_pText2(nullptr), m_pPixelsPerCamera(nullptr) {
  DeleteAll();
}

CImPar::~CImPar() { DeleteAll(); }

// Delegating first gives the assignment valid pointers to free.
CImPar::CImPar(const CImPar& other) : CImPar() { *this = other; }

void CImPar::DeleteAll() {
  delete[] m_pPixelsPerCamera;
  delete[] m_pText1;
  delete[] m_pText2;
  m_pPixelsPerCamera = nullptr;
  m_pText1 = nullptr;
  m_pText2 = nullptr;
  std::fill(std::begin(m_iScanPar), std::end(m_iScanPar), 0);
  m_iNrColors = 0;
  m_iBytesPerLine = 0;
  std::fill(std::begin(m_iScanPar2), std::end(m_iScanPar2), 0);
  m_iTotalPixels = 0;
  m_iScanPar3[0] = 0;
  m_iScanPar3[1] = 0;
  m_iScanPar3[2] = 255;
  m_iScanPar4 = 0;
  m_iBytesPerSample = 1;
  m_bFlag0 = false;
  m_bPixelsPerCameraSet = true;
  m_bFlag2 = false;
  m_iNrCam = 0;
}

CImPar& CImPar::operator=(const CImPar& other) {
  // Without this test, DeleteAll would destroy the source before it is copied.
  if (this == &other) {
    return *this;
  }
  // This also drops the old array, which SetNrCam would otherwise refuse.
  DeleteAll();
  std::copy(std::begin(other.m_iScanPar), std::end(other.m_iScanPar), m_iScanPar);
  m_iNrColors = other.m_iNrColors;
  m_iBytesPerLine = other.m_iBytesPerLine;
  std::copy(std::begin(other.m_iScanPar2), std::end(other.m_iScanPar2), m_iScanPar2);
  m_iTotalPixels = other.m_iTotalPixels;
  std::copy(std::begin(other.m_iScanPar3), std::end(other.m_iScanPar3), m_iScanPar3);
  m_iScanPar4 = other.m_iScanPar4;
  // Colours and sample size must be in place before pixels are stored below, since each store
  // recomputes the line length from them.
  m_iBytesPerSample = other.m_iBytesPerSample;
  m_bPixelsPerCameraSet = other.m_bPixelsPerCameraSet;
  m_pText1 = CopyText(other.m_pText1);
  m_pText2 = CopyText(other.m_pText2);
  m_bFlag0 = other.m_bFlag0;
  // A record without cameras is copied without cameras; it has no array to copy.
  if (other.m_iNrCam >= 1) {
    SetNrCam(other.m_iNrCam);
    if (other.m_bPixelsPerCameraSet) {
      for (int camera = 0; camera < m_iNrCam; ++camera) {
        SetPixelsPerCamera(camera, other.m_pPixelsPerCamera[camera]);
      }
    } else {
      // Only the total counts: it goes into camera 0.
      SetPixelsPerCamera(0, m_iTotalPixels);
    }
  }
  m_bFlag2 = other.m_bFlag2;
  return *this;
}

void CImPar::SetNrCam(int n) {
  // A refused call leaves the count alone: it must keep matching the array, or a later
  // camera number that passes the range check would write past its end.
  if (m_pPixelsPerCamera != nullptr || n < 1) {
    throw kMisuse;
  }
  m_iNrCam = n;
  // The zeros matter: totals are summed over all cameras after each single store.
  m_pPixelsPerCamera = new std::int32_t[static_cast<std::size_t>(n)]();
}

void CImPar::CheckCamera(int camera) const {
  if (m_pPixelsPerCamera == nullptr) {
    throw kMisuse;
  }
  if (camera < 0 || camera >= m_iNrCam) {
    throw "Camera number out of range";
  }
}

void CImPar::SetPixelsPerCamera(int camera, int pixels) {
  CheckCamera(camera);
  m_pPixelsPerCamera[camera] = pixels;
  RecomputeTotals();
}

int CImPar::GetPixelsPerCamera(int camera) const {
  if (m_pPixelsPerCamera == nullptr || camera < 0 || camera >= m_iNrCam) {
    return 0;
  }
  return m_pPixelsPerCamera[camera];
}

void CImPar::ChangesPixelsPerCamera(int camera, int delta) {
  // A zero delta returns before the camera number is checked, so it never throws.
  if (delta == 0 || m_pPixelsPerCamera == nullptr) {
    return;
  }
  CheckCamera(camera);
  m_pPixelsPerCamera[camera] += delta;
  m_iTotalPixels += delta;
  // Applies only the difference: -10 pixels at 3 colours and 2 bytes shorten the line by 60.
  m_iBytesPerLine += delta * m_iNrColors * m_iBytesPerSample;
}

void CImPar::RecomputeTotals() {
  m_iTotalPixels = 0;
  for (int camera = 0; camera < m_iNrCam; ++camera) {
    m_iTotalPixels += m_pPixelsPerCamera[camera];
  }
  m_iBytesPerLine = m_iNrCam < 1 ? 0 : m_iTotalPixels * m_iNrColors * m_iBytesPerSample;
}
