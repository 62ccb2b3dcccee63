#pragma once

// The printed calibration sheet: where each patch lies, the sheet's white and black
// reference levels (from its bar code), the name of its IT8 reference file, its name and
// part number. Positions are in inches on the sheet, x across the scan line from the
// left edge of the scan, y along the transport direction from the leading edge; -1 in
// x or width (y or height) leaves that direction to the procedure using the patch.

#include <string>
#include <vector>

class CIni;

// mm / 25.4.
double MM2INCH(double mm);

// A name read from a scanned sheet becomes a file name and an INI value, so only a plain
// stem is kept: 1 to 8 letters, digits, '-' or '_', then exactly ".it8". Anything else
// gives an empty name.
std::string SafeIT8Name(const std::string& name);

class CPatchPosition {
 public:
  void Set(bool valid, double x, double width, double y, double height) {
    m_bValid = valid;
    m_dX = x;
    m_dWidth = width;
    m_dY = y;
    m_dHeight = height;
  }

  bool m_bValid = false;
  double m_dX = 0.0;
  double m_dWidth = 0.0;
  double m_dY = 0.0;
  double m_dHeight = 0.0;
};

// The patch positions of a sheet; the first part of every layout.
class SheetSetup {
 public:
  // Fills the patches of a software-scanner family's sheet; false, with nothing
  // changed, for a family without a layout.
  bool SelectFamily(int family);

  CPatchPosition m_BarCode;
  CPatchPosition m_BlackPatch;
  CPatchPosition m_WhitePatch;
  CPatchPosition m_Ruler;
  CPatchPosition m_SlantedLines;
  CPatchPosition m_Focus;
  CPatchPosition m_GrayBars;
  CPatchPosition m_HorizontalLines;
  // From the ruler's y to the end of the slanted lines; derived, never read.
  CPatchPosition m_AlignmentArea;
  CPatchPosition m_KPattern;
  CPatchPosition m_IT8;
  CPatchPosition m_Full;
};

class CSheetLayout : public SheetSetup {
 public:
  static constexpr const char* kPartNumberUnknown = "Part Number Unknown.";
  static constexpr const char* kSheetNameUnknown = "Sheet Name Unknown.";

  CSheetLayout();
  ~CSheetLayout();
  // A fresh layout assigned from the source, then without IT8 name and colour matrices.
  CSheetLayout(const CSheetLayout& source);
  // Copies the patches, the IT8 name, the levels with their flag and the black-level
  // offsets, and appends the source's first three colour matrices (up to the first empty
  // one) to this layout's list. The part number and the sheet name stay.
  CSheetLayout& operator=(const CSheetLayout& source);

  void SetBWLevels(bool valid, const double white[3], const double black[3]);
  bool LevelsValid() const { return m_bLevelsValid; }
  void GetWhiteLevel(double out[3]) const;
  void GetBlackLevel(double out[3]) const;
  void SetBlackLevelOffset(const double in[3]);
  void GetBlackLevelOffset(double out[3]) const;
  // The name passes through SafeIT8Name.
  void SetIT8(const std::string& name);
  std::string GetIT8() const { return m_sIT8; }
  void SetColorMatrix(const std::string& text);
  // Empty beyond the list.
  std::string GetColorMatrix(int index) const;
  const std::string& GetPartNumber() const { return m_sPartNumber; }
  const std::string& GetSheetName() const { return m_sSheetName; }

  // True when the INI value differs from the "unknown" default it is read with.
  bool ReadSheetName(CIni& ini, const char* section);
  bool ReadPartNumber(CIni& ini, const char* section);
  // One patch entry: a unit ("inch" or "mm") and x, width, y, height. Millimetres that
  // are 0 or more become inches; negative values stay. False for an empty or short
  // value or another unit.
  bool ReadValue(CIni& ini, const char* section, const char* key, double& x, double& width, double& y,
                 double& height);
  // Every patch whose entry reads; the others keep their content. The alignment area
  // follows from the ruler and the slanted lines when both are valid.
  void Load(CIni& ini, const char* section);
  // Opens the file and loads the section; a file that cannot be read loads nothing.
  void Load(const char* fileName, const char* section);

 private:
  bool m_bLevelsValid = false;
  double m_dWhiteLevel[3] = {-1.0, -1.0, -1.0};
  double m_dBlackLevel[3] = {-1.0, -1.0, -1.0};
  double m_dBlackLevelOffset[3] = {0.0, 0.0, 0.0};
  std::string m_sIT8;
  std::vector<std::string> m_ColorMatrices;
  std::string m_sPartNumber = kPartNumberUnknown;
  std::string m_sSheetName;
};
