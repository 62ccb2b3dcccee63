#include "testing/calibration_scanner_model_motors.h"

#include <algorithm>
#include <cmath>

#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/sheet_layout.h"
#include "testing/calibration_optics_model.h"

namespace qx::testing {
namespace {

constexpr double kMm = 1.0 / 25.4;
// The line is 0.02 inch thick (the stitching sheet's: the automatic stitch takes a line of
// a hundredth to a thirty-third of an inch), its centre 15.5 mm into the ruler's band. The
// paper stops for the target 45 mm below the line's centre; there the cameras see the target at a height of 3 mm in a
// cell of 8.2 mm (third cell), on the zigzag's rising flank in both the plain and the
// raised cells, away from its turns, where a height is unambiguous.
constexpr double kLineCentreFromRulerMm = 15.5;
constexpr double kLineMm = 0.02 * 25.4;
constexpr double kHoldBelowLineMm = 45.0;
constexpr double kTargetHeightAtHoldMm = 2 * 8.2 + 3.0;
// The sensor's red and blue rows see the target this far above and below the green one.
constexpr double kColourRowMm = 0.25;
constexpr double kMotorMmPerSecond = 0.003;

}  // namespace

ModelMechanicalMarks ModelMechanicalMarks::For(int family) {
  SheetSetup layout;
  ModelMechanicalMarks marks;
  // Only the families with the continuous-scan stitch task have them.
  if (!CalibrationSetup::FillOscilloscopeStitchAndAlignment(family) || !layout.SelectFamily(family) ||
      !layout.m_Ruler.m_bValid || !layout.m_SlantedLines.m_bValid)
    return marks;
  marks.lineTop = layout.m_Ruler.m_dY + (kLineCentreFromRulerMm - kLineMm / 2) * kMm;
  marks.lineHeight = kLineMm * kMm;
  marks.targetTop = marks.lineTop + (kLineMm / 2 + kHoldBelowLineMm - kTargetHeightAtHoldMm) * kMm;
  marks.targetBottom = layout.m_SlantedLines.m_dY + layout.m_SlantedLines.m_dHeight;
  return marks;
}

double ModelMechanicalMarks::Darken(double r, double black, double xInch, double yInch, int colour,
                                    double pixelInch) const {
  if (r < black) return r;
  if (yInch + pixelInch > lineTop && yInch < lineTop + lineHeight && pixelInch > 0.0) {
    // The line over the pixel's own height: its edges fall between the pixel rows.
    const double covered = std::min(yInch + pixelInch, lineTop + lineHeight) - std::max(yInch, lineTop);
    return r + (black - r) * std::min(covered / pixelInch, 1.0);
  }
  if (yInch < targetTop || yInch >= targetBottom) return r;
  const double x = xInch / kMm;
  const double h = (yInch - targetTop) / kMm + (colour == 0 ? kColourRowMm : colour == 2 ? -kColourRowMm : 0.0);
  const double half = pixelInch / kMm / 2;
  return r + (black - r) * OpticsSlantTarget::Cover(x - half, x + half, h);
}

ModelCameraMotors::ModelCameraMotors(int cameras, QX::IClock& clock) : m_clock(clock), m_cameras(cameras) {
  // The optics model's motors, over a target whose heights are the displacements.
  std::vector<OpticsCameraLayout> layouts(static_cast<std::size_t>(cameras));
  for (OpticsCameraLayout& l : layouts) l.pixels = l.usableEnd = 1;
  m_motors = MakeOpticsModel(layouts);
  OpticsSlantTarget target;
  target.dpi = 600;
  target.x0.assign(layouts.size(), 0.0);
  target.y.assign(layouts.size(), 0.0);
  m_motors->SetSlantTarget(target);
  // A camera's motor runs at 3 um/s (about 0.07 px/s at 600 dpi): the adjustment stops a
  // running motor on its 50-step rolling mean, which lags some 25 steps behind, and drives
  // the last 1.5 px in steps; the optics model's 0.1 mm/s overshot by many pixels. On the
  // system's time (the demonstration scanner) a step lasts as long as the host takes to
  // work it out, so a loaded host lets the motor run further a step.
  SetSpeed(kMotorMmPerSecond);
}

ModelCameraMotors::~ModelCameraMotors() = default;

void ModelCameraMotors::SetSpeed(double mmPerSecond) {
  m_motors->SetCameraMotors({.clock = &m_clock, .mmPerSecond = mmPerSecond});
}

void ModelCameraMotors::Observe(const ReceivedCommand& command) {
  if (command.cdb[0] == 0x2A && command.cdb[2] == 0xF8) m_motors->Observe(command);
}

double ModelCameraMotors::DisplacementMm(int camera) {
  return camera >= 0 && camera < m_cameras ? m_motors->CameraHeight(camera) : 0.0;
}

bool ModelCameraMotors::Running(int camera) { return camera >= 0 && camera < m_cameras && m_motors->MotorRunning(camera); }

std::array<bool, ModelStandingCameras::kCameras> ModelStandingCameras::Begin(bool continuous,
                                                                            const double (&rowInch)[kCameras],
                                                                            std::size_t bytes,
                                                                            const std::vector<double>& slope,
                                                                            const std::vector<double>& offset) {
  std::array<bool, kCameras> standing{};
  if (!continuous || bytes != m_bytes || slope != m_slope || offset != m_offset) {
    m_valid.fill(false);
    m_bytes = bytes;
    m_slope = slope;
    m_offset = offset;
  }
  for (std::size_t c = 0; c < kCameras; ++c) {
    standing[c] = continuous && m_valid[c] && m_rows[c] == rowInch[c];
    m_rows[c] = rowInch[c];
    m_valid[c] = continuous;
  }
  return standing;
}

}  // namespace qx::testing
