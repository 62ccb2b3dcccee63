#include "calibration/stitching/stitch_area_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// Sense codes of a scan that ran past the end or the beginning of the medium.
constexpr int kEndOfMedium = 0x3B09;
constexpr int kBeginningOfMedium = 0x3B0A;
constexpr unsigned kUserCancelled = 120;
// Scanner width in 1/1200 inch in inquiry page 0xC1.
constexpr unsigned char kScanWidthAt = 28;

}  // namespace

CStitchAreaScan::CStitchAreaScan(QX::IClock& clock) : m_pPictureParts(new CPicture[kMaxParts]), m_Scan(clock) {}

CStitchAreaScan::~CStitchAreaScan() {
  try {
    Reset();
  } catch (...) {
    std::terminate();
  }
}

void CStitchAreaScan::DoSpecial(bool&) {}

void CStitchAreaScan::Initialize() {}

void CStitchAreaScan::Reset() {
  if (m_pPictureParts != nullptr) {
    for (int n = 0; n < kMaxParts; ++n) m_pPictureParts[n].ResetVariables();
    delete[] m_pPictureParts;
    m_pPictureParts = nullptr;
  }
  m_bAbort = false;
}

int CStitchAreaScan::DoScan(bool enableCalculations) {
  m_bAbort = false;
  Initialize();
  if (enableCalculations) m_pScanner->EnableAllCalculations(true);
  SetUpPictureParts();
  SetUpScan();
  if (m_bAbort) {
    // An abort before the first buffer: the scan was started, so it is stopped and the
    // paper reloaded as on every other path, but nothing is measured or saved.
    m_pScanner->StopScanning();
    if (m_bReloadPaper) m_pScanner->LoadPaper();
    return 0;
  }
  if (m_iResult == 0) {
    bool stop = false;
    while (!stop) {
      m_Picture.CalculateHeight();
      DoSpecial(stop);
      CopyPicturePart(stop);
      m_iResult = m_Scan.ScanOneBuffer();
      if (m_iResult != 0) stop = true;
      if (m_bAbort) stop = true;
      if (CCancel::IsCancelRequested()) {
        stop = true;
        m_bAbort = true;
        CCancel::SetCancelled();
        Log_Msg("CCancel::IsCancelRequested()", false);
        m_iResult = MapOrmTestErrorIDToOrmResult(kUserCancelled);
      }
    }
  }
  m_pScanner->StopScanning();
  if (m_bReloadPaper) m_pScanner->LoadPaper();
  if (m_iResult == 2) m_iResult = m_pScanner->GetLastAsc();
  if (m_iResult == kEndOfMedium || m_iResult == kBeginningOfMedium) m_iResult = 0;
  SavePicturePart();
  return m_iResult;
}

void CStitchAreaScan::SetUpPictureParts() {
  if (m_pPictureParts == nullptr) m_pPictureParts = new CPicture[kMaxParts];
  m_iNumberOfParts = std::clamp(m_pScanner->GetCameraCount() - 1, 0, kMaxParts);
  const PICTURE_DATA kind = m_iScanMode == kScanModeColor ? PIC_RGB : PIC_GRAY;
  for (int n = 0; n < m_iNumberOfParts; ++n) {
    CPicture& part = m_pPictureParts[n];
    if (m_iResolution < 1 || m_iWidth < 2 ||
        !part.Allocate(static_cast<double>(m_iWidth) / m_iResolution, m_dHeight + 1.0, m_iResolution, kind)) {
      part.ResetVariables();
      continue;
    }
    for (int c = 0; c < 8; ++c) part.SetPixCamera(c, 0);
    part.SetPixCamera(n, m_iWidth / 2);
    part.SetPixCamera(n + 1, m_iWidth / 2);
    part.m_bNoCameraPixelInfo = false;
    part.CalculateWidth();
    part.m_iReceived = 0;
  }
}

void CStitchAreaScan::SetUpScan() {
  const int cameras = std::max(m_pScanner->GetCameraCount(), 1);
  const double width = m_pScanner->m_InquiryPages.GetInt32(0xC1, kScanWidthAt, 0) / 1200.0;
  const double partWidth = m_iResolution > 0 ? static_cast<double>(m_iWidth) / m_iResolution : 0.0;
  const double x = width / cameras - partWidth - 0.5;
  // Half an inch and a part past the outer joints, a third of an inch a joint for the
  // cameras' overlap.
  const double w = m_bFullWidth ? width
                                : 2.0 * (partWidth + 0.5) + (m_iNumberOfParts - 1) * width / cameras +
                                      (cameras - 1) * (1.0 / 3.0);
  m_Scan.m_pScanner = m_pScanner;
  m_Scan.m_ptrPic = &m_Picture;
  m_Scan.m_bRaiseWindowByte = false;
  int parameter = m_pScanner->GetSoftwareScannerFamily() == 9 ? 34 : 80;
  if (m_iScanParameter > 0) parameter = m_iScanParameter;
  Log_Msg("Pre m_Scan::Scan", false);
  m_iResult = m_Scan.Scan(x, m_dTop, w, m_dHeight, m_iResolution, m_iScanMode, READ_SCAN_STREAMING, m_iWhitePoint,
                          0, parameter, 0, 1.0, false, false, -1);
  Log_Msg("Post Scan::Scan", false);
}

void CStitchAreaScan::CopyPicturePart(bool&) {
  if (m_pPictureParts == nullptr || m_Picture.Data() == nullptr) return;
  const std::int64_t bpp = m_Picture.BytePerPixel();
  const std::int64_t rowBytes = static_cast<std::int64_t>(m_iWidth) * bpp;
  const std::int64_t bufferWidth = m_Picture.m_iWidth;
  const std::int64_t received = std::max(m_Picture.m_iReceived, 0);
  if (rowBytes < 1 || bufferWidth < 1) return;
  const std::int64_t rows = received / (bufferWidth * bpp);
  for (int n = 0; n < m_iNumberOfParts; ++n) {
    CPicture& part = m_pPictureParts[n];
    if (part.Data() == nullptr) continue;
    if (part.m_PicData != m_Picture.m_PicData) {
      // The camera counts are kept in bytes: they follow the new pixel size.
      const int left = part.PixCamera(n), right = part.PixCamera(n + 1);
      part.m_PicData = m_Picture.m_PicData;
      part.SetPixCamera(n, left);
      part.SetPixCamera(n + 1, right);
      part.CalculateWidth();
    }
    const std::int64_t start =
        std::max<std::int64_t>(m_Picture.PixSumCameras(n) - m_iWidth / 2, 0);
    for (std::int64_t y = 0; y < rows; ++y) {
      // Rows past the part's capacity are dropped.
      if (part.m_iReceived + rowBytes >= part.m_iLength) break;
      const std::int64_t from = (y * bufferWidth + start) * bpp;
      // A joint too near the band's right edge would read into the next row or past
      // the data: such a row is not copied.
      if (start + m_iWidth > bufferWidth || from + rowBytes > received) break;
      std::memcpy(part.Data() + part.m_iReceived, m_Picture.Data() + from, static_cast<std::size_t>(rowBytes));
      part.m_iReceived += static_cast<int>(rowBytes);
    }
    part.CalculateHeight();
  }
}

void CStitchAreaScan::SavePicturePart() {
  if (!m_bSavePictureParts || m_pPictureParts == nullptr) return;
  char folder[kPathBuffer] = {};
  GetProgramPath(folder);
  for (int n = 0; n < m_iNumberOfParts; ++n) {
    char path[kPathBuffer + 32];
    // A program folder too long for the name is not cut into another file's path.
    const int length = std::snprintf(path, sizeof path, "%sStitchAreaScan_%c%c.tif", folder, 'A' + n, 'B' + n);
    if (length < 0 || static_cast<std::size_t>(length) >= kPathBuffer) continue;
    SavePicAsTiff(&m_pPictureParts[n], path);
  }
}

int Thread_CStitchAreaScan_DoScan(void* arg) {
  auto* record = static_cast<tStitchAreaScanThreadRecord*>(arg);
  if (record == nullptr) return 0;
  try {
    if (record->object != nullptr) record->result = record->object->DoScan(true);
  } catch (const std::exception& e) {
    Log_Msg_Txt("Thread_CStitchAreaScan_DoScan", e.what());
    record->result = CScan::kNoBuffer;
  }
  record->running.store(false, std::memory_order_release);
  return 0;
}
