// Light-profile files of the basic calibration in its folder: names, saving and reading
// one profile, and the removal of what an earlier run left there. File errors are not
// reported: these files are copies for the service engineer, never the calibration.

#include <cstdio>
#include <cstring>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/light_profiles.h"

// Builds the names of light-profile files, writes or reads one profile under such a name, and
// deletes the files of an earlier run. Saving and reading take their name from the same function,
// so a profile is found again only with the same prefix, kind and colour, and the same mode where
// that is 2 or more. An empty name means that no usable name exists, and both then do nothing. The
// removal puts its names together itself, from the program path and fixed patterns.
const char* CPCAidedBasicCalibration::ColourName(int colour) {
  switch (colour) {
    case eColorRed: return "Red";
    case eColorGreen: return "Green";
    case eColorBlue: return "Blue";
    default: return "Gray";
  }
}

// Gives the colour number that is stored inside the file, while ColourName gives the word in its
// name. Red has no case of its own: it shares 0 with any unknown value.
int CPCAidedBasicCalibration::ColourCode(int colour) {
  switch (colour) {
    case eColorGreen: return 1;
    case eColorBlue: return 2;
    case eColorGray: return 3;
    default: return 0;
  }
}

// The buffer behind out must hold kPathBuffer bytes. With prefix "P", kind 1 and green, mode 0
// gives "P_ScannerLPF_New_1_Green.ovk" and mode 2 gives "P_ScannerLPF_New_2_1_Green.ovk"; modes
// below 2 share one name. On a null prefix out is left as it was.
void CPCAidedBasicCalibration::MakeProfileFileName(const char* prefix, int kind, int colour, char* out, int mode) {
  if (prefix == nullptr || out == nullptr) return;
  // snprintf returns the length the full name would need, without the final zero. A result equal
  // to kPathBuffer is therefore already a cut name.
  const int n = mode >= 2 ? std::snprintf(out, kPathBuffer, "%s_ScannerLPF_New_%d_%d_%s.ovk", prefix, mode, kind,
                                          ColourName(colour))
                          : std::snprintf(out, kPathBuffer, "%s_ScannerLPF_New_%d_%s.ovk", prefix, kind,
                                          ColourName(colour));
  // A name cut to the buffer would name another file: none at all instead.
  if (n < 0 || static_cast<std::size_t>(n) >= kPathBuffer) out[0] = '\0';
}

void CPCAidedBasicCalibration::SaveProfilesToDisk(const std::uint8_t* profile, int length, int kind, int colour,
                                                  const char* prefix, int mode) {
  // Cleared because a null prefix leaves the buffer unwritten; the test for an empty name then
  // covers that case too.
  char name[kPathBuffer] = {};
  MakeProfileFileName(prefix, kind, colour, name, mode);
  // A length of 0 is let through here, while reading refuses it.
  if (profile == nullptr || name[0] == '\0' || length < 0) return;
  CLightProfile file;
  file.SaveLightProfile(profile, length, name, m_ptrScanner, false, "TEST", ColourCode(colour), 255, false, true,
                        m_ptrScanner->GetCameraCount(), PageInt32(0xC1, 28), m_ptrScanner->GetGeneration(),
                        m_szProgramVersion, m_szProgramBuild, false);
}

// The buffer must have room for length bytes. Nothing is returned, so the caller cannot tell a
// missing file from one that was read.
void CPCAidedBasicCalibration::ReadProfilesFromDisk(std::uint8_t* buffer, int length, int kind, int colour,
                                                    const char* prefix, int mode) {
  char name[kPathBuffer] = {};
  MakeProfileFileName(prefix, kind, colour, name, mode);
  if (buffer == nullptr || name[0] == '\0' || length <= 0) return;
  CLightProfile file;
  file.LoadLightProfile(buffer, length, name);
}

void CPCAidedBasicCalibration::RemoveOld_LPF_Files() {
  char folder[kPathBuffer] = {};
  std::snprintf(folder, sizeof folder, "%s", m_szProgramPath);
  char name[kPathBuffer];
  // A name that does not fit is not removed: its cut form would be another file.
  auto remove = [&name](int n) {
    // Inside this lambda the plain name would not mean the library function, hence std::. A file
    // that does not exist only makes the call fail, and that result is dropped.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof name) std::remove(name);
  };
  // Every pattern must take exactly two strings, the folder and then the colour, because they all
  // go through one snprintf call below. Here the folder is followed directly by "BasCal", without
  // the underscore used in the other names.
  static const char* const kColourForms[] = {"%sBasCal_W_%s.ovk",         "%sBasCal_B_%s_NO_PASS.ovk",
                                             "%sBasCal_B_%s.ovk",         "%sBasCal_BG_%s.ovk",
                                             "%sBasCal_Offset_%s.ovk",    "%sBasCal_Offset_%s.xls",
                                             "%sCISStartStop_600_%s.ovk", "%sCISStartStop_1200_%s.ovk"};
  // Tries 4 * (3 * 2 + 8) = 56 names, whether or not the files exist. A new colour has to be added
  // here too, or its files stay behind.
  for (int colour : {eColorRed, eColorGreen, eColorBlue, eColorGray}) {
    const char* c = ColourName(colour);
    for (int kind = 0; kind < 3; ++kind) {
      remove(std::snprintf(name, sizeof name, "%s_ScannerLPF_%d_%s.ovk", folder, kind, c));
      remove(std::snprintf(name, sizeof name, "%s_ScannerLPF_New_%d_%s.ovk", folder, kind, c));
    }
    for (const char* form : kColourForms) remove(std::snprintf(name, sizeof name, form, folder, c));
  }
  // These patterns take the folder only; a second placeholder would read an argument that is not
  // passed.
  for (const char* form : {"%s_W.tif", "%s_WtoB.tif", "%s_WtoB_Gray.tif", "%s_B.tif", "%s_W_gray.tif",
                           "%s_B_gray.tif", "%s_BG_GRAY.tif", "%s_BG_RGB.tif"})
    remove(std::snprintf(name, sizeof name, form, folder));
  // Folder first, then the resolution as a number, for example "_W_RGB_600.tif" after the folder.
  // Two resolutions with four patterns give 8 names.
  for (int dpi : {600, 1200})
    for (const char* form : {"%s_W_RGB_%d.tif", "%s_B_RGB_%d.tif", "%s_W_Gray_%d.tif", "%s_B_Gray_%d.tif"})
      remove(std::snprintf(name, sizeof name, form, folder, dpi));
}
