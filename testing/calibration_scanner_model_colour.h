#pragma once

// The colour side of the calibration scanner model: the IT8 target a family's calibration
// sheet carries where the sheet layout puts the colour task's window, and the truth's
// colour distortion through which the cameras see every colour of the sheet. Used by
// calibration_scanner_model.cpp, and by tests for the target's reference data and name.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::testing {

// The target printed on the family's sheet: the IT8 page (frame, fiducials, 264 colour
// patches, two gray rows) drawn without distortion, its colours chosen so that a
// distortion whose rows sum to 1 keeps every patch within the scanner's range.
class ModelColourTarget {
 public:
  // The family's target on a sheet of `paper` with its frame `black`, drawn once and
  // shared by every model of the family; null for a family whose sheet layout has no IT8
  // patch.
  static std::shared_ptr<const ModelColourTarget> For(int family, int paper, int black);

  // The printed RGB bytes at a point of the sheet (inches across and down), or null where
  // the target's page does not reach.
  const std::uint8_t* At(double xInch, double yInch) const {
    const std::int64_t y = Row(yInch);
    const double x = std::floor((xInch - m_left) * m_dpi);
    if (x < 0 || y < 0 || x >= m_width) return nullptr;
    return &m_rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) + static_cast<std::size_t>(x)) * 3];
  }
  // The target's pixel row a point `yInch` down the sheet lies in, -1 off the target: two
  // points of one row see the same colours at every point across.
  std::int64_t Row(double yInch) const {
    const double y = std::floor((yInch - m_top) * m_dpi);
    return y >= 0 && y < m_height ? static_cast<std::int64_t>(y) : -1;
  }
  // The centres of the gray scale's patches on the sheet (inches across and down, lightest
  // first) and half a patch's side.
  std::vector<std::array<double, 2>> GrayPatchesInch(double& halfInch) const {
    halfInch = m_dpi > 0 ? m_pitch / m_dpi / 2 : 0.0;
    return m_gray;
  }
  // The target for the colour task's window whose upper-left corner is at (inches).
  ModelColourTarget(double windowLeft, double windowTop, int paper, int black);

 private:
  int m_dpi = 0, m_width = 0, m_height = 0;
  double m_left = 0.0, m_top = 0.0;  // the target's page on the sheet, inches
  std::vector<std::uint8_t> m_rgb;
  double m_pitch = 0.0;  // a patch's side, pixels
  std::vector<std::array<double, 2>> m_gray;
};

// The sheet colours a camera sees at a point (inches across and down): the target's
// where it lies, else `rgb` (the sheet's; null: the paper).
inline const std::uint8_t* ModelSheetColour(const ModelColourTarget* target, const std::uint8_t* rgb, double xInch,
                                            double yInch) {
  if (target != nullptr)
    if (const std::uint8_t* printed = target->At(xInch, yInch)) return printed;
  return rgb;
}

// The level a camera's channel (0 red, 1 green, 2 blue) sees of sheet colours `rgb`
// (0..255; null: the paper, gray `paper`) through `distortion` (row i gives channel i). A
// distortion whose rows sum to 1 leaves a gray a gray.
inline double ModelChannelLevel(const std::array<double, 9>& distortion, const std::uint8_t* rgb, int paper,
                                int channel) {
  const double* row = &distortion[static_cast<std::size_t>(3 * channel)];
  if (rgb == nullptr) return paper * (row[0] + row[1] + row[2]);
  return row[0] * rgb[0] + row[1] * rgb[1] + row[2] * rgb[2];
}

// The IT8 reference file name the family's bar code carries.
std::string ModelIT8Name(int family);

// Whether the family's sheet carries the IT8 target (its layout has the colour window).
bool ModelHasColourTarget(int family);

// Writes the reference data of the target the model prints on the family's sheet into
// `folder` (ending in '/') under the name the bar code gives, whole through a private
// temporary and renamed; the path, empty when the family has no target or it cannot be
// written. The build writes these beside its programs (calibration_demo_scanner
// --it8-references), so the model's target is the data's one source.
std::string WriteModelIT8Reference(int family, const std::string& folder);

// Where the colour task of this program reads the family's reference data: the
// program's folder "IT8/<name>".
std::string ModelIT8ReferencePath(int family);

}  // namespace qx::testing
