#pragma once

// The text header of the calibration data files (.ovk): a section marker line, the
// "DataPointer=" line holding the header length in ten characters, then key lines
// ("key=value\n"), and the binary payload from byte DataPointer on. COvkFileHeader builds
// such a header line by line and answers typed questions about a header read back;
// CMyString is the growable text that holds it.

#include <cstdio>

// A growable NUL-terminated text. Capacity and length are signed 32-bit, as the file
// headers that hold them are small; a text that would pass 2^30 bytes is refused with
// std::length_error.
class CMyString {
 public:
  CMyString();
  ~CMyString();
  CMyString(const CMyString&) = delete;

  int GetLength() const { return m_iLength; }
  int GetCapacity() const { return m_iCapacity; }
  // The first index at or after start where text occurs; -1 when none, when start is
  // negative or lies beyond length minus the text's length. An empty text is found at start.
  int Find(const char* text, int start) const;
  char GetAt(int i) const;
  void SetAt(int i, char c);
  char* GetBuffer(int = 0) { return m_pBuffer; }
  const char* GetBuffer(int = 0) const { return m_pBuffer; }

  CMyString& operator+=(const CMyString& other);
  CMyString& operator+=(const char* text);
  CMyString& operator+=(char c);
  CMyString& operator=(const CMyString& other);
  CMyString& operator=(const char* text);
  // Takes exactly `size` bytes (a header read from a file); the text ends at the first NUL.
  void Assign(const char* data, int size);

 private:
  // Doubles the capacity until it exceeds `needed`.
  void GrowAbove(long long needed);

  char* m_pBuffer = nullptr;
  int m_iCapacity = 0;
  int m_iLength = 0;
};

class COvkFileHeader {
 public:
  // The largest header a reader takes from a file; real headers are a few hundred bytes.
  static constexpr int kMaxHeaderBytes = 1 << 20;
  // A value longer than this is cut.
  static constexpr int kLineBuffer = 1024;

  COvkFileHeader() = default;
  COvkFileHeader(const COvkFileHeader&) = delete;
  COvkFileHeader& operator=(const COvkFileHeader&) = delete;

  // ---- Section markers ----
  void PutDataPointer();
  void PutLightProfile();
  void PutG3LightProfile();
  void PutOscilloscope();
  void PutLiveOscilloscope();
  void PutStitchTest();
  void PutNoiseTest();
  void PutMTF();
  void PutFendrix(int value);
  void PutGrayLevelTestTest();
  void PutLabCCTest();
  void PutTrovix6Settings();

  bool IsLightProfile() const { return Has("[Light Profile]"); }
  bool IsG3LightProfile() const { return Has("[G3 Light Profile]"); }
  bool IsOscilloscope() const { return Has("[Oscilloscope]"); }
  bool IsLiveOscilloscope() const { return Has("[Live Oscilloscope]"); }
  bool IsStitchTest() const { return Has("[Stitch Test]"); }
  bool IsNoiseTest() const { return Has("[Noise Test]"); }
  bool IsMTF() const { return Has("[MTF]"); }
  bool IsFendrix() const { return Has("[Fendrix]"); }
  bool IsTrovix6Settings() const { return Has("[IsTrovix6 Settings]"); }
  bool Is_StarTest() const { return Has("[StarTest]"); }
  bool Is_TonalResolution() const { return Has("[Tonal Resolution]"); }
  bool Is_Z4_AdjustCenterCCD() const { return Has("[Adjust Center CCD]") || Has("[Scan-Line Positioning]"); }
  bool Is_Z4_VerticalCameraVerification() const {
    return Has("[Vertical Camera Verification]") || Has("[Mirror Carriage Adjustment]");
  }

  // ---- Key lines ----
  void PutCameraCount(int n);
  void PutCameraAPix(int n) { Line("CameraAPix=%d\n", n); }
  void PutCameraBPix(int n) { Line("CameraBPix=%d\n", n); }
  void PutCameraCPix(int n) { Line("CameraCPix=%d\n", n); }
  void PutCameraDPix(int n) { Line("CameraDPix=%d\n", n); }
  void PutCameraEPix(int n) { Line("CameraEPix=%d\n", n); }
  void PutCameraFPix(int n) { Line("CameraFPix=%d\n", n); }
  void PutCameraGPix(int n) { Line("CameraGPix=%d\n", n); }
  void PutCameraHPix(int n) { Line("CameraHPix=%d\n", n); }
  // 0 to 7 the letter A to H, 255 "All"; any other value is written as its number.
  void PutCameraUsed(int camera);
  void PutColor(int colour);
  void PutGeneration(int n);
  void PutScannerFamily(int n);
  void PutDate();
  void PutTime();
  void PutFirmwareRevision(int n);
  void PutFirmwareBuild(int n);
  void PutUnknownExtendedFirmwareRevision();
  void PutUnknownRevisionAndBuild();
  void PutRevisionAndBuild(const char* text);
  void PutNoiseLimit(int n);
  void PutCenterLines(int a, int b, int c);
  void PutMagnification(int a, int b, int c);
  void PutHeight(int n);
  void PutWidth(int n);
  void PutLength(int n);
  void PutResolution(int n);
  void PutScannerName(const char* text);
  void PutScannerID(const char* text);
  void PutScannerWidth1200(int n);
  void PutScannerWidth(int n) { PutScannerWidth1200(n); }
  void PutSelectedCamera(int n);
  void PutStitchArea(int area);
  void PutIsColorScanner(bool on);
  void PutIsCorrected(bool on);
  void PutIsSigned_32_Profile(const bool& on);
  void PutProgramName(const char* text);
  void PutProgramVersion(const char* text);
  void PutProgramBuild(const char* text);
  // Written as a key line its reader finds ("QXMT_ContScanUseDefaultDirectory=TRUE").
  void PutQXMT_ContScanUseDefaultDirectory(bool on);
  void PutEntryDirect(const char* text);
  void PutFendrix_Pointer(const char* text) { PutEntryDirect(text); }
  void PutText(const char* text);
  void SetText(const char* text);
  void PutFendrix_FirstLine(int value);
  void MakeDataPointer();

  // ---- Readers ----
  int GetDataPointerValue() const;
  const char* GetCharPointer() const { return m_text.GetBuffer(); }
  int GetLength() const { return m_text.GetLength(); }
  bool GetCameraCount(int* n) { return IntValue("CameraCount=", *n); }
  bool GetGeneration(int* n) { return IntValue("Generation=", *n); }
  bool GetScannerFamily(int* n) { return IntValue("ScannerFamily=", *n); }
  bool GetHeight(int* n) { return IntValue("Height=", *n); }
  bool GetWidth(int* n) { return IntValue("Width=", *n); }
  bool GetLength(int* n) { return IntValue("Length=", *n); }
  bool GetResolution(int* n) { return IntValue("Resolution=", *n); }
  bool GetScannerWidth1200(int* n) { return IntValue("ScannerWidth(1/1200)=", *n); }
  bool GetFirmwareRevision(int* n) { return IntValue("Firmware Revision=", *n); }
  bool GetFirmwareBuild(int& n) { return IntValue("FirmwareBuild=", n); }
  bool GetCameraAPix(int& n) { return GetCameraBytes(0, n); }
  bool GetCameraBPix(int& n) { return GetCameraBytes(1, n); }
  bool GetCameraCPix(int& n) { return GetCameraBytes(2, n); }
  bool GetCameraDPix(int& n) { return GetCameraBytes(3, n); }
  bool GetCameraEPix(int& n) { return GetCameraBytes(4, n); }
  bool GetCameraFPix(int& n) { return GetCameraBytes(5, n); }
  bool GetCameraGPix(int& n) { return GetCameraBytes(6, n); }
  bool GetCameraHPix(int& n) { return GetCameraBytes(7, n); }
  // A camera outside 0 to 7 is no key: false and 0.
  bool GetCameraBytes(int camera, int& n);
  bool GetCameraUsed(int* camera);
  bool GetColor(int* colour);
  // Text readers copy at most kLineBuffer - 1 characters and a NUL into `out`.
  bool GetDate(char* out) { return TextValueOrEmpty("Date=", out); }
  bool GetTime(char* out) { return TextValueOrEmpty("Time=", out); }
  bool GetScannerID(char* out) { return TextValueOrEmpty("Scanner ID=", out); }
  bool GetScannerName(char* out) { return Get_char_Value(out, "ScannerName="); }
  bool GetProgramName(char* out) { return Get_char_Value(out, "ProgramName="); }
  bool GetProgramVersion(char* out) { return Get_char_Value(out, "ProgramVersion="); }
  bool GetProgramBuild(char* out) { return Get_char_Value(out, "ProgramBuild="); }
  bool GetIsColorScanner(bool* on) { return UpperTrue("ColorScanner=", *on); }
  bool GetIsCorrected(bool* on) { return UpperTrue("Corrected=", *on); }
  bool GetIsSigned_32_Profile(bool& on) { return Get_bool_Value(on, "IsSigned_32_Profile="); }
  bool GetQXMT_ContScanUseDefaultDirectory(bool* on);
  bool GetCenterLines(int& a, int& b, int& c) { return ThreeValues("CenterLines=", a, b, c); }
  bool GetMagnification(int& a, int& b, int& c) { return ThreeValues("Magnification=", a, b, c); }
  bool Get_int_Value(int& value, const char* key) { return IntValue(key, value); }
  bool Get_char_Value(char* text, const char* key);
  bool Get_bool_Value(bool& flag, const char* key);

  // Loads the header of an open file and leaves the stream at the payload. False, with
  // the header text empty, when nothing could be read or the header length is negative,
  // beyond the file or beyond kMaxHeaderBytes.
  bool ReadHeader(std::FILE* file);

  // Decimal as the readers parse it: leading blanks and a sign, digits up to the first
  // other character (held at the int range), 0 without digits. `end` (optional) is
  // set after the last character used.
  static int ParseDecimal(const char* text, const char** end = nullptr);

 private:
  bool Has(const char* text) const { return m_text.Find(text, 0) >= 0; }
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PutFlag(const char* key, bool on);
  // Copies the value of the key's first occurrence into m_szLine; false when missing.
  bool FindValue(const char* key);
  bool IntValue(const char* key, int& value);
  bool TextValueOrEmpty(const char* key, char* out);
  bool UpperTrue(const char* key, bool& on);
  bool ThreeValues(const char* key, int& a, int& b, int& c);

  CMyString m_text;
  char m_szLine[kLineBuffer] = {};
};
