#pragma once

// A whole scanner of one software-scanner family that a calibration run can go through,
// served on 127.0.0.1 (command port P, image port P + 1) in the network transport's wire
// format. It is built from the testing pieces: the fake network scanner, the firmware of
// the family's model (inquiry pages, design buffers), the special-flash store, a paper
// path and a camera that reads the family's calibration sheet drawn to the family's sheet
// layout through a known front end.
//
// The truth is what a calibration should find: per camera and colour the front end's gain,
// offset and light response, the overlap at each seam, the cameras' vertical alignment
// and a lens stretch, and the colour distortion through which the cameras see the
// sheet's colours (its IT8 target), all of which shape what the camera sends; the seam
// steps are carried for the slanted lines, which do not show them yet. Settings a run
// stores (WRITE BUFFER and SEND of the calibration's buffers, the special flash) are kept
// across closes and reopens of the connection, as a firmware keeps them, and can be
// snapshotted.
//
// Across a run the scanner acts as one does: a reboot (cold or warm) puts it in the boot
// mode, which ends five seconds later on the model's clock; a load feeds the sheet in
// (ready), a scan moves it (scanning) and a stop or the scan's end leaves it ready, an
// eject takes it out, a reload feeds it again; with the feeder empty nothing loads. The
// front end follows the host's gain/offset and light-current writes. The camera motors
// move each camera up or down the page as the host runs or steps them; stitch screws are
// not modelled yet. A CIS family's cameras are built as its design lays them out: the
// sensor's segments (read in the per-segment odd/even order above 600 dpi), the gaps
// between its chips, and two staggered rows, the delayed one meeting the paper first; it
// says it is a CIS scanner, and its sheet carries the alignment task's ticks, line and
// slanted lines.
// A CCD family's first and last cameras see its K-plates beside their image pixels: white
// plates with two dark lines and a dark edge (calibration_scanner_model_kplate.h).
// A family with the continuous-scan stitch task has the stitching pattern its last step
// scans: a thin horizontal line and a 45-degree diagonal below it at each join between
// two cameras (calibration_scanner_model_stitching.h).
// The flat-bed family that calibrates its reference patches on pre-lines has a
// calibration strip before its glass, which its scans from the glass's top start on
// (calibration_scanner_model_prelines.h).
// A CIS family's cameras image a little past its scan width; its sheet reaches an inch past
// each edge of it, so every image pixel sees the sheet's areas.
//
// No test framework is needed: the demonstration program serves one model from main().
//
//   qx::testing::CalibrationScannerModel model(28, clock);
//   const std::uint16_t port = model.start();   // point the host's callbacks at it
//   ... run ...
//   model.stop();

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

class FakeSpecialFlash;
class SoftwareScannerFirmware;

// What a calibration of the model's scanner should find.
struct CalibrationScannerTruth {
  static constexpr int kColours = 3;  // red, green, blue; gray follows green
  struct Camera {
    std::array<double, kColours> gain{1.0, 1.0, 1.0};     // level per unit of reflectance x light
    std::array<double, kColours> offset{4.0, 4.0, 4.0};   // level with no light
    std::array<double, kColours> response{1.0, 1.0, 1.0}; // the light's strength per colour
    double verticalMm = 0.0;     // the camera's line against camera 0's, down the page
    double lensStretch = 0.0;    // relative stretch of the camera's pixels across the page
  };
  std::vector<Camera> cameras;
  // Per seam (camera i and i + 1): pixels both see at 600 dpi, and the vertical step in
  // lines at the scanner's optical resolution (not shown yet).
  std::vector<int> overlapPixels;
  std::vector<double> seamStepLines;
  // The sheet's colours as the cameras see them: row i gives channel i (row-major 3 x 3).
  std::array<double, 9> colourDistortion{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// Which sheet lies in the scanner's feeder.
enum class ModelSheet {
  kCalibration,  // the family's calibration sheet, right way round
  kUpsideDown,   // the family's sheet turned by 180 degrees
  kOtherFamily,  // a calibration sheet whose bar code names another family
  kNone,         // the feeder is empty
};

// A fault the model shows from the moment it is set.
enum class ModelFault {
  kNone,
  kDeadCamera,       // the camera `camera` gives no signal: its offset alone
  kDropConnection,   // the next command closes the connection and the model stops answering
};

class CalibrationScannerModel {
 public:
  // The family's scanner with its default truth; waits (the boot, the motors) are on clock.
  CalibrationScannerModel(int family, QX::IClock& clock);
  ~CalibrationScannerModel();
  CalibrationScannerModel(const CalibrationScannerModel&) = delete;
  CalibrationScannerModel& operator=(const CalibrationScannerModel&) = delete;

  // Starts serving on 127.0.0.1 and returns the command port (image port + 1); a second
  // call returns the same port. stop() ends serving; the kept settings stay.
  std::uint16_t start();
  void stop();

  int Family() const { return m_family; }
  // The truth; change it before start().
  CalibrationScannerTruth& Truth() { return m_truth; }
  const CalibrationScannerTruth& Truth() const { return m_truth; }

  // The sheet in the feeder (before or during a run) and where it is now.
  void SetSheet(ModelSheet sheet);
  enum class Paper { kNone, kLoaded, kScanning, kAtEnd, kEjected };
  Paper PaperState() const;
  int Loads() const;
  int Ejects() const;

  void SetFault(ModelFault fault, int camera = 0);

  // What the scanner keeps: the special flash and every kept buffer and sent setting, as
  // one comparable snapshot (type/id -> bytes).
  std::map<std::string, Bytes> Snapshot() const;
  FakeSpecialFlash& Flash();
  // The boots seen so far and whether the scanner is in its boot mode now.
  int Reboots() const;
  bool Booting() const;
  // How far camera c's motor has moved it up the page from the truth's place (mm), and
  // whether it runs now.
  double CameraDisplacementMm(int camera) const;
  bool CameraMotorRunning(int camera) const;
  // The camera motors' speed in mm per second of the model's clock (3 um/s unless set);
  // before a run.
  void SetCameraMotorSpeed(double mmPerSecond);
  // The image pixels of camera c at a resolution (its width on the sheet, unstretched).
  int CameraImagePixels(int camera, int dpi) const;
  // Whether real pixel `pixel` of camera c (counted as the design's areas count) sees the
  // calibration sheet at a resolution, rather than past its edges.
  bool SeesTheSheet(int camera, int pixel, int dpi) const;
  // Where the cameras' images meet on the sheet, seam by seam: inches from the sheet's left
  // edge to the middle of what both cameras of the seam see. (A host's scan of the whole
  // width shows them a little to the left, as far as its page starts into the sheet.)
  std::vector<double> JoinsInch() const;
  // The centres of the colour target's gray patches (its gray scale, lightest first) on the
  // sheet, inches across and down, and half a patch's side; none without a target.
  std::vector<std::array<double, 2>> GrayPatchesInch(double& halfInch) const;
  // The level camera c sends now, without noise, in colour k (0 red to 2 blue, 3 gray) for
  // a reflectance: the truth through the front end as the host set it last (gain/offset
  // words, light currents; the lamp lit, whatever the last scan's window said), the mean
  // of the two pixel parities.
  double CameraLevel(int camera, int colour, double reflectance) const;
  // The K-plate's dark edge at its pixel next to the plate, in real sensor pixels at a
  // resolution: side 0 the left plate's (camera 0), side 1 the right one's (the last
  // camera); -1 when the scanner has no such plate.
  int KPlateEdge(int side, int dpi) const;
  // The mean level in colour k of the side's K-plate pixels first to last (real sensor
  // pixels at a resolution) as the camera sends them now; -1 when none lies on the plate.
  double KPlateLevel(int side, int colour, int dpi, int first, int last) const;
  // Reservations held by the host now (RESERVE UNIT minus RELEASE UNIT).
  int Reserved() const;
  // Whether the sheet's camera works every sample's level out for every line, rather
  // than keep it from the line before while the camera sees what it saw then (the
  // default); the bytes are the same, only slower. Until the next SetSheet.
  void DrawEveryLineAfresh(bool afresh);

  // The pieces, for tests that look deeper.
  FakeNetworkScanner& Fake();
  SoftwareScannerFirmware& Firmware();

 private:
  struct State;
  std::optional<FakeReply> Answer(const std::array<std::uint8_t, 16>& cdb, FakeSpecialFlash& flash);
  int m_family;
  QX::IClock& m_clock;
  CalibrationScannerTruth m_truth;
  std::unique_ptr<State> m_state;
};

// The families the model knows (those the calibration setup supports).
bool CalibrationScannerModelKnows(int family);

}  // namespace qx::testing
