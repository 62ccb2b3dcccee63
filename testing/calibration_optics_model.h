#pragma once

// The optics of a CIS scanner for the calibration tests: one source of scan lines for
// every sensor calibration. Per camera, colour and odd/even pixel a pixel's level is
//   clip(gain x reflectance x light(current, level) + offset, 0, 255)
// over a camera layout (usable range, black, white and second white patch, CCD black
// area, K-plate, a dead sub-CIS, saturated columns), plus seeded Gaussian noise.
//
// Attached to the fake network scanner it is the scanner's image source: it follows SET
// WINDOW (gray or colour, the two lamp-off bits, the window length in lines), SCAN (a
// new scan), the stop (no more lines), the light-current buffers (ids 24 and 28, and
// READ BUFFER 24 reads back the stored one), and answers image READs with whole lines;
// short or empty reads on demand.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "runtime/clock.h"
#include "testing/calibration_sheet_areas.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

// Where a camera's pixels lie, camera-relative, each region [first, end); -1 for none.
// Pixels in no region are paper up to `usableEnd` and the camera's end area after it.
struct OpticsCameraLayout {
  int pixels = 0;
  int usableEnd = 0;
  int blackFirst = -1, blackEnd = -1;
  int whiteFirst = -1, whiteEnd = -1;
  int white2First = -1, white2End = -1;
  int ccdBlackFirst = -1, ccdBlackEnd = -1;  // no light reaches it: the offset alone
  int kPlateFirst = -1, kPlateEnd = -1;
  int deadSubCis = -1;                       // this twelfth of the camera gives no signal
  std::vector<int> saturatedColumns;         // stuck at 255
};

// The bar of a CIS camera of `pixels` at `dpi` as these scanners image it: paper, then a
// black patch of dpi/10 pixels, a white patch of dpi/4 pixels and 10 end pixels. Without
// a black patch the paper runs up to the white patch.
OpticsCameraLayout StandardCameraLayout(int pixels, int dpi, bool blackPatch = true);

struct OpticsReflectance {
  double paper = 0.85;
  double end = 0.85;
  double black = 0.03;
  double white = 0.90;
  double white2 = 0.92;
  double kPlate = 0.50;
};

// The scanner's internal line target, drawn over the paper when set: vertical lines every
// 5 mm and in every cell the zigzag of two slant lines (slopes +1 and -1, repeating every
// 8.2 mm, x = h + 0.45 mm rising, 8.65 - h falling), raised by a quarter of 8.2 mm in odd
// cells; every line 0.7 mm wide across the scan row. Camera c sees target x = x0[c] +
// pixel x 25.4 / dpi mm (camera-relative pixel, each pixel one dpi step wide) with its
// green row at height y[c] mm, red `rowStep` above and blue `rowStep` below. dpi 0: off.
struct OpticsSlantTarget {
  int dpi = 0;
  std::vector<double> x0, y;
  double rowStep = 0.25;
  // The dark fraction of target x in [a, b] mm in the row at height h mm.
  static double Cover(double a, double b, double h);
};

class CalibrationOpticsModel : public FakeScanSource,
                               public std::enable_shared_from_this<CalibrationOpticsModel> {
 public:
  static constexpr int kColours = 4;  // red, green, blue, gray

  explicit CalibrationOpticsModel(std::vector<OpticsCameraLayout> cameras, std::uint64_t seed = 1);

  int Cameras() const { return static_cast<int>(m_cameras.size()); }
  int Width() const { return m_width; }
  int CameraFirst(int camera) const { return m_first[static_cast<std::size_t>(camera)]; }
  const OpticsCameraLayout& Layout(int camera) const { return m_cameras[static_cast<std::size_t>(camera)]; }

  // The front end and the light; parity 0 the even pixels of a camera, 1 the odd ones.
  // Gray (colour 3) is lit by the green LED.
  void SetGain(int camera, int colour, int parity, double gain);
  void SetOffset(int camera, int colour, int parity, double offset);
  void SetCurrent(int camera, int colour, int current);
  void SetLightLevel(int camera, int colour, int level);
  int Current(int camera, int colour) const;
  void SetLampOff(bool off);
  void SetNoise(double sigma);
  void SetReflectance(const OpticsReflectance& r);
  // Draws the internal line target over the paper (black where fully covered).
  void SetSlantTarget(const OpticsSlantTarget& target);
  // The front end then follows the analogue gain/offset buffer (0x38) the scanner
  // receives: gain code g is a factor g / 160, offset code o a level (o - 48) / 4 (the
  // gain/offset words below with that scale).
  void FollowFrontEnd(bool on);

  // Light in level units: 255 x (1 - exp(-current / 64)) x level / 255.
  static double Light(int current, int level);
  // The noiseless value of a pixel (camera-relative) before clipping.
  double Level(int camera, int colour, int pixel) const;
  // The front end and light as they are set now, for reflectances another model
  // supplies: a pixel's level is slope x reflectance + offset before clipping, without
  // noise (parity 0 even, 1 odd pixels; slope 0 with the lamp off). `windowLamp` false
  // leaves out the last window's lamp-off bits, which hold for that scan only: the
  // settings alone, as the next scan with the lamp on sees them.
  void Drive(int camera, int colour, int parity, double& slope, double& offset, bool windowLamp = true) const;
  // One line with noise: 1 byte a pixel of `colour`, or R, G, B interleaved when rgb.
  Bytes Line(bool rgb, int colour = 3);
  Bytes Lines(int count, bool rgb, int colour = 3);

  // As the fake scanner's image source. Attach also answers the camera pixel counts
  // (READ 0xFF/2) and the stored light buffer (READ BUFFER 24). The model must be held
  // by a shared pointer (MakeOpticsModel).
  void Attach(FakeNetworkScanner& fake);
  // Lines of the running scan: from the window by default (length x y dpi / 1200); -1
  // endless, as a continuous scan.
  void SetScanLines(int lines);
  // The next image read hands out at most `bytes` (0: an empty read).
  void QueueShortRead(std::size_t bytes);
  bool Rgb() const;
  int LinesServed() const;

  // ---- Light levels and the gain/offset words, for the light-level and gain/offset
  // calibrations; both are off by default, so the currents' tests see nothing change ----
  // With levels on, the light buffer (id 24) carries light levels, not currents; the live
  // levels (id 27) always do.
  void SetLightBufferHoldsLevels(bool on);
  int LightLevel(int camera, int colour) const;
  // The light buffer (24) as last written (the default currents before), and, with the
  // gain/offset words followed, the analogue gain/offset (0x38) of `cameras` cameras as
  // the words of the gains and offsets the cameras work with (empty without words).
  Bytes StoredLight() const;
  Bytes GainOffsetBuffer(int cameras) const;
  // With words on, a gain/offset write (id 56, camera count x 32 bytes) sets the front
  // end from each record's words: gain = gainAtZero + word x gainPerWord, offset = offsetAtZero + word x
  // offsetPerWord (by default offset word 130 gives 15, and a white of 0.9 at current 128,
  // level 255 reaches 225 near gain word 114); READ BUFFER 56 reads the last write back.
  // With redDrivesColour the red record sets all three colours, as on scanners that take
  // one record for a colour scan; with colourGains too, each colour keeps its own record's
  // gains (the offsets stay the red record's).
  struct FrontEndWords {
    double gainPerWord = 0.01;
    double offsetPerWord = 0.5;
    double offsetAtZero = -50.0;
    bool redDrivesColour = false;
    double gainAtZero = 0.0;
    bool colourGains = false;
  };
  void FollowGainOffsetWords(bool on, const FrontEndWords& words);
  void FollowGainOffsetWords(bool on) { FollowGainOffsetWords(on, FrontEndWords{}); }
  // With bytes on, the camera counts (READ 0xFF/2) follow the window as a scanner gives
  // them: each camera's bytes a line, three a pixel in colour.
  void SetCameraCountsInBytes(bool on);

  // ---- Camera motors over the slant target, off until set ----
  // The motor commands the scanner receives (SEND type 0xF8, data camera first): qualifier
  // 1 runs the camera's motor forward, 2 reverse, 3 stops it; a run lasts keepAliveMs after
  // its last run command, so a motor stops without keep-alive. Running forward lowers the
  // camera's target height y by mmPerSecond per second of `clock`, reverse raises it.
  // Qualifier 0 steps it: a signed 32-bit value of steps x 1000 moves y by steps / 1000
  // of a pixel at the target's resolution, down for positive steps.
  struct CameraMotors {
    QX::IClock* clock = nullptr;
    double mmPerSecond = 0.1;
    std::int64_t keepAliveMs = 3000;
  };
  void SetCameraMotors(const CameraMotors& motors);
  // The camera's target height now (mm) and whether its motor runs.
  double CameraHeight(int camera);
  bool MotorRunning(int camera);

  // ---- The sheet down the page, off until set ----
  // Paper pixels of a scan line take the sheet's reflectance at the line's place: the
  // window's top (SET WINDOW, 1/1200 inch) plus the lines served so far at the window's
  // vertical resolution. Column faults apply to every pixel of their column.
  void SetSheet(std::shared_ptr<const CalibrationSheetAreas> sheet);

  void Observe(const ReceivedCommand& command) override;
  std::optional<Bytes> Read(std::size_t asked) override;

 private:
  struct Channel {
    double gain[2] = {1.0, 1.0};
    double offset[2] = {4.0, 4.0};
  };
  void LineInto(bool rgb, int colour, std::uint8_t* out, const double* y = nullptr);
  // Level with the sheet at `y` inches down the page (null: no sheet).
  double LevelAt(int camera, int colour, int pixel, const double* y) const;
  // Where the next served line lies on the sheet.
  double ServedLineY(std::size_t extra) const;
  std::shared_ptr<const CalibrationSheetAreas> m_sheet;
  double m_windowTop = 0.0;
  int m_windowYdpi = 0;
  bool m_stopped = false;
  std::size_t Index(int camera, int colour) const;
  void PublishLightBuffer();

  std::vector<OpticsCameraLayout> m_cameras;
  std::vector<int> m_first;
  int m_width = 0;
  std::vector<Channel> m_channels;
  std::vector<int> m_current;
  std::vector<int> m_level;
  bool m_lampOff = false;
  double m_noise = 0.0;
  OpticsReflectance m_reflectance;
  OpticsSlantTarget m_slantTarget;
  std::mt19937_64 m_random;

  mutable std::mutex m_mutex;
  FakeNetworkScanner* m_fake = nullptr;
  bool m_rgb = true;
  bool m_windowLampOff = false;
  int m_windowLines = -1;
  int m_fixedLines = 0;  // 0: from the window
  int m_served = 0;
  std::deque<std::size_t> m_shortReads;
  Bytes m_storedLight = Bytes(64, 0);
  bool m_levelsInLightBuffer = false;
  bool m_followGainOffset = false;
  FrontEndWords m_words;
  bool m_countsInBytes = false;
  // Moves every running camera up to the clock's now; stops a run past its hold.
  void MoveMotors();
  void MotorCommand(int qualifier, const Bytes& data);
  struct MotorRun {
    int direction = 0;  // +1 forward, -1 reverse, 0 stopped
    std::int64_t since = 0, until = 0;
  };
  CameraMotors m_motors;
  std::vector<MotorRun> m_motorRuns;
};

// A shared model, as the fake takes its source.
inline std::shared_ptr<CalibrationOpticsModel> MakeOpticsModel(std::vector<OpticsCameraLayout> cameras,
                                                               std::uint64_t seed = 1) {
  return std::make_shared<CalibrationOpticsModel>(std::move(cameras), seed);
}

}  // namespace qx::testing
