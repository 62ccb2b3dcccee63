/*
 * Holds built-in patch positions for two groups of scanner families and reads layouts from INI
 * sections. Both ways store inches through CPatchPosition::Set, and both derive the alignment area
 * last, from the ruler and the slanted lines. Constant tables of member pointers tie a row or an
 * INI key to its patch. A patch for which the chosen source has no position keeps its earlier
 * content, so the order of SelectFamily and Load calls on one object matters.
 */
#include "calibration/toolkit/sheet_layout.h"

#include <locale>
#include <sstream>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_paths.h"

double MM2INCH(double mm) { return mm / 25.4; }

// The length test comes first so that the subtraction cannot wrap: 5 to 12 characters pass.
// "AB.it8" has 6, so its stem ends at 2, and the compare from there is case-sensitive. The result
// of SafeNamePart serves only as a yes or no; the name itself is returned unchanged.
std::string SafeIT8Name(const std::string& name) {
  static constexpr char kExtension[] = ".it8";
  constexpr std::size_t kExtensionLength = sizeof kExtension - 1;
  constexpr std::size_t kMaxStem = 8;
  if (name.size() <= kExtensionLength || name.size() > kMaxStem + kExtensionLength) return {};
  const std::size_t stem = name.size() - kExtensionLength;
  if (name.compare(stem, kExtensionLength, kExtension) != 0) return {};
  return Path::SafeNamePart(name.substr(0, stem), kMaxStem).empty() ? std::string() : name;
}

namespace {

// The patches of the CIS families' sheet and of the Harlo families' sheet, in mm.
struct PatchRow {
  CPatchPosition SheetSetup::*patch;
  double yMm;
  double heightMm;
};

constexpr PatchRow kCisSheet[] = {
    {&SheetSetup::m_BarCode, 0.0, 120.0},      {&SheetSetup::m_BlackPatch, 100.0, 90.0},
    {&SheetSetup::m_WhitePatch, 190.0, 100.0}, {&SheetSetup::m_Ruler, 290.0, 25.0},
    {&SheetSetup::m_SlantedLines, 315.0, 100.0},
};

constexpr PatchRow kHarloSheet[] = {
    {&SheetSetup::m_BarCode, 25.0, 120.0},      {&SheetSetup::m_BlackPatch, 310.0, 80.0},
    {&SheetSetup::m_WhitePatch, 200.0, 90.0},   {&SheetSetup::m_Ruler, 440.0, 25.0},
    {&SheetSetup::m_SlantedLines, 440.0, 100.0}, {&SheetSetup::m_Focus, 416.6, 25.4},
    {&SheetSetup::m_KPattern, 497.0, 25.4},
};

bool IsCisSheetFamily(int family) {
  switch (family) {
    case 12: case 13: case 15: case 16: case 18: case 24: case 25: case 26: case 27: case 33: case 34: case 35:
      return true;
    default:
      return false;
  }
}

bool IsHarloSheetFamily(int family) { return family >= 28 && family <= 30; }

// The alignment area runs from the ruler's top to the end of the slanted lines.
void SetAlignmentArea(SheetSetup& setup) {
  // The height is end minus start: 315 + 100 - 290 = 125 mm on the CIS sheet, 440 + 100 - 440 =
  // 100 mm on the Harlo sheet. Nothing is checked here, so callers must have both patches set
  // first.
  setup.m_AlignmentArea.Set(true, -1.0, -1.0, setup.m_Ruler.m_dY,
                            setup.m_SlantedLines.m_dY + setup.m_SlantedLines.m_dHeight - setup.m_Ruler.m_dY);
}

// Keys of the INI entries, in reading order.
struct KeyRow {
  const char* key;
  CPatchPosition SheetSetup::*patch;
};

constexpr KeyRow kKeys[] = {
    {"BarCode", &SheetSetup::m_BarCode},
    {"BlackPatch", &SheetSetup::m_BlackPatch},
    {"WhitePatch", &SheetSetup::m_WhitePatch},
    {"Ruler", &SheetSetup::m_Ruler},
    {"SlantedLines", &SheetSetup::m_SlantedLines},
    {"GrayBars", &SheetSetup::m_GrayBars},
    {"Focus", &SheetSetup::m_Focus},
    {"HorizontalLines", &SheetSetup::m_HorizontalLines},
    {"KPattern", &SheetSetup::m_KPattern},
    {"IT8", &SheetSetup::m_IT8},
    {"Full", &SheetSetup::m_Full},
};

void Copy3(double* to, const double* from) {
  for (int i = 0; i < 3; ++i) to[i] = from[i];
}

}  // namespace

bool SheetSetup::SelectFamily(int family) {
  const bool cis = IsCisSheetFamily(family);
  // Refusing before the first write is what leaves the setup unchanged for an unknown family.
  if (!cis && !IsHarloSheetFamily(family)) return false;
  if (cis) {
    for (const PatchRow& row : kCisSheet) (this->*row.patch).Set(true, -1.0, -1.0, MM2INCH(row.yMm), MM2INCH(row.heightMm));
    // The IT8 numbers are inches already and skip MM2INCH, unlike the table rows; only x differs
    // among these three families.
    if (family == 33) m_IT8.Set(true, 7.3, -1.0, 18.6, -1.0);
    if (family == 34) m_IT8.Set(true, 13.7, -1.0, 18.6, -1.0);
    if (family == 35) m_IT8.Set(true, 21.2, -1.0, 18.6, -1.0);
  } else {
    for (const PatchRow& row : kHarloSheet)
      (this->*row.patch).Set(true, -1.0, -1.0, MM2INCH(row.yMm), MM2INCH(row.heightMm));
    m_IT8.Set(true, 0.0, -1.0, 2.0, -1.0);
  }
  SetAlignmentArea(*this);
  return true;
}

CSheetLayout::CSheetLayout() = default;
CSheetLayout::~CSheetLayout() = default;

CSheetLayout::CSheetLayout(const CSheetLayout& source) : SheetSetup() {
  *this = source;
  // The assignment has brought these two along, so they are emptied after it; clearing them
  // earlier would have no effect.
  m_sIT8.clear();
  m_ColorMatrices.clear();
}

CSheetLayout& CSheetLayout::operator=(const CSheetLayout& source) {
  // Without this return a self-assignment would append the layout's own matrices to its list a
  // second time.
  if (this == &source) return *this;
  static_cast<SheetSetup&>(*this) = source;
  m_sIT8 = source.m_sIT8;
  m_bLevelsValid = source.m_bLevelsValid;
  Copy3(m_dWhiteLevel, source.m_dWhiteLevel);
  Copy3(m_dBlackLevel, source.m_dBlackLevel);
  Copy3(m_dBlackLevelOffset, source.m_dBlackLevelOffset);
  for (int i = 0; i < 3; ++i) {
    const std::string matrix = source.GetColorMatrix(i);
    // An index past the end also reads as empty, so a short list ends the loop too. A list holding
    // "a", assigned from "m0", "", "m2", becomes "a", "m0".
    if (matrix.empty()) break;
    m_ColorMatrices.push_back(matrix);
  }
  return *this;
}

void CSheetLayout::SetBWLevels(bool valid, const double white[3], const double black[3]) {
  m_bLevelsValid = valid;
  Copy3(m_dWhiteLevel, white);
  Copy3(m_dBlackLevel, black);
}

void CSheetLayout::GetWhiteLevel(double out[3]) const { Copy3(out, m_dWhiteLevel); }
void CSheetLayout::GetBlackLevel(double out[3]) const { Copy3(out, m_dBlackLevel); }
void CSheetLayout::SetBlackLevelOffset(const double in[3]) { Copy3(m_dBlackLevelOffset, in); }
void CSheetLayout::GetBlackLevelOffset(double out[3]) const { Copy3(out, m_dBlackLevelOffset); }
// A refused name does not keep the previous one: it leaves the IT8 name empty.
void CSheetLayout::SetIT8(const std::string& name) { m_sIT8 = SafeIT8Name(name); }
void CSheetLayout::SetColorMatrix(const std::string& text) { m_ColorMatrices.push_back(text); }

std::string CSheetLayout::GetColorMatrix(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= m_ColorMatrices.size()) return {};
  return m_ColorMatrices[static_cast<std::size_t>(index)];
}

bool CSheetLayout::ReadSheetName(CIni& ini, const char* section) {
  // The default doubles as the marker for a missing entry, so an entry holding exactly that text
  // also counts as unknown.
  m_sSheetName = ini.Read(section, "SheetName", kSheetNameUnknown);
  return m_sSheetName != kSheetNameUnknown;
}

bool CSheetLayout::ReadPartNumber(CIni& ini, const char* section) {
  m_sPartNumber = ini.Read(section, "PartNumber", kPartNumberUnknown);
  return m_sPartNumber != kPartNumberUnknown;
}

bool CSheetLayout::ReadValue(CIni& ini, const char* section, const char* key, double& x, double& width, double& y,
                             double& height) {
  const std::string value = ini.Read(section, key, "");
  if (value.empty()) return false;
  std::istringstream text(value);
  // The classic locale keeps the decimal point a point, whatever the program's global locale is.
  text.imbue(std::locale::classic());
  std::string unit;
  double numbers[4] = {};
  text >> unit >> numbers[0] >> numbers[1] >> numbers[2] >> numbers[3];
  // A missing number, a word in place of one or a value too large for a double such as 1e999 ends
  // here. The outputs are written only after the unit check, so a refused entry leaves the
  // caller's variables alone.
  if (text.fail()) return false;
  if (unit == "mm") {
    for (double& n : numbers)
      if (n >= 0.0) n = MM2INCH(n);
  } else if (unit != "inch") {
    return false;
  }
  x = numbers[0];
  width = numbers[1];
  y = numbers[2];
  height = numbers[3];
  return true;
}

void CSheetLayout::Load(CIni& ini, const char* section) {
  ReadSheetName(ini, section);
  ReadPartNumber(ini, section);
  for (const KeyRow& row : kKeys) {
    double x = 0.0, width = 0.0, y = 0.0, height = 0.0;
    if (ReadValue(ini, section, row.key, x, width, y, height)) (this->*row.patch).Set(true, x, width, y, height);
  }
  // The flags may also stem from an earlier Load or SelectFamily, so a section that has only a
  // ruler still updates the area if the slanted lines were valid before.
  if (m_Ruler.m_bValid && m_SlantedLines.m_bValid) SetAlignmentArea(*this);
}

void CSheetLayout::Load(const char* fileName, const char* section) {
  CIni ini;
  ini.Open(fileName);
  Load(ini, section);
}
