#pragma once

// Names the calibration layer derives from a scanner family (the software-scanner family
// number of inquiry page 0xC1): the family's folder code and its calibration setting
// file, which families the calibration supports, and the program-identity switches.

#include <string>

class CStaticHelpers {
 public:
  // A short code of letters and digits for the families 0 to 18, 23 to 36 and 38; the
  // empty text for every other number.
  static std::string GetFamilyFolder(int family);
  // Family 10 has two setting files, told apart by the variant letter 'B'.
  static const char* GetIniFileName(int family, char variant);
  static std::string GetProgramPath() { return s_programPath; }
  static std::string GetProgramName() { return s_programName; }

  // Nothing in the library sets them.
  static std::string s_programPath;
  static std::string s_programName;
};

// The program the calibration layer runs in is neither the rework program nor the
// scanning application.
class CStaticIsProgram {
 public:
  static bool Rework() { return false; }
  static bool JW() { return false; }
};

// True for the families the calibration setup knows: 12, 13, 15, 16, 18, 24 to 30 and
// 33 to 35.
bool IsSupported(int family);
