/*
 * Holds the groundwork the calibration steps stand on: the memory blocks, the area buffers sized
 * from the scanner's camera pixel counts, the start of an area scan, test-mode entry, abort and
 * small index helpers. SetUpScan is the main path: it has SetUpBuffers prepare the sums, makes the
 * picture buffer if there is none, then sends gamma, window, paper movement and scan command in
 * that order, and returns the first error it meets. A zero m_iAreaBufferLength is the shared sign
 * that buffers are still to be allocated, and ResetBuffers restores it. Reference levels pass from
 * defaults to sheet levels to targets in separate steps.
 */
#include "calibration/basic/pc_aided_basic_calibration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/file_helpers.h"

// A count of zero still takes one element, so the block tests as present while size() says 0. The
// fill works on bytes, not elements: 0xFF makes each 32-bit integer -1.
template <typename T>
void COrmBlock<T>::Allocate(std::size_t count, unsigned char fill) {
  Reset();
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
  m_p = static_cast<T*>(orm_malloc(eMemoryTypeDefault, static_cast<unsigned int>(bytes)));
  std::memset(static_cast<void*>(m_p), fill, bytes);
  m_n = count;
}

// Clearing the pointer lets Reset run twice, or before the destructor, without a second orm_free.
template <typename T>
void COrmBlock<T>::Reset() {
  if (m_p != nullptr) orm_free(eMemoryTypeDefault, m_p);
  m_p = nullptr;
  m_n = 0;
}

// The member bodies are in this source file, so other files can link only the element types
// instantiated here; a block of a new type needs its own line.
template class COrmBlock<std::uint8_t>;
template class COrmBlock<std::int32_t>;
template class COrmBlock<double>;

namespace {

// Physical pixels of all cameras are at most 8 x 65,535, so every area buffer fits.
constexpr int kMaxCameraPixels = 0xFFFF;

}  // namespace

// The start time is taken from the clock parameter and not from m_clock, because members are
// initialised in declaration order and m_clock is declared after m_iSheetStartMs.
CPCAidedBasicCalibration::CPCAidedBasicCalibration(CScanner* scanner, enumPROGRAM,
                                                   basic_calibration::IBasicCalibrationEngines& engines,
                                                   QX::IClock& clock)
    : m_ptrScanner(scanner), m_iSheetStartMs(clock.NowMs()), m_engines(engines), m_clock(clock) {
  // Sheet levels and targets have three channels, the levels four, so the loop stops at 3. Until
  // something overwrites them, the white targets are therefore 219, 218 and 208 and the black ones
  // 8.
  for (int i = 0; i < 3; ++i) {
    m_dWhiteTarget[i] = m_dWhiteLevelSheet[i] = m_dWhiteLevel[i];
    m_dBlackTarget[i] = m_dBlackLevelSheet[i] = m_dBlackLevel[i];
  }
  // Neutral version texts for the profile files' headers.
  std::snprintf(m_szProgramVersion, sizeof m_szProgramVersion, "%s", "Version 1.0.0");
  std::snprintf(m_szProgramBuild, sizeof m_szProgramBuild, "%s", "Build 1.0.0");
  // One page bit sets both flags, once per object; without a scanner both stay false.
  // ScanBackGround later depends on m_bBlackReferenceProfile.
  if (m_ptrScanner != nullptr) m_bPageC6Flag = m_bBlackReferenceProfile = PageFlag(0xC6, 46, 0);
  GetProgramPath(m_szProgramPath);
}

CPCAidedBasicCalibration::~CPCAidedBasicCalibration() { ResetBuffers(); }

bool CPCAidedBasicCalibration::PageFlag(std::uint8_t page, unsigned char byte, unsigned char bit) {
  return m_ptrScanner != nullptr && m_ptrScanner->m_InquiryPages.GetFlag(page, byte, bit, false);
}

int CPCAidedBasicCalibration::PageInt32(std::uint8_t page, unsigned char byte) {
  return m_ptrScanner == nullptr ? 0 : m_ptrScanner->m_InquiryPages.GetInt32(page, byte, 0);
}

void CPCAidedBasicCalibration::ResetBuffers() {
  DisableLensCorrection();
  m_pFirstLineCalibration.reset();
  // Makes the next SetUpBuffers read the camera pixels and allocate again, unless
  // m_bKeepAreaBuffers is set.
  m_iAreaBufferLength = 0;
  for (auto* b : {&m_pucProfileBuffer, &m_pucProfileLowBuffer}) b->Reset();
  for (auto* b : {&BlackAreaBuffer_RGB, &WhiteAreaBuffer_RGB, &BlackAreaBuffer_GRAY, &WhiteAreaBuffer_GRAY,
                  &BackGroundBuffer_RGB, &BackGround_GRAY})
    b->Reset();
  for (auto& b : m_pWork) b.Reset();
  for (auto& b : m_pExtra) b.Reset();
  for (PCABC_LightProfiles& p : m_LightProfiles)
    for (auto& kind : p.m_Kind) kind.clear();
  for (std::string& s : m_sSimulatedBadPixels) s.clear();
  m_SubsegmentLayout.clear();
  m_Pic.ResetVariables();
  m_pScan.reset();
  // The engines move into locals under the lock and are destroyed after it is released. Abort thus
  // finds either a live engine or a null pointer, and does not wait while an engine is torn down.
  std::unique_ptr<CCISStartStopCalibration> startStop;
  std::unique_ptr<basic_calibration::IGainOffsetEngine> estimating, stepwise;
  {
    std::lock_guard<std::mutex> lock(m_engineLock);
    startStop = std::move(m_pStartStopCalibration);
    estimating = std::move(m_pCisGainOffset);
    stepwise = std::move(m_pCisBinGainOffset);
  }
}

// The counts are stored, clamped, even when the read reports an error; whatever the scanner did
// not fill in stays 0.
int CPCAidedBasicCalibration::ReadPhysicalPixels() {
  int counts[kCameras] = {};
  const int result = m_ptrScanner->GetCameraPhysicalPixels(counts);
  for (int i = 0; i < kCameras; ++i) m_iCameraPhysicalPixels[i] = std::clamp(counts[i], 0, kMaxCameraPixels);
  return result;
}

int CPCAidedBasicCalibration::TotalPhysicalPixels() const {
  int total = 0;
  for (int n : m_iCameraPhysicalPixels) total += n;
  return total;
}

// The clamp keeps the result usable as a loop bound over the kCameras-sized arrays.
int CPCAidedBasicCalibration::CamerasOfScanner() {
  return std::clamp(m_ptrScanner->GetCameraCount(), 0, static_cast<int>(kCameras));
}

// Every call restarts the line counts of the current area and mode, but the buffers are allocated
// only on the first call after a reset. Black-and-white mode has no counts to clear. Returns 0,
// kNoCameraPixels or kWrongBufferState.
int CPCAidedBasicCalibration::SetUpBuffers(ScanModeType mode) {
  Log_Msg("SetUpBuffers Start", true);
  if (m_bWhiteBlackArea) {
    if (mode == kScanModeColor) m_iCountLine_Black_RGB = m_iCountLine_White_RGB = 0;
    if (mode == kScanModeGray) m_iCountLine_Black_GRAY = m_iCountLine_White_GRAY = 0;
  } else {
    if (mode == kScanModeColor) m_iCountLine_Background_RGB = 0;
    if (mode == kScanModeGray) m_iCountLine_Background_GRAY = 0;
  }
  if (m_iAreaBufferLength == 0 && !m_bKeepAreaBuffers) {
    ReadPhysicalPixels();
    m_iTotalPixels = TotalPhysicalPixels();
    std::copy(std::begin(m_iCameraPhysicalPixels), std::end(m_iCameraPhysicalPixels), m_iCameraPixels);
    m_iAreaBufferLength = m_iTotalPixels + 8;
    if (m_iCameraPhysicalPixels[0] == 0) {
      // Nothing to size the buffers by: the state stays "not set up".
      m_iAreaBufferLength = 0;
      return kNoCameraPixels;
    }
    if (m_iAreaBufferLength == 0 || BlackAreaBuffer_GRAY) {
      Log_Msg("Error : m_iAreaBufferLength == 0", true);
      return kWrongBufferState;
    }
    Log_Msg_Int("m_iAreaBufferLength", m_iAreaBufferLength);
    // At the clamp's limit L is 8 x 65,535 + 8 = 524,288, so the largest blocks, 3 L sums of four
    // bytes, take 6,291,456 bytes each.
    const std::size_t L = static_cast<std::size_t>(m_iAreaBufferLength);
    BlackAreaBuffer_RGB.Allocate(3 * L, 0);
    WhiteAreaBuffer_RGB.Allocate(3 * L, 0);
    BlackAreaBuffer_GRAY.Allocate(L, 0);
    WhiteAreaBuffer_GRAY.Allocate(L, 0);
    BackGroundBuffer_RGB.Allocate(3 * L, 0);
    BackGround_GRAY.Allocate(L, 0);
    for (auto& b : m_pWork) b.Allocate(L, 0);
    m_pucProfileBuffer.Allocate(3 * L, 0);
    m_pucProfileLowBuffer.Allocate(3 * L, 0);
    m_iCountLine_Black_RGB = m_iCountLine_White_RGB = m_iCountLine_Black_GRAY = m_iCountLine_White_GRAY = 0;
    m_iCountLine_Background_RGB = m_iCountLine_Background_GRAY = 0;
  }
  Log_Msg("SetUpBuffers End", true);
  return 0;
}

void CPCAidedBasicCalibration::PictureForMode(ScanModeType mode) {
  m_Pic.m_PicData = mode == kScanModeGray ? PIC_GRAY : mode == kScanModeColor ? PIC_RGB : PIC_BW;
}

int CPCAidedBasicCalibration::SetUpScan(double x, double y, double width, double height, ScanModeType mode,
                                        int resolution) {
  CScanner& s = *m_ptrScanner;
  m_Pic.m_iResolution = resolution;
  m_Pic.m_iWidth = 0;
  if (const int rc = SetUpBuffers(mode); rc != 0) return rc;
  PictureForMode(mode);
  const std::int64_t page24 = PageInt32(0xC1, 24);
  // A picture buffer already present is reused, so the size is worked out only for the first scan
  // after the picture was reset. With L = 10,008, a resolution of 300 and a page value of 65,536
  // it is (9,007,200 + 65,536) x 2 = 18,145,472 bytes.
  if (m_Pic.Data() == nullptr) {
    std::int64_t length = (static_cast<std::int64_t>(m_iAreaBufferLength) * s.GetPhysicalResolution() * 3 + page24) * 2;
    if (m_bMultiModeFirmware) length = page24 * 2;
    Log_Msg_Format(true, "------------------->LPF_SCAN m_Pic.m_iLength = %lld", static_cast<long long>(length));
    if (length <= 0 || length > kMaxScanPictureBytes) {
      Log_Msg("Error : scan picture size out of range", true);
      return kWrongBufferState;
    }
    m_Pic.AdoptBuffer(AllocatePictureBuffer(length), static_cast<int>(length));
  }
  const int q = WindowParameter(s.IsColorScanner(), scanGetHardwareType(s.GetScannerHandle()), s.GetGeneration(),
                                m_iScanWindowParameter, m_bWhiteBlackArea, mode, s.IsFlatBedScanner());
  const unsigned char threshold = mode == kScanModeBlackWhite ? 127 : 0;
  if (mode == kScanModeColor) s.m_ColorMatrix.SetUnity(0, false, nullptr);
  s.SetAdjustedWhitePoint_RAW(304, 304, 304, 0, 0, 0);
  if (const int rc = s.MakeGammaCurve(1.0, 0, 0); rc != 0) {
    Log_Msg("CPCAidedBasicCalibration::Error Set Gamma", true);
    return rc;
  }
  // Converts inches to 1/1200 inch, so 2.5 becomes 3000. Negative values are raised to 0 first,
  // since converting a negative double to unsigned is undefined.
  auto inch = [](double v) { return static_cast<unsigned>(std::max(v, 0.0) * 1200.0); };
  int rc = s.SetWindow(mode, resolution, inch(x), inch(y), inch(width), inch(height), threshold, 1000, 0,
                       m_ucBWWindowParameter, 0, static_cast<int>(page24), q);
  if (rc != 0) {
    Log_Msg("CPCAidedBasicCalibration::Error Set Window", true);
    // The result 2 is exchanged for the scanner's last ASC, so the caller gets that more specific
    // code; the scan command below does the same.
    if (rc == 2) rc = s.GetLastAsc();
    return rc;
  }
  // For the black and white areas the paper is moved to the window, except on CIS scanners; for
  // the background it is moved to -600 instead. Both happen after SetWindow and before the scan
  // command.
  if (m_bWhiteBlackArea) {
    if (!s.IsCISScanner()) {
      if (const int moved = s.MovePaperToWindow(); moved != 0) {
        Log_Msg("ERROR::CPCAidedBasicCalibration::Error MovePaperToWindow()", true);
        Log_Msg_Error("ERROR::ErrorNo", moved, true);
        return moved;
      }
    }
    if (!s.Is_oTarn() && !PageFlag(0xC1, 124, 0)) {
      WaitMs(1000);
      s.PaperReady(90, false);
    }
  } else {
    MovePaperNoReverse(-600);
    WaitMs(500);
    s.PaperReady(90, false);
    Log_Msg_Txt("Paper status", s.GetPaperStatus_Text());
  }
  rc = s.SendScanCommand(m_iScanWindowSelect == 2 ? 0 : 0xE0);
  if (rc == 0) {
    m_Pic.m_iWidth = 0;
    m_Pic.m_iReceived = 0;
    return 0;
  }
  Log_Msg("CPCAidedBasicCalibration::Error Send Scan Command", true);
  Log_Msg_Error("ErrorNo", rc, true);
  // The scanner object reports a 0x3B09 refusal of the scan start as calibration error
  // 1199; both mean the scanner still held the last scan.
  if ((rc == 0x3B09 || rc == MapOrmTestErrorIDToOrmResult(1199)) && m_bScanRetry) {
    Log_Msg("CPCAidedBasicCalibration:: Stop scan and call SetUpScan again", true);
    s.StopScanning();
    // The flag is down during the nested call, so a second refusal is returned and not retried
    // again. It is raised afterwards to give the next scan its own retry. The nested call repeats
    // the whole set-up, paper movement included.
    m_bScanRetry = false;
    rc = SetUpScan(x, y, width, height, mode, resolution);
    m_bScanRetry = true;
    return rc;
  }
  if (rc == 2) rc = s.GetLastAsc();
  return rc;
}

// Later rules override earlier ones, so their order matters. Hardware type 1, generation 7 and a
// parameter of 60 give 60 for a gray black/white area, -1 for the background, and 0 in
// black-and-white mode or on a flat bed whichever area is scanned. A parameter of 130 is cut to
// 100.
int CPCAidedBasicCalibration::WindowParameter(bool colourScanner, int hardwareType, int generation,
                                              int scanWindowParameter, bool whiteBlackArea, ScanModeType mode,
                                              bool flatBed) {
  int q = colourScanner ? 25 : 20;
  if (hardwareType == 1) q = generation >= 7 ? std::min(scanWindowParameter, 100) : 100;
  if (!whiteBlackArea) q = -1;
  if (mode == kScanModeBlackWhite) q = 0;
  if (flatBed) q = 0;
  return q;
}

// Withdraws an earlier abort request but leaves m_bCalibrationFailed as it was. The result is that
// of setting the unit matrix, or 0 on a scanner without colour.
int CPCAidedBasicCalibration::InitTest() {
  CScanner& s = *m_ptrScanner;
  m_bAbortRequested = false;
  s.ResetScanSystem();
  s.LoadPaper();
  s.G5_PaperSteady(90);
  s.SetAdjustedWhitePoint_255(214, 214, 214, 0, 0, 0, false);
  int result = 0;
  if (s.IsColorScanner()) {
    // The matrices the scanner held come back with ExitTest; unit matrices meanwhile.
    s.m_ColorMatrix.LoadUnityAll(m_ucSavedColorMatrices);
    result = s.m_ColorMatrix.SetUnity(0, false, nullptr);
  }
  // The presence of this file switches the debug pictures on; it is looked up at each InitTest.
  m_bSaveTiff = FileExistsInDir("PCABC_SaveTiff.txt");
  m_bBlackBackground = s.HasBlackBackground();
  return result;
}

// The request is raised before the lock is taken, so polling steps can see it even while the lock
// is held or no engine exists.
void CPCAidedBasicCalibration::Abort() {
  m_bAbortRequested = true;
  {
    std::lock_guard<std::mutex> lock(m_engineLock);
    if (m_pCisGainOffset) m_pCisGainOffset->Abort();
    if (m_pCisBinGainOffset) m_pCisBinGainOffset->Abort();
    if (m_pStartStopCalibration) m_pStartStopCalibration->Abort();
  }
  CalibrationFailed();
}

bool CPCAidedBasicCalibration::SupportPCAidedBasicCalibration() {
  return m_ptrScanner->SupportsBasicCalibration_0xFD_0x24();
}

bool CPCAidedBasicCalibration::SupportOldBasicCalibration() {
  const int v = m_ptrScanner->m_InquiryPages.GetUInt8(0xC1, 68, 0);
  return v == 1 || v == 2;
}

// A fixed list of families: one not named here counts as unsupported.
bool CPCAidedBasicCalibration::Support_Live_Gain_Offset_Calibration() {
  switch (m_ptrScanner->GetSoftwareScannerFamily()) {
    case 5: case 11: case 17: case 28: case 29: case 30: case 38: return true;
    default: return false;
  }
}

// Turns a pixel index across all cameras into one within its camera. With cameras of 5000 and 5000
// pixels, 7200 gives pixel 2200 of camera 1. An index past the end, such as 10,300, is logged and
// gives the last camera, 1, with the remainder 300. If no counts are set, camera comes back as -1.
int CPCAidedBasicCalibration::GetCameraIndex(int pixel, int& camera) {
  camera = 0;
  int i = 0;
  for (; i < kCameras; ++i) {
    if (m_iCameraPixels[i] > pixel) return pixel;
    if (m_iCameraPixels[i] == 0) break;
    pixel -= m_iCameraPixels[i];
    camera = i + 1;
  }
  std::snprintf(m_szMessage, sizeof m_szMessage, "Pixel %d from dummy camera %d - using camera %d", pixel, i, i - 1);
  Log_Msg(m_szMessage, true);
  --camera;
  return pixel;
}

// The column counts bytes, not pixels: in a colour picture column 151 is the second byte of pixel
// 50. Columns outside the row are ignored, and rows beyond the picture's data are skipped.
void CPCAidedBasicCalibration::SetByteColumn(CPicture& picture, int column, std::uint8_t value) {
  std::uint8_t* data = picture.Data();
  if (data == nullptr) return;
  const std::int64_t width = static_cast<std::int64_t>(picture.m_iWidth) * (picture.IsColor() ? 3 : 1);
  if (column < 0 || column >= width) return;
  for (std::int64_t row = 0; row < picture.m_iHeight; ++row) {
    const std::int64_t at = column + row * width;
    if (at < picture.m_iLength) data[at] = value;
  }
}

// Places two indices at equal distance around the centre; one that leaves the range moves to the
// far side of the other. With step 5, count 2, offset 0, range 0 to 200 and gap 3, centre 100
// gives 90 and 110, centre 5 gives 18 and 15, and centre 198 gives 188 and 185. The moved index is
// not checked again, so the range must be wide enough for both.
void CPCAidedBasicCalibration::GetPrePostIndex(int& pre, int& post, int step, int offset, int low, int high, int gap,
                                               int centre, int count) {
  pre = centre - step * count + offset;
  post = centre + step * count + offset;
  if (pre <= low) pre = post + gap;
  if (post >= high - gap) post = pre - gap;
}

// Lets the white area stand in for the background. The line count must travel with the sums,
// because a level is the sum over the count: 60,600 over 300 lines is 202.
void CPCAidedBasicCalibration::MakeDefaultBackgroundProfiles() {
  const std::size_t total = static_cast<std::size_t>(std::max(m_iTotalPixels, 0));
  if (WhiteAreaBuffer_RGB && BackGroundBuffer_RGB) {
    std::copy_n(WhiteAreaBuffer_RGB.get(), std::min(3 * total, WhiteAreaBuffer_RGB.size()), BackGroundBuffer_RGB.get());
    m_iCountLine_Background_RGB = m_iCountLine_White_RGB;
  }
  if (WhiteAreaBuffer_GRAY && BackGround_GRAY) {
    std::copy_n(WhiteAreaBuffer_GRAY.get(), std::min(total, WhiteAreaBuffer_GRAY.size()), BackGround_GRAY.get());
    m_iCountLine_Background_GRAY = m_iCountLine_White_GRAY;
  }
}

// No scan takes place: the background is derived from the white sums, which must be read
// beforehand, or left alone when the black reference profile is in use.
int CPCAidedBasicCalibration::ScanBackGround() {
  if (m_bBlackReferenceProfile) return 0;
  MakeDefaultBackgroundProfiles();
  return 0;
}

// Sets the levels and bar-code references only. The targets do not change here; SetDefaultValues
// fills them, from the sheet levels.
void CPCAidedBasicCalibration::UseDefaultCalibrationParameterValues() {
  const double white[4] = {219, 218, 208, 218};
  std::copy(std::begin(white), std::end(white), m_dWhiteLevel);
  std::fill(std::begin(m_dBlackLevel), std::end(m_dBlackLevel), 8.0);
  const double whiteLab[3] = {95, 0, 0}, blackLab[3] = {21, 0, 0};
  m_BarCode.SetReferences(whiteLab, blackLab, "IT8data.it8");
  // The white and black references count as the bar code's.
  m_bSheetState[0] = m_bSheetState[1] = true;
}

// Takes the sheet levels as targets and records the type as ORM_CALIBRATION_SHEET_2001, so any
// change to the sheet levels has to come before this call.
void CPCAidedBasicCalibration::SetDefaultValues() {
  std::copy(std::begin(m_dWhiteLevelSheet), std::end(m_dWhiteLevelSheet), m_dWhiteTarget);
  std::copy(std::begin(m_dBlackLevelSheet), std::end(m_dBlackLevelSheet), m_dBlackTarget);
  m_iSheetType = 2;
  m_bSheetState[4] = true;
}
