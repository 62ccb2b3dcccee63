// Diagnostic outputs of the automatic stitch: the stitch-test file with a gray crop around
// one seam, the light-profile file of one raw scan block, TIFF copies of the sheet and the
// in-memory crops around the first three seams. Every file is saved whole through the
// toolkit's whole-file writer: a failure leaves what was at the path as it was.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/scan_api.h"
#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/picture_tiff.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

constexpr int kFileNotCreated = -12;
// A seam crop is 2R x 2R bytes; a resolution that would make it larger is no scan's.
constexpr std::int64_t kMaxCropBytes = std::int64_t{1} << 28;

std::string ScannerName(CScanner& scanner) {
  std::unique_ptr<char[]> name(scanner.GetScannerName());
  return name ? name.get() : "";
}

// The header and its payload as one file, saved whole by the toolkit's writer (which also
// refuses another user's file in a shared folder).
bool SaveOvkFile(const char* path, const COvkFileHeader& header, const unsigned char* data, std::size_t size) {
  if (path == nullptr) return false;
  std::string bytes(header.GetCharPointer(), static_cast<std::size_t>(header.GetLength()));
  bytes.append(reinterpret_cast<const char*>(data), size);
  return qx::calibration::SaveWholeFile(path, bytes);
}

}  // namespace

bool CAutoStitch::MakePartPictureBuffer_Gray(unsigned char** buffer, int& size, int seam) {
  const int R = Resolution();
  const std::int64_t bytes = 4 * std::int64_t{R} * R;
  if (buffer == nullptr || m_Pic.Data() == nullptr || m_Pic.m_iReceived < 1 || R < 1 || bytes > kMaxCropBytes)
    return false;
  const int x = SeamColumn(seam);
  int row = 0;
  const int top = FindHorizontalLineAtPixelColumn(x, row) ? std::max(row - R, 0) : 0;
  // Pixels the picture does not hold stay 0 rather than whatever the allocation held.
  auto* crop = new unsigned char[static_cast<std::size_t>(bytes)]();
  for (int y = 0; y < 2 * R; ++y) {
    for (int i = 0; i < 2 * R; ++i) {
      int v = 0;
      if (Pixel(x - R + i, top + y, v)) crop[static_cast<std::size_t>(y) * 2 * R + i] = static_cast<unsigned char>(v);
    }
  }
  *buffer = crop;
  size = static_cast<int>(bytes);
  return true;
}

bool CAutoStitch::SaveFile(int seam, const char* path) {
  const int R = Resolution();
  COvkFileHeader header;
  header.PutStitchTest();
  header.PutText("--Seamrow file--");
  header.PutScannerName(ScannerName(m_Scanner).c_str());
  header.PutFirmwareRevision(m_Scanner.GetFirmwareVersion());
  header.PutDate();
  header.PutTime();
  header.PutStitchArea(seam);
  header.PutHeight(2 * R);
  header.PutWidth(2 * R);
  header.PutResolution(R);
  header.MakeDataPointer();
  unsigned char* crop = nullptr;
  int size = 0;
  if (!MakePartPictureBuffer_Gray(&crop, size, seam)) {
    Log_Msg("No buffer", false);
    return false;
  }
  std::unique_ptr<unsigned char[]> owned(crop);
  if (!SaveOvkFile(path, header, crop, static_cast<std::size_t>(size))) {
    Log_Msg("File not saved", false);
    return false;
  }
  return true;
}

int CAutoStitch::SaveLightProfile(const char* path) {
  const double widthInch = m_Scanner.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  const double raw = 3.0 * static_cast<std::int64_t>(widthInch * m_Scanner.GetPhysicalResolution() * 1.5);
  // Sized by the scanner's pages: a block larger than any scanner's line is refused.
  if (!(raw > 0) || raw > CScanner::kMaxProfileBytes) {
    Log_Msg("SaveLightProfile: no valid line size", false);
    return kFileNotCreated;
  }
  const int size = static_cast<int>(raw);
  const int handle = m_Scanner.GetScannerHandle();
  unsigned char window[1] = {0xFF};
  scanScan(handle, window, 1);
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  int received = 0;
  const int code = scanRead(handle, data.data(), size, 0, 0, &received);
  if (code != 0) return code;
  received = std::clamp(received, 0, size);
  COvkFileHeader header;
  header.PutLightProfile();
  header.PutScannerName(ScannerName(m_Scanner).c_str());
  header.PutColor(3);
  header.PutCameraUsed(255);
  header.PutIsCorrected(false);
  header.PutFirmwareRevision(m_Scanner.GetFirmwareVersion());
  header.PutDate();
  header.PutTime();
  // What the file holds: the bytes that arrived, which a reader takes as the payload.
  header.PutWidth(received);
  header.PutIsColorScanner(m_Scanner.m_InquiryPages.GetUInt8(0xC1, 8, 0) != 0);
  header.PutCameraCount(CameraCount());
  header.PutScannerWidth1200(m_Scanner.m_InquiryPages.GetInt32(0xC1, 28, 0));
  header.PutGeneration(m_Scanner.m_InquiryPages.GetInt32(0xC0, 60, 0));
  header.MakeDataPointer();
  if (!SaveOvkFile(path, header, data.data(), static_cast<std::size_t>(received)))
    return kFileNotCreated;
  return 0;
}

void CAutoStitch::SavePictureAsTiff(const char* path) {
  if (path == nullptr) return;
  if (m_Pic.m_iReceived < 1) {
    Log_Msg("m_Pic.m_iReceived < 1", false);
    return;
  }
  SavePicAsTiff(&m_Pic, path);
}

bool CAutoStitch::SaveTIF(const char* path) { return path != nullptr && SavePicAsTiff(&m_Pic, path); }

void CAutoStitch::SaveActualPictureInDir() {
  const std::string path = std::string(m_szProgramPath) + "AlignAndStitch/" + "Error_Stitch.tif";
  SavePicAsTiff(&m_Pic, path.c_str());
}

bool CAutoStitch::SaveLastPic(const char* name) {
  if (m_Pic.m_iReceived < 1 || m_Pic.Data() == nullptr) return false;
  const std::string path =
      std::string(m_szProgramPath) + "BasicCalibration/" + (name != nullptr ? name : "LastAdjust.tif");
  SavePicAsTiff(&m_Pic, path.c_str());
  for (int i = 0; i < 4; ++i) m_iSavedCameraPixels[i] = m_Pic.m_BiC[i];
  return true;
}

bool CAutoStitch::LoadLastPic() {
  const std::string path = std::string(m_szProgramPath) + "BasicCalibration/" + "LastAdjust.tif";
  LoadPicAsTiff(&m_Pic, path.c_str());
  for (int i = 0; i < 4; ++i) m_Pic.m_BiC[i] = m_iSavedCameraPixels[i];
  return true;
}

void CAutoStitch::MakeSaveBuffers() {
  if (CameraCount() < 2) return;
  const int p = m_Scanner.GetPhysicalResolution();
  const int width = 2 * p;
  const int height = m_bLineEndFound ? 2 * p : m_Pic.m_iHeight;
  const std::int64_t bytes = std::int64_t{width} * height;
  if (width < 2 || height < 1 || bytes > kMaxPictureBytes) return;
  m_iSaveBufferWidth = width;
  m_iSaveBufferHeight = height;
  const std::int64_t received = std::max(m_Pic.m_iReceived, 0);
  for (int seam = 0; seam < 3; ++seam) {
    if (m_iSaveBufferSize[seam] < bytes || m_pSaveBuffer[seam] == nullptr) {
      delete[] m_pSaveBuffer[seam];
      // Rows the picture does not reach stay 0.
      m_pSaveBuffer[seam] = new unsigned char[static_cast<std::size_t>(bytes)]();
      m_iSaveBufferSize[seam] = static_cast<int>(bytes);
    }
    const int x = SeamColumn(seam);
    if (x <= width / 3) {
      Log_Msg_Int("ERROR  STITCHLINE TOO SMALL: iStitchLine", x);
      Log_Msg_Int("ERROR STITCHLINE TOO SMALL: iCamera", seam);
      continue;
    }
    if (m_Pic.Data() == nullptr || m_Pic.m_PicData != PIC_GRAY || m_Pic.m_iWidth < 1) continue;
    for (int y = 0; y < height; ++y) {
      const std::int64_t from = std::int64_t{y} * m_Pic.m_iWidth + x - width / 2;
      if (from < 0 || from + width > received || from + width > m_Pic.m_iLength) break;
      std::memcpy(m_pSaveBuffer[seam] + static_cast<std::ptrdiff_t>(y) * width, m_Pic.Data() + from,
                  static_cast<std::size_t>(width));
    }
  }
}
