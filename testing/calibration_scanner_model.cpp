#include "testing/calibration_scanner_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <functional>
#include <cmath>
#include <mutex>
#include <optional>

#include <emmintrin.h>

#include "access/models/conf_mgr.h"
#include "access/models/model_types.h"
#include "access/models/models.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/family_names.h"
#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"
#include "command/gain_offset_record.h"
#include "command/set_window_parms.h"
#include "engine/mode_data.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_scanner_model_alignment.h"
#include "testing/calibration_scanner_model_cis.h"
#include "testing/calibration_scanner_model_colour.h"
#include "testing/calibration_scanner_model_kplate.h"
#include "testing/calibration_scanner_model_motors.h"
#include "testing/calibration_scanner_model_prelines.h"
#include "testing/calibration_scanner_model_ruler.h"
#include "testing/calibration_scanner_model_stitching.h"
#include "testing/bar_code_sheet.h"
#include "testing/fake_calibration_flash.h"
#include "testing/rendered_sheet_source.h"
#include "testing/software_scanner_firmware.h"

namespace qx::testing {
namespace {

constexpr std::uint8_t kRead = 0x28;
constexpr std::uint8_t kSend = 0x2A;
constexpr std::uint8_t kReadBuffer = 0x3C;
constexpr std::uint8_t kWriteBuffer = 0x3B;
constexpr std::uint8_t kObjectPosition = 0x31;
constexpr std::uint8_t kSendDiagnostic = 0x1D;
constexpr std::uint8_t kScan = 0x1B;
constexpr std::uint8_t kSetWindow = 0x24;
constexpr std::uint8_t kControlRam = 0x95;
constexpr std::uint8_t kCameraMode = 0xA2;
constexpr std::uint8_t kStatusType = 0x80;  // READ: the status block; SEND: stop the scan
constexpr std::uint8_t kLightBufferId = 0x18;  // the light currents (or levels), 8 bytes a camera
constexpr std::uint8_t kMotorType = 0xF8;
constexpr std::uint8_t kCalibrationType = 0xFD;
constexpr std::uint32_t kStoreWithTimeStamp = 0x22;
constexpr std::uint8_t kModeReady = 4;
constexpr std::uint8_t kModeBooting = 2;
constexpr std::uint8_t kPaperNone = 0x00;
constexpr std::uint8_t kPaperEjected = 0x10;
constexpr std::uint8_t kPaperScanning = 0x24;
constexpr std::uint8_t kPaperReady = 0x30;
constexpr std::size_t kStatusBytes = 39;
// A reboot keeps the scanner in its boot mode this long.
constexpr std::int64_t kBootMs = 5000;
// The drawn sheets' resolution: fine enough for the bar code's cells (0.06 inch).
constexpr int kSheetDpi = 100;
constexpr std::uint8_t kPaperLevel = 230;  // white paper, reflectance 0.9
constexpr std::uint8_t kBlackLevel = 8;    // the black patch, 0.03
// A CIS family's cameras image past its scan width: their image areas, laid side by side
// and centred on it, reach 0.02 inch (the 24 and 44-inch families) to 0.62 inch (the
// flat-bed) beyond each edge, and the calibration uses every image pixel. Its sheet is as
// much wider than the scan width as covers them, with the rest of an inch to spare for
// the truth's lens stretch; its areas run across its whole width.
constexpr double kCisSheetMarginInch = 1.0;

// A sample's noise by the sum of its hash's two low bytes: about one level either way.
constexpr std::array<double, 511> kNoiseLevels = [] {
  std::array<double, 511> levels{};
  for (std::size_t sum = 0; sum < levels.size(); ++sum) levels[sum] = (static_cast<double>(sum) - 255.0) / 255.0 * 1.2;
  return levels;
}();

double SheetMarginInch(int family) { return ModelCisScannerType(family) != 0 ? kCisSheetMarginInch : 0.0; }

// The column of the drawn sheet, which starts `marginInch` before the scan width's left
// edge, that a pixel looking at `inch` from that edge sees; -1 past the sheet's edges.
std::int64_t SheetColumn(const DrawnSheet& sheet, double marginInch, double inch) {
  const auto x = static_cast<std::int64_t>(std::floor((inch + marginInch) * sheet.dpi));
  return x >= 0 && x < sheet.width ? x : std::int64_t{-1};
}

std::string Key(char kind, const std::uint8_t* p, int n) {
  std::string key(1, kind);
  for (int i = 0; i < n; ++i) {
    static const char* const kHex = "0123456789abcdef";
    key += kHex[p[i] >> 4];
    key += kHex[p[i] & 15];
  }
  return key;
}

// The sheet's identity as its bar code carries it.
BarCodeData SheetIdentity(int family) {
  BarCodeData data;
  data.version = 8;
  data.whiteLab[0] = 95.0;
  data.blackLab[0] = 21.0;
  data.it8Name = ModelIT8Name(family);
  data.partNumberCode = family;
  return data;
}

}  // namespace

// ---- The camera: the drawn sheet through the truth's front end ----

// Where the cameras sit: per camera its sensor's areas at a mode's resolution and the
// place on the sheet its first image pixel sees.
struct SensorPlan {
  struct Camera {
    int imFirst = 0, imLast = -1;
    std::vector<std::pair<int, int>> black, white, dark;  // [first, last]
    double startInch = 0.0;
    bool delayed = false;
    // The sensor pixels before the first real one: the design's areas count from the
    // first real pixel, which is where the engine's line of a camera starts.
    int dummyStart = 0;
    // A sensor of several segments: per segment the position of its first image pixel,
    // its image pixels and the real pixels of the segments before it (the reference and
    // dummy pixels between them carry no image).
    std::vector<std::array<int, 3>> segments;
    int segmentPositions = 0;  // sensor positions a segment takes in the Control RAM
    // The gaps between a sensor's chips: before real pixel First the sheet has Count
    // pixels that no pixel sees (the engine puts them back).
    std::vector<tPixelRange> gaps;
    // Pixels on the sheet from the first image pixel to real pixel `real`.
    double Span(int real) const {
      int gap = 0;
      for (const tPixelRange& g : gaps) gap += (g.First <= real ? g.Count : 0) - (g.First <= imFirst ? g.Count : 0);
      return real - imFirst + gap;
    }
    // Where real pixel `real` looks, in inches from the scan width's left edge, through
    // a lens that stretches the camera's pixels by `stretch`.
    double SheetInch(int real, double stretch, int dpi) const { return startInch + Span(real) * (1.0 + stretch) / dpi; }
    std::vector<ModelKPlate> plates;  // the K-plates in the camera's view
  };
  int dpi = 0;
  std::vector<Camera> cameras;
  double delayInch = 0.0;
  // The width of sheet one pixel sees (inches), across and down: a pixel of the mode, but
  // never finer than the design scans natively. A design whose resolutions stop below the
  // mode's (the Kowel's end at 600 dpi) sends its mode's lines with every other pixel, and
  // each pixel it sends sees the sheet as a pixel of its native resolution does; seen
  // through a sensor pixel's width alone, the marks' edges would fall on whole pixels of
  // the line and move by up to a pixel of the mode from camera to camera.
  double pixelInch = 0.0;
};

SensorPlan PlanFor(CConfMgr& model, const CalibrationScannerTruth& truth, int dpi) {
  SensorPlan plan;
  plan.dpi = dpi;
  int native = model.GetRestrictedDpiX(dpi);
  for (int lower = dpi / 2; native < 0 && lower > 0; lower /= 2) native = model.GetRestrictedDpiX(lower);
  plan.pixelInch = 1.0 / (native > 0 && native < dpi ? native : dpi);
  const int cameras = static_cast<int>(truth.cameras.size());
  const int shift = model.GetConfigurationShift();
  // Only a design that names the staggered row (shift 0 or 1) has one.
  plan.delayInch = shift == 0 || shift == 1 ? model.GetCoarseDelay_100mm() / 100.0 / 25.4 : 0.0;
  double start = 0.0;
  for (int c = 0; c < cameras; ++c) {
    SensorPlan::Camera camera;
    int first = 0, last = -1, count = 0;
    tCameraLayout layout{};
    const bool laidOut = model.GetCameraLayout(dpi, c, &layout);
    // The segment layout is the one the engine builds its lines with.
    tSegment segment{};
    if (model.GetSegment(dpi, eColorTone, c, 0, &segment)) {
      camera.dummyStart = segment.Ref + segment.DummyStart;
    } else if (laidOut) {
      camera.dummyStart = layout.NrDummyStartPixels;
    }
    for (int s = 0, position = 0, before = 0; model.GetNrSegments() > 1 && s < model.GetNrSegments(); ++s) {
      if (!model.GetSegment(dpi, eColorTone, c, s, &segment)) break;
      camera.segments.push_back({position + segment.Ref + segment.DummyStart, segment.ImagePixels, before});
      position += segment.SgTotalPixels;
      before += segment.ImagePixels;
      camera.segmentPositions = position / (s + 1);
    }
    if (model.GetPatchAvailable(eIM) && model.GetAreaLayout(dpi, c, eIM, &first, &last, &count) && last >= first) {
      camera.imFirst = first;
      camera.imLast = last;
    } else if (laidOut) {
      camera.imFirst = 0;
      camera.imLast = layout.NrRealPixels - 1;
    }
    model.GetMissingGapPixels(dpi, &camera.gaps);
    const auto add = [&](eAreaType area, std::vector<std::pair<int, int>>& to) {
      int f = 0, l = -1, n = 0;
      // The model answers only the areas its sensor has.
      if (model.GetPatchAvailable(area) && model.GetAreaLayout(dpi, c, area, &f, &l, &n) && f >= 0 && l >= f)
        to.emplace_back(f, l);
    };
    add(eDB_R, camera.black);
    add(eDW_R, camera.white);
    add(eDW_L, camera.white);
    add(eCCD_BL, camera.dark);
    // The left plate in the first camera's view, the right one in the last camera's.
    const auto plate = [&](eAreaType area, ModelKPlate::Side side) {
      int f = 0, l = -1, n = 0;
      if (!model.GetPatchAvailable(area) || !model.GetAreaLayout(dpi, c, area, &f, &l, &n) || f < 0 || l < f) return;
      const int blackLast = camera.dark.empty() ? -1 : camera.dark.front().second;
      camera.plates.emplace_back(side, blackLast, f, l, camera.imFirst, camera.imLast, laidOut ? layout.NrRealPixels : l + 1,
                                 dpi);
    };
    plate(eKP_L, ModelKPlate::Side::kLeft);
    plate(eKP_R, ModelKPlate::Side::kRight);
    camera.startInch = start;
    camera.delayed = (shift == 0 && c % 2 == 0) || (shift == 1 && c % 2 == 1);
    const int overlap = c + 1 < cameras ? truth.overlapPixels[static_cast<std::size_t>(c)] * dpi / 600 : 0;
    start += (camera.Span(camera.imLast) + 1 - overlap) / static_cast<double>(dpi);
    plan.cameras.push_back(camera);
  }
  // The cameras' span lies centred on the scan width, as the scanner's design centres
  // its page on them.
  const double width = model.m_dPhysicalScanWidth > 0 ? model.m_dPhysicalScanWidth : model.m_dMaxScanWidth;
  const double shiftInch = (start - width) / 2;
  for (SensorPlan::Camera& camera : plan.cameras) camera.startInch -= shiftInch;
  return plan;
}

// Where each seam between two cameras lies on the sheet: the middle of what both see.
std::vector<double> SeamInches(const SensorPlan& plan, const CalibrationScannerTruth& truth) {
  std::vector<double> seams;
  for (std::size_t c = 0; c + 1 < plan.cameras.size() && c < truth.cameras.size(); ++c) {
    const SensorPlan::Camera& left = plan.cameras[c];
    const double leftEnd = left.SheetInch(left.imLast, truth.cameras[c].lensStretch, plan.dpi);
    seams.push_back((leftEnd + plan.cameras[c + 1].startInch) / 2);
  }
  return seams;
}

// The real pixel at a sensor position; none at a segment's reference or dummy pixels.
std::optional<int> RealPixel(const SensorPlan::Camera& sensor, int position) {
  if (sensor.segments.empty()) return position - sensor.dummyStart;
  for (const auto& [first, count, before] : sensor.segments)
    if (position >= first && position < first + count) return before + position - first;
  return std::nullopt;
}

// The sensor position of bit `bit` of byte `byte` in a camera's region of the per-segment
// odd/even order: segment s's slot at byte 10 + 512 s, 226 bytes of its odd positions,
// then 225 of its even ones from the even part's second byte on.
std::optional<int> PerSegmentPosition(std::size_t byte, int bit, int segmentPositions) {
  constexpr std::size_t kSlotStart = 10, kSlot = 512, kOdd = 226, kUsed = 451, kSlots = 3;
  if (byte < kSlotStart || (byte - kSlotStart) / kSlot >= kSlots || (byte - kSlotStart) % kSlot >= kUsed)
    return std::nullopt;
  const int slot = static_cast<int>((byte - kSlotStart) / kSlot);
  const int at = static_cast<int>((byte - kSlotStart) % kSlot);
  const int odd = at < static_cast<int>(kOdd);
  const int k = odd ? 8 * at + bit : 8 * (at - static_cast<int>(kOdd) + 1) + bit;
  return slot * segmentPositions + (odd ? 2 * k + 1 : 2 * (k + 1));
}

bool In(const std::vector<std::pair<int, int>>& areas, int pixel) {
  for (const auto& [first, last] : areas)
    if (pixel >= first && pixel <= last) return true;
  return false;
}

class ModelCamera final : public FakeScanSource {
 public:
  static constexpr int kEndless = 1 << 30;
  ModelCamera(std::shared_ptr<const DrawnSheet> sheet, std::uint8_t paddingByte, const CalibrationScannerTruth& truth,
              CConfMgr& model, std::function<void(bool)> scanning, ModelCameraMotors& motors,
              const ModelMechanicalMarks& marks)
      : m_motors(motors),
        m_marks(marks),
        m_sheet(std::move(sheet)),
        m_paddingByte(paddingByte),
        m_truth(truth),
        m_model(model),
        m_scanning(std::move(scanning)) {
    std::vector<OpticsCameraLayout> layouts(truth.cameras.size());
    for (OpticsCameraLayout& l : layouts) l.pixels = l.usableEnd = 1;
    m_frontEnd = MakeOpticsModel(layouts);
    // The front end takes the gain/offset buffer as the scanner does, a record per colour:
    // gain code g a factor 0.5 + g / 128 (fine enough that the live loop can put white
    // within a level of its target: one code moves a white of 200 by about 1.5 levels),
    // offset code o a level (o - 16) / 16 (the live loop's start offsets, 64 gray and 128
    // colour, give a black near its target of 10).
    m_frontEnd->FollowGainOffsetWords(true, {1.0 / 128.0, 1.0 / 16.0, -1.0, false, 0.5});
  }

  // The front end's light buffer and gain/offset, as READ BUFFER answers them.
  const CalibrationOpticsModel& FrontEnd() const { return *m_frontEnd; }

  void Observe(const ReceivedCommand& command) override {
    m_frontEnd->Observe(command);
    m_motors.Observe(command);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& cdb = command.cdb;
    if (cdb[0] == kObjectPosition) {
      // An absolute move holds the paper there for a continuous scan; a load or eject
      // ends the hold.
      m_heldAt = cdb[1] == 2 ? CdbNumber(&cdb[2], 3) / 1200.0 : -1.0;
    } else if (cdb[0] == kSetWindow) {
      m_bWindow = ParseWindow(command.data);
    } else if (cdb[0] == kWriteBuffer && cdb[2] == kCameraMode && command.data.size() >= 2) {
      m_modeDpi = command.data[0] << 8 | command.data[1];
    } else if (cdb[0] == kWriteBuffer && cdb[2] == kControlRam && !command.data.empty()) {
      // A board's chunk: its number, then a bit for each sensor pixel the line carries.
      // Board 0 starts a new upload.
      if (command.data[0] == 0) m_controlRam.clear();
      m_controlRam[command.data[0]] = Bytes(command.data.begin() + 1, command.data.end());
    } else if (cdb[0] == kSend && cdb[2] == kStatusType) {
      m_ended = true;  // stopped: nothing more until the next SCAN
    } else if (cdb[0] == kScan) {
      m_at = 0;
      m_ended = false;
      // Some sensors send their highest mode with 16 bits a sample and their 600 dpi mode
      // with 8, whatever the window asks.
      if (m_modeDpi >= 1200 && m_model.Get1200dpiIsAlways16bits()) m_bytesPerSample = 2;
      if (m_modeDpi == 600 && m_model.Get600dpiIsAlways8bits()) m_bytesPerSample = 1;
      Plan();
      if (m_scanning) m_scanning(true);
    }
  }

  std::optional<Bytes> Read(std::size_t asked) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_noSheet || !m_bWindow || asked == 0 || m_ended) return std::nullopt;
    const int channels = m_window.bytesPerPixel == 3 ? 3 : 1;
    const std::size_t lineBytes = LineBytes();
    const std::size_t total = lineBytes * static_cast<std::size_t>(m_window.lines);
    if (m_at >= total) {
      if (!m_ended && m_scanning) m_scanning(false);
      m_ended = true;
      return std::nullopt;
    }
    std::size_t n = std::min(asked, total - m_at);
    if (n > lineBytes) n -= n % lineBytes;
    // The front end as the host set it, per camera, colour and pixel parity.
    const int cameras = static_cast<int>(m_truth.cameras.size());
    bool frontEndChanged = m_slope.size() != static_cast<std::size_t>(cameras * 8);
    m_slope.resize(static_cast<std::size_t>(cameras * 8));
    m_offset.resize(m_slope.size());
    for (int c = 0; c < cameras; ++c)
      for (int k = 0; k < 4; ++k)
        for (int p = 0; p < 2; ++p) {
          const std::size_t i = static_cast<std::size_t>((c * 4 + k) * 2 + p);
          const auto& truth = m_truth.cameras[static_cast<std::size_t>(c)];
          const std::size_t lit = static_cast<std::size_t>(k == 3 ? 1 : k);
          double slope = 0.0, offset = 0.0;
          m_frontEnd->Drive(c, k, p, slope, offset);
          slope = c == m_deadCamera ? 0.0 : truth.gain[lit] * truth.response[lit] * slope;
          offset = truth.offset[lit] + offset;
          frontEndChanged = frontEndChanged || slope != m_slope[i] || offset != m_offset[i];
          m_slope[i] = slope;
          m_offset[i] = offset;
        }
    m_builtLine = -1;  // the front end may have changed since the line was built
    // Levels kept from earlier lines hold the front end they were worked out with.
    if (frontEndChanged) m_levelsFrom.fill({});
    // Appended to, not sized: zeroing the megabytes the lines then overwrite was a tenth of
    // a whole run's user time.
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
      const std::size_t at = m_at + out.size();
      const auto line = static_cast<std::int64_t>(at / lineBytes);
      const std::size_t o = at % lineBytes;
      if (line != m_builtLine) BuildLine(line, channels);
      const std::size_t take = std::min(n - out.size(), lineBytes - o);
      const auto from = m_line.begin() + static_cast<std::ptrdiff_t>(o);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
    }
    m_at += n;
    return out;
  }

  void SetNoSheet(bool none) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noSheet = none;
  }
  void SetDeadCamera(int camera) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deadCamera = camera;
  }
  double Level(int camera, int colour, double reflectance) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& truth = m_truth.cameras[static_cast<std::size_t>(camera)];
    const std::size_t lit = static_cast<std::size_t>(colour == 3 ? 1 : colour);
    double level = 0.0;
    for (int p = 0; p < 2; ++p) {
      double slope = 0.0, offset = 0.0;
      m_frontEnd->Drive(camera, colour, p, slope, offset, false);
      if (camera == m_deadCamera) slope = 0.0;
      level += std::clamp(truth.offset[lit] + offset + truth.gain[lit] * truth.response[lit] * slope * reflectance, 0.0,
                          255.0) / 2;
    }
    return level;
  }

 private:
  // One pixel of the line: its camera and sensor pixel, and what it sees.
  enum class Sees { kSheet, kBlack, kWhite, kKPlate, kDark, kStrip };
  struct Element {
    int camera = 0;
    int pixel = 0;
    Sees sees = Sees::kSheet;
    int plate = -1;  // the K-plate (of the camera's) a K-plate pixel sees
    int real = -1;   // its real pixel
    int odd = 0;     // 1 when the front end's odd channel carries it
    std::int64_t sheetX = -1;  // the sheet column it sees, -1 off the sheet
    double sheetInch = 0.0;
    std::size_t runEnd = 0;  // one past the last element of its camera's run in the line
  };

  // The window of a SET WINDOW block; a length of 0 is a continuous scan, which runs
  // until the host stops it.
  bool ParseWindow(const Bytes& block) {
    constexpr std::size_t kLeast = nsTAVI::CSetWindowParms::kHeaderSize + 22;
    if (block.size() < kLeast || block.size() > 0xFFFF) return false;
    nsTAVI::CSetWindowParms parms(static_cast<std::uint16_t>(block.size()));
    parms.SetWindowBuffer(block.data(), block.size());
    RawWindow w;
    w.dpiX = static_cast<int>(parms.GetParm(nsTAVI::kWinResolutionX));
    w.dpiY = static_cast<int>(parms.GetParm(nsTAVI::kWinResolutionY));
    if (w.dpiX <= 0 || w.dpiY <= 0 || w.dpiX > 2400 || w.dpiY > 2400) return false;
    w.left = static_cast<int>(parms.GetParm(nsTAVI::kWinOffsetX) * w.dpiX / 1200);
    w.top = static_cast<int>(parms.GetParm(nsTAVI::kWinOffsetY) * w.dpiY / 1200);
    w.pixels = static_cast<int>(parms.GetParm(nsTAVI::kWinWidth) * w.dpiX / 1200);
    const long long lines = parms.GetParm(nsTAVI::kWinLength) * w.dpiY / 1200;
    w.lines = lines > 0 ? static_cast<int>(std::min<long long>(lines, 1 << 24)) : kEndless;
    w.bytesPerPixel = parms.GetParm(nsTAVI::kWinImageComposition) == 5 ? 3 : 1;
    const long long bits = parms.GetParm(nsTAVI::kWinBitsPerPixel);
    m_bytesPerSample = bits == 16 || bits == 48 ? 2 : 1;
    const bool vendor = parms.HasParm(nsTAVI::kWinVendorByte) && parms.GetParm(nsTAVI::kWinVendorByte) != 0;
    m_onStrip = m_preLines.StartsOnStrip(parms.GetParm(nsTAVI::kWinOffsetY),
                                         static_cast<int>(parms.GetParm(nsTAVI::kWinSpeed)), vendor ? 1 : 0,
                                         parms.GetParm(nsTAVI::kWinLength));
    m_window = w;
    return true;
  }

  // A sensor's noise, about one level, the same for a sample of a line every time it is
  // read: a hash of its pixel, line and colour (no state), in three steps so that a line
  // hashes its number once and a pixel its position once for all its colours.
  static std::uint32_t LineHash(std::uint32_t line) { return (line + 0x7F4A7C15u) * 0x85EBCA77u; }
  static std::uint32_t NoiseHash(std::uint32_t pixel, std::uint32_t lineHash) { return pixel * 0x9E3779B1u ^ lineHash; }
  static double Noise(std::uint32_t noiseHash, int colour) {
    std::uint32_t h = noiseHash ^ static_cast<std::uint32_t>(colour) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return kNoiseLevels[(h & 0xFF) + (h >> 8 & 0xFF)];
  }

  // A sample's level within 0..255, by the processor's max and min: a compare and branch
  // there mispredicts on the noise of every sample near either end. (They differ from
  // std::clamp only for -0, which rounds to the same byte, and NaN, which no sample is.)
  static double ClampLevel(double v) {
    return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(v), _mm_setzero_pd()), _mm_set_sd(255.0)));
  }

  // Elements [first, end)'s samples, their levels `from` before the noise, with the
  // noise of the line whose hash is `lineHash`, written from `out` on; where they end.
  template <int Channels, int BytesPerSample>
  static std::uint8_t* AddNoise(const double* from, std::size_t first, std::size_t end, std::uint32_t lineHash,
                                std::uint8_t* out) {
    for (std::size_t i = first; i < end; ++i) {
      const std::uint32_t noiseHash = NoiseHash(static_cast<std::uint32_t>(i), lineHash);
      for (int ch = 0; ch < Channels; ++ch) {
        const double v = ClampLevel(*from++ + Noise(noiseHash, Channels == 3 ? ch : 3));
        if constexpr (BytesPerSample == 2) {
          const auto word = static_cast<std::uint16_t>(v * 257.0 + 0.5);
          *out++ = static_cast<std::uint8_t>(word);
          *out++ = static_cast<std::uint8_t>(word >> 8);
        } else {
          *out++ = static_cast<std::uint8_t>(v + 0.5);
        }
      }
    }
    return out;
  }

  std::size_t LineBytes() const {
    const int channels = m_window.bytesPerPixel == 3 ? 3 : 1;
    return m_elements.size() * static_cast<std::size_t>(channels * m_bytesPerSample);
  }

  // The line's pixels: the Control RAM's selected sensor pixels camera by camera, or,
  // without one, the window's row of the sheet.
  void Plan() {
    PlanElements();
    // Where each camera's run of elements ends, for a line that keeps a standing
    // camera's bytes.
    for (std::size_t end = m_elements.size(); end > 0;) {
      std::size_t first = end - 1;
      while (first > 0 && m_elements[first - 1].camera == m_elements[end - 1].camera) --first;
      for (std::size_t i = first; i < end; ++i) m_elements[i].runEnd = end;
      end = first;
    }
  }

  void PlanElements() {
    m_elements.clear();
    m_builtLine = -1;
    m_standing.Forget();
    m_levelsFrom.fill({});
    const int cameras = static_cast<int>(m_truth.cameras.size());
    const auto column = [&](double inch) { return SheetColumn(*m_sheet, m_sheetMarginInch, inch); };
    m_yShift.assign(static_cast<std::size_t>(cameras), 0.0);
    if (m_controlRam.empty()) {
      for (int i = 0; i < m_window.pixels; ++i) {
        Element e;
        const double inch = (m_window.left + i) / static_cast<double>(m_window.dpiX);
        e.camera = std::clamp(static_cast<int>(inch / m_widthInch * cameras), 0, cameras - 1);
        e.pixel = i;
        e.odd = i & 1;
        e.sheetInch = inch;
        e.sheetX = column(inch);
        m_elements.push_back(e);
      }
      return;
    }
    if (m_plan.dpi != m_modeDpi) m_plan = PlanFor(m_model, m_truth, m_modeDpi);
    // A sensor that clocks out a camera's odd pixels before its even ones has its Control
    // RAM region in that order: the odd half, then the even half from byte L / 2 + X - 1
    // (L the region's bytes without the X extra ones).
    int extraBits = 0;
    const eOddEvenPixels order = m_model.OddEvenPixelRearrangeNeeded(
        m_modeDpi, m_window.bytesPerPixel == 3 ? eColorTone : eGrayTone, &extraBits);
    const bool oddEven = order == eOE_PerCamera;
    for (const auto& [board, bits] : m_controlRam) {
      const int camera = std::min(board, cameras - 1);
      const SensorPlan::Camera& sensor = m_plan.cameras[static_cast<std::size_t>(camera)];
      const auto& truth = m_truth.cameras[static_cast<std::size_t>(camera)];
      const long extra = oddEven ? extraBits / 8 : 0;
      const long half = static_cast<long>(bits.size()) - extra;
      const long evenFrom = half - half / 2 + extra - 1;
      // The delayed row is the one the paper reaches first (the engine holds its lines
      // back): the other row sees each line of the sheet the delay later.
      m_yShift[static_cast<std::size_t>(camera)] = truth.verticalMm / 25.4 + (sensor.delayed ? 0.0 : m_plan.delayInch);
      for (std::size_t byte = 0; byte < bits.size(); ++byte) {
        if (bits[byte] == 0) continue;
        for (int bit = 0; bit < 8; ++bit) {
          if ((bits[byte] >> bit & 1) == 0) continue;
          Element e;
          e.camera = camera;
          const long j = static_cast<long>(byte * 8) + bit;
          if (order == eOE_PerSegment) {
            // Bits outside the slots (the host's padding pixels) are sent too, as dark.
            e.pixel = PerSegmentPosition(byte, bit, sensor.segmentPositions).value_or(-1);
          } else if (!oddEven) {
            e.pixel = static_cast<int>(j);
          } else if (static_cast<long>(byte) < evenFrom) {
            e.pixel = static_cast<int>(2 * j + 1);
          } else {
            e.pixel = static_cast<int>(2 * (j - 8 * evenFrom));
          }
          // A sensor clocked out in an odd/even order (per camera or per segment) has its odd
          // positions on the odd channel. A CCD camera read in sensor order alternates from
          // its first position on, which is its pixel 1 and odd: a Harlo's 600 dpi line
          // starts at position 12, pixel 13, on the odd channel, as the host's gain/offset
          // loop takes a Harlo camera's first pixel (it does not learn the phase there). The
          // CIS cameras keep the parity of their positions: their host learns the phase.
          e.odd = order != eOE_None || !sensor.segments.empty() ? e.pixel & 1 : (e.pixel & 1) == 0;
          const std::optional<int> position = e.pixel >= 0 ? RealPixel(sensor, e.pixel) : std::nullopt;
          const int real = position.value_or(-1);
          if (!position || In(sensor.dark, real)) {
            e.sees = Sees::kDark;
          } else if (In(sensor.black, real)) {
            e.sees = Sees::kBlack;
          } else if (In(sensor.white, real)) {
            e.sees = Sees::kWhite;
          } else {
            for (std::size_t k = 0; k < sensor.plates.size(); ++k)
              if (sensor.plates[k].Reflectance(real)) {
                e.sees = Sees::kKPlate;
                e.plate = static_cast<int>(k);
                e.real = real;
              }
          }
          e.sheetInch = sensor.SheetInch(real, truth.lensStretch, m_plan.dpi);
          e.sheetX = column(e.sheetInch);
          m_elements.push_back(e);
        }
      }
    }
  }

  // What a K-plate pixel shows, its camera's row `heightMm` off the plates' reference.
  double KPlate(const Element& e, int colour, double heightMm) const {
    const SensorPlan::Camera& sensor = m_plan.cameras[static_cast<std::size_t>(e.camera)];
    return sensor.plates[static_cast<std::size_t>(e.plate)].Reflectance(e.real, heightMm, colour).value_or(kKPlateWhite);
  }

  // Line `line` of the scan into m_line: every element's samples through the front end.
  // A sample's level before its noise is kept from the line before while its camera sees
  // what it saw then (the same row of the drawn sheet and of the colour target, the same
  // strip and K-plate height, no mark): the sheet is drawn at 100 dpi, so several lines
  // of a scan see each of its rows, and working a level out was most of a whole run's
  // time. The noise is each line's own.
  void BuildLine(std::int64_t line, int channels) {
    const std::size_t lineBytes = LineBytes();
    m_line.resize(lineBytes);
    const DrawnSheet& sheet = *m_sheet;
    // A continuous scan reads with the paper standing: every line sees the row under the
    // cameras (where an absolute move holds the sheet, that row); a scan of a length feeds
    // the sheet line by line.
    const double lineInch = m_window.lines == kEndless
                                ? (m_heldAt >= 0 ? m_heldAt : m_window.top / m_window.dpiY)
                                : (m_window.top + static_cast<double>(line)) / m_window.dpiY +
                                      (m_onStrip ? ModelPreLineStrip::kStartInch : 0.0);
    double rowInch[8] = {};
    double kPlateMm[8] = {};  // each camera's row against the K-plates' reference height
    std::uint8_t* out = m_line.data();
    const double pixelInch = m_controlRam.empty() ? 1.0 / m_window.dpiX : m_plan.pixelInch;
    // The sheet that passes a pixel while it collects one line: a line's height of the
    // transport, none while the paper stands in a continuous scan (its pixel's own height).
    const double sweptInch = m_window.lines == kEndless ? pixelInch : std::max(pixelInch, 1.0 / m_window.dpiY);
    // The sheet row each camera sees, by its delay.
    const std::uint8_t* rowOf[8] = {};
    const int cameras = static_cast<int>(m_truth.cameras.size());
    for (int c = 0; c < cameras && c < 8; ++c) {
      // The camera's motor has moved it up or down the page from the truth's place.
      const double movedMm = ModelStandingCameras::Drawn(m_motors.DisplacementMm(c), m_window.lines == kEndless);
      rowInch[c] = lineInch - m_yShift[static_cast<std::size_t>(c)] + movedMm / 25.4;
      const auto y = static_cast<std::int64_t>(std::floor(rowInch[c] * sheet.dpi));
      rowOf[c] = y >= 0 && y < sheet.height ? &sheet.rgb[static_cast<std::size_t>(y * sheet.width * 3)] : nullptr;
      kPlateMm[c] = movedMm - m_truth.cameras[static_cast<std::size_t>(c)].verticalMm;
    }
    // The marks that cross each camera's row; most rows cross none, and a line has tens of
    // thousands of samples.
    enum : std::uint8_t { kMarks = 1, kAlignment = 2, kRuler = 4, kDiagonals = 8 };
    std::uint8_t touches[8] = {};
    for (int c = 0; c < cameras && c < 8; ++c) {
      const double y = rowInch[c];
      touches[c] = static_cast<std::uint8_t>((m_marks.Touches(y, pixelInch) ? kMarks : 0) |
                                             (m_alignment.Touches(y) ? kAlignment : 0) |
                                             (m_ruler.Touches(y, pixelInch) ? kRuler : 0) |
                                             (m_diagonals.Touches(y, pixelInch) ? kDiagonals : 0));
    }
    const ModelColourTarget* target = m_colourTarget.get();
    const bool onStrip = m_onStrip;
    // What the strip shows each camera: to its reference pixels (black and white) and to
    // the others.
    std::optional<double> stripOf[8][2];
    static constexpr std::optional<double> kNoStrip;
    if (onStrip)
      for (int c = 0; c < cameras && c < 8; ++c)
        for (int reference = 0; reference < 2; ++reference)
          stripOf[c][reference] = m_preLines.Reflectance(rowInch[c], reference != 0);
    // Which cameras see what they saw on the line the levels were kept from. The sheet and
    // the target are the camera's for its life; a new plan or front end forgets them all.
    const std::size_t count = m_elements.size();
    if (m_levels.size() != count * static_cast<std::size_t>(channels) || m_levelsChannels != channels) {
      m_levels.resize(count * static_cast<std::size_t>(channels));
      m_levelsChannels = channels;
      m_levelsFrom.fill({});
    }
    std::array<bool, 8> kept{};
    for (int c = 0; c < cameras && c < 8; ++c) {
      const SeenRow seen{.valid = touches[c] == 0,
                         .row = rowOf[c],
                         .targetRow = target != nullptr ? target->Row(rowInch[c]) : -1,
                         .strip = {stripOf[c][0], stripOf[c][1]},
                         .kPlateMm = kPlateMm[c]};
      SeenRow& from = m_levelsFrom[static_cast<std::size_t>(c)];
      kept[static_cast<std::size_t>(c)] = seen.valid && from == seen && m_keepLevels.load(std::memory_order_relaxed);
      from = seen;
    }
    // A camera standing in a continuous scan sends the line it sent before.
    const std::array<bool, 8> standing =
        m_standing.Begin(m_window.lines == kEndless, rowInch, lineBytes, m_slope, m_offset);
    const std::uint32_t lineHash = LineHash(static_cast<std::uint32_t>(line));
    // The loop's constants held apart from the members: the bytes it writes could alias
    // them, and the compiler would read them again after every byte.
    const Element* elements = m_elements.data();
    double* levels = m_levels.data();
    const int bytesPerSample = m_bytesPerSample;
    const std::size_t elementBytes = static_cast<std::size_t>(channels * bytesPerSample);
    const double* frontEndOffset = m_offset.data();
    const double* frontEndSlope = m_slope.data();
    const std::array<double, 9> distortion = m_truth.colourDistortion;
    for (std::size_t first = 0; first < count;) {
      const int camera = elements[first].camera;
      const std::size_t end = elements[first].runEnd;  // one past the camera's run
      if (camera < 8 && standing[static_cast<std::size_t>(camera)]) {
        // The camera's run of pixels keeps its bytes of the last line.
        out += (end - first) * elementBytes;
        first = end;
        continue;
      }
      const bool afresh = camera >= 8 || !kept[static_cast<std::size_t>(camera)];
      for (std::size_t i = first; afresh && i < end; ++i) {
        const Element& e = elements[i];
        double* level = levels + i * static_cast<std::size_t>(channels);
        // What the element sees is the same for each of its colours: the strip, or the
        // sheet's colour under it.
        const int reference = e.sees == Sees::kBlack || e.sees == Sees::kWhite ? 1 : 0;
        const std::optional<double>& strip =
            onStrip && e.camera < 8 && e.sees != Sees::kDark ? stripOf[e.camera][reference] : kNoStrip;
        const Sees sees = strip ? Sees::kStrip : e.sees;
        const std::uint8_t* rgb = nullptr;
        if (sees == Sees::kSheet) {
          const std::uint8_t* row = e.camera < 8 ? rowOf[e.camera] : nullptr;
          rgb = ModelSheetColour(target, row != nullptr && e.sheetX >= 0 ? &row[3 * e.sheetX] : nullptr, e.sheetInch,
                                 e.camera < 8 ? rowInch[e.camera] : lineInch);
        }
        for (int ch = 0; ch < channels; ++ch) {
          const int colour = channels == 3 ? ch : 3;
          const int lit = colour == 3 ? 1 : colour;
          double r = 0.0;
          switch (sees) {
            case Sees::kStrip: r = strip.value_or(0.0); break;
            case Sees::kDark: r = 0.0; break;
            case Sees::kBlack: r = 0.03; break;
            case Sees::kWhite: r = 0.90; break;
            case Sees::kKPlate: r = KPlate(e, lit, kPlateMm[std::min(e.camera, 7)]); break;
            case Sees::kSheet: {
              r = ModelChannelLevel(distortion, rgb, sheet.paper, lit) / 255.0;
              if (e.camera < 8) {
                const std::uint8_t touch = touches[e.camera];
                const double y = rowInch[e.camera], black = kBlackLevel / 255.0;
                if (touch & kMarks) r = m_marks.Darken(r, black, e.sheetInch, y, lit, pixelInch);
                if (touch & kAlignment) r = m_alignment.Darken(r, black, e.sheetInch, y, pixelInch, sweptInch);
                if (touch & kRuler) r = m_ruler.Darken(r, black, e.sheetInch, y, pixelInch);
                if (touch & kDiagonals) r = m_diagonals.Darken(r, black, e.sheetInch, y, pixelInch);
              }
              break;
            }
          }
          const std::size_t f = static_cast<std::size_t>((e.camera * 4 + colour) * 2 + e.odd);
          level[ch] = frontEndOffset[f] + frontEndSlope[f] * r;
        }
      }
      // Each sample's level with the line's noise, as bytes.
      const double* from = levels + first * static_cast<std::size_t>(channels);
      if (channels == 3)
        out = bytesPerSample == 2 ? AddNoise<3, 2>(from, first, end, lineHash, out)
                                  : AddNoise<3, 1>(from, first, end, lineHash, out);
      else
        out = bytesPerSample == 2 ? AddNoise<1, 2>(from, first, end, lineHash, out)
                                  : AddNoise<1, 1>(from, first, end, lineHash, out);
      first = end;
    }
    m_builtLine = line;
  }

  ModelCameraMotors& m_motors;
  const ModelMechanicalMarks& m_marks;
  ModelRuler m_ruler;
  ModelPreLineStrip m_preLines;
  bool m_onStrip = false;  // the scan starts on the pre-line strip
  double m_heldAt = -1.0;  // inches down the sheet, -1: not held
  std::shared_ptr<const DrawnSheet> m_sheet;
  std::uint8_t m_paddingByte;
  const CalibrationScannerTruth& m_truth;
  CConfMgr& m_model;
  std::function<void(bool)> m_scanning;
  std::shared_ptr<CalibrationOpticsModel> m_frontEnd;
  std::mutex m_mutex;
  RawWindow m_window;
  bool m_bWindow = false;
  int m_bytesPerSample = 1;
  int m_modeDpi = 600;
  double m_widthInch = 1.0;
  double m_sheetMarginInch = 0.0;  // the sheet's width past each edge of the scan width
  std::map<int, Bytes> m_controlRam;  // board: its bitmap
  SensorPlan m_plan;
  std::vector<Element> m_elements;
  std::vector<double> m_yShift;           // per camera, inches
  std::vector<double> m_slope, m_offset;  // per camera, colour and parity
  Bytes m_line;
  std::int64_t m_builtLine = -1;
  // What a camera's samples saw on the line their levels before the noise were kept from.
  struct SeenRow {
    bool valid = false;  // no mark crossed it
    const std::uint8_t* row = nullptr;
    std::int64_t targetRow = -1;
    std::optional<double> strip[2];
    double kPlateMm = 0.0;
    bool operator==(const SeenRow&) const = default;
  };
  std::atomic<bool> m_keepLevels{true};
  std::vector<double> m_levels;  // per element and channel
  std::array<SeenRow, 8> m_levelsFrom{};
  int m_levelsChannels = 0;
  ModelStandingCameras m_standing;
  std::size_t m_at = 0;
  bool m_ended = false;
  bool m_noSheet = false;
  int m_deadCamera = -1;

 public:
  void SetWidth(double inch, double sheetMarginInch) {
    m_widthInch = inch;
    m_sheetMarginInch = sheetMarginInch;
  }
  void SetAlignmentMarks(const ModelAlignmentMarks& marks) { m_alignment = marks; }
  void SetRuler(const ModelRuler& ruler) { m_ruler = ruler; }
  void SetPreLineStrip(const ModelPreLineStrip& strip) { m_preLines = strip; }
  void SetStitchingDiagonals(ModelStitchingDiagonals diagonals) { m_diagonals = std::move(diagonals); }
  void SetColourTarget(std::shared_ptr<const ModelColourTarget> target) { m_colourTarget = std::move(target); }
  void KeepLevels(bool keep) { m_keepLevels.store(keep, std::memory_order_relaxed); }
  void FollowFrontEndWords(const CalibrationOpticsModel::FrontEndWords& words) {
    m_frontEnd->FollowGainOffsetWords(true, words);
  }

 private:
  std::shared_ptr<const ModelColourTarget> m_colourTarget;
  ModelAlignmentMarks m_alignment;
  ModelStitchingDiagonals m_diagonals;
};

// ---- The drawn sheets, shared by every model of a family ----

namespace {

// The family's calibration sheet at kSheetDpi: white paper, the black patch, the bar code
// in the last camera's strip (where the reader scans), as the sheet layout places them;
// the sheet reaches SheetMarginInch past each edge of the scan width.
DrawnSheet DrawSheet(int family, double widthInch, int cameras, ModelSheet kind) {
  SheetSetup layout;
  layout.SelectFamily(family);
  const double heightInch = layout.m_SlantedLines.m_dY + layout.m_SlantedLines.m_dHeight + 1.0;
  const double margin = SheetMarginInch(family);
  CPicture picture;
  picture.MakePic(kSheetDpi, widthInch + 2 * margin, heightInch, PIC_RGB, kPaperLevel, kPaperLevel, kPaperLevel);
  picture.Rectangle(0.0, layout.m_BlackPatch.m_dY, widthInch + 2 * margin, layout.m_BlackPatch.m_dHeight, kBlackLevel,
                    kBlackLevel, kBlackLevel);
  const int identity = kind == ModelSheet::kOtherFamily ? (family == 28 ? 12 : 28) : family;
  BarCodeSheet code;
  code.resolution = kSheetDpi;
  code.paper = kPaperLevel;
  code.ink = 30;
  CPicture bar;
  DrawBarCodeSheet(code, SheetIdentity(identity), bar);
  const double stripLeft = (cameras - 1) * widthInch / cameras;
  // Clear of the strip's seam, which an uncalibrated scanner does not stitch yet.
  const int left = static_cast<int>((margin + stripLeft + 2.5) * kSheetDpi);
  const int top = static_cast<int>(layout.m_BarCode.m_dY * kSheetDpi);
  for (int y = 0; y < bar.m_iHeight; ++y)
    for (int x = 0; x < bar.m_iWidth; ++x) {
      const std::uint8_t g = static_cast<std::uint8_t>(bar.GetPixelColorValue(x, y, 0));
      picture.SetPixel(left + x, top + y, g, g, g);
    }
  DrawnSheet sheet;
  sheet.dpi = kSheetDpi;
  sheet.width = picture.m_iWidth;
  sheet.height = picture.m_iHeight;
  sheet.rgb.assign(picture.Data(), picture.Data() + static_cast<std::size_t>(sheet.width) * sheet.height * 3);
  if (kind == ModelSheet::kUpsideDown) {
    // Turned by 180 degrees: the pixel order reversed, each pixel's colours kept.
    const std::size_t n = sheet.rgb.size() / 3;
    for (std::size_t i = 0; i < n / 2; ++i)
      for (int c = 0; c < 3; ++c) std::swap(sheet.rgb[3 * i + c], sheet.rgb[3 * (n - 1 - i) + c]);
  }
  sheet.paper = kPaperLevel;
  return sheet;
}

std::shared_ptr<const DrawnSheet> SharedSheet(int family, double widthInch, int cameras, ModelSheet kind) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, std::shared_ptr<const DrawnSheet>> sheets;
  std::lock_guard<std::mutex> hold(lock);
  auto& sheet = sheets[{family, static_cast<int>(kind)}];
  if (!sheet) sheet = std::make_shared<const DrawnSheet>(DrawSheet(family, widthInch, cameras, kind));
  return sheet;
}

// How much further apart than the resolution's pitch a design's sensor has its pixels: the
// sensor correction the host's engine applies to the design's scanner type (the first
// type's 0.157 %, none for the others), relative.
double SensorPitchExcess(CConfMgr& model) {
  CModeData mode;
  mode.SetScannerType(static_cast<eScannerType>(model.GetScannerType()));
  return mode.GetROHMFactor() / 100000.0;
}

// A front end each camera and colour differs in, as real ones do: gains within 10 %,
// offsets of a few levels, the light a little weaker in blue. Every other camera of a
// CCD family sees the page through a lens that stretches it by 0.1 %. A contact sensor
// has no such lens (its rod lenses image one to one, its pixels sit at the chips' pitch
// but for the gaps between chips); its cameras are stretched only as far as its chips'
// pitch is wider than the resolution's, by what the engine corrects for its scanner type
// (families 15 and 16: 0.157 %, some 7 px a camera at 600 dpi, which the engine inserts
// as whole pixels; drawn at the resolution's pitch, each inserted pixel was a whole-pixel
// jump of the 45° lines in a host's picture and every camera 0.157 % too wide).
CalibrationScannerTruth DefaultTruth(int cameras, CConfMgr& model, bool cis) {
  // The overlap the model's design gives at 600 dpi, a little different at each seam.
  const int nominal = model.GetStitchArea(600) > 0 ? model.GetStitchArea(600) : 40;
  // How many pixels at 600 dpi the design's image areas together reach past its scan width.
  const double width = model.m_dPhysicalScanWidth > 0 ? model.m_dPhysicalScanWidth : model.m_dMaxScanWidth;
  int spare = -static_cast<int>(width * 600);
  for (int c = 0, first = 0, last = -1, count = 0; c < cameras; ++c)
    if (model.GetAreaLayout(600, c, eIM, &first, &last, &count) && last >= first) spare += last - first + 1;
  CalibrationScannerTruth truth;
  for (int c = 0; c < cameras; ++c) {
    CalibrationScannerTruth::Camera camera;
    for (int k = 0; k < 3; ++k) {
      camera.gain[static_cast<std::size_t>(k)] = 0.92 + 0.03 * ((c + k) % 4);
      camera.offset[static_cast<std::size_t>(k)] = 3.0 + (c * 3 + k) % 5;
      camera.response[static_cast<std::size_t>(k)] = k == 2 ? 0.95 : 1.0;
    }
    camera.verticalMm = 0.1 * (c % 3);
    camera.lensStretch = cis ? SensorPitchExcess(model) : 0.001 * (c % 2);
    truth.cameras.push_back(camera);
  }
  // A CIS design's image areas join without overlap: its cameras overlap by what their
  // mounting adds, a few pixels (and a first-type sensor's wider pitch some 7 more), which
  // the stitch values take up. A CCD design whose image
  // areas reach well past its scan width (family 28: 36 inches seen by cameras laid out for
  // 42.75) has room for its overlaps: they stay within the scanner's stitch range (at most
  // the design's overlap) with what the lens stretch of the left camera adds (about 5 px on
  // cameras B and D). One whose image areas just cover its width (29 and 30: 42 and 60
  // inches to a few pixels) has none: its cameras meet as a CIS design's do, by a few
  // pixels either way that together leave the sheet's edges in the outer cameras' image
  // areas. Family 29's stitch area (125 px) is the random pixels' reach, not an overlap:
  // overlapping by nearly that much, its seams were measured beyond a stored stitch value's
  // range (986); with overlaps of 45 to 49 px every scan processed with the stored stitch
  // values began with dark pixels from beside camera A's image area.
  const bool roomy = !cis && spare >= (cameras - 1) * nominal;
  constexpr int kMounting[] = {2, -2, 4, -4};
  for (int s = 0; s + 1 < cameras; ++s) {
    truth.overlapPixels.push_back(cis ? 4 + 4 * (s % 3) : roomy ? nominal - 6 - 2 * (s % 3) : kMounting[s % 4]);
    truth.seamStepLines.push_back(0.5 * (s % 3));
  }
  truth.colourDistortion = {0.80, 0.12, 0.08, 0.10, 0.80, 0.10, 0.05, 0.15, 0.80};
  return truth;
}

}  // namespace

// ---- The model ----

struct CalibrationScannerModel::State {
  FakeNetworkScanner fake;
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::shared_ptr<ModelCamera> camera;
  std::unique_ptr<ModelCameraMotors> motors;
  ModelMechanicalMarks marks;
  Bytes status;
  double widthInch = 0.0;
  int cameras = 1;

  mutable std::mutex mutex;
  ModelSheet sheet = ModelSheet::kCalibration;
  std::uint8_t paper = kPaperReady;
  std::int64_t bootUntil = -1;
  int reboots = 0;
  int loads = 0, ejects = 0;
  ModelFault fault = ModelFault::kNone;
  bool dropped = false;
  std::map<std::string, Bytes> kept;
};

bool CalibrationScannerModelKnows(int family) {
  return IsSupported(family) && std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)) != nullptr;
}

CalibrationScannerModel::CalibrationScannerModel(int family, QX::IClock& clock)
    : m_family(family), m_clock(clock), m_state(std::make_unique<State>()) {
  State& s = *m_state;
  std::unique_ptr<CConfMgr> model(CreateConfMgrForFamily(family));
  s.cameras = std::max<int>(model->m_ucNrCam, 1);
  s.widthInch = model->m_dMaxScanWidth > 0 ? model->m_dMaxScanWidth : model->m_dPhysicalScanWidth;
  s.status.assign(kStatusBytes, 0);
  int got = 0;
  model->SIM_ScanRead(s.status.data(), static_cast<int>(s.status.size()), 0x80, 0, &got);
  s.status[kStatusBytes - 1] = 1;  // not in boot mode
  m_truth = DefaultTruth(s.cameras, *model, CalibrationSetup::FillAlignmentCalibration(family).has_value());
  s.motors = std::make_unique<ModelCameraMotors>(s.cameras, clock);
  s.marks = ModelMechanicalMarks::For(family);
  s.firmware = std::make_unique<SoftwareScannerFirmware>(s.fake, std::move(model), family);
  s.firmware->SetPageByte(0xC1, 8, 1);
  // The product name a host displays (page 0xC7, 32 bytes from byte 150) is the model's
  // own: the simulation's page names one product for every model.
  {
    constexpr std::size_t kNameAt = 150, kNameBytes = 32;
    const std::string name = s.firmware->Model().GetFamilyName();
    for (std::size_t i = 0; i < kNameBytes; ++i)
      s.firmware->SetPageByte(0xC7, kNameAt + i, static_cast<std::uint8_t>(i < name.size() ? name[i] : 0));
  }
  // A scan buffer that holds the calibration's widest lines (all sensor pixels of every
  // camera, colour, two bytes a sample) many times over, as the scanners have.
  s.firmware->SetPageBe32(0xC1, 24, 8u << 20);
  // A scanner whose highest mode always sends 16 bits a sample says it has 16-bit gray
  // and colour modes.
  if (s.firmware->Model().Get1200dpiIsAlways16bits()) {
    s.firmware->SetPageByte(0xC1, 133, static_cast<std::uint8_t>(s.firmware->Page(0xC1)[133] | 0x03));
    s.firmware->SetPageByte(0xC1, 134, static_cast<std::uint8_t>(s.firmware->Page(0xC1)[134] | 0x03));
  }
  if (const int type = ModelCisScannerType(family); type != 0)
    s.firmware->SetPageBe32(0xC1, 4, static_cast<std::uint32_t>(type));
  // The host's engine takes every modelled scanner's white profiles as 16-bit pixel gains
  // (4.12, unit 0x1000), and the page says so: without it the basic calibration sent 8-bit
  // white levels, which the engine read as gains of 12 and more: a CIS alignment's gray
  // scan came out black and white noise across the sheet's black line (884), a CCD lens
  // correction's scan of the ruler white throughout (992).
  s.firmware->SetPageByte(0xC6, 46, static_cast<std::uint8_t>(s.firmware->Page(0xC6)[46] | 1));
  ModelPreLineStrip::For(s.firmware->Model()).Describe(*s.firmware);
  FakeSpecialFlash* flash = &s.firmware->Flash();
  s.fake.SetHandler([this, flash](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    return Answer(cdb, *flash);
  });
  SetSheet(ModelSheet::kCalibration);
}

CalibrationScannerModel::~CalibrationScannerModel() {
  m_state->fake.Stop();
  m_state->fake.SetHandler(nullptr);
}

std::uint16_t CalibrationScannerModel::start() { return m_state->fake.Port(); }

void CalibrationScannerModel::stop() { m_state->fake.Stop(); }

void CalibrationScannerModel::SetSheet(ModelSheet sheet) {
  State& s = *m_state;
  const ModelSheet drawn = sheet == ModelSheet::kNone ? ModelSheet::kCalibration : sheet;
  auto camera = std::make_shared<ModelCamera>(SharedSheet(m_family, s.widthInch, s.cameras, drawn),
                                              s.firmware->Page(0xC1)[127], m_truth, s.firmware->Model(),
                                              [this](bool scanning) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->paper == kPaperReady || m_state->paper == kPaperScanning)
      m_state->paper = scanning ? kPaperScanning : kPaperReady;
  }, *s.motors, s.marks);
  if (ModelCisScannerType(m_family) != 0) camera->FollowFrontEndWords(ModelCisFrontEndWords(m_family));
  camera->SetNoSheet(sheet == ModelSheet::kNone);
  camera->SetWidth(s.widthInch, SheetMarginInch(m_family));
  camera->SetAlignmentMarks(ModelAlignmentMarks::For(m_family));
  camera->SetRuler(ModelRuler::For(m_family));
  camera->SetPreLineStrip(ModelPreLineStrip::For(s.firmware->Model()));
  if (s.marks.Has())
    camera->SetStitchingDiagonals(
        ModelStitchingDiagonals::For(m_family, SeamInches(PlanFor(s.firmware->Model(), m_truth, 600), m_truth)));
  // The upside-down sheet shows no colour target yet.
  if (drawn != ModelSheet::kUpsideDown)
    camera->SetColourTarget(ModelColourTarget::For(m_family, kPaperLevel, kBlackLevel));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sheet = sheet;
    s.paper = sheet == ModelSheet::kNone ? kPaperNone : kPaperReady;
    s.camera = camera;
  }
  s.fake.SetScanSource(camera);
}

CalibrationScannerModel::Paper CalibrationScannerModel::PaperState() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  switch (m_state->paper) {
    case kPaperReady: return Paper::kLoaded;
    case kPaperScanning: return Paper::kScanning;
    case kPaperEjected: return Paper::kEjected;
    case kPaperNone: return Paper::kNone;
    default: return Paper::kAtEnd;
  }
}

int CalibrationScannerModel::Loads() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->loads;
}

int CalibrationScannerModel::Ejects() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->ejects;
}

void CalibrationScannerModel::SetFault(ModelFault fault, int camera) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->fault = fault;
  if (fault == ModelFault::kDeadCamera) m_state->camera->SetDeadCamera(camera);
}

std::map<std::string, Bytes> CalibrationScannerModel::Snapshot() const {
  std::map<std::string, Bytes> all;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    all = m_state->kept;
  }
  for (int type = 0; type < 16; ++type)
    if (m_state->firmware->Flash().Has(type)) all["flash" + std::to_string(type)] = m_state->firmware->Flash().Get(type);
  return all;
}

FakeSpecialFlash& CalibrationScannerModel::Flash() { return m_state->firmware->Flash(); }

int CalibrationScannerModel::Reboots() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->reboots;
}

bool CalibrationScannerModel::Booting() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->bootUntil >= 0 && m_clock.NowMs() < m_state->bootUntil;
}

double CalibrationScannerModel::CameraDisplacementMm(int camera) const { return m_state->motors->DisplacementMm(camera); }
bool CalibrationScannerModel::CameraMotorRunning(int camera) const { return m_state->motors->Running(camera); }
void CalibrationScannerModel::SetCameraMotorSpeed(double mmPerSecond) { m_state->motors->SetSpeed(mmPerSecond); }
int CalibrationScannerModel::CameraImagePixels(int camera, int dpi) const {
  const SensorPlan plan = PlanFor(m_state->firmware->Model(), m_truth, dpi);
  if (camera < 0 || camera >= static_cast<int>(plan.cameras.size())) return 0;
  const SensorPlan::Camera& c = plan.cameras[static_cast<std::size_t>(camera)];
  return c.imLast - c.imFirst + 1;
}

bool CalibrationScannerModel::SeesTheSheet(int camera, int pixel, int dpi) const {
  const SensorPlan plan = PlanFor(m_state->firmware->Model(), m_truth, dpi);
  if (camera < 0 || camera >= static_cast<int>(plan.cameras.size())) return false;
  const double inch = plan.cameras[static_cast<std::size_t>(camera)].SheetInch(
      pixel, m_truth.cameras[static_cast<std::size_t>(camera)].lensStretch, dpi);
  const auto sheet = SharedSheet(m_family, m_state->widthInch, m_state->cameras, ModelSheet::kCalibration);
  return SheetColumn(*sheet, SheetMarginInch(m_family), inch) >= 0;
}

std::vector<double> CalibrationScannerModel::JoinsInch() const {
  return SeamInches(PlanFor(m_state->firmware->Model(), m_truth, 600), m_truth);
}

std::vector<std::array<double, 2>> CalibrationScannerModel::GrayPatchesInch(double& halfInch) const {
  const std::shared_ptr<const ModelColourTarget> target = ModelColourTarget::For(m_family, kPaperLevel, kBlackLevel);
  halfInch = 0.0;
  return target ? target->GrayPatchesInch(halfInch) : std::vector<std::array<double, 2>>{};
}

double CalibrationScannerModel::CameraLevel(int camera, int colour, double reflectance) const {
  if (camera < 0 || camera >= static_cast<int>(m_truth.cameras.size()) || colour < 0 || colour > 3) return 0.0;
  std::shared_ptr<ModelCamera> now;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    now = m_state->camera;
  }
  return now->Level(camera, colour, reflectance);
}

int CalibrationScannerModel::KPlateEdge(int side, int dpi) const {
  const SensorPlan plan = PlanFor(m_state->firmware->Model(), m_truth, dpi);
  const SensorPlan::Camera& c = side == 0 ? plan.cameras.front() : plan.cameras.back();
  for (const ModelKPlate& plate : c.plates)
    if ((plate.EdgeNextToPlate() < c.imFirst) == (side == 0)) return plate.EdgeNextToPlate();
  return -1;
}

double CalibrationScannerModel::KPlateLevel(int side, int colour, int dpi, int first, int last) const {
  const SensorPlan plan = PlanFor(m_state->firmware->Model(), m_truth, dpi);
  const int camera = side == 0 ? 0 : static_cast<int>(plan.cameras.size()) - 1;
  const SensorPlan::Camera& c = plan.cameras[static_cast<std::size_t>(camera)];
  double sum = 0.0;
  int count = 0;
  // Where the camera's row stands against the plates' reference height now.
  const double heightMm =
      CameraDisplacementMm(camera) - m_truth.cameras[static_cast<std::size_t>(camera)].verticalMm;
  for (int pixel = first; pixel <= last; ++pixel)
    for (const ModelKPlate& plate : c.plates)
      if (const std::optional<double> r = plate.Reflectance(pixel, heightMm, colour == 3 ? 1 : colour)) {
        sum += CameraLevel(camera, colour, *r);
        ++count;
        break;
      }
  return count > 0 ? sum / count : -1.0;
}

void CalibrationScannerModel::DrawEveryLineAfresh(bool afresh) {
  std::shared_ptr<ModelCamera> now;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    now = m_state->camera;
  }
  now->KeepLevels(!afresh);
}

int CalibrationScannerModel::Reserved() const { return m_state->firmware->Reserves() - m_state->firmware->Releases(); }

FakeNetworkScanner& CalibrationScannerModel::Fake() { return m_state->fake; }
SoftwareScannerFirmware& CalibrationScannerModel::Firmware() { return *m_state->firmware; }

std::optional<FakeReply> CalibrationScannerModel::Answer(const std::array<std::uint8_t, 16>& cdb,
                                                         FakeSpecialFlash& flash) {
  State& s = *m_state;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dropped) return FakeReply{Close()};
    if (s.fault == ModelFault::kDropConnection) {
      s.dropped = true;
      return FakeReply{Close()};
    }
  }
  if (std::optional<FakeReply> own = flash.Answer(cdb)) return own;
  const std::uint8_t op = cdb[0];
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int64_t now = m_clock.NowMs();
  const bool booting = s.bootUntil >= 0 && now < s.bootUntil;
  if (op == kRead && cdb[2] == kStatusType) {
    Bytes status = s.status;
    status[0] = booting ? kModeBooting : kModeReady;
    status[1] = s.paper;
    return PaddedDataIn(std::move(status), CdbNumber(&cdb[6], 3));
  }
  if (op == kSendDiagnostic) {
    // Exit of the test mode (a warm reboot) or a cold reboot: the boot mode for a while.
    const std::uint32_t count = CdbNumber(&cdb[3], 2);
    return FakeReply{Send(StatusBlock()), ReceiveThen(count, [this, now](const Bytes& page) {
                       const bool warm = page.size() >= 5 && page[0] == 0 && page[1] == 0 && page[3] == 1 && page[4] == 1;
                       const bool cold = page.size() >= 2 && page[0] == 0 && page[1] == 3;
                       if (warm || cold) {
                         std::lock_guard<std::mutex> inner(m_state->mutex);
                         m_state->bootUntil = now + kBootMs;
                         ++m_state->reboots;
                       }
                       return StatusBlock();
                     })};
  }
  if (op == kObjectPosition) {
    if (s.sheet == ModelSheet::kNone) return FakeReply{Send(StatusBlock(2, 2, 0x3A00))};
    if (cdb[1] == 0) {
      s.paper = kPaperEjected;
      ++s.ejects;
    } else if (cdb[1] == 1) {
      s.paper = kPaperReady;
      ++s.loads;
    }
    return FakeReply{Send(StatusBlock())};
  }
  if (op == kSend && cdb[2] == kStatusType) {
    if (s.paper == kPaperScanning) s.paper = kPaperReady;
    return std::nullopt;
  }
  // The light profiles' store with its time stamp: the firmware answers the stamp as its
  // own from then on (READ 0xFD/5), as the fake keeps it.
  if (op == kSend && cdb[2] == kCalibrationType && CdbNumber(&cdb[4], 2) == kStoreWithTimeStamp) return std::nullopt;
  if (op == kWriteBuffer || (op == kSend && cdb[2] != kMotorType)) {
    // What the host stores is kept, as the firmware keeps it, and read back as written.
    const std::string key = op == kWriteBuffer ? Key('B', &cdb[2], 4) : Key('S', &cdb[2], 1) + Key(':', &cdb[4], 2);
    const std::uint32_t count = op == kWriteBuffer ? CdbNumber(&cdb[6], 3) : CdbNumber(&cdb[7], 2);
    if (count == 0) return std::nullopt;
    return FakeReply{Send(StatusBlock()), ReceiveThen(count, [this, key](const Bytes& data) {
                       std::lock_guard<std::mutex> inner(m_state->mutex);
                       m_state->kept[key] = data;
                       return StatusBlock();
                     })};
  }
  // The light buffer reads back what the cameras work with, whichever of its two offsets
  // it was written at (1 also stores it), and before any write their default currents; the
  // analogue gain/offset, never written at the offset read, reads the cameras' own values
  // from its start, as the firmware answers them. A host that keeps them before it changes
  // them gets back what it found.
  const bool lightBuffer = op == kReadBuffer && cdb[2] == kLightBufferId && CdbNumber(&cdb[3], 3) <= 1;
  if (lightBuffer && s.camera != nullptr) {
    return PaddedDataIn(s.camera->FrontEnd().StoredLight(), CdbNumber(&cdb[6], 3));
  }
  if (op == kReadBuffer || op == kRead) {
    const std::string key = op == kReadBuffer ? Key('B', &cdb[2], 4) : Key('S', &cdb[2], 1) + Key(':', &cdb[4], 2);
    const bool gainOffsetUnwritten = op == kReadBuffer && cdb[2] == nsTAVI::kBufferAnalogGainOffset &&
                                     CdbNumber(&cdb[3], 3) == 0 && s.kept.count(key) == 0;
    if (gainOffsetUnwritten && s.camera != nullptr) {
      const Bytes own = s.camera->FrontEnd().GainOffsetBuffer(s.cameras);
      if (!own.empty()) return PaddedDataIn(own, CdbNumber(&cdb[6], 3));
    }
    const auto it = s.kept.find(key);
    if (it != s.kept.end()) return PaddedDataIn(it->second, CdbNumber(&cdb[6], 3));
    // The firmware holds every setting it is asked for: one never written reads as
    // zeros. What the firmware describes itself with (the design buffers, the image, the
    // line counts, the calibration time stamp) is the fake's own.
    const bool design = op == kReadBuffer && s.firmware->HasBuffer(cdb[2]);
    const bool own = op == kRead && (cdb[2] == 0x00 || cdb[2] == 0xFF || (cdb[2] == 0xFD && CdbNumber(&cdb[4], 2) == 5));
    if (!design && !own) return PaddedDataIn(Bytes(), CdbNumber(&cdb[6], 3));
  }
  return std::nullopt;
}

}  // namespace qx::testing
