/*
 * Computes scan lines for the calibration tests from a layout of cameras, their gains, offsets and
 * light, and serves them to the fake scanner. Observe turns the commands the fake receives into
 * state (window, light, front-end words, motors), and Read then builds lines from that state
 * through LineInto and LevelAt. The state is shared under m_mutex, which is not recursive, so
 * LineInto, MoveMotors and MotorCommand expect the caller to hold it, while PublishLightBuffer
 * takes it itself. A scan needs a SET WINDOW for its colour mode and length and a SCAN to reset
 * the line count before its reads.
 */
#include "testing/calibration_optics_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "command/gain_offset_record.h"
#include "command/set_window_parms.h"

namespace qx::testing {

namespace {

constexpr std::uint8_t kLightBuffer = 24;
constexpr std::uint8_t kLiveLightBuffer = 28;
constexpr std::uint8_t kLiveLevelBuffer = 27;
constexpr int kDefaultCurrent = 128;

int Be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

}  // namespace

// Works backwards from the bar's end, with integer division for the patch widths. For 1000 pixels
// at 300 dpi the white patch is [915, 990), the black patch [885, 915), and the paper ends at 885.
OpticsCameraLayout StandardCameraLayout(int pixels, int dpi, bool blackPatch) {
  OpticsCameraLayout l;
  l.pixels = pixels;
  l.whiteEnd = pixels - 10;
  l.whiteFirst = l.whiteEnd - dpi / 4;
  if (blackPatch) {
    l.blackEnd = l.whiteFirst;
    l.blackFirst = l.blackEnd - dpi / 10;
    l.usableEnd = l.blackFirst;
  } else {
    l.usableEnd = l.whiteFirst;
  }
  return l;
}

// Each camera's first column is the sum of the widths before it: cameras of 1000 and 1200 pixels
// start at 0 and 1000, and the line is 2200 pixels wide. Eight cameras is the limit because the
// stored light buffer has 64 bytes at 8 a camera; 0xFFFF pixels is the limit because the counts
// are sent as two bytes.
CalibrationOpticsModel::CalibrationOpticsModel(std::vector<OpticsCameraLayout> cameras, std::uint64_t seed)
    : m_cameras(std::move(cameras)), m_random(seed) {
  if (m_cameras.empty() || m_cameras.size() > 8) throw std::invalid_argument("optics model: 1 to 8 cameras");
  for (const OpticsCameraLayout& c : m_cameras) {
    if (c.pixels < 1 || c.pixels > 0xFFFF) throw std::invalid_argument("optics model: camera pixels");
    m_first.push_back(m_width);
    m_width += c.pixels;
  }
  const std::size_t n = m_cameras.size() * kColours;
  m_channels.resize(n);
  m_current.assign(n, kDefaultCurrent);
  m_level.assign(n, 255);
  for (std::size_t c = 0; c < m_cameras.size(); ++c) {
    // Only the low byte of each big-endian word is written, which is enough for 128. The words
    // must agree with m_current, so that a read back before the first write shows the currents in
    // use.
    for (int k = 0; k < 3; ++k) m_storedLight[8 * c + 2 * static_cast<std::size_t>(k) + 1] = kDefaultCurrent;
  }
}

// Channels lie four to a camera, so camera 2, green is entry 9. A bad camera or colour throws
// std::out_of_range; in the setters the lock guard then releases the mutex.
std::size_t CalibrationOpticsModel::Index(int camera, int colour) const {
  if (camera < 0 || camera >= Cameras() || colour < 0 || colour >= kColours) {
    throw std::out_of_range("optics model: camera or colour");
  }
  return static_cast<std::size_t>(camera * kColours + colour);
}

void CalibrationOpticsModel::SetGain(int camera, int colour, int parity, double gain) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Masking the parity lets a caller pass a pixel number as well as 0 or 1.
  m_channels[Index(camera, colour)].gain[parity & 1] = gain;
}
void CalibrationOpticsModel::SetOffset(int camera, int colour, int parity, double offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_channels[Index(camera, colour)].offset[parity & 1] = offset;
}
void CalibrationOpticsModel::SetCurrent(int camera, int colour, int current) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_current[Index(camera, colour)] = current;
}
void CalibrationOpticsModel::SetLightLevel(int camera, int colour, int level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_level[Index(camera, colour)] = level;
}
int CalibrationOpticsModel::Current(int camera, int colour) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_current[Index(camera, colour)];
}
void CalibrationOpticsModel::SetLampOff(bool off) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lampOff = off;
}
void CalibrationOpticsModel::SetNoise(double sigma) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_noise = sigma;
}
void CalibrationOpticsModel::SetReflectance(const OpticsReflectance& r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reflectance = r;
}
void CalibrationOpticsModel::FollowFrontEnd(bool on) {
  // The first three values are gain per word, offset per word and offset at word zero, with the
  // gain at zero left at 0. Gain code 160 therefore gives 1.0, and offset code 48 gives -12 + 48 x
  // 0.25 = 0.
  FollowGainOffsetWords(on, FrontEndWords{1.0 / 160.0, 0.25, -12.0, false});
}
void CalibrationOpticsModel::SetScanLines(int lines) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Zero hands the length back to the window; any other value overrides it, with -1 serving lines
  // without end.
  m_fixedLines = lines;
}
void CalibrationOpticsModel::QueueShortRead(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shortReads.push_back(bytes);
}
bool CalibrationOpticsModel::Rgb() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rgb;
}
int CalibrationOpticsModel::LinesServed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_served;
}
void CalibrationOpticsModel::SetLightBufferHoldsLevels(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_levelsInLightBuffer = on;
}
void CalibrationOpticsModel::SetCameraCountsInBytes(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_countsInBytes = on;
}
int CalibrationOpticsModel::LightLevel(int camera, int colour) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_level[Index(camera, colour)];
}
Bytes CalibrationOpticsModel::StoredLight() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_storedLight;
}

// The inverse of the gain/offset branch in Observe, rounding to the nearest word. With the default
// words, a gain of 1.0 becomes word 100 and an offset of 4 becomes (4 + 50) / 0.5 = 108. Records
// of cameras the model does not have stay zero. The scales per word are divisors here and must not
// be zero.
Bytes CalibrationOpticsModel::GainOffsetBuffer(int cameras) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_followGainOffset || cameras < 1) return {};
  Bytes data(static_cast<std::size_t>(cameras) * nsTAVI::kGainOffsetBytesPerCamera, 0);
  const auto word = [](double value) { return static_cast<std::int16_t>(std::lround(value)); };
  for (int c = 0; c < std::min(cameras, Cameras()); ++c) {
    for (int k = 0; k < kColours; ++k) {
      const Channel& ch = m_channels[Index(c, k)];
      nsTAVI::GainOffsetRecord r;
      r.evenGain = word((ch.gain[0] - m_words.gainAtZero) / m_words.gainPerWord);
      r.oddGain = word((ch.gain[1] - m_words.gainAtZero) / m_words.gainPerWord);
      r.evenOffset = word((ch.offset[0] - m_words.offsetAtZero) / m_words.offsetPerWord);
      r.oddOffset = word((ch.offset[1] - m_words.offsetAtZero) / m_words.offsetPerWord);
      nsTAVI::WriteGainOffsetRecord(r, &data[nsTAVI::GainOffsetRecordAt(cameras, c, k)]);
    }
  }
  return data;
}

// Changes only how later words are read: the gains and offsets in use stay until the next
// gain/offset write arrives.
void CalibrationOpticsModel::FollowGainOffsetWords(bool on, const FrontEndWords& words) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_followGainOffset = on;
  m_words = words;
}

// The light saturates with the current: at level 255, current 64 gives about 161 and current 128
// about 220. Negative currents count as 0 and levels are held to 0..255, so the result stays
// within 0..255.
double CalibrationOpticsModel::Light(int current, int level) {
  return 255.0 * (1.0 - std::exp(-std::max(current, 0) / 64.0)) * std::clamp(level, 0, 255) / 255.0;
}

// Adds up how much of [a, b] each line covers. Where a vertical and a slant line overlap, the
// shared part counts twice, so the sum is capped: Cover(0, 1, 0) adds 0.35 and 0.7 to 1.05 and
// returns 1. An empty interval returns 0 before the division by its width.
double OpticsSlantTarget::Cover(double a, double b, double h) {
  constexpr double kPitch = 8.2, kHalfWidth = 0.35;
  auto zig = [](double v) {
    v = std::fmod(v, kPitch);
    // fmod keeps the sign of its argument, so a negative height is moved up one pitch to keep the
    // zigzag periodic below zero.
    if (v < 0.0) v += kPitch;
    return v <= kPitch / 2 ? v + 0.45 : kPitch + 0.45 - v;
  };
  if (!(b > a)) return 0.0;
  double dark = 0.0;
  // One cell more on each side catches lines whose centre lies outside [a, b] but whose half width
  // reaches in.
  for (long n = std::lround(std::floor(a / 5.0)) - 1; n <= std::lround(std::floor(b / 5.0)) + 1; ++n) {
    // The test is against 0 rather than 1 because n % 2 is -1 for negative odd cells.
    const double slant = 5.0 * n + zig(h - (n % 2 != 0 ? kPitch / 4 : 0.0));
    for (double c : {5.0 * n, slant}) dark += std::max(0.0, std::min(b, c + kHalfWidth) - std::max(a, c - kHalfWidth));
  }
  return std::min(dark / (b - a), 1.0);
}

void CalibrationOpticsModel::SetSlantTarget(const OpticsSlantTarget& target) {
  // LevelAt and MoveMotors index x0 and y by camera without a check of their own and rely on this
  // one.
  if (target.dpi > 0 && (target.x0.size() < m_cameras.size() || target.y.size() < m_cameras.size()))
    throw std::invalid_argument("optics model: slant target needs x0 and y per camera");
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slantTarget = target;
}

double CalibrationOpticsModel::Level(int camera, int colour, int pixel) const {
  return LevelAt(camera, colour, pixel, nullptr);
}

void CalibrationOpticsModel::SetSheet(std::shared_ptr<const CalibrationSheetAreas> sheet) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sheet = std::move(sheet);
}

// Gives inches down the page. With a top of 0.5 inch, 150 lines served and 300 dpi, the next line
// lies at 1.0 inch. Read advances m_served only after building all its lines, so `extra` counts
// the lines within the current read.
double CalibrationOpticsModel::ServedLineY(std::size_t extra) const {
  const int dpi = m_windowYdpi > 0 ? m_windowYdpi : 300;
  return m_windowTop + (static_cast<double>(m_served) + static_cast<double>(extra)) / dpi;
}

// Applies the same light rule as LevelAt: gray keeps its own gain and offset but takes green's
// current and level. A lamp that is off clears the slope only, and the offset remains.
void CalibrationOpticsModel::Drive(int camera, int colour, int parity, double& slope, double& offset,
                                   bool windowLamp) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Channel& ch = m_channels[Index(camera, colour)];
  const std::size_t lit = Index(camera, colour == 3 ? 1 : colour);
  offset = ch.offset[parity & 1];
  const bool off = m_lampOff || (windowLamp && m_windowLampOff);
  slope = off ? 0.0 : ch.gain[parity & 1] * Light(m_current[lit], m_level[lit]);
}

// The order of the tests decides which effect wins. A saturated column reads 255 even with the
// lamp off, then come the dead twelfth and the dark cases, which give the offset alone, and only
// then does reflectance matter. Takes no lock, since LineInto calls it with m_mutex held.
double CalibrationOpticsModel::LevelAt(int camera, int colour, int pixel, const double* y) const {
  const std::size_t i = Index(camera, colour);
  const OpticsCameraLayout& l = m_cameras[static_cast<std::size_t>(camera)];
  const Channel& ch = m_channels[i];
  const int parity = pixel & 1;
  auto in = [pixel](int first, int end) { return first >= 0 && pixel >= first && pixel < end; };
  if (std::find(l.saturatedColumns.begin(), l.saturatedColumns.end(), pixel) != l.saturatedColumns.end()) {
    return 255.0;
  }
  // At least 1, so that a camera of fewer than 12 pixels does not divide by zero. Leftover pixels
  // belong to no twelfth from 0 to 11: with 1000 pixels a twelfth is 83 wide, and pixels 996 to
  // 999 get index 12.
  const int sub = std::max(l.pixels / 12, 1);
  if (l.deadSubCis >= 0 && pixel / sub == l.deadSubCis) return ch.offset[parity];
  if (in(l.ccdBlackFirst, l.ccdBlackEnd) || m_lampOff || m_windowLampOff) return ch.offset[parity];
  double reflectance = pixel < l.usableEnd ? m_reflectance.paper : m_reflectance.end;
  // The sheet is addressed by column across the whole bar, hence the camera's first column is
  // added. Its column faults are handled before the usable range is tested, so they also reach the
  // patches and the end area.
  if (m_sheet && y != nullptr) {
    CalibrationSheetAreas::Column state = CalibrationSheetAreas::Column::kLit;
    const double r = m_sheet->Reflectance(*y, m_first[static_cast<std::size_t>(camera)] + pixel, colour, state);
    if (state == CalibrationSheetAreas::Column::kSaturated) return 255.0;
    if (state == CalibrationSheetAreas::Column::kDead) return ch.offset[parity];
    if (pixel < l.usableEnd) reflectance = r;
  }
  // Later regions replace earlier ones where they overlap, and all of them replace the sheet's
  // reflectance.
  if (in(l.blackFirst, l.blackEnd)) reflectance = m_reflectance.black;
  if (in(l.whiteFirst, l.whiteEnd)) reflectance = m_reflectance.white;
  if (in(l.white2First, l.white2End)) reflectance = m_reflectance.white2;
  if (in(l.kPlateFirst, l.kPlateEnd)) reflectance = m_reflectance.kPlate;
  // The exact comparison works because the value was copied from m_reflectance.paper. It keeps the
  // target off pixels to which a sheet or a patch gave another reflectance.
  if (m_slantTarget.dpi > 0 && pixel < l.usableEnd && reflectance == m_reflectance.paper) {
    const OpticsSlantTarget& t = m_slantTarget;
    const double step = 25.4 / t.dpi;
    const double x = t.x0[static_cast<std::size_t>(camera)] + pixel * step;
    const double h = t.y[static_cast<std::size_t>(camera)] + (colour == 0 ? t.rowStep : colour == 2 ? -t.rowStep : 0.0);
    // Blends from paper to black by the covered share: half covered, 0.85 and 0.03 give 0.44.
    reflectance += (m_reflectance.black - reflectance) * OpticsSlantTarget::Cover(x - step / 2, x + step / 2, h);
  }
  // The gray channel is lit by the green LEDs.
  const std::size_t lit = Index(camera, colour == 3 ? 1 : colour);
  return ch.gain[parity] * reflectance * Light(m_current[lit], m_level[lit]) + ch.offset[parity];
}

// Writes Width() bytes, or three times that in colour, where `colour` is ignored. The caller
// provides the room.
void CalibrationOpticsModel::LineInto(bool rgb, int colour, std::uint8_t* out, const double* y) {
  // A normal distribution needs a positive sigma, so 1 stands in when noise is off; it is then not
  // sampled and the generator does not advance.
  std::normal_distribution<double> noise(0.0, m_noise > 0.0 ? m_noise : 1.0);
  const int channels = rgb ? 3 : 1;
  for (int c = 0; c < Cameras(); ++c) {
    const int pixels = m_cameras[static_cast<std::size_t>(c)].pixels;
    for (int x = 0; x < pixels; ++x) {
      for (int k = 0; k < channels; ++k) {
        double v = LevelAt(c, rgb ? k : colour, x, y);
        // Noise is added before clipping, so even a column stuck at 255 can read lower.
        if (m_noise > 0.0) v += noise(m_random);
        *out++ = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
}

Bytes CalibrationOpticsModel::Line(bool rgb, int colour) {
  return Lines(1, rgb, colour);
}

// Leaves the scan's line count alone and passes no page position, so the sheet does not show in
// these lines. A count of zero or less gives no bytes.
Bytes CalibrationOpticsModel::Lines(int count, bool rgb, int colour) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MoveMotors();
  const std::size_t line = static_cast<std::size_t>(m_width) * (rgb ? 3 : 1);
  Bytes out(line * static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) LineInto(rgb, colour, out.data() + line * static_cast<std::size_t>(i));
  return out;
}

void CalibrationOpticsModel::Attach(FakeNetworkScanner& fake) {
  Bytes counts;
  for (const OpticsCameraLayout& c : m_cameras) {
    // High byte first: 2592 pixels are sent as 0A 20.
    counts.push_back(static_cast<std::uint8_t>(c.pixels >> 8));
    counts.push_back(static_cast<std::uint8_t>(c.pixels));
  }
  fake.SetReadData(0xFF, 2, counts);
  {
    // The lock ends with this block because PublishLightBuffer locks the same mutex. The model
    // keeps a plain pointer, so the fake must outlive its use here.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fake = &fake;
  }
  PublishLightBuffer();
  fake.SetScanSource(shared_from_this());
}

void CalibrationOpticsModel::PublishLightBuffer() {
  FakeNetworkScanner* fake = nullptr;
  Bytes stored;
  {
    // Pointer and bytes are copied under the lock, and the fake is called after it is released.
    std::lock_guard<std::mutex> lock(m_mutex);
    fake = m_fake;
    stored = m_storedLight;
  }
  if (fake != nullptr) fake->SetReadBufferData(kLightBuffer, stored);
}

// Updates the state under the lock and only collects what the fake should answer later; the calls
// into the fake follow once the lock is gone. Commands that match no branch change nothing.
void CalibrationOpticsModel::Observe(const ReceivedCommand& command) {
  const auto& cdb = command.cdb;
  const Bytes& data = command.data;
  bool publish = false;
  Bytes gainOffset;
  Bytes counts;
  FakeNetworkScanner* fake = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cdb[0] == 0x24 && data.size() > nsTAVI::CSetWindowParms::kHeaderSize) {
      nsTAVI::CSetWindowParms window(static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF)));
      window.SetWindowBuffer(data.data(), data.size());
      window.UnformatBuffer();
      // Composition 5 means three bytes a pixel; every other value is served as gray.
      m_rgb = window.GetParm(nsTAVI::kWinImageComposition) == 5;
      if (m_countsInBytes) {
        for (const OpticsCameraLayout& c : m_cameras) {
          // In this mode a colour camera of 2592 pixels reports 7776, sent as 1E 60.
          const int bytes = c.pixels * (m_rgb ? 3 : 1);
          counts.push_back(static_cast<std::uint8_t>(bytes >> 8));
          counts.push_back(static_cast<std::uint8_t>(bytes));
        }
        fake = m_fake;
      }
      // A window too short to carry the lamp-off bits leaves the lamps on.
      const long long bypass = window.HasParm(nsTAVI::kWinBypassSelection) ? window.GetParm(nsTAVI::kWinBypassSelection) : 0;
      // Either of the two bits darkens the whole scan. The sign is tested first because a negative
      // value would have high bits set.
      m_windowLampOff = bypass > 0 && (bypass & 0x60) != 0;
      // The length is in 1/1200 inch: 13200 at 600 dpi gives 6600 lines. The product is formed in
      // 64 bits, and a result of zero or less becomes -1, an endless scan.
      const long long lines = static_cast<long long>(window.GetParm(nsTAVI::kWinLength)) *
                              window.GetParm(nsTAVI::kWinResolutionY) / 1200;
      m_windowLines = lines > 0 ? static_cast<int>(std::min<long long>(lines, 1 << 20)) : -1;
      m_windowTop = static_cast<double>(window.GetParm(nsTAVI::kWinOffsetY)) / 1200.0;
      m_windowYdpi = static_cast<int>(window.GetParm(nsTAVI::kWinResolutionY));
    } else if (cdb[0] == 0x2A && cdb[2] == 0xF8) {
      MotorCommand(cdb[4] << 8 | cdb[5], data);
    } else if (cdb[0] == 0x1B) {
      // Only SCAN restarts the count; a new window alone does not.
      m_served = 0;
      m_stopped = false;
    } else if (cdb[0] == 0x2A && cdb[2] == 0x80) {
      // A stopped scan sends nothing more until the next one starts.
      m_stopped = true;
    } else if (cdb[0] == 0x3B && (cdb[2] == kLightBuffer || cdb[2] == kLiveLightBuffer || cdb[2] == kLiveLevelBuffer)) {
      // Light buffer: camera c, channel k at 8c + 2k; live buffers at 6c + 2k.
      const std::size_t group = cdb[2] == kLightBuffer ? 8 : 6;
      const bool levels = cdb[2] == kLiveLevelBuffer || (cdb[2] == kLightBuffer && m_levelsInLightBuffer);
      std::vector<int>& target = levels ? m_level : m_current;
      for (int c = 0; c < Cameras(); ++c) {
        for (int k = 0; k < 3; ++k) {
          const std::size_t at = group * static_cast<std::size_t>(c) + 2 * static_cast<std::size_t>(k);
          // Blue of camera 1 sits at byte 12 of the light buffer and byte 10 of a live one. A
          // short write changes just the words it carries. Gray has no word of its own here, as
          // green lights it.
          if (at + 1 < data.size()) target[Index(c, k)] = Be16(&data[at]);
        }
      }
      // The light buffer is what the scanner keeps: READ BUFFER 24 reads it back.
      if (cdb[2] == kLightBuffer && data.size() >= m_storedLight.size()) {
        // A write shorter than the stored buffer still changes the light above but is not kept for
        // reading back; a longer one is cut to size.
        m_storedLight.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(m_storedLight.size()));
        publish = true;
      }
    } else if (cdb[0] == 0x3B && cdb[2] == nsTAVI::kBufferAnalogGainOffset && m_followGainOffset) {
      // The count comes from the data, not from the model, because the place of each record
      // depends on how many cameras the sender laid out.
      const int cameras = static_cast<int>(data.size()) / nsTAVI::kGainOffsetBytesPerCamera;
      for (int c = 0; c < std::min(cameras, Cameras()); ++c) {
        for (int k = 0; k < kColours; ++k) {
          const int record = m_words.redDrivesColour && k < 3 ? 0 : k;
          const auto r = nsTAVI::ReadGainOffsetRecord(&data[nsTAVI::GainOffsetRecordAt(cameras, c, record)]);
          const auto g =
              m_words.colourGains ? nsTAVI::ReadGainOffsetRecord(&data[nsTAVI::GainOffsetRecordAt(cameras, c, k)]) : r;
          Channel& ch = m_channels[Index(c, k)];
          const auto gain = [this](int word) { return m_words.gainAtZero + word * m_words.gainPerWord; };
          const auto offset = [this](int word) { return m_words.offsetAtZero + word * m_words.offsetPerWord; };
          // Gains come from `g` and offsets from `r`; the two differ only when red drives the
          // colours and each colour keeps its own gains.
          ch.gain[0] = gain(g.evenGain);
          ch.offset[0] = offset(r.evenOffset);
          ch.gain[1] = gain(g.oddGain);
          ch.offset[1] = offset(r.oddOffset);
        }
      }
      gainOffset = data;
      fake = m_fake;
    }
  }
  // PublishLightBuffer locks m_mutex, so it must wait until the block above has released it.
  if (publish) PublishLightBuffer();
  if (!counts.empty() && fake != nullptr) fake->SetReadData(0xFF, 2, counts);
  if (!gainOffset.empty() && fake != nullptr) fake->SetReadBufferData(nsTAVI::kBufferAnalogGainOffset, gainOffset);
}

// Returns nullopt when the scan has stopped or all its lines are served, but an empty buffer when
// a queued limit of 0 applies. The first case is tested before the queue is touched, so a finished
// scan does not use up a queued limit.
std::optional<Bytes> CalibrationOpticsModel::Read(std::size_t asked) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int total = m_fixedLines != 0 ? m_fixedLines : m_windowLines;
  if (m_stopped || (total >= 0 && m_served >= total)) return std::nullopt;
  std::size_t limit = asked;
  if (!m_shortReads.empty()) {
    limit = std::min(limit, m_shortReads.front());
    m_shortReads.pop_front();
  }
  // Motors move once per read, so all lines of one read see the same camera height.
  MoveMotors();
  const std::size_t line = static_cast<std::size_t>(m_width) * (m_rgb ? 3 : 1);
  // Rounds down to whole lines: a request for 10000 bytes at 3000 a line returns 9000.
  std::size_t lines = limit / line;
  if (total >= 0) lines = std::min(lines, static_cast<std::size_t>(total - m_served));
  // A read shorter than a line hands out part of one, as a short buffer does.
  Bytes out(lines * line);
  for (std::size_t i = 0; i < lines; ++i) {
    const double y = ServedLineY(i);
    LineInto(m_rgb, 3, out.data() + i * line, &y);
  }
  // Part of a line does not count as served, so the next read starts that same line again from its
  // first byte.
  if (lines == 0 && limit > 0 && limit < line) {
    Bytes one(line);
    const double y = ServedLineY(0);
    LineInto(m_rgb, 3, one.data(), &y);
    out.assign(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(limit));
  }
  m_served += static_cast<int>(lines);
  return out;
}

// Setting motors again stops every run. The clock is held by plain pointer and must stay alive
// while the motors are used.
void CalibrationOpticsModel::SetCameraMotors(const CameraMotors& motors) {
  if (motors.clock == nullptr || motors.keepAliveMs <= 0) throw std::invalid_argument("optics model: motors need a clock");
  std::lock_guard<std::mutex> lock(m_mutex);
  m_motors = motors;
  m_motorRuns.assign(m_cameras.size(), MotorRun{});
}

// Heights are brought up to date only when something asks, from the time since the last update. A
// run begun at 0 ms with the default speed and hold, first looked at after 5000 ms, counts 3000
// ms, lowers y by 0.3 mm and ends. Does nothing without a clock and a slant target.
void CalibrationOpticsModel::MoveMotors() {
  if (m_motors.clock == nullptr || m_slantTarget.dpi <= 0) return;
  const std::int64_t now = m_motors.clock->NowMs();
  for (std::size_t c = 0; c < m_motorRuns.size(); ++c) {
    MotorRun& run = m_motorRuns[c];
    if (run.direction == 0) continue;
    const std::int64_t end = std::min(now, run.until);
    if (end > run.since) m_slantTarget.y[c] -= run.direction * m_motors.mmPerSecond * static_cast<double>(end - run.since) / 1000.0;
    run.since = std::max(run.since, end);
    if (now >= run.until) run.direction = 0;
  }
}

void CalibrationOpticsModel::MotorCommand(int qualifier, const Bytes& data) {
  if (m_motors.clock == nullptr || m_slantTarget.dpi <= 0 || data.empty() || data[0] >= m_motorRuns.size()) return;
  // Time under the old direction must be booked before the command changes it. This also ends an
  // expired run, so a repeated command then starts from now and the pause is not counted as
  // movement.
  MoveMotors();
  MotorRun& run = m_motorRuns[data[0]];
  const std::int64_t now = m_motors.clock->NowMs();
  if (qualifier == 1 || qualifier == 2) {
    const int direction = qualifier == 1 ? 1 : -1;
    // A motor that is still running the same way keeps its start time, and the command only
    // extends its hold.
    if (run.direction != direction) run.since = now;
    run.direction = direction;
    run.until = now + m_motors.keepAliveMs;
  } else if (qualifier == 3) {
    run.direction = 0;
  } else if (qualifier == 0 && data.size() >= 5) {
    // The top byte is widened to unsigned before the shift, so a negative step value does not
    // overflow int.
    const auto wire = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8 | data[4]);
    // A wire value of 1000000 is 1000 steps, one pixel: at 300 dpi y falls by about 0.085 mm.
    m_slantTarget.y[data[0]] -= wire / 1000.0 / 1000.0 * 25.4 / m_slantTarget.dpi;
  }
}

// Throws std::out_of_range for a camera without a height, including when no slant target was set.
double CalibrationOpticsModel::CameraHeight(int camera) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MoveMotors();
  return m_slantTarget.y.at(static_cast<std::size_t>(camera));
}

bool CalibrationOpticsModel::MotorRunning(int camera) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Without this update a run past its hold would still be reported as running.
  MoveMotors();
  return camera >= 0 && static_cast<std::size_t>(camera) < m_motorRuns.size() &&
         m_motorRuns[static_cast<std::size_t>(camera)].direction != 0;
}

}  // namespace qx::testing
