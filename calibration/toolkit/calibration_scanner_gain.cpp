// Gain, offset and light settings of the calibration scanner object, the image-calculation
// switches and the small items of the multi-purpose buffer that switch them.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "command/gain_offset_record.h"
#include "command/scanner_records.h"
#include "runtime/byte_order.h"
#include "runtime/whole_file.h"

namespace {

// Buffer ids go to ScanReadBuffer and ScanWriteBuffer together with kMode. The two kType values go
// to ScanRead and ScanSend instead, and the kItem values are the second byte of a kItems payload.
constexpr int kMode = nsTAVI::kBufferMode;
constexpr unsigned char kGainOffset = nsTAVI::kBufferAnalogGainOffset;
constexpr unsigned char kLightLevels = 0x18;
constexpr unsigned char kPanchromatic = 0x19;
constexpr unsigned char kLiveLevels = 0x1B;
constexpr unsigned char kLiveCurrents = 0x1C;
constexpr unsigned char kGrayToneMatch = 0x3C;
constexpr unsigned char kGrayCalibration = 0x3D;
constexpr unsigned char k16BitCalibration = 0x3E;
constexpr unsigned char kCalculations = 0xE1;
constexpr unsigned char kItems = nsTAVI::kBufferTaggedItems;
constexpr unsigned char kItemLiveGrayMatch = 0x00;
constexpr unsigned char kItemColorFringing = 0x09;
constexpr unsigned char kItemHideCtrlRam = 0x1C;
constexpr unsigned char kItemPreLinePatches = 0x1D;
constexpr unsigned char kTypeResolutionFunction = nsTAVI::kDataResolutionFunction;
constexpr unsigned char kTypeQuality = nsTAVI::kDataQualityLevel;
// UseGrayCalibration repeats its write in a shorter form on this result and on no other.
constexpr int kInvalidField = 0x2400;

// Plain and colour/black-and-white layouts: 4-byte entries of offset, then gain.
constexpr int kPlainEntries = 24;
constexpr int kRgbBwEntries = 32;
// The 32-entry layout is 128 bytes and travels as 96 bytes at offset 0, then 32 at offset 96. The
// first part alone is exactly the 24 entries of the plain layout.
constexpr int kFirstPart = 96;
constexpr int kSecondPart = 32;
constexpr int kLightLevelsSize = 64;
constexpr int kPanchromaticSize = 48;
// Six bytes a camera, a 2-byte level for each of three colours. The 64-byte light levels use eight
// bytes a camera, so NewDuty has to convert between the two strides.
constexpr int kLiveSize = 48;

// The cast keeps negative values: the bytes FF FF give -1, not 65535.
short Be16s(const unsigned char* p) { return static_cast<short>(QX::GetBe16(p)); }

// Entry i occupies bytes 4 * i to 4 * i + 3, offset before gain, both big-endian. Entry 2 takes
// its offset from bytes 8 and 9 and its gain from bytes 10 and 11. Both g and o need room for the
// given number of entries.
void UnpackEntries(const unsigned char* buffer, int entries, short* g, short* o) {
  for (int i = 0; i < entries; ++i) {
    o[i] = Be16s(buffer + 4 * i);
    g[i] = Be16s(buffer + 4 * i + 2);
  }
}

// The process-wide caches: one calibration thread at a time uses them.
struct LightCaches {
  unsigned char panchromatic[kPanchromaticSize] = {};
  // The physical resolution the copy was read at; the copy is stale once the scanner reports
  // another one.
  int panchromaticResolution = 0;
  // Tells a copy that was never read from one read at resolution 0.
  bool panchromaticRead = false;
  // The levels as they stood at the first lighting call of NewDuty. Live levels are cut out of
  // this copy, and a restore writes it back whole.
  unsigned char dutyLevels[kLightLevelsSize] = {};
  // A restore leaves this set, so later NewDuty calls keep working from the first levels until
  // ClearLightCaches resets it.
  bool dutySaved = false;
};
// A function-local static, so it is built on first use and shared by all CScanner objects in the
// process.
LightCaches& Caches() {
  static LightCaches caches;
  return caches;
}

// A CIS record and the channel record of a CGainOffset: short 5 and 4 are the even
// pixels' offset and gain, 1 and 0 the odd pixels'.
nsTAVI::GainOffsetRecord ChannelRecord(const CGainOffset& go, int camera, CGainOffset::Group group) {
  // The shorts lie camera after camera, with the groups inside each camera's block. The index is
  // not checked here, so the caller must have compared the camera with Count() first.
  const short* values = go.Data() + camera * CGainOffset::kValuesPerCamera + group * CGainOffset::kGroupSize;
  return {values[CGainOffset::kEvenOffset], values[CGainOffset::kEvenGain], values[CGainOffset::kOddOffset],
          values[CGainOffset::kOddGain]};
}

}  // namespace

// Assigning a fresh struct resets both caches with their flags, so the next panchromatic query and
// the next NewDuty go back to the scanner.
void CScanner::ClearLightCaches() { Caches() = LightCaches{}; }

// ---- Gain and offset ----

int CScanner::GetGainOffset(short* g, short* o) {
  unsigned char buffer[kFirstPart] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, kMode, kGainOffset, 0, sizeof buffer);
  // Unpacking happens whatever the read returned; the buffer starts zeroed so that no
  // uninitialised bytes reach g and o. Callers have to look at the result before they use the
  // values.
  UnpackEntries(buffer, kPlainEntries, g, o);
  return m_ErrorNo;
}

int CScanner::GetGainOffset_RGB_BW(short* g, short* o) {
  unsigned char buffer[kFirstPart + kSecondPart] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, kMode, kGainOffset, 0, kFirstPart);
  // A failed first half is the answer: the second read's success must not hide it.
  if (m_ErrorNo == 0) {
    m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer + kFirstPart, kMode, kGainOffset, kFirstPart, kSecondPart);
  }
  UnpackEntries(buffer, kRgbBwEntries, g, o);
  return m_ErrorNo;
}

// Builds the layout that GetGainOffset_RGB_BW reads, offset before gain and big-endian, so values
// from that call can be written back unchanged.
int CScanner::SetGainOffset_RGB_BW(const short* g, const short* o) {
  unsigned char buffer[kFirstPart + kSecondPart] = {};
  for (int i = 0; i < kRgbBwEntries; ++i) {
    QX::PutBe16(buffer + 4 * i, static_cast<std::uint16_t>(o[i]));
    QX::PutBe16(buffer + 4 * i + 2, static_cast<std::uint16_t>(g[i]));
  }
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer, kMode, kGainOffset, 0, kFirstPart);
  // The second part is sent just after a successful first one. If the second write then fails, the
  // first 24 entries have already been accepted by the scanner.
  if (m_ErrorNo == 0) {
    m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer + kFirstPart, kMode, kGainOffset, kFirstPart, kSecondPart);
  }
  return m_ErrorNo;
}

// Both arrays must hold 256 shorts, because they are cleared in full. Everything from index count
// upwards is therefore 0 on return.
int CScanner::GetGainOffset(short* g, short* o, int& count) {
  std::memset(g, 0, 256 * sizeof(short));
  std::memset(o, 0, 256 * sizeof(short));
  // Bit 0 of byte 11 on page 0xC4 selects the 32-entry layout; without the page the default false
  // gives 24 entries.
  if (m_InquiryPages.GetFlag(0xC4, 11, 0, false)) {
    count = kRgbBwEntries;
    return GetGainOffset_RGB_BW(g, o);
  }
  count = kPlainEntries;
  return GetGainOffset(g, o);
}

int CScanner::SaveGainOffsetToFile(const char* path) {
  if (path == nullptr) return m_ErrorNo;
  CWholeFile file;
  // The file is opened before the scanner is asked, so a path that cannot be created costs no
  // command.
  if (!file.Create(path)) return m_ErrorNo;
  short g[256], o[256];
  int count = kPlainEntries;
  if (GetGainOffset(g, o, count) != 0) return m_ErrorNo;  // the old file stays
  // All offsets come first, then all gains, as raw shorts in the host's byte order. With 24
  // entries that is 48 + 48 = 96 bytes; no count is stored, so a reader has to derive it from the
  // size.
  const bool written = std::fwrite(o, sizeof(short), static_cast<std::size_t>(count), file.Stream()) ==
                           static_cast<std::size_t>(count) &&
                       std::fwrite(g, sizeof(short), static_cast<std::size_t>(count), file.Stream()) ==
                           static_cast<std::size_t>(count);
  // The return value speaks for the scanner read; a failure to write the file shows up in the log
  // alone.
  if (!written || !file.Commit(false)) Log_Msg("CScanner::SaveGainOffsetToFile: the file was not saved", true);
  return m_ErrorNo;
}

int CScanner::CIS_SetGainOffset(const CGainOffset* go) {
  int n = 0;
  // Comparing Count() with n keeps ChannelRecord inside the object's data. A null object gives the
  // same error code as a bad camera count.
  if (CheckedCameraCount(n) != 0 || go == nullptr || go->Count() < n) return m_ErrorNo = kBadCameraCount;
  // Sized for the largest camera count, while the transfer below covers just the n cameras
  // present: 128 bytes for four.
  unsigned char buffer[nsTAVI::kGainOffsetBytesPerCamera * kMaxCameras] = {};
  char line[160];
  Log_Msg("Write gain/offset to scanner, COLOR:", true);
  const CGainOffset::Group colours[3] = {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue};
  for (int c = 0; c < n; ++c) {
    nsTAVI::GainOffsetRecord r[3];
    for (int k = 0; k < 3; ++k) {
      r[k] = ChannelRecord(*go, c, colours[k]);
      // The position depends on n because the gray records follow the colour records of all
      // cameras. With four cameras, colour k of camera c is record 3 * c + k, and the gray record
      // of camera c is record 12 + c.
      nsTAVI::WriteGainOffsetRecord(r[k], buffer + nsTAVI::GainOffsetRecordAt(n, c, k));
    }
    // The colour lines log the odd pixels' values; the even ones are sent as well but not printed
    // here.
    std::snprintf(line, sizeof line,
                  "Camera %c : Red offset %3d, gain %3d, Green offset %3d, gain %3d, Blue offset %3d, gain %3d",
                  'A' + c, r[0].oddOffset, r[0].oddGain, r[1].oddOffset, r[1].oddGain, r[2].oddOffset, r[2].oddGain);
    Log_Msg(line, true);
  }
  Log_Msg("Write gain/offset to scanner, GRAY:", true);
  for (int c = 0; c < n; ++c) {
    const nsTAVI::GainOffsetRecord r = ChannelRecord(*go, c, CGainOffset::kMono);
    nsTAVI::WriteGainOffsetRecord(r, buffer + nsTAVI::GainOffsetRecordAt(n, c, nsTAVI::kGainOffsetGray));
    std::snprintf(line, sizeof line, "Camera %c : odd offset %3d, gain %3d, even offset %3d, gain %3d", 'A' + c,
                  r.oddOffset, r.oddGain, r.evenOffset, r.evenGain);
    Log_Msg(line, true);
  }
  // Colour and gray records go out in one write, so both loops must have filled the buffer before
  // it.
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer, kMode, kGainOffset, 0,
                                                 static_cast<unsigned>(nsTAVI::kGainOffsetBytesPerCamera * n));
  return m_ErrorNo;
}

// The mirror of CIS_SetGainOffset, with the same checks and the same record positions. As in the
// plain read, the object is filled even when the command failed, then from the zeroed buffer.
int CScanner::CIS_GetGainOffset(CGainOffset* go) {
  int n = 0;
  if (CheckedCameraCount(n) != 0 || go == nullptr || go->Count() < n) return m_ErrorNo = kBadCameraCount;
  unsigned char buffer[nsTAVI::kGainOffsetBytesPerCamera * kMaxCameras] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, kMode, kGainOffset, 0,
                                                static_cast<unsigned>(nsTAVI::kGainOffsetBytesPerCamera * n));
  // The order has to match the record numbering: the index in this array is passed on as k, and
  // kMono at index 3 selects the gray records.
  const CGainOffset::Group groups[4] = {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue, CGainOffset::kMono};
  for (int c = 0; c < n; ++c) {
    for (int k = 0; k < 4; ++k) {
      const nsTAVI::GainOffsetRecord r = nsTAVI::ReadGainOffsetRecord(buffer + nsTAVI::GainOffsetRecordAt(n, c, k));
      // Four shorts of each group are assigned; whatever else the group holds keeps its value.
      go->At(c, groups[k], CGainOffset::kEvenOffset) = r.evenOffset;
      go->At(c, groups[k], CGainOffset::kEvenGain) = r.evenGain;
      go->At(c, groups[k], CGainOffset::kOddOffset) = r.oddOffset;
      go->At(c, groups[k], CGainOffset::kOddGain) = r.oddGain;
    }
  }
  return m_ErrorNo;
}

// ---- Light ----

int CScanner::GetLightLevels(unsigned char* b) {
  // The caller supplies room for 64 bytes, since no length is passed in.
  return m_ErrorNo = m_ScannerInterface.ScanReadBuffer(b, kMode, kLightLevels, 0, kLightLevelsSize);
}
// Levels and currents are one buffer here: this name and SetLightCurrent simply forward.
int CScanner::GetLightCurrent(unsigned char* b) { return GetLightLevels(b); }
int CScanner::SetLightLevels(const unsigned char* b, bool flag) {
  // The flag travels in the offset argument of the command, as 0 or 1, and not in the data. The
  // other light setters do the same.
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(b, kMode, kLightLevels, flag ? 1 : 0, kLightLevelsSize);
}
int CScanner::SetLightCurrent(const unsigned char* b, bool flag) { return SetLightLevels(b, flag); }
int CScanner::GetPanchromaticLightLevels(unsigned char* b) {
  return m_ErrorNo = m_ScannerInterface.ScanReadBuffer(b, kMode, kPanchromatic, 0, kPanchromaticSize);
}
int CScanner::GetPanchromaticLightCurrents(unsigned char* b) { return GetPanchromaticLightLevels(b); }
int CScanner::SetPanchromaticLightLevels(const unsigned char* b, bool flag) {
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(b, kMode, kPanchromatic, flag ? 1 : 0, kPanchromaticSize);
}
int CScanner::SetPanchromaticLightCurrents(const unsigned char* b, bool flag) {
  return SetPanchromaticLightLevels(b, flag);
}

// Answers from the process-wide copy and reads the scanner just when that copy is missing or
// stale, or when bRefresh asks for it. Value 3 * i + j is taken, so i = 2, j = 1 gives value 7,
// from bytes 14 and 15.
int CScanner::GetPanchromaticLightCurrent(int i, int j, bool bRefresh) {
  const int index = 3 * i + j;
  // The 48 bytes hold 24 values: i = 7, j = 2 is index 23, the last one, and i = 8, j = 0 is
  // refused. The check comes before any command is sent.
  if (i < 0 || j < 0 || index >= kPanchromaticSize / 2) return -1;
  LightCaches& caches = Caches();
  const int resolution = GetPhysicalResolution();
  if (bRefresh || !caches.panchromaticRead || caches.panchromaticResolution != resolution) {
    // Clears the old copy so that values of another resolution cannot remain in it.
    std::memset(caches.panchromatic, 0, sizeof caches.panchromatic);
    GetPanchromaticLightCurrents(caches.panchromatic);
    caches.panchromaticResolution = resolution;
    caches.panchromaticRead = true;
  }
  // An unsigned 16-bit value, 0 to 65535, so it can never be confused with the -1 of a bad index.
  return QX::GetBe16(caches.panchromatic + 2 * index);
}

int CScanner::SetLiveLightLevels_RGB(const unsigned char* b, bool flag) {
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(b, kMode, kLiveLevels, flag ? 1 : 0, kLiveSize);
}
int CScanner::SetLiveLightCurrents_RGB(const unsigned char* b, bool flag) {
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(b, kMode, kLiveCurrents, flag ? 1 : 0, kLiveSize);
}

// Lights one colour or all three through the live levels, and with bRestore puts the normal levels
// back. The first lighting call saves the scanner's levels, so it must come before a restore for
// that to have any effect.
int CScanner::NewDuty(int colour, bool bRestore) {
  LightCaches& caches = Caches();
  if (bRestore) {
    // Without saved levels there is nothing to put back and no command is sent. The restore branch
    // also needs no camera count, because it writes all 64 bytes.
    if (caches.dutySaved) SetLightLevels(caches.dutyLevels, false);
    return 0;
  }
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  // Saved once and then reused, so a series of calls for different colours costs one read and
  // works from the same levels.
  if (!caches.dutySaved) {
    std::memset(caches.dutyLevels, 0, sizeof caches.dutyLevels);
    GetLightLevels(caches.dutyLevels);
    caches.dutySaved = true;
  }
  // The live light of one colour (0 to 2), or of all three (3), at the saved levels.
  unsigned char live[kLiveSize] = {};
  // Colours not chosen, and cameras beyond n, stay at 0 in the live buffer.
  for (int c = 0; c < n; ++c) {
    for (int k = 0; k < 3; ++k) {
      if (colour != k && colour != 3) continue;
      // The strides differ: 8 bytes a camera in the saved levels, 6 in the live ones. Camera 2,
      // colour 1 is copied from byte 18 to byte 14. The last two bytes of a camera's saved block
      // are not used.
      std::memcpy(live + 6 * c + 2 * k, caches.dutyLevels + 8 * c + 2 * k, 2);
    }
  }
  return SetLiveLightLevels_RGB(live, true);
}

// ---- White point ----

int CScanner::SetAdjustedWhitePoint_RAW(int a, int b, int c, int d, int e, int f) {
  // The flag is true just for the wait and is false afterwards, whatever it was before. The
  // outcome of the wait does not stop the send.
  m_bNoPaperAllowed = true;
  PaperReady(90, false);
  m_bNoPaperAllowed = false;
  const int values[6] = {a, b, c, d, e, f};
  unsigned char data[24];
  // These values are 32-bit little-endian, unlike the big-endian shorts of the gain and offset
  // buffers.
  for (int i = 0; i < 6; ++i) QX::PutLe32(data + 4 * i, static_cast<std::uint32_t>(values[i]));
  return m_ErrorNo = m_ScannerInterface.ScanSend(data, sizeof data, nsTAVI::kDataBlackWhitePoint, 2);
}

int CScanner::SetAdjustedWhitePoint_255(int a, int b, int c, int d, int e, int f, bool bWaitForPaper) {
  if (bWaitForPaper) {
    m_bNoPaperAllowed = true;
    PaperReady(90, false);
    m_bNoPaperAllowed = false;
  }
  // The measured white of 214 becomes 255.
  const int values[6] = {a, b, c, d, e, f};
  unsigned char data[24];
  for (int i = 0; i < 6; ++i) {
    // Clamping happens in double because converting a value outside the int range is undefined.
    // Adding 0.5 and cutting off rounds positive values to nearest: 107 gives 127.5 + 0.5 = 128.
    // Negative ones are cut towards zero: -5 gives about -5.46 and is sent as -5.
    const double v = std::clamp(values[i] * 255.0 / 214.0 + 0.5, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    const int scaled = static_cast<int>(v);
    QX::PutLe32(data + 4 * i, static_cast<std::uint32_t>(scaled));
  }
  return m_ErrorNo = m_ScannerInterface.ScanSend(data, sizeof data, nsTAVI::kDataBlackWhitePoint, 2);
}

// ---- Calculation switches ----

int CScanner::UseCorrectedFunction(bool on) {
  // These scanners get paper loaded before the switch is sent; the others receive the command
  // straight away.
  if (Uses_FLASH_2()) {
    m_bNoPaperAllowed = true;
    LoadPaper();
    PaperReady(90, false);
    m_bNoPaperAllowed = false;
  }
  const unsigned char data[2] = {static_cast<unsigned char>(on ? 1 : 0), 1};
  // Bit 0 of byte 95 on page 0xC1 selects the two-byte form. Its second byte is a constant 1;
  // otherwise just the on/off byte is sent.
  const int length = m_InquiryPages.GetFlag(0xC1, 95, 0, false) ? 2 : 1;
  return m_ErrorNo = m_ScannerInterface.ScanSend(data, length, kTypeResolutionFunction, 0);
}

int CScanner::Get_UseCorrectedFunction(bool& on) {
  unsigned char value = 0;
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(&value, 1, kTypeResolutionFunction, 0, got);
  // On needs both a received byte and the exact value 1, so a failed or empty read reports off.
  on = got >= 1 && value == 1;
  return m_ErrorNo;
}

// Keeps the current state in the object for Restore_UseCameraPixelCalibration. The field is reset
// first, so a scanner without the page flag leaves it false.
int CScanner::Remember_UseCameraPixelCalibration() {
  m_bRememberedCorrectedFunction = false;
  if (m_InquiryPages.GetFlag(0xC1, 86, 0, false)) Get_UseCorrectedFunction(m_bRememberedCorrectedFunction);
  return 0;
}

// Checks the same flag as the remembering call, so a scanner that was never asked is not sent
// anything either.
int CScanner::Restore_UseCameraPixelCalibration() {
  if (m_InquiryPages.GetFlag(0xC1, 86, 0, false)) UseCorrectedFunction(m_bRememberedCorrectedFunction);
  return 0;
}

// The second byte is the inverse of b: (true, false) sends 01 01 and (true, true) sends 01 00.
int CScanner::UseGrayCalibration(bool a, bool b) {
  const unsigned char data[2] = {static_cast<unsigned char>(a ? 1 : 0), static_cast<unsigned char>(b ? 0 : 1)};
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, kMode, kGrayCalibration, 0, 2);
  // Scanners that know only the first byte reject the longer form.
  if (m_ErrorNo == kInvalidField) m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, kMode, kGrayCalibration, 0, 1);
  return m_ErrorNo;
}

int CScanner::Get_UseGrayCalibration(bool& on) {
  unsigned char value = 0;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(&value, kMode, kGrayCalibration, 0, 1);
  // Just bit 0 counts, so a value of 0x03 reads as on.
  on = (value & 1) != 0;
  return m_ErrorNo;
}

int CScanner::Remember_UseGrayCalibration() {
  m_bRememberedGrayCalibration = false;
  // The flag is bit 1 of byte 87, so a byte value of 2 enables it.
  if (m_InquiryPages.GetFlag(0xC1, 87, 1, false)) Get_UseGrayCalibration(m_bRememberedGrayCalibration);
  return 0;
}

int CScanner::Restore_UseGrayCalibration() {
  // Passing false for b makes the second byte 1. The second byte in force before is not
  // remembered, as the read fetches the first one alone.
  if (m_InquiryPages.GetFlag(0xC1, 87, 1, false)) UseGrayCalibration(m_bRememberedGrayCalibration, false);
  return 0;
}

int CScanner::SetEnableGrayToneMatchValues(bool on) {
  const unsigned char data[2] = {static_cast<unsigned char>(on ? 1 : 0), 0};
  // Writes the same buffer id as UseGrayCalibration, with 0 as second byte, but takes the length
  // from the page instead of trying the long form first.
  const unsigned length = m_InquiryPages.GetFlag(0xC1, 95, 0, false) ? 2 : 1;
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, kMode, kGrayCalibration, 0, length);
}

int CScanner::GetEnableGrayToneMatchValues(bool& on) {
  unsigned char value = 0;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(&value, kMode, kGrayCalibration, 0, 1);
  // Stricter than Get_UseGrayCalibration on the same byte: 0x03 is off here and on there.
  on = value == 1;
  return m_ErrorNo;
}

int CScanner::GetGrayToneMatchValues(unsigned char* buffer, int length) {
  // Refused before the cast, which would turn a negative length into a huge unsigned one.
  if (length < 0) return m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  return m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, kMode, kGrayToneMatch, 0, static_cast<unsigned>(length));
}

int CScanner::SetGrayToneMatchValues(const unsigned char* buffer, int length) {
  if (length < 0) return m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer, kMode, kGrayToneMatch, 0, static_cast<unsigned>(length));
}

// Byte 94 of page 0xC1 counts blocks of 32 bytes: 3 means a buffer of 96 bytes.
int CScanner::GetLengthGrayToneMatchBuffer() { return m_InquiryPages.GetUInt8(0xC1, 94, 0) * 32; }

int CScanner::Set_UseLostPixelMask(bool on) {
  const unsigned char value = on ? 1 : 0;
  // Shares its data type with UseCorrectedFunction; the last argument, 4 instead of 0, tells the
  // two switches apart.
  return m_ErrorNo = m_ScannerInterface.ScanSend(&value, 1, kTypeResolutionFunction, 4);
}

int CScanner::Get_UseLostPixelMask(bool& on) {
  unsigned char value = 0;
  int got = 0;
  on = false;
  m_ErrorNo = m_ScannerInterface.ScanRead(&value, 1, kTypeResolutionFunction, 4, got);
  // Any non-zero byte counts as on, and without a received byte the result stays false.
  if (got >= 1) on = value != 0;
  return m_ErrorNo;
}

// Sends a command despite its name: four bytes from position 44 of page 0xC6 are written back to
// the scanner, with four zeros as the default. The return value is the command's error code, not a
// yes or no.
int CScanner::Uses16BitCalibration() {
  const std::vector<unsigned char> bytes = m_InquiryPages.GetData(0xC6, 44, 4, std::vector<unsigned char>(4, 0));
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(bytes.data(), kMode, k16BitCalibration, 0, 4);
}

int CScanner::SetQualityMode(bool on) {
  m_bNoPaperAllowed = true;
  PaperReady(90, false);
  m_bNoPaperAllowed = false;
  const unsigned char value = on ? 1 : 0;
  return m_ErrorNo = m_ScannerInterface.ScanSend(&value, 1, kTypeQuality, 0);
}

int CScanner::GetQualityMode(bool& on) {
  // Starts at a value that is not 1, so a read that delivers nothing cannot look like on.
  unsigned char value = 0xFF;
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(&value, 1, kTypeQuality, 0, got);
  on = got >= 1 && value == 1;
  return m_ErrorNo;
}

// Packs five[i] into bit i of one byte: true at 0 and 2 gives 0x05, all five give 0x1F.
// GetEnableCalculations unpacks the same bits.
int CScanner::EnableCalculations(const bool* five) {
  unsigned char bits = 0;
  for (int i = 0; i < 5; ++i) {
    if (five[i]) bits |= static_cast<unsigned char>(1u << i);
  }
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(&bits, kMode, kCalculations, 0, 1);
}

int CScanner::GetEnableCalculations(bool* five) {
  unsigned char bits = 0;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(&bits, kMode, kCalculations, 0, 1);
  for (int i = 0; i < 5; ++i) five[i] = (bits >> i & 1) != 0;
  return m_ErrorNo;
}

int CScanner::EnableAllCalculations_LeavingProgram(bool on) {
  const bool flags[5] = {on, on, on, on, on};
  return EnableCalculations(flags);
}

// Switches bits 0 and 2 with the argument and clears the other three. The colour fringing item is
// turned off for either value of on.
int CScanner::EnableAllCalculations(bool on) {
  const bool flags[5] = {on, false, on, false, false};
  const int result = EnableCalculations(flags);
  const int fringing = ColorFringingCorrection_ON(false);
  // Both commands are sent even if the first fails, and the first error is the one returned.
  return result != 0 ? result : fringing;
}

// Turns on all five bits and both items, then runs the adjustment. Each step is sent just after
// the one before succeeded, so the adjustment never starts with a switch refused.
int CScanner::EnableAllCalculations_AllUseModes() {
  if (EnableAllCalculations_LeavingProgram(true) != 0) return m_ErrorNo;
  if (LiveGrayMatch_ON(true) != 0) return m_ErrorNo;
  if (ColorFringingCorrection_ON(true) != 0) return m_ErrorNo;
  return m_ErrorNo = m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
}

namespace {
int WriteItem(CScannerInterface& scanner, unsigned char item, bool on) {
  // The payload is a zero byte, the item number and its value: colour fringing on is 00 09 01.
  const unsigned char data[3] = {0x00, item, static_cast<unsigned char>(on ? 1 : 0)};
  return scanner.ScanWriteBuffer(data, kMode, kItems, 0, sizeof data);
}
int ReadItem(CScannerInterface& scanner, unsigned char item, unsigned char& value) {
  unsigned char data[3] = {0x00, item, 0x00};
  const int result = scanner.ScanReadBuffer(data, kMode, kItems, 0, sizeof data);
  // The value is the third byte, in the same place WriteItem puts it; it starts as 0.
  value = data[2];
  return result;
}
}  // namespace

int CScanner::LiveGrayMatch_ON(bool on) { return m_ErrorNo = WriteItem(m_ScannerInterface, kItemLiveGrayMatch, on); }
int CScanner::ColorFringingCorrection_ON(bool on) {
  return m_ErrorNo = WriteItem(m_ScannerInterface, kItemColorFringing, on);
}
int CScanner::SetHideCtrlRamArtifacts(bool on) { return m_ErrorNo = WriteItem(m_ScannerInterface, kItemHideCtrlRam, on); }
int CScanner::SetCalibratePreLinesPatches(bool on) {
  return m_ErrorNo = WriteItem(m_ScannerInterface, kItemPreLinePatches, on);
}

int CScanner::GetLiveGrayMatch_ON(bool& on) {
  unsigned char value = 0;
  m_ErrorNo = ReadItem(m_ScannerInterface, kItemLiveGrayMatch, value);
  // Non-zero counts as on for this item and for colour fringing, whereas GetHideCtrlRamArtifacts
  // accepts the value 1 alone.
  on = value != 0;
  return m_ErrorNo;
}

int CScanner::GetColorFringingCorrection_ON(bool& on) {
  unsigned char value = 0;
  m_ErrorNo = ReadItem(m_ScannerInterface, kItemColorFringing, value);
  on = value != 0;
  return m_ErrorNo;
}

int CScanner::GetHideCtrlRamArtifacts(bool* on) {
  unsigned char value = 0;
  *on = false;
  m_ErrorNo = ReadItem(m_ScannerInterface, kItemHideCtrlRam, value);
  *on = value == 1;
  return m_ErrorNo;
}
