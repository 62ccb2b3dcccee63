#pragma once

// The mechanical side of the calibration scanner model: the marks a family's sheet
// carries for the stitch and alignment tests (a horizontal line in the ruler's band and
// the slanted-line target below it, where the sheet layout puts them), the K-plates that
// tell a camera's height against the scanner, the camera motors that move each camera down
// or up the page as the host commands them, and the cameras that stand in a continuous
// scan. Used by calibration_scanner_model.cpp (and its tests).

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/clock.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

class CalibrationOpticsModel;

// Where the marks lie on the family's sheet, inches down the page; all 0 when the
// family's layout has no ruler or slanted-line band.
struct ModelMechanicalMarks {
  double lineTop = 0.0, lineHeight = 0.0;      // the horizontal line across the sheet
  double targetTop = 0.0, targetBottom = 0.0;  // the slanted-line target
  bool Has() const { return targetBottom > targetTop; }
  static ModelMechanicalMarks For(int family);
  // The reflectance r of a sheet point darkened by the line or the target, both worked
  // out per pixel, finer than a drawn sheet: xInch across the page, yInch down it (the
  // pixel's top), colour 0 red, 1 green, 2 blue (the sensor's colour rows lie a little
  // apart on the target), a pixel `pixelInch` wide and high.
  double Darken(double r, double black, double xInch, double yInch, int colour, double pixelInch) const;
  // Whether Darken can darken any pixel of the row at yInch (a line's drawing skips it if not).
  bool Touches(double yInch, double pixelInch) const {
    return (pixelInch > 0.0 && yInch + pixelInch > lineTop && yInch < lineTop + lineHeight) ||
           (yInch >= targetTop && yInch < targetBottom);
  }
};

// The cameras' motors: each camera's displacement down the page (mm, positive up the
// sheet, 0 at the start), moved by the motor commands the scanner receives and kept for
// the model's life (across runs and sheets).
class ModelCameraMotors {
 public:
  // The motors' speed on a clock whose steps of the camera adjustment last their 100 ms
  // however long the host works each out (PacedClock): mm per second.
  static constexpr double kPacedMmPerSecond = 0.01;

  ModelCameraMotors(int cameras, QX::IClock& clock);
  ~ModelCameraMotors();
  void Observe(const ReceivedCommand& command);
  double DisplacementMm(int camera);
  bool Running(int camera);
  // Sets the motors' speed (mm per second of the clock); before a run, as it stops them.
  void SetSpeed(double mmPerSecond);

 private:
  std::shared_ptr<CalibrationOpticsModel> m_motors;
  QX::IClock& m_clock;
  int m_cameras;
};

// The cameras that stand in a continuous scan: the paper does not move in one, so a
// camera sends the line it sent before until its motor moves it or the host changes its
// front end (its noise stands with it). Working the target out afresh for every line made
// each read of the adjustment loop cost many times a scanner's line time.
class ModelStandingCameras {
 public:
  static constexpr std::size_t kCameras = 8;
  // Starts a line of `bytes` whose cameras see the rows rowInch (inches down the page)
  // through the front end slope/offset; gives per camera whether it sends its last line
  // again. Outside a continuous scan none does.
  std::array<bool, kCameras> Begin(bool continuous, const double (&rowInch)[kCameras], std::size_t bytes,
                                   const std::vector<double>& slope, const std::vector<double>& offset);
  void Forget() { m_valid.fill(false); }
  // A motor's displacement (mm) as a continuous scan draws it: in steps of 1/40 of a
  // 600 dpi pixel, below what the adjustment resolves (0.03 px), so that a camera moving
  // slowly is drawn anew about once in two steps of the adjustment, not for every line.
  static double Drawn(double mm, bool continuous) {
    constexpr double kStepMm = 25.4 / 600 / 40;
    return continuous ? std::round(mm / kStepMm) * kStepMm : mm;
  }

 private:
  std::size_t m_bytes = 0;
  std::vector<double> m_slope, m_offset;
  std::array<double, kCameras> m_rows{};
  std::array<bool, kCameras> m_valid{};
};

}  // namespace qx::testing
