/*
 * Maps a scanner family number to its folder code, its setting file name and whether calibration
 * supports it. All of it is fixed tables and choices, and no call depends on an earlier one.
 */
#include "calibration/toolkit/family_names.h"

#include <iterator>

namespace {

// Indexed by family number; an empty entry is a family without a folder.
constexpr const char* kFamilyFolders[] = {
    "CorvSD",   "Pardo24",  "Pardo44",  "Lumiro",   "CISJig",   "Sorrel42", "Ferrox",   "Unimar",
    "Nadro24",  "Nadro44",  "Lumiro2",  "oTarn",    "Bilume24", "Bilume44", "Lumiro3",  "Miravo24",
    "Miravo36", "Tarsin60", "Dellum18", "",         "",         "",         "",         "Vintra",
    "Kowel24",  "Kowel36",  "Kowel44",  "Bilume36", "Harlo36",  "Harlo42",  "Harlo60",  "Lumiro21",
    "Lumiro31", "Quarro24", "Quarro36", "Quarro44", "Family36", "",         "Vessin42",
};
// The position in the list is the family number, so a dropped entry would shift the later
// families; the count stops the build instead.
static_assert(std::size(kFamilyFolders) == 39, "families 0 to 38");

}  // namespace

std::string CStaticHelpers::s_programPath;
std::string CStaticHelpers::s_programName;

std::string CStaticHelpers::GetFamilyFolder(int family) {
  // Family 38 is the last index; -1 and 39 return here.
  if (family < 0 || family >= static_cast<int>(std::size(kFamilyFolders))) return {};
  return kFamilyFolders[family];
}

const char* CStaticHelpers::GetIniFileName(int family, char variant) {
  // The variant matters for family 10 alone.
  if (family != 10) return "pelvane.ini";
  return variant == 'B' ? "pelvane_Ostrid.ini" : "pelvane_Belnar.ini";
}

bool IsSupported(int family) {
  switch (family) {
    case 12: case 13: case 15: case 16: case 18:
    case 24: case 25: case 26: case 27: case 28: case 29: case 30:
    case 33: case 34: case 35:
      return true;
    default:
      return false;
  }
}
