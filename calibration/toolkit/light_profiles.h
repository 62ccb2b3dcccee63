#pragma once

// Light profiles: the scanner's per-pixel record of what its cameras see of the white
// (or black) reference, read from the scanner by camera, colour and source, kept in
// light-profile .ovk files, and searched for the dark stitch wires at the camera ends.

class CScanner;

// Where a profile comes from; each selects its read command (GetLightProfile).
enum _eLPF_SOURCE : int { eLPF_SOURCE_0 = 0, eLPF_SOURCE_1 = 1, eLPF_SOURCE_2 = 2, eLPF_SOURCE_3 = 3 };
// The kind of file name: 2 focus, 3 adjust, any other a plain light profile.
enum enum_LP_Type : int { eLP_Plain = 0, eLP_Focus = 2, eLP_Adjust = 3 };

class CLightProfile {
 public:
  // The bytes a profile read asks for.
  static constexpr int kProfileBytes = 65532;
  // The most profile bytes a file may give: a profile of the widest scanner at its
  // highest resolution in 32-bit values is a few megabytes; a width or payload beyond
  // this is no profile, and sizing an array by it would take gigabytes.
  static constexpr int kMaxLoadBytes = 64 << 20;

  CLightProfile() = default;
  ~CLightProfile();
  CLightProfile(const CLightProfile&) = delete;
  CLightProfile& operator=(const CLightProfile&) = delete;

  void SetScanner(CScanner* scanner) { m_pScanner = scanner; }
  // *out: a new zeroed array of kProfileBytes (the caller frees it with delete[]), even
  // when false; *length the bytes received. False when there is no scanner or the
  // diagnostic that selects the profile failed.
  bool GetLightProfile(int camera, bool adjustWhitePoint, int colour, unsigned char** out, int* length,
                       _eLPF_SOURCE source);
  // The name into out (at least 32 bytes), its length as the callers count it.
  static int MakeFileName(char* out, enum_LP_Type type, bool corrected, int colour, int camera);
  // False when the file cannot be created (a symbolic link, another user's file) or written.
  bool SaveLightProfile(const unsigned char* data, int length, const char* path, CScanner* scanner, bool withId,
                        const char* id, int colour, int camera, bool corrected, bool colourScanner, int cameraCount,
                        int scannerWidth1200, int generation, const char* text1, const char* text2, bool signed32);
  // Loads the header and the "Width=" bytes after it into the object. False, with the
  // object unchanged, when the file cannot be opened, its header length does not lie
  // inside it (or passes the header limit), its width passes the bytes that follow, or
  // its width passes kMaxLoadBytes (with a line in the calibration log).
  bool LoadLightProfile(const char* path);
  // The payload (file length less header length) as a new array (delete[]) and its length;
  // false for a payload above kMaxLoadBytes (with a line in the calibration log).
  bool LoadLightProfile(unsigned char** out, int& length, const char* path);
  // The payload into the caller's buffer, at most size bytes.
  bool LoadLightProfile(unsigned char* buffer, int size, const char* path);
  // Dark wires at the camera ends of a profile of pixA + pixB + pixC + pixD values
  // (at most four cameras); wires holds 8 entries. Always true.
  static bool FindStitchWires(const unsigned char* profile, int pixA, int pixB, int pixC, int pixD, int cameras,
                              int* wires, int window);

  const unsigned char* Profile() const { return m_pProfile; }
  int Width() const { return m_iWidth; }
  const char* HeaderText() const { return m_pHeaderText; }

 private:
  unsigned char* m_pProfile = nullptr;
  int m_iWidth = 0;
  char* m_pHeaderText = nullptr;
  CScanner* m_pScanner = nullptr;
};
