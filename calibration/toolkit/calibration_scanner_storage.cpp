// Calibration storage in the scanner's flash, the flash light profile, time stamps and
// statistics, the remembered user settings and the service commands of the calibration
// scanner object.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "command/scanner_records.h"
#include "runtime/byte_order.h"

namespace {

using nsTAVI::SCANNER_STATISTICS;

// Sends storage, statistics and settings commands to the scanner through m_ScannerInterface and
// decodes the blocks that come back. Most operations leave their result in m_ErrorNo, so a later
// command overwrites an earlier answer unless a local variable holds it. The Remember calls copy a
// setting into the object and raise its flag, and the matching Restore calls send nothing until
// that flag is up, so remembering has to come first. A flash store with the current stamp first
// reads the old stamp back, from the statistics block or else from the flash, and scanners with a
// second flash get a second store after the first succeeds.
constexpr int kMode = nsTAVI::kBufferMode;
constexpr unsigned char kTypeFlash = 0xFD;
constexpr unsigned short kFlashStore = 0x05;       // SEND: store; READ: the time stamp
constexpr unsigned short kFlashStoreText = 0x22;
constexpr unsigned short kFlashDefaults = 0x10;
constexpr unsigned short kFlashProfileWrite = 0x12;
constexpr unsigned char kBufferSecondFlash = 0xE5;
constexpr unsigned char kBufferLightProfile = 0x3A;
constexpr unsigned char kBufferBlackBackground = 0x0D;
constexpr unsigned char kTypeTerminal = nsTAVI::kDataMotorText;
constexpr unsigned char kTypeConnection = 0x8C;
constexpr unsigned char kTypeSpeedReduction = 0x8A;
constexpr unsigned char kTypeCarriage = 0x89;
constexpr unsigned char kItemColorFringing = 0x09;
constexpr unsigned char kItemColorFringingMode = 0x13;
constexpr int kTextLimit = 32;  // the longest flash text the scanner keeps
// GetStatistics asks for this many bytes and GetScannerStatistics for the smaller size below; the
// answer may be shorter than either, so readers check the received count.
constexpr int kStatisticsSize = 256;
constexpr int kScannerStatisticsSize = 168;
constexpr int kTerminalSize = 65536;
constexpr int kNotSupported = 0x2400;
constexpr int kNotRemembered = 1035;      // plain numbers, as the callers compare them
constexpr int kRememberFailed = 1034;
constexpr int kStampAt = offsetof(SCANNER_STATISTICS, CalibrationTimeStamp);
constexpr int kBornOnAt = offsetof(SCANNER_STATISTICS, BornOnDate);

std::uint32_t Be32(const unsigned char* p) { return QX::GetBe32(p); }
std::uint16_t Be16(const unsigned char* p) { return QX::GetBe16(p); }

// A text field of the block: at most 32 characters, cut at its first zero.
void CopyText(const unsigned char* from, int available, char* to33) {
  // The available count may be negative when the block ends before the field; the clamp turns that
  // into an empty text.
  const int n = std::clamp(available, 0, kTextLimit);
  const std::size_t length = strnlen(reinterpret_cast<const char*>(from), static_cast<std::size_t>(n));
  std::memcpy(to33, from, length);
  to33[length] = 0;
}

}  // namespace

// ---- Flash storage and profile ----

int CScanner::StoreInFlash() {
  return m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, kTypeFlash, kFlashStore);
}

// Stores the calibration with an optional text. Null and empty texts both send the command without
// data, and a text of 40 characters is cut to its first 32. A refused first store returns before
// the second flash is touched.
int CScanner::SaveCalibrationValuesToFLASH(const char* text) {
  // The flag is raised only around this one wait, so that other callers of PaperReady keep their
  // usual rule about missing paper. The result of the wait does not stop the store.
  m_bNoPaperAllowed = true;
  PaperReady(90, false);
  m_bNoPaperAllowed = false;
  const int length = text == nullptr ? 0 : static_cast<int>(strnlen(text, kTextLimit));
  m_ErrorNo = m_ScannerInterface.ScanSend(reinterpret_cast<const unsigned char*>(length > 0 ? text : nullptr), length,
                                          kTypeFlash, kFlashStoreText);
  if (m_ErrorNo != 0) return m_ErrorNo;
  if (Uses_FLASH_2()) return SaveCalibrationValuesToFLASH_2();
  return m_ErrorNo;
}

// The write carries no data: addressing this buffer with length zero is the whole command.
int CScanner::SaveCalibrationValuesToFLASH_2() {
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(nullptr, kMode, kBufferSecondFlash, 0, 0);
}

// Stores the values again under the stamp the scanner already holds, so the stamp is read first
// and sent back as the text. If no stamp can be read, the text is empty and the store goes out
// without data.
int CScanner::StoreInFlash_WithCurrentTimeStamp() {
  char stamp[kTextLimit + 1] = {};
  ReadTimeStamp(stamp);
  const int length = static_cast<int>(strnlen(stamp, kTextLimit));
  m_ErrorNo = m_ScannerInterface.ScanSend(reinterpret_cast<const unsigned char*>(length > 0 ? stamp : nullptr), length,
                                          kTypeFlash, kFlashStoreText);
  // As with a text of the caller's: a failed store is the answer, the second one is not made.
  if (m_ErrorNo == 0 && Uses_FLASH_2()) SaveCalibrationValuesToFLASH_2();
  // When a second store was made, m_ErrorNo already holds its result, because
  // SaveCalibrationValuesToFLASH_2 assigns it.
  return m_ErrorNo;
}

// The caller's array must hold 33 bytes, since all of them are cleared first. The statistics block
// is preferred; the flash is read only when that block fails or is too short.
int CScanner::ReadTimeStamp(char* out) {
  std::memset(out, 0, kTextLimit + 1);
  unsigned char statistics[kStatisticsSize] = {};
  int got = 0;
  // With the stamp at byte 41, a 60-byte block is rejected here and the flash is asked. A block of
  // 71 bytes passes although the field runs on to byte 72; the missing bytes are zeros from the
  // initialised array.
  if (GetStatistics(statistics, got) == 0 && got > 70) {
    std::memcpy(out, statistics + kStampAt, kTextLimit);
    // A stamp from the statistics is limited to 31 characters, while one from the flash read below
    // may use all 32.
    out[31] = 0;
    return m_ErrorNo;
  }
  m_ErrorNo = m_ScannerInterface.ScanRead(reinterpret_cast<unsigned char*>(out), kTextLimit, kTypeFlash, kFlashStore, got);
  if (got <= 0) out[0] = 0;
  out[kTextLimit] = 0;
  return m_ErrorNo;
}

// Unlike its neighbours this returns the result without storing it in m_ErrorNo.
int CScanner::UseDefaultCalibrationParameterValues() {
  return m_ScannerInterface.ScanSend(nullptr, 0, kTypeFlash, kFlashDefaults);
}

int CScanner::EnableProfileWrite() {
  return m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, kTypeFlash, kFlashProfileWrite);
}

// Overwrites the light profile with one zero byte for each physical pixel of the first camera,
// then asks for the default parameters. A count of 40 writes 40 zeros; a count below 1 writes
// 1000.
int CScanner::EraseLPF() {
  int pixels[kMaxCameras] = {};
  GetCameraPhysicalPixels(pixels);
  // At most a 16-bit count from the scanner: the zeros need no further bound.
  const int k = pixels[0] < 1 ? 1000 : pixels[0];
  const std::vector<unsigned char> zeros(static_cast<std::size_t>(k), 0);
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(zeros.data(), kMode, kBufferLightProfile, 0, static_cast<unsigned>(k));
  // The caller gets the answer of the profile write; the result of the defaults command is
  // dropped.
  const int written = m_ErrorNo;
  UseDefaultCalibrationParameterValues();
  return m_ErrorNo = written;
}

// On return *line may own a new[] array that the caller must release with delete[]. It is left
// untouched when the size is refused or no byte arrives, so set it to null beforehand. If some
// bytes arrive together with an error, the array is still handed over.
int CScanner::GetFlashLightProfile(unsigned char** line, int& received, int* marks) {
  received = 0;
  for (int k = 0; k < 3; ++k) marks[k] = 0;
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  const int b = IsColorScanner() ? 3 : 1;
  // The width field counts 1/1200 inch: 3600 means three inches.
  const double inches = m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  const int r = GetPhysicalResolution();
  // Width and resolution come from the scanner: the line is sized only within a bound.
  const double size = static_cast<double>(static_cast<long long>(inches * r * 1.5)) * b;
  // Checked while still a double, before the conversion to int and the allocation. Three inches at
  // 100 dpi give 3 * 100 * 1.5 = 450 bytes in gray and 1350 in colour.
  if (r <= 0 || !(size >= 1) || size > kMaxProfileBytes) return m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  const int length = static_cast<int>(size);
  unsigned char* profile = new unsigned char[static_cast<std::size_t>(length)]();
  unsigned char window = 0xFF;
  // The scan of window 0xFF has to be started before the image data can be read. The result of the
  // read then replaces this one in m_ErrorNo.
  m_ErrorNo = scanScan(m_hScanner, &window, 1);
  GetRealError(m_ErrorNo);
  m_ErrorNo = m_ScannerInterface.ScanRead(profile, length, nsTAVI::kDataImage, 0, received);
  // The gap search uses this count as its upper limit, so it must never exceed the allocated
  // length.
  received = std::clamp(received, 0, length);
  if (received == 0) {
    delete[] profile;
    return m_ErrorNo;
  }
  *line = profile;
  // The dark gaps between neighbouring cameras, searched two inches either side of each
  // camera border; the search never leaves the bytes received.
  const long long s = static_cast<long long>(inches * r) * b / n;
  const long long h = r / 2;
  const long long reach = 2LL * r * b;
  // The expected borders lie half the resolution plus one camera share apart. With three cameras
  // on 450 gray bytes at 100 dpi, h is 50 and s is 100, so the borders are at 150 and 300, and the
  // searches cover 0 to 350 and 100 to 450.
  long long p = h + s;
  for (int k = 1; k < n; ++k) {
    const long long from = std::max(0LL, p - reach);
    const long long to = std::min<long long>(received, p + reach);
    long long first = -1, last = -1;
    for (long long i = from; i < to; ++i) {
      // A byte of 4 or less counts as dark. Only the first and last dark bytes are kept, so a
      // stray dark byte far from the gap widens the span: dark bytes at 0 and at 148 to 152 give
      // 76, not 150.
      if (profile[i] > 4) continue;
      if (first < 0) first = i;
      last = i;
    }
    // The midpoint of the span, divided by b as well so that colour data does not count its three
    // bytes separately. In gray, 148 and 152 give 300 / 2 = 150.
    marks[k - 1] = static_cast<int>(first < 0 ? -2 / (2 * b) : (first + last) / (2 * b));
    p += h + s;
  }
  return m_ErrorNo;
}

// ---- Statistics ----

int CScanner::GetStatistics(unsigned char* buffer256, int& received) {
  received = 0;
  // Up to 256 bytes are written, so the caller's buffer must be that large whatever it expects to
  // receive.
  return m_ErrorNo =
             m_ScannerInterface.ScanRead(buffer256, kStatisticsSize, nsTAVI::kDataStatistics, 0, received);
}

// Fields the block does not reach stay zero, because the structure is cleared first. Whatever
// arrived is decoded even when the read reports an error, so check the return value before using
// the numbers.
int CScanner::GetScannerStatistics(sScannerStatistics* s) {
  *s = sScannerStatistics{};
  unsigned char block[kScannerStatisticsSize] = {};
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(block, sizeof block, nsTAVI::kDataStatistics, 0, got);
  got = std::clamp(got, 0, kScannerStatisticsSize);
  // A field is taken only when the block reaches its last byte.
  auto has = [got](int lastByte) { return got > lastByte; };
  // The order of this table is the order of the big-endian fields in the block, starting at byte
  // 1. Moving an entry assigns its counter the wrong bytes.
  std::uint32_t* const counters[9] = {&s->iNumberOfScans, &s->iNumberOfScansWithExtendedThickness,
                                      &s->iTotalLengthOfScannedDocuments_Inch, &s->iTotalLengthDocumentsMovement_Inch,
                                      &s->iTotalTime_MotorCurrent_Sec, &s->iTotalTime_LightOn_Sec,
                                      &s->iTotalTime_PowerUp_Sec, &s->iTotalTime_PowerDown_Sec, &s->iNumber_OfErrors};
  for (int i = 0; i < 9; ++i) {
    // Counter i fills bytes 1 + 4i to 4 + 4i; the lamp-on time, i = 5, needs byte 24.
    if (has(4 + 4 * i)) *counters[i] = Be32(block + 1 + 4 * i);
  }
  if (has(38)) s->iNumber_WritsToFlash = Be16(block + 37);
  if (has(40)) s->iNumber_Calibrations = Be16(block + 39);
  // No reach test is needed: CopyText takes as much of the stamp as arrived, or nothing.
  CopyText(block + kStampAt, got - kStampAt, s->txtLastCalibrationTimeStamp);
  std::uint32_t* const boots[4] = {&s->iNumber_DocumentLoads, &s->iNumber_ColdBoots, &s->iNumber_WarmBoots,
                                   &s->iNumber_Boots};
  for (int i = 0; i < 4; ++i) {
    if (has(76 + 4 * i)) *boots[i] = Be32(block + 73 + 4 * i);
  }
  // This text is taken whole or not at all, so a 100-byte block leaves it empty.
  if (has(120)) CopyText(block + kBornOnAt, kTextLimit, s->txtBornOnDate);
  if (has(124)) s->iOOB_Time_left = Be32(block + 121);
  // The thirteen temperatures fill bytes 125 to 150 and are accepted only together.
  if (has(150)) {
    for (int i = 0; i < 13; ++i) s->iTemperature_Area[i] = Be16(block + 125 + 2 * i);
  }
  if (has(154)) s->iSelftest_temperature_accumulated = Be32(block + 151);
  if (has(156)) s->iNo_of_Selftest_temperature_adds = Be16(block + 155);
  return m_ErrorNo;
}

// ---- Remembered settings ----

int CScanner::Remember_PaperHandling() {
  // The flag drops first and rises only after both reads succeed, so a half-read pair is never
  // written back.
  m_bPaperHandlingRemembered = false;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(&m_ucRememberedPaperHandling, kMode, nsTAVI::kBufferPaperHandling, 0, 1);
  if (m_ErrorNo != 0) return m_ErrorNo;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(m_ucRememberedLoadMethod, kMode, nsTAVI::kBufferPaperLoadMethod, 0, 2);
  if (m_ErrorNo == 0) m_bPaperHandlingRemembered = true;
  return m_ErrorNo;
}

int CScanner::Restore_PaperHandling() {
  if (!m_bPaperHandlingRemembered) return m_ErrorNo = kNotRemembered;
  // The load method goes back also when the handling byte was refused.
  const int handling =
      m_ScannerInterface.ScanWriteBuffer(&m_ucRememberedPaperHandling, kMode, nsTAVI::kBufferPaperHandling, 0, 1);
  const int method =
      m_ScannerInterface.ScanWriteBuffer(m_ucRememberedLoadMethod, kMode, nsTAVI::kBufferPaperLoadMethod, 0, 2);
  // Both writes have been made by now; if both were refused, the code of the handling byte wins.
  return m_ErrorNo = handling != 0 ? handling : method;
}

int CScanner::Remember_SoftwareScannerSettings() {
  m_bSoftwareSettingsRemembered = false;
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(&m_ucRememberedSoftwareSettings, 1, nsTAVI::kDataResolutionFunction, 0, got);
  // A missing byte replaces any code from the read with 1034.
  if (got != 1) m_ErrorNo = kRememberFailed;
  if (m_ErrorNo == 0) m_bSoftwareSettingsRemembered = true;
  return m_ErrorNo;
}

int CScanner::Restore_SoftwareScannerSettings() {
  if (!m_bSoftwareSettingsRemembered) return m_ErrorNo = kNotRemembered;
  return m_ErrorNo =
             m_ScannerInterface.ScanSend(&m_ucRememberedSoftwareSettings, 1, nsTAVI::kDataResolutionFunction, 0);
}

int CScanner::Remember_MaxOriginalMoveSpeed() {
  m_bMoveSpeedRemembered = false;  // a failed read leaves nothing to restore
  unsigned char speed[4] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(speed, kMode, nsTAVI::kBufferMaxMoveSpeed, 0, sizeof speed);
  if (m_ErrorNo != 0) return m_ErrorNo;
  // Kept as the raw count of 1/1200 inch per second, so that restoring involves no rounding.
  m_iRememberedMoveSpeed = static_cast<int>(Be32(speed));
  m_bMoveSpeedRemembered = true;
  return m_ErrorNo;
}

// On failure inchPerSecond keeps the value the caller gave it.
int CScanner::Get_MaxOriginalMoveSpeed(double& inchPerSecond) {
  unsigned char speed[4] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(speed, kMode, nsTAVI::kBufferMaxMoveSpeed, 0, sizeof speed);
  if (m_ErrorNo == 0) inchPerSecond = static_cast<int>(Be32(speed)) / 1200.0;
  return m_ErrorNo;
}

int CScanner::Set_MaxOriginalMoveSpeed(double inchPerSecond, bool bBuffer) {
  // Held inside the 32-bit field rather than converted out of range.
  const double raw = std::clamp(inchPerSecond * 1200, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
  // The conversion drops any fraction: 2.5 inches per second becomes 3000, sent as 00 00 0B B8. A
  // speed of 1e12 is held at 7F FF FF FF.
  return WriteMoveSpeed(static_cast<int>(raw), bBuffer);
}

// The same four big-endian bytes travel either as a buffer write or as a SEND command, as bBuffer
// selects.
int CScanner::WriteMoveSpeed(int raw, bool bBuffer) {
  unsigned char speed[4];
  QX::PutBe32(speed, static_cast<std::uint32_t>(raw));
  m_ErrorNo = bBuffer ? m_ScannerInterface.ScanWriteBuffer(speed, kMode, nsTAVI::kBufferMaxMoveSpeed, 0, sizeof speed)
                      : m_ScannerInterface.ScanSend(speed, sizeof speed, nsTAVI::kDataStop, 0x0B);
  return m_ErrorNo;
}

int CScanner::Restore_MaxOriginalMoveSpeed(bool bBuffer) {
  m_ErrorNo = 0;
  if (!m_bMoveSpeedRemembered) return m_ErrorNo = kNotRemembered;
  // The remembered raw value goes back as it was read, not through inches and back.
  return WriteMoveSpeed(m_iRememberedMoveSpeed, bBuffer);
}

int CScanner::Remember_UserSettings() {
  // The chain stops at the first failure, so the settings after it are not read.
  // Restore_UserSettings writes them back in the same order.
  const bool failed = m_EdgeAdjust.Remember() != 0 || Remember_PaperHandling() != 0 ||
                      Remember_MaxOriginalMoveSpeed() != 0 || Remember_SoftwareScannerSettings() != 0;
  return failed ? MapOrmTestErrorIDToOrmResult(1034) : 0;
}

int CScanner::Restore_UserSettings() {
  // Every setting is written back even when the scanner refuses one: a refused setting
  // must not leave the others at the calibration's values.
  const int edge = m_EdgeAdjust.Restore();
  const int paper = Restore_PaperHandling();
  const int speed = Restore_MaxOriginalMoveSpeed(true);
  const int software = Restore_SoftwareScannerSettings();
  // A failure of the edge values is reported with its own code; any other becomes the mapped 1035.
  // m_ErrorNo may differ from the returned value, since later steps overwrite it.
  if (edge != 0) return edge;
  return paper != 0 || speed != 0 || software != 0 ? MapOrmTestErrorIDToOrmResult(1035) : 0;
}

void CScanner::WM_ResetScannerSettings() { m_EdgeAdjust.ClearRemembered(); }

// Remembers the edge values and then neutralises them; the order matters, because remembering
// afterwards would keep the neutral values. Only the result of SetNeutral is returned.
int CScanner::WM_RememberScannerSettings() {
  m_EdgeAdjust.Remember();
  return m_EdgeAdjust.SetNeutral();
}

// The move speed goes back only if Remember_MaxOriginalMoveSpeed succeeded earlier, as
// WM_RememberScannerSettings does not read it. The returned code is that of the paper handling
// call alone.
int CScanner::WM_RestoreScannerSettings() {
  m_EdgeAdjust.Restore();
  Restore_MaxOriginalMoveSpeed(false);
  return G5_ExtendedPaperHandling(false);
}

// ---- Service commands ----

int CScanner::OrmTermCommand(const char* text, int waitMs) {
  const int length = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
  m_ErrorNo = m_ScannerInterface.ScanSend(reinterpret_cast<const unsigned char*>(text), length, kTypeTerminal, 0x10);
  // The wait is made even when the command was refused.
  if (waitMs > 0) Pause(waitMs);
  return m_ErrorNo;
}

// *buffer must be null or an array from new[], because it is freed before the new one is
// allocated. The caller owns the result. It has no closing zero when all 65536 bytes arrive, so
// rely on received.
int CScanner::ReadHyperTernminal(char** buffer, int& received) {
  received = 0;
  delete[] *buffer;
  *buffer = new char[kTerminalSize]();
  m_ErrorNo = m_ScannerInterface.ScanRead(reinterpret_cast<unsigned char*>(*buffer), kTerminalSize, kTypeTerminal, 0,
                                          received);
  return m_ErrorNo;
}

// A refused command returns with the connection still held. After an accepted one the scanner is
// released, given 100 ms and connected again, and the result of the reconnect is returned.
int CScanner::ChangeToUSB3(bool bUsb3, bool qualifier) {
  const unsigned char value = bUsb3 ? 1 : 2;
  m_ErrorNo = m_ScannerInterface.ScanSend(&value, 1, kTypeConnection, qualifier ? 1 : 0);
  if (m_ErrorNo != 0) return m_ErrorNo;
  ReleaseScanner(false);
  Pause(100);
  return m_ErrorNo = m_Diagnostics.ReconnectUSB();
}

int CScanner::Use_CFC(bool on, int mode) {
  // Checked before anything is sent; m_ErrorNo keeps its old value here.
  if (mode < 0 || mode > 2) return -100;
  // Each item is a zero byte, the item number and its value. The switch goes first and the mode
  // second, and the returned result is that of the mode.
  const unsigned char onOff[3] = {0x00, kItemColorFringing, static_cast<unsigned char>(on ? 1 : 0)};
  m_ScannerInterface.ScanWriteBuffer(onOff, kMode, nsTAVI::kBufferTaggedItems, 0, sizeof onOff);
  const unsigned char modeItem[3] = {0x00, kItemColorFringingMode, static_cast<unsigned char>(mode)};
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(modeItem, kMode, nsTAVI::kBufferTaggedItems, 0, sizeof modeItem);
}

int CScanner::GetStopsBeforeSpeedReduction(int& stops) {
  int got = 0;
  // The scanner takes and gives this count in the host's byte order.
  return m_ErrorNo =
             m_ScannerInterface.ScanRead(reinterpret_cast<unsigned char*>(&stops), 4, kTypeSpeedReduction, 0, got);
}

int CScanner::SetStopsBeforeSpeedReduction(int stops) {
  // The integer's own bytes are sent without conversion: on a little-endian host 0x01020304 goes
  // out as 04 03 02 01.
  return m_ErrorNo =
             m_ScannerInterface.ScanSend(reinterpret_cast<const unsigned char*>(&stops), 4, kTypeSpeedReduction, 0);
}

int CScanner::ReturnCarriageAndRecalculatePositions() {
  return m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, kTypeCarriage, 7);
}

bool CScanner::HasBlackBackground() {
  // From generation 9 on the answer is no, without asking the scanner.
  if (GetGeneration() >= 9) return false;
  unsigned char value[2] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(value, kMode, kBufferBlackBackground, 0, sizeof value);
  // Only bit 0 of the second byte counts. The array starts as zeros, so a read that delivers
  // nothing answers no.
  return (value[1] & 1) != 0;
}

int CScanner::EnableBlackBackground(bool on) {
  m_ErrorNo = 0;
  const int generation = GetGeneration();
  // Scanners without this switch report success and receive no command.
  if (generation >= 9) return m_ErrorNo;
  if (generation < 8 && m_InquiryPages.GetUInt8(0xC1, 0, 3) < 114) return m_ErrorNo;
  unsigned char value[2] = {static_cast<unsigned char>(m_InquiryPages.GetUInt8(0xC1, 116, 0)),
                            static_cast<unsigned char>(m_InquiryPages.GetUInt8(0xC1, 117, 0))};
  // Only bit 0 changes; the other bits come from the inquiry page and must be sent back as they
  // were. Switching on turns 44 80 into 44 81.
  value[1] = static_cast<unsigned char>((value[1] & ~1u) | (on ? 1u : 0u));
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(value, kMode, kBufferBlackBackground, 0, sizeof value);
}
