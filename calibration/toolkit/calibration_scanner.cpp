/*
 * Opens, identifies and reserves a scanner through the flat scan interface. The library is opened
 * first, then one scanner by handle; CloseScanner undoes both when asked to. RegisterAllScanners
 * uses the same steps to list the scanners it can find. Identity and model questions are answered
 * from inquiry pages held in m_InquiryPages, which have to be cleared whenever the handle changes.
 * Most operations leave their result in m_ErrorNo, so a later call overwrites an earlier one, and
 * the reservation flag is shared by all objects of the class.
 */
#include "calibration/toolkit/calibration_scanner.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "access/library.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/stored_calibration.h"
#include "runtime/port_functions.h"

// Static, so a reservation made through one CScanner counts for every other one in the process,
// whichever handle it uses.
std::atomic<bool> CScanner::s_reserved{false};
std::atomic<int> CScanner::s_windowOffset{0};

namespace {

// RegisterAllScanners turns this code and the next into 0: reaching the end of the list and a
// rescan that was not needed are no failures there.
constexpr int kNoMoreScanners = -117;
constexpr int kRescanNotNeeded = -150;
// Serves as the default of the text getters. The version functions compare with it to find out
// whether a page had the field, and since it has no digits it yields the number 0.
constexpr char kNotFound[] = "Not found";
constexpr char kNestedUse[] = "This may never happen, is a programming error";

void LogInt(const char* label, int value) { Log_Msg_Int(label, value); }

// The decimal number of all digits of a text, other characters skipped; saturates
// instead of overflowing on a long run of digits.
int ExtractInt32(const std::string& text) {
  // "1.2b3" gives 123. The value is capped after each digit, so the next multiplication by ten
  // stays far inside 64 bits.
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
  }
  return static_cast<int>(value);
}

}  // namespace

// The helpers are handed m_ScannerInterface, and some also m_InquiryPages or m_Diagnostics. C++
// initialises members in the order of their declaration, not of this list, so the class has to
// declare those members ahead of the helpers that take them.
CScanner::CScanner(QX::IClock& clock)
    : m_clock(clock),
      m_ScannerInterface(m_hScanner, clock),
      m_InquiryPages(m_ScannerInterface),
      m_Ghost(m_ScannerInterface),
      m_Diagnostics(m_ScannerInterface),
      m_Adjust(m_ScannerInterface, m_InquiryPages, m_Diagnostics),
      m_EdgeAdjust(m_ScannerInterface, m_InquiryPages),
      m_ColorMatrix(m_ScannerInterface),
      m_Scaling(m_ScannerInterface),
      m_uiTickBase(GetTickCount()) {}

// Only cached data is dropped here. The body closes neither scanner nor library, so CloseScanner
// has to come first.
CScanner::~CScanner() {
  ClearAllBuffers();
}

// ---- Virtual operations ----

std::string CScanner::GetScannerNameEx() {
  char name[256] = {};
  // The size passed is one less than the array, which leaves room for the terminator set below.
  // Only -1 selects the substitute name.
  if (scanGetScannerNameToDisplay(m_hScanner, name, 255) == -1) return "Unknown Scanner";
  name[255] = 0;
  return name;
}

// The last argument of the page getters is the value used when the field is missing, so an absent
// page reads as generation 0 here.
int CScanner::GetGeneration() { return m_InquiryPages.GetInt32(0xC0, 60, 0); }
bool CScanner::IsColorScanner() { return m_InquiryPages.GetUInt8(0xC1, 8, 0) != 0; }
int CScanner::GetCameraCount() { return m_InquiryPages.GetUInt8(0xC1, 19, 0); }

// Family 37 is reported as 38, so the predicates below list 38 only. A missing or 255 byte means
// family 0 on a scanner with FLASH_2, and otherwise stays 255 for unknown.
int CScanner::GetSoftwareScannerFamily() {
  const int family = m_InquiryPages.GetUInt8(0xC1, 128, 255);
  if (family == 37) return 38;
  if (family == 255) return Uses_FLASH_2() ? 0 : 255;
  return family;
}

int CScanner::BackupCalibration(const char* file) {
  CStoredCalibration stored(m_ScannerInterface, m_Diagnostics);
  return stored.Backup(file);
}

int CScanner::RestoreCalibration(const char* file) {
  CStoredCalibration stored(m_ScannerInterface, m_Diagnostics);
  return stored.Restore(file);
}

// ---- Library and scanner life ----

int CScanner::OpenLibrary() {
  Log_Msg("CScanner::OpenLibrary", true);
  m_ErrorNo = 0;
  // A second call on an open library does nothing and gives 0. The object therefore holds at most
  // one open, which a single CloseLibrary gives back.
  if (!m_bLibraryOpen) {
    m_ErrorNo = ScanOpenLib2_Test();
    GetRealError(m_ErrorNo);
    if (m_ErrorNo == 0) m_bLibraryOpen = true;
  }
  LogInt("CScanner::OpenLibrary. m_ErrorNo", m_ErrorNo);
  return m_ErrorNo;
}

int CScanner::ScanOpenLib2_Test() {
  m_ErrorNo = scanOpenLib2(ClientToolsPhrase());
  return m_ErrorNo;
}

// A handle below 1 means the first scanner the interface finds. The result is 0 only after the
// scanner was opened, found out of self-test and woken; a failure after the open closes the
// scanner again, but leaves the library open.
int CScanner::OpenScanner(int n, bool bApplyDataProcessing) {
  Log_Msg_Txt("CScanner::OpenScanner. bApplyDataProcessing=", bApplyDataProcessing ? "TRUE" : "FALSE");
  // Cached pages and lens data belong to the scanner used before. The scanner list is kept,
  // because RegisterAllScanners calls this function while it fills that list.
  ClearAllBuffers_ExceptScannerArrays();
  if (OpenLibrary() != 0) return m_ErrorNo;
  scanApplyDataProcessing(bApplyDataProcessing ? 1 : 0);
  if (n < 1) {
    m_hScanner = 0;
    int kind = 0;
    m_ErrorNo = scanGetNextScanner(&m_hScanner, &kind, 1);
    GetRealError(m_ErrorNo);
    LogInt("CScanner::OpenScanner - scanGetNextScanner. m_ErrorNo", m_ErrorNo);
    if (m_ErrorNo != 0) return m_ErrorNo;
    n = m_hScanner;
  } else {
    m_hScanner = n;
  }
  LogInt("CScanner::OpenScanner. hScanner=", n);
  m_ErrorNo = scanOpenScanner(m_hScanner);
  GetRealError(m_ErrorNo);
  if (m_ErrorNo != 0) {
    LogInt("CScanner::OpenScanner - scanOpenScanner. m_ErrorNo=", m_ErrorNo);
    return m_ErrorNo;
  }
  if (IsScannerInSelfTestMode(m_hScanner)) {
    // The error is stored before the scanner is closed, and the result of that close is not looked
    // at, so the caller learns of the self-test and not of the close.
    m_ErrorNo = MapOrmTestErrorIDToOrmResult(1023);
    LogInt("CScanner::OpenScanner - IsScannerInSelfTestMode. m_ErrorNo=", m_ErrorNo);
    scanCloseScanner(m_hScanner);
    return m_ErrorNo;
  }
  WakeScanner();
  GetRealError(m_ErrorNo);
  if (m_ErrorNo == 0) {
    LogInt("CScanner::OpenScanner - scanOpenScanner. m_ErrorNo", 0);
    // Set last, so CloseScanner closes only a scanner that was opened completely; one given up
    // earlier is closed on the spot.
    m_bScannerOpen = true;
    return 0;
  }
  LogInt("CScanner::OpenScanner - GetRealError. m_ErrorNo=", m_ErrorNo);
  scanCloseScanner(m_hScanner);
  return m_ErrorNo;
}

int CScanner::CloseScanner(bool bCloseLibrary) {
  Log_Msg("CScanner::CloseScanner", true);
  int closed = 0;
  if (m_bScannerOpen) {
    m_ErrorNo = scanCloseScanner(m_hScanner);
    GetRealError(m_ErrorNo);
    LogInt("CScanner::OpenScanner - scanCloseScanner. m_ErrorNo", m_ErrorNo);
    // Cleared even when the close failed, so another CloseScanner does not close the same handle
    // twice.
    m_bScannerOpen = false;
    closed = m_ErrorNo;
  }
  // The library is let go even when the scanner's close failed: this object holds one of
  // its opens, and kept it would keep the library's connection and records open for the
  // process after the host has closed its own. The close's failure stays the answer.
  if (bCloseLibrary) {
    m_ErrorNo = CloseLibrary();
  }
  // CloseLibrary starts by setting m_ErrorNo to 0, which is why the scanner's own failure was kept
  // aside and is put back here.
  if (closed != 0) m_ErrorNo = closed;
  return m_ErrorNo;
}

int CScanner::CloseLibrary() {
  Log_Msg("CScanner::CloseLibrary", true);
  m_ErrorNo = 0;
  if (m_bLibraryOpen) {
    m_ErrorNo = scanCloseLib();
    GetRealError(m_ErrorNo);
    // After a failed close the flag stays set, so a later call tries again.
    if (m_ErrorNo == 0) m_bLibraryOpen = false;
  }
  LogInt("CScanner::CloseLibrary. m_ErrorNo", m_ErrorNo);
  return m_ErrorNo;
}

// Works in two passes: the handles are collected first, then each scanner is opened briefly for
// its name and connection. Opening in the first pass would mix other calls into the enumeration.
// The library stays open afterwards, and a failure in the second pass leaves the scanners listed
// so far in m_scanners.
int CScanner::RegisterAllScanners() {
  Log_Msg("CScanner::RegisterAllScanners", true);
  m_scanners.clear();
  if (OpenLibrary() != 0) {
    LogInt("CScanner::RegisterAllScanners. OpenLibrary failed:", m_ErrorNo);
    return m_ErrorNo;
  }
  m_ErrorNo = scanRescanScsiBus();
  if (m_ErrorNo == kRescanNotNeeded) m_ErrorNo = 0;
  if (m_ErrorNo != 0) {
    LogInt("CScanner::RegisterAllScanners. scanRescanScsiBus failed:", m_ErrorNo);
    return m_ErrorNo;
  }
  std::vector<int> handles;
  // The 1 starts the enumeration from the beginning; each later round passes 0 to go on from
  // there.
  for (int first = 1;; first = 0) {
    int handle = 0;
    int kind = 0;
    m_ErrorNo = scanGetNextScanner(&handle, &kind, first);
    GetRealError(m_ErrorNo);
    if (m_ErrorNo != 0) break;
    handles.push_back(handle);
    // The flat interface has at most this many handles; a scanner that kept answering
    // would otherwise never end the enumeration.
    if (handles.size() >= SCAN_MAX_HANDLES) break;
  }
  if (m_ErrorNo == kNoMoreScanners) m_ErrorNo = 0;
  LogInt("CScanner::RegisterAllScanners - scanGetNextScanner. m_ErrorNo", m_ErrorNo);
  LogInt("CScanner::RegisterAllScanners. scanGetNextScanner count", static_cast<int>(handles.size()));
  if (m_ErrorNo != 0) return m_ErrorNo;
  for (int handle : handles) {
    if (OpenScanner(handle, false) != 0) {
      LogInt("CScanner::RegisterAllScanners. OpenScanner failed:", m_ErrorNo);
      return m_ErrorNo;
    }
    // Name and connection are asked through m_hScanner, which OpenScanner has just set to this
    // handle.
    m_scanners.push_back({handle, 0, GetScannerNameEx(), GetScannerCommunicationMethod()});
    // The argument false keeps the library open for the next scanner in the list.
    if (CloseScanner(false) != 0) {
      LogInt("CScanner::RegisterAllScanners. CloseScanner failed:", m_ErrorNo);
      return m_ErrorNo;
    }
  }
  LogInt("CScanner::RegisterAllScanners. m_scanners.size()", static_cast<int>(m_scanners.size()));
  return m_ErrorNo;
}

int CScanner::GetScannerCount() {
  // An empty list is filled on demand. That opens and closes each scanner found and leaves
  // m_hScanner on the last one tried, so the call is not a plain getter.
  if (m_scanners.empty()) RegisterAllScanners();
  return static_cast<int>(m_scanners.size());
}

std::string CScanner::GetScannerNameAndCommunication() {
  const char* kind = " ( UNKNOWN )";
  switch (GetScannerCommunicationMethod()) {
    case 1: kind = " ( USB )"; break;
    case 4: kind = " ( ETHERNET )"; break;
    case 5: kind = " ( USBCY )"; break;
    default: break;
  }
  return GetScannerNameEx() + kind;
}

int CScanner::GetScannerCommunicationMethod() { return scanGetHardwareType(m_hScanner); }

void CScanner::SetScannerHandle(int handle) {
  // The cached pages describe the old handle; kept, they would answer for the new scanner. The
  // handle is only stored, and nothing is opened or closed.
  ClearAllBuffers_ExceptScannerArrays();
  m_hScanner = handle;
}

// A handle above 0 is enough, so this is also true after SetScannerHandle, which does not touch
// m_bScannerOpen.
bool CScanner::IsOpen() const { return m_bScannerOpen || m_hScanner > 0; }

int CScanner::RescanScsiBus() {
  // The raw code is kept: a rescan that was not needed comes back as -150 here, while
  // RegisterAllScanners makes it 0.
  m_ErrorNo = scanRescanScsiBus();
  return m_ErrorNo;
}

void CScanner::ClearAllBuffers_ExceptScannerArrays() {
  m_InquiryPages.Clear();
  m_LensFactors.clear();
  m_LensPositions.clear();
}

void CScanner::ClearAllBuffers() {
  m_scanners.clear();
  ClearAllBuffers_ExceptScannerArrays();
}

int CScanner::GetLastErrorNo() {
  GetRealError(m_ErrorNo);
  return m_ErrorNo;
}

// A check condition only says that sense data is waiting. The caller's variable is replaced by the
// scanner's last sense value, so this has to run before another command changes that value; other
// codes stay as they are.
void CScanner::GetRealError(int& code) const {
  if (code == SCAN_RESULT_CHECK_CONDITION) code = scanGetLastAsc(m_hScanner);
}

bool CScanner::GivenUp(int code) { return code == SCAN_RESULT_NOT_REACHABLE && ScannerGivenUp(); }

int CScanner::WriteTextToLog(const char* text) {
  m_ErrorNo = scanWriteTextToLog(m_hScanner, text);
  return m_ErrorNo;
}

// ---- Identification ----

char* CScanner::GetScannerName() {
  const std::string name = GetScannerNameEx();
  // The caller owns the copy and has to free it with delete[]. The extra byte takes the
  // terminator.
  char* copy = new char[name.size() + 1];
  std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

int CScanner::GetSerialNumber(char* twelve) {
  unsigned char serial[12] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(serial, 1, 0x28, 0, sizeof serial);
  // All 12 bytes are copied, on failure too, and no terminator is added, so the caller needs room
  // for 12 and must not treat the result as a C string.
  std::memcpy(twelve, serial, sizeof serial);
  return m_ErrorNo;
}

std::string CScanner::GetSerialNumberEx() {
  char serial[12] = {};
  if (GetSerialNumber(serial) != 0) return {};
  // A serial number may fill all 12 bytes without a zero byte, so the search for its end is
  // bounded.
  return std::string(serial, strnlen(serial, sizeof serial));
}

std::string CScanner::GetFirmwareVersionText() {
  // Page 0xC7 has the longer text. Without it, the four revision bytes at offset 32 of the
  // standard inquiry data are used.
  std::string text = m_InquiryPages.GetString(0xC7, 60, 40, kNotFound);
  if (text == kNotFound) text = m_InquiryPages.GetString(CInquiryPages::kStandard, 32, 4, kNotFound);
  return text;
}

std::string CScanner::GetFirmwareBuildText() {
  std::string text = m_InquiryPages.GetString(0xC7, 4, 10, kNotFound);
  if (text == kNotFound) text = m_InquiryPages.GetString(0xC0, 28, 4, kNotFound);
  return text;
}

// Joins the digits of the text: "1.23" becomes 123, so versions compare sensibly only when their
// texts have the same form.
int CScanner::GetFirmwareVersion() { return ExtractInt32(GetFirmwareVersionText()); }
int CScanner::GetFirmwareBuild() { return ExtractInt32(GetFirmwareBuildText()); }

int CScanner::GetHardwareRevision(int& a, int& b) {
  unsigned char revision[2] = {};
  const int result = m_ScannerInterface.ScanReadBuffer(revision, 1, 0xF6, 0, 2);
  // After a failed read both values are 0, not whatever the buffer holds.
  a = result == 0 ? revision[0] : 0;
  b = result == 0 ? revision[1] : 0;
  return result;
}

int CScanner::SetHardwareRevision(int revision) {
  const unsigned char value = static_cast<unsigned char>(revision);
  int result = m_ScannerInterface.ScanWriteBuffer(&value, 1, 0xF6, 0, 1);
  if (result != 0) return result;
  unsigned char back[2] = {};
  result = m_ScannerInterface.ScanReadBuffer(back, 1, 0xF6, 0, 2);
  if (result != 0) return result;
  // The write counts only when the scanner gives the same byte back; otherwise the answer is -1.
  // Only the low byte of revision is used, so 0x105 writes and compares 5.
  return back[0] == value ? 0 : -1;
}

int CScanner::GetMainboardID(char*) { return m_ErrorNo; }

bool CScanner::IsMissingMainboardID() {
  if (!m_InquiryPages.GetFlag(0xC0, 184, 1, false)) return false;
  char id[32] = {};
  GetMainboardID(id);
  return id[0] == 0 && id[1] == 0 && id[2] == 0;
}

int CScanner::GetBornOnDate(char* thirtyTwo) {
  unsigned char statistics[121] = {};
  int got = 0;
  const int result = m_ScannerInterface.ScanRead(statistics, sizeof statistics, 0x82, 0, got);
  // The text is the last 32 of the 121 bytes (89 + 32 = 121). After a shorter read the caller's
  // buffer is left as it was, even if the result is 0, so it should be preset.
  if (got == static_cast<int>(sizeof statistics)) std::memcpy(thirtyTwo, statistics + 89, 32);
  return result;
}

namespace {
// Names of the scanner models a variant byte selects.
const char* VariantModelName(int variant) {
  switch (variant) {
    case 0: return " Default";
    case 0x18: return " Test";
    case 1: return " Model 1";
    case 2: return " Model 2";
    case 3: return " Model 3";
    case 4: return " Model 4";
    case 5: return " Model 5";
    case 6: return " Model 6";
    case 11: return " Model 11";
    case 12: return " Model 12";
    default: return "";
  }
}
constexpr int kVariantBufferSize = 255;
constexpr int kIdTextSize = 32;
}  // namespace

// In this buffer byte 0 is the selected variant, byte 1 the count, and the variants follow from
// byte 2. The count is read as signed, so 0xFF gives -1.
int CScanner::GetVariantCount() {
  unsigned char variants[kVariantBufferSize] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(variants, 1, 0x0E, 0, sizeof variants);
  return static_cast<signed char>(variants[1]);
}

int CScanner::GetVariantIDString(int i, char* out) {
  unsigned char variants[kVariantBufferSize] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(variants, 1, 0x0E, 0, sizeof variants);
  // The index selects a byte of the buffer: one outside it gives the empty variant.
  const int variant = i >= 0 && i + 2 < kVariantBufferSize ? variants[i + 2] : 0;
  const int kind = m_InquiryPages.GetUInt8(0xC0, 65, 0);
  // Adding 0x40 turns variant 1 into 'A', 2 into 'B', and the empty variant 0 into '@'. With kind
  // 'R' variant 1 reads "VEKA Model 1", with kind 'p' "VADA Model 1"; other kinds get no model
  // name. The caller's buffer needs 32 bytes.
  std::snprintf(out, kIdTextSize, "%s%c%s", kind == 'p' ? "VAD" : "VEK", variant + 0x40,
                kind == 'R' || kind == 'p' ? VariantModelName(variant) : "");
  return m_ErrorNo;
}

int CScanner::GetSelectedVariantIDString(char* out) {
  unsigned char variants[kVariantBufferSize] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(variants, 1, 0x0E, 0, sizeof variants);
  const int kind = m_InquiryPages.GetUInt8(0xC0, 65, 0);
  std::snprintf(out, kIdTextSize, "%s%c", kind == 'p' ? "VAD" : "VEK", variants[0] + 0x40);
  return m_ErrorNo;
}

int CScanner::GetVendorIDCount() {
  unsigned char count[2] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(count, 1, 0x91, 0, 2);
  return count[1];
}

int CScanner::GetVendorIDString(int i, char* out) {
  // The read grows with the index; an index whose text could not lie in one READ BUFFER
  // is refused before anything is allocated.
  if (i < 0 || i > 0xFFFF / kIdTextSize) return SCAN_RESULT_NOT_SUPPORTED;
  // Two header bytes and room for every text up to and including this one: index 2 reads 3 * 32 +
  // 2 = 98 bytes.
  const std::size_t size = static_cast<std::size_t>(i + 1) * kIdTextSize + 2;
  std::vector<unsigned char> ids(size, 0);
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(ids.data(), 1, 0x91, 0, static_cast<unsigned>(size));
  CopyVendorIDString(ids.data(), size, i, out);
  return m_ErrorNo;
}

void CScanner::CopyVendorIDString(const unsigned char* reply, std::size_t size, int i, char* out) {
  if (size < 2 || i < 0) return;
  // L comes from the scanner: at most the caller's 32 bytes, and only from inside the reply.
  const std::size_t length = std::min<std::size_t>(reply[0], kIdTextSize);
  // Byte 0 is the length of each text, and the texts follow the two header bytes. With length 20,
  // index 2 starts at 42. The step uses the unlimited length, since that is how the reply is laid
  // out; only the copied amount is capped at 32. A start beyond the reply copies nothing, and no
  // terminator is written in any case.
  const std::size_t from = 2 + static_cast<std::size_t>(reply[0]) * static_cast<std::size_t>(i);
  if (from < size) std::memcpy(out, reply + from, std::min(length, size - from));
}

int CScanner::SetVendorIDString(const char* text) {
  // Drops the cached page, so the next question about it asks the scanner again and does not see
  // the state before the write.
  m_InquiryPages.Clear(0xC7);
  unsigned char id[kIdTextSize] = {};
  // A shorter text is filled up with zero bytes, a longer one is cut at 32, and null writes 32
  // zero bytes.
  if (text != nullptr) std::memcpy(id, text, strnlen(text, kIdTextSize));
  return m_ScannerInterface.ScanWriteBuffer(id, 1, 0x91, 0, kIdTextSize);
}

bool CScanner::Uses_FLASH_2() { return m_InquiryPages.GetFlag(0xC1, 124, 0, false); }

int CScanner::GetScanWidthInch() {
  // Rounded half up in 64 bits: a width near the 32-bit limit must not overflow.
  const std::int64_t width = m_InquiryPages.GetInt32(0xC1, 28, 0);
  // 47400 gives 48000 / 1200 = 40, while 47399 gives 39.
  return static_cast<int>((width + 600) / 1200);
}

double CScanner::GetRgbLineSpacing() { return m_InquiryPages.GetUInt8(0xC4, 56, 0); }
bool CScanner::UseFastLoad() { return m_InquiryPages.GetUInt8(0xC0, 65, 0) != 'R'; }

bool CScanner::Has_Motor() {
  const std::uint32_t motor = m_InquiryPages.GetUInt32(0xC0, 191, 0xFFFFFFFF);
  // All ones stands for a missing field and has to be tested first: its top bit is set, so the
  // next line would read it as a scanner without a motor.
  if (motor == 0xFFFFFFFF) return !Is_oTarn();
  return (motor & 0x80000000u) == 0;
}

bool CScanner::SupportsBasicCalibration_0xFD_0x24() {
  return m_InquiryPages.GetUInt8(0xC1, 68, 0) >= 2;
}

double CScanner::Get_LCA_um_per_Pixel() {
  // FLASH_2 decides before the model does, so such a scanner gives 1.0 even when IsVyScanner is
  // true.
  if (Uses_FLASH_2()) return 1.0;
  return IsVyScanner() ? 5.0 : 4.0;
}

// ---- Model predicates ----

namespace {
bool OneOf(int value, std::initializer_list<int> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
}  // namespace

// Type 8 is in this list and in the next one: such a scanner is both a CIS and a flat bed scanner.
bool CScanner::IsCISScanner() { return OneOf(m_InquiryPages.GetInt32(0xC1, 4, 0), {7, 8}); }
bool CScanner::IsFlatBedScanner() { return OneOf(m_InquiryPages.GetInt32(0xC1, 4, 0), {3, 8}); }
bool CScanner::Is_oTarn() { return GetSoftwareScannerFamily() == 11; }
bool CScanner::IsHarlo() { return OneOf(GetSoftwareScannerFamily(), {28, 29, 30, 38}); }
bool CScanner::IsHarloOrNewer() { return GetSoftwareScannerFamily() > 27; }
// Contains every family of IsHarlo besides 5 and 17, so a family added there has to be added here
// too.
bool CScanner::IsSorrelOrHarlo() { return OneOf(GetSoftwareScannerFamily(), {5, 17, 28, 29, 30, 38}); }
bool CScanner::IsMiravoScanner() { return OneOf(GetSoftwareScannerFamily(), {15, 16}); }
bool CScanner::IsDuzerBilume_CIS() {
  return OneOf(GetSoftwareScannerFamily(), {12, 13, 18, 24, 25, 26, 27, 33, 34, 35});
}

bool CScanner::IsVyScanner() {
  const int marker = m_InquiryPages.GetUInt8(0xC6, 47, 255);
  // The marker byte decides when it is there. At 255 the model is inferred: a colour scanner 40
  // inches wide with 3 cameras, or 54 inches wide with 4.
  if (marker != 255) return marker == 1;
  if (!IsColorScanner()) return false;
  const int width = GetScanWidthInch();
  const int cameras = GetCameraCount();
  return (width == 40 && cameras == 3) || (width == 54 && cameras == 4);
}

bool CScanner::IsRK_Scanner() {
  const std::string name = GetScannerNameEx();
  // The length test has to come first, as three characters are read. "RK ", "Rk " and "rk " match,
  // "rK " does not, and the space keeps longer words with these letters out.
  if (name.size() >= 3 && name[2] == ' ' &&
      ((name[0] == 'R' && (name[1] == 'K' || name[1] == 'k')) || (name[0] == 'r' && name[1] == 'k'))) {
    return true;
  }
  // rfind with position 0 looks only at the start of the name, so this is a prefix test.
  return name.rfind("QF6", 0) == 0 || name.rfind("qf6", 0) == 0;
}

bool CScanner::IsEndCamera(int camera) { return camera + 1 == GetCameraCount(); }

bool CScanner::IsScannerEnd(int area, int side) {
  // Cameras count from 0. With three of them the ends are side 0 of area 0 and side 1 of area 2;
  // with one camera both sides of area 0 are ends.
  if (area == 0 && side == 0) return true;
  return side == 1 && area == GetCameraCount() - 1;
}

// ---- Reservation ----

int CScanner::ReserveScanner(bool bCheck) {
  Log_Msg("CScanner::ReserveScanner", true);
  if (bCheck && s_reserved.load()) {
    Log_Msg("Trying to reserve the scanner more than once (nested). This may never happen, is a programming error.",
            true);
    // What is thrown is a character pointer, not a std::exception, so only a handler for const
    // char* or a catch-all receives it. Nothing has been sent to the scanner at this point.
    throw kNestedUse;
  }
  m_ErrorNo = scanReserveUnit(m_hScanner);
  // The flag follows the scanner's answer: a refused reservation leaves it unset, and
  // ReleaseScanner with bCheck would then throw.
  if (m_ErrorNo == 0) s_reserved.store(true);
  return m_ErrorNo;
}

int CScanner::ReleaseScanner(bool bCheck) {
  Log_Msg("CScanner::ReleaseScanner", true);
  if (bCheck && !s_reserved.load()) {
    Log_Msg("Trying to release the scanner without it being reserved. This may never happen, is a programming error.",
            true);
    throw kNestedUse;
  }
  m_ErrorNo = scanReleaseUnit(m_hScanner);
  // After a failed release the flag stays set, so a checked release can be tried again without
  // throwing.
  if (m_ErrorNo == 0) s_reserved.store(false);
  return m_ErrorNo;
}

bool CScanner::IsReserved() { return s_reserved.load(); }
