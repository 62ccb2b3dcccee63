/*
 * Builds the text header of a calibration data file in memory and parses one back into typed
 * values. The Put methods append to one growable text, m_text, and MakeDataPointer, called after
 * the last of them, overwrites the ten reserved characters with the final length. ReadHeader
 * replaces m_text with the header of an open file. The keyed readers then search that text through
 * FindValue, which leaves the value in m_szLine. Line formats into the same buffer, so a found
 * value lasts only until the next lookup or formatted write.
 */
#include "calibration/toolkit/ovk_file.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/toolkit/date_time.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

// The largest text a CMyString holds; doubling stays inside the 32-bit capacity.
constexpr long long kMaxTextBytes = 1LL << 30;

}  // namespace

// ---- CMyString --------------------------------------------------------------------------

CMyString::CMyString() {
  m_iCapacity = 100;
  m_pBuffer = new char[100]();
  // Needing 100 with a capacity of 100 doubles it once, so a new text starts with a capacity of
  // 200.
  GrowAbove(m_iCapacity);
}

CMyString::~CMyString() { delete[] m_pBuffer; }

// Leaves the capacity strictly above the needed count, so a text of that many bytes still has room
// for its NUL. Needing 200 at capacity 200 gives 400; needing 199 changes nothing. Growth moves
// the buffer, so pointers taken from GetBuffer before it are no longer valid.
void CMyString::GrowAbove(long long needed) {
  if (needed >= kMaxTextBytes) throw std::length_error("CMyString: text too long");
  // Counted in 64 bits. With needed below 2^30 the doubled result stays below 2^31 and fits the
  // int member.
  long long capacity = m_iCapacity;
  while (capacity <= needed) capacity *= 2;
  if (capacity == m_iCapacity) return;
  // Allocated before the old buffer is released, so a failed allocation leaves the text as it was.
  char* fresh = new char[static_cast<std::size_t>(capacity)];
  // Copies the text and its NUL only; the bytes behind them stay uninitialised, so m_iLength
  // decides what is readable.
  std::memcpy(fresh, m_pBuffer, static_cast<std::size_t>(m_iLength) + 1);
  delete[] m_pBuffer;
  m_pBuffer = fresh;
  m_iCapacity = static_cast<int>(capacity);
}

int CMyString::Find(const char* text, int start) const {
  if (text == nullptr || start < 0) return -1;
  const long long n = static_cast<long long>(std::strlen(text));
  // Rejects a start from which the text could not fit, before any pointer is formed. With length 5
  // and a three-character text, start 2 is the last one searched.
  if (start > m_iLength - n) return -1;
  if (n == 0) return start;
  const char* hit = std::strstr(m_pBuffer + start, text);
  return hit == nullptr ? -1 : static_cast<int>(hit - m_pBuffer);
}

// Reading outside the text gives 0, which lets GetDataPointerValue ask for ten characters of a
// shorter text.
char CMyString::GetAt(int i) const { return i >= 0 && i < m_iLength ? m_pBuffer[i] : 0; }

// Writes outside the text are ignored and never lengthen it. MakeDataPointer and
// PutFendrix_FirstLine rely on this when the text is shorter than what they write.
void CMyString::SetAt(int i, char c) {
  if (i >= 0 && i < m_iLength) m_pBuffer[i] = c;
}

CMyString& CMyString::operator+=(const CMyString& other) {
  if (&other == this) {
    // Appending a text to itself needs a copy: growing would free the source buffer, and without
    // growth the copied ranges would overlap at the old NUL.
    const std::string copy(m_pBuffer, static_cast<std::size_t>(m_iLength));
    return *this += copy.c_str();
  }
  return *this += other.m_pBuffer;
}

CMyString& CMyString::operator+=(const char* text) {
  if (text == nullptr) return *this;
  const std::size_t n = std::strlen(text);
  // Summed in 64 bits, so the limit is checked before the length could overflow an int.
  GrowAbove(static_cast<long long>(m_iLength) + static_cast<long long>(n));
  std::memcpy(m_pBuffer + m_iLength, text, n + 1);
  m_iLength += static_cast<int>(n);
  return *this;
}

CMyString& CMyString::operator+=(char c) {
  // A NUL character makes this an empty text, so appending it changes nothing.
  const char text[2] = {c, 0};
  return *this += text;
}

CMyString& CMyString::operator=(const CMyString& other) {
  if (&other != this) Assign(other.m_pBuffer, other.m_iLength);
  return *this;
}

CMyString& CMyString::operator=(const char* text) {
  if (text == nullptr) text = "";
  const std::size_t n = std::strlen(text);
  // Checked here because the length is narrowed to int for Assign on the next line.
  if (static_cast<long long>(n) >= kMaxTextBytes) throw std::length_error("CMyString: text too long");
  Assign(text, static_cast<int>(n));
  return *this;
}

void CMyString::Assign(const char* data, int size) {
  if (size < 0) size = 0;
  GrowAbove(static_cast<long long>(size) + 1);
  // The source may be this text's own buffer; memmove keeps that right.
  if (size > 0) std::memmove(m_pBuffer, data, static_cast<std::size_t>(size));
  m_pBuffer[size] = 0;
  // Bytes after an embedded NUL are not counted, so the length agrees with what strlen and strstr
  // see.
  m_iLength = static_cast<int>(strnlen(m_pBuffer, static_cast<std::size_t>(size)));
}

// ---- COvkFileHeader: writers --------------------------------------------------------

void COvkFileHeader::Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szLine, sizeof m_szLine, format, args);
  va_end(args);
  m_text += m_szLine;
}

// The ten digits only reserve room. MakeDataPointer later replaces them in place, so the width
// must stay at ten characters.
void COvkFileHeader::PutDataPointer() { m_text += "DataPointer=0123456789\n"; }
void COvkFileHeader::PutLightProfile() { m_text += "[Light Profile]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutG3LightProfile() { m_text += "[G3 Light Profile]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutOscilloscope() { m_text += "[Oscilloscope]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutLiveOscilloscope() { m_text += "[Live Oscilloscope]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutStitchTest() { m_text += "[Stitch Test]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutNoiseTest() { m_text += "[Noise Test]\nDataPointer=0123456789\n"; }
void COvkFileHeader::PutMTF() { m_text += "[MTF]\nDataPointer=0123456789\n"; }
// Takes the pointer from the caller, padded to the same ten characters: 4096 is written as six
// blanks and four digits.
void COvkFileHeader::PutFendrix(int value) { Line("[Fendrix]\nDataPointer=%10d\n", value); }
// This marker and the two after it bring no DataPointer line. MakeDataPointer writes behind the
// first equal sign, so PutDataPointer has to come before other key lines if it is to be used.
void COvkFileHeader::PutGrayLevelTestTest() { m_text += "[Gray Level Test]\n"; }
void COvkFileHeader::PutLabCCTest() { m_text += "[Lab CC Test]\n"; }
void COvkFileHeader::PutTrovix6Settings() { m_text += "[Trovix6 Settings]\n"; }

void COvkFileHeader::PutCameraCount(int n) { Line("CameraCount=%d\n", n); }

void COvkFileHeader::PutCameraUsed(int camera) {
  if (camera >= 0 && camera <= 7) {
    static const char* const kUsed[8] = {"CameraUsed=A\n", "CameraUsed=B\n", "CameraUsed=C\n", "CameraUsed=D\n",
                                         "CameraUsed=E\n", "CameraUsed=F\n", "CameraUsed=G\n", "CameraUsed=H\n"};
    m_text += kUsed[camera];
  } else if (camera == 255) {
    m_text += "CameraUsed=All\n";
  } else {
    Line("CameraUsed=%d\n", camera);
  }
}

void COvkFileHeader::PutColor(int colour) {
  switch (colour) {
    case 0: m_text += "Color=Red\n"; break;
    case 1: m_text += "Color=Green\n"; break;
    case 2: m_text += "Color=Blue\n"; break;
    // 3 and 254 share one line, so the difference is lost in the file: GetColor returns 254 for
    // both.
    case 3:
    case 254: m_text += "Color=Red:Green:Blue\n"; break;
    case 4: m_text += "Color=Gray\n"; break;
    default: m_text += "Color=NONE\n"; break;
  }
}

void COvkFileHeader::PutGeneration(int n) { Line("Generation=%d\n", n); }
void COvkFileHeader::PutScannerFamily(int n) { Line("ScannerFamily=%d\n", n); }
void COvkFileHeader::PutDate() { Line("Date=%s\n", CDateTime().DateString().c_str()); }
void COvkFileHeader::PutTime() { Line("Time=%s\n", CDateTime().TimeString().c_str()); }
void COvkFileHeader::PutFirmwareRevision(int n) { Line("Firmware Revision=%1d\n", n); }
void COvkFileHeader::PutFirmwareBuild(int n) { Line("FirmwareBuild=%d\n", n); }
// GetFirmwareRevision finds this key and parses the word as 0, so it returns true with 0 rather
// than false.
void COvkFileHeader::PutUnknownExtendedFirmwareRevision() { m_text += "Firmware Revision=UNKNOWN\n"; }
void COvkFileHeader::PutUnknownRevisionAndBuild() { m_text += "Trovix6 Revision=UNKNOWN\nTrovix6 Build=UNKNOWN\n"; }

void COvkFileHeader::PutRevisionAndBuild(const char* text) {
  // Null writes nothing here, whereas PutEntryDirect on its own would still add an empty line.
  if (text != nullptr) PutEntryDirect(text);
}

void COvkFileHeader::PutNoiseLimit(int n) { Line("NoiseLimit=%d\n", n); }
void COvkFileHeader::PutCenterLines(int a, int b, int c) { Line("CenterLines=%d %d %d\n", a, b, c); }
void COvkFileHeader::PutMagnification(int a, int b, int c) { Line("Magnification=%d %d %d\n", a, b, c); }
void COvkFileHeader::PutHeight(int n) { Line("Height=%d\n", n); }
void COvkFileHeader::PutWidth(int n) { Line("Width=%d\n", n); }
void COvkFileHeader::PutLength(int n) { Line("Length=%d\n", n); }
void COvkFileHeader::PutResolution(int n) { Line("Resolution=%d\n", n); }

void COvkFileHeader::PutScannerName(const char* text) {
  Line("ScannerName=%s\n", text != nullptr ? text : "");
}

void COvkFileHeader::PutScannerID(const char* text) {
  Line("Scanner ID=%s\n", text != nullptr ? text : "");
}

void COvkFileHeader::PutScannerWidth1200(int n) { Line("ScannerWidth(1/1200)=%d\n", n); }
void COvkFileHeader::PutSelectedCamera(int n) { Line("SelectedCamera=%d\n", n); }

void COvkFileHeader::PutStitchArea(int area) {
  static const char* const kAreas[] = {"StitchArea=AB\n", "StitchArea=BC\n", "StitchArea=CD\n"};
  m_text += area >= 0 && area <= 2 ? kAreas[area] : "StitchArea=UNKNOWN\n";
}

// The key is passed with its equal sign. The readers test just the first letter of the value.
void COvkFileHeader::PutFlag(const char* key, bool on) {
  m_text += key;
  m_text += on ? "TRUE\n" : "FALSE\n";
}

void COvkFileHeader::PutIsColorScanner(bool on) { PutFlag("ColorScanner=", on); }
void COvkFileHeader::PutIsCorrected(bool on) { PutFlag("Corrected=", on); }
void COvkFileHeader::PutIsSigned_32_Profile(const bool& on) { PutFlag("IsSigned_32_Profile=", on); }

void COvkFileHeader::PutProgramName(const char* text) {
  Line("ProgramName=%s\n", text != nullptr ? text : "");
}
void COvkFileHeader::PutProgramVersion(const char* text) {
  Line("ProgramVersion=%s\n", text != nullptr ? text : "");
}
void COvkFileHeader::PutProgramBuild(const char* text) {
  Line("ProgramBuild=%s\n", text != nullptr ? text : "");
}

void COvkFileHeader::PutQXMT_ContScanUseDefaultDirectory(bool on) {
  PutFlag("QXMT_ContScanUseDefaultDirectory=", on);
}

void COvkFileHeader::PutEntryDirect(const char* text) {
  if (text != nullptr) m_text += text;
  m_text += '\n';
}

void COvkFileHeader::PutText(const char* text) {
  if (text != nullptr) m_text += text;
}

void COvkFileHeader::SetText(const char* text) { m_text = text; }

// Rewrites the start of an existing text in place, 33 characters for a value of up to ten
// characters. The text should already begin with the lines from PutFendrix; on an empty text
// nothing is written.
void COvkFileHeader::PutFendrix_FirstLine(int value) {
  char first[64];
  std::snprintf(first, sizeof first, "[Fendrix]\nDataPointer=%10d\n", value);
  for (int i = 0; first[i] != 0; ++i) m_text.SetAt(i, first[i]);
}

// Stores the current length right-aligned in the ten characters after the first equal sign. The
// length does not change by this, but a later append makes the number stale. Without an equal sign
// p is -1 and the first ten characters are overwritten.
void COvkFileHeader::MakeDataPointer() {
  const int p = m_text.Find("=", 0);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%10d", m_text.GetLength());
  for (int i = 0; i < 10; ++i) m_text.SetAt(p + 1 + i, digits[i]);
}

// ---- COvkFileHeader: readers --------------------------------------------------------

int COvkFileHeader::ParseDecimal(const char* text, const char** end) {
  const char* at = text;
  while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\v' || *at == '\f') ++at;
  bool negative = false;
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  long long value = 0;
  while (*at >= '0' && *at <= '9') {
    // Accumulation stops once the value passes INT_MAX, which keeps it far from 64-bit overflow,
    // while the loop goes on so that end lands behind the last digit. 99999999999 stops at
    // 9999999999 and is then held at 2147483647.
    if (value <= INT_MAX) value = value * 10 + (*at - '0');
    ++at;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  if (end != nullptr) *end = at;
  return static_cast<int>(value);
}

int COvkFileHeader::GetDataPointerValue() const {
  const int p = m_text.Find("=", 0);
  char digits[11] = {};
  // With no equal sign p is -1 and the first ten characters of the text are read instead.
  for (int i = 0; i < 10; ++i) digits[i] = m_text.GetAt(p + 1 + i);
  return ParseDecimal(digits);
}

bool COvkFileHeader::FindValue(const char* key) {
  // Cleared first, so a missing key leaves an empty value; TextValueOrEmpty copies exactly that.
  m_szLine[0] = 0;
  // Matches anywhere in the text, not just at a line start, so keys are passed with their equal
  // sign. That keeps "Width=" from matching inside "ScannerWidth(1/1200)=".
  const int p = m_text.Find(key, 0);
  if (p < 0) return false;
  const char* at = m_text.GetBuffer() + p + std::strlen(key);
  std::size_t n = 0;
  while (at[n] != 0 && at[n] != '\r' && at[n] != '\n' && n + 1 < sizeof m_szLine) {
    m_szLine[n] = at[n];
    ++n;
  }
  m_szLine[n] = 0;
  return true;
}

// A missing key gives false and 0; a key whose value has no digits gives true and 0.
bool COvkFileHeader::IntValue(const char* key, int& value) {
  const bool found = FindValue(key);
  value = found ? ParseDecimal(m_szLine) : 0;
  return found;
}

bool COvkFileHeader::GetCameraBytes(int camera, int& n) {
  n = 0;
  if (camera < 0 || camera > 7) return false;
  char key[16];
  std::snprintf(key, sizeof key, "Camera%cPix=", static_cast<char>('A' + camera));
  return IntValue(key, n);
}

bool COvkFileHeader::GetCameraUsed(int* camera) {
  *camera = 0;
  if (!FindValue("CameraUsed=")) return false;
  // Tested before the letters, since "All" would otherwise be read as camera A, which is 0.
  if (m_szLine[0] == 'A' && m_szLine[1] == 'l') {
    *camera = 255;
  } else if (m_szLine[0] >= 'A' && m_szLine[0] <= 'H') {
    *camera = m_szLine[0] - 'A';
  } else {
    *camera = ParseDecimal(m_szLine);
  }
  return true;
}

bool COvkFileHeader::GetColor(int* colour) {
  *colour = 0;
  if (!FindValue("Color=")) return false;
  const char first = m_szLine[0];
  if (first == 'R') {
    // "Red:Green:Blue": the fifth character is the G of Green.
    *colour = std::strlen(m_szLine) >= 5 && m_szLine[4] == 'G' ? 254 : 0;
  } else if (std::strncmp(m_szLine, "Gray", 4) == 0) {
    *colour = 4;
  } else if (first == 'G') {
    *colour = 1;
  } else if (first == 'B') {
    *colour = 2;
  } else if (first == 'N') {
    // "NONE" reads back as green, as the files written so far expect.
    *colour = 1;
  } else {
    *colour = ParseDecimal(m_szLine);
  }
  return true;
}

// Always writes to out, an empty text when the key is missing. Get_char_Value differs: it leaves
// out untouched then. Either may write up to kLineBuffer bytes.
bool COvkFileHeader::TextValueOrEmpty(const char* key, char* out) {
  const bool found = FindValue(key);
  std::memcpy(out, m_szLine, std::strlen(m_szLine) + 1);
  return found;
}

bool COvkFileHeader::Get_char_Value(char* text, const char* key) {
  if (!FindValue(key)) return false;
  std::memcpy(text, m_szLine, std::strlen(m_szLine) + 1);
  return true;
}

// Returns whether the key exists and reports the value separately, accepting a capital T only.
bool COvkFileHeader::UpperTrue(const char* key, bool& on) {
  const bool found = FindValue(key);
  on = found && m_szLine[0] == 'T';
  return found;
}

// Returns the flag itself, so a missing key and a FALSE value give the same result.
bool COvkFileHeader::Get_bool_Value(bool& flag, const char* key) {
  flag = FindValue(key) && (m_szLine[0] == 'T' || m_szLine[0] == 't');
  return flag;
}

bool COvkFileHeader::GetQXMT_ContScanUseDefaultDirectory(bool* on) {
  // Here a missing key leaves the caller's flag unchanged.
  if (!FindValue("QXMT_ContScanUseDefaultDirectory=")) return false;
  *on = m_szLine[0] == 'T' || m_szLine[0] == 't';
  return *on;
}

bool COvkFileHeader::ThreeValues(const char* key, int& a, int& b, int& c) {
  if (!FindValue(key)) return false;
  int* const out[3] = {&a, &b, &c};
  const char* at = m_szLine;
  for (int* value : out) {
    const char* end = at;
    const int v = ParseDecimal(at, &end);
    // A value without digits ends the reading.
    const char* digits = at;
    while (*digits == ' ' || *digits == '\t' || *digits == '+' || *digits == '-') ++digits;
    // ParseDecimal returns 0 for text without digits, so this test tells a real 0 from a missing
    // number. For "1 x 2" the first output is already set to 1 when false is returned.
    if (!(*digits >= '0' && *digits <= '9')) return false;
    *value = v;
    at = end;
  }
  return true;
}

bool COvkFileHeader::ReadHeader(std::FILE* file) {
  m_text = "";
  if (file == nullptr) return false;
  // The first 100 bytes serve only to find the pointer, so the first equal sign and its ten
  // characters must lie within them. A shorter file is accepted.
  char first[101] = {};
  const std::size_t got = std::fread(first, 1, 100, file);
  if (got == 0) return false;
  m_text.Assign(first, static_cast<int>(got));
  const int pointer = GetDataPointerValue();
  const long long size = qx::calibration::DataFileLength(file);
  // The header length comes from the file: it must lie inside it and stay small.
  if (pointer < 0 || pointer > kMaxHeaderBytes || size < 0 || pointer > size ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    m_text = "";
    return false;
  }
  // The extra byte keeps the vector non-empty when the pointer is 0, which passes the checks and
  // gives an empty header.
  std::vector<char> header(static_cast<std::size_t>(pointer) + 1, 0);
  // Reads exactly the header from the start of the file, which is what leaves the stream at the
  // payload.
  if (std::fread(header.data(), 1, static_cast<std::size_t>(pointer), file) != static_cast<std::size_t>(pointer)) {
    m_text = "";
    return false;
  }
  m_text.Assign(header.data(), pointer);
  return true;
}
