#include "testing/calibration_scanner_model.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/family_names.h"
#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"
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
constexpr std::uint8_t kStatusType = 0x80;  // READ: the status block; SEND: stop the scan
constexpr std::uint8_t kMotorType = 0xF8;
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

std::uint32_t Be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

FakeReply DataIn(Bytes data, std::uint32_t asked) {
  data.resize(asked, 0);
  if (asked == 0) return {Send(StatusBlock())};
  return {Send(StatusBlock()), Send(std::move(data)), Send(StatusBlock())};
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
  data.it8Name = "R" + std::to_string(family) + "SHEET.it8";
  data.partNumberCode = family;
  return data;
}

}  // namespace

// ---- The camera: the drawn sheet through the truth's front end ----

class ModelCamera final : public FakeScanSource {
 public:
  ModelCamera(std::shared_ptr<RenderedSheetSource> sheet, const CalibrationScannerTruth& truth, double widthInch,
              std::function<void(bool)> scanning)
      : m_sheet(std::move(sheet)), m_truth(truth), m_widthInch(widthInch), m_scanning(std::move(scanning)) {}

  void Observe(const ReceivedCommand& command) override {
    m_sheet->Observe(command);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (command.cdb[0] == kScan) {
      m_at = 0;
      m_ended = false;
      if (m_scanning) m_scanning(true);
    }
  }

  std::optional<Bytes> Read(std::size_t asked) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_noSheet) return std::nullopt;
    std::optional<Bytes> data = m_sheet->Read(asked);
    if (!data) {
      if (!m_ended && m_scanning) m_scanning(false);
      m_ended = true;
      return data;
    }
    const RawWindow w = m_sheet->Window();
    const std::size_t lineBytes = static_cast<std::size_t>(w.LineBytes());
    const int cameras = static_cast<int>(m_truth.cameras.size());
    for (std::size_t k = 0; k < data->size(); ++k) {
      const std::size_t o = (m_at + k) % lineBytes;
      if (o < static_cast<std::size_t>(w.padding)) continue;
      const std::size_t s = o - static_cast<std::size_t>(w.padding);
      const int pixel = static_cast<int>(s / static_cast<std::size_t>(w.bytesPerPixel));
      const int colour = w.bytesPerPixel == 3 ? static_cast<int>(s % 3) : 1;
      const double x = (w.left + pixel) / static_cast<double>(w.dpiX);
      const int camera = std::clamp(static_cast<int>(x / m_widthInch * cameras), 0, cameras - 1);
      const CalibrationScannerTruth::Camera& c = m_truth.cameras[static_cast<std::size_t>(camera)];
      double v = c.offset[static_cast<std::size_t>(colour)];
      if (camera != m_deadCamera)
        v += c.gain[static_cast<std::size_t>(colour)] * c.response[static_cast<std::size_t>(colour)] * (*data)[k];
      (*data)[k] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
    m_at += data->size();
    return data;
  }

  void SetNoSheet(bool none) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noSheet = none;
  }
  void SetDeadCamera(int camera) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deadCamera = camera;
  }

 private:
  std::shared_ptr<RenderedSheetSource> m_sheet;
  const CalibrationScannerTruth& m_truth;
  double m_widthInch;
  std::function<void(bool)> m_scanning;
  std::mutex m_mutex;
  std::size_t m_at = 0;
  bool m_ended = false;
  bool m_noSheet = false;
  int m_deadCamera = -1;
};

// ---- The drawn sheets, shared by every model of a family ----

namespace {

// The family's calibration sheet at kSheetDpi: white paper, the black patch, the bar code
// in the last camera's strip (where the reader scans), as the sheet layout places them.
DrawnSheet DrawSheet(int family, double widthInch, int cameras, ModelSheet kind) {
  SheetSetup layout;
  layout.SelectFamily(family);
  const double heightInch = layout.m_SlantedLines.m_dY + layout.m_SlantedLines.m_dHeight + 1.0;
  CPicture picture;
  picture.MakePic(kSheetDpi, widthInch, heightInch, PIC_RGB, kPaperLevel, kPaperLevel, kPaperLevel);
  picture.Rectangle(0.0, layout.m_BlackPatch.m_dY, widthInch, layout.m_BlackPatch.m_dHeight, kBlackLevel,
                    kBlackLevel, kBlackLevel);
  const int identity = kind == ModelSheet::kOtherFamily ? (family == 28 ? 12 : 28) : family;
  BarCodeSheet code;
  code.resolution = kSheetDpi;
  code.paper = kPaperLevel;
  code.ink = 30;
  CPicture bar;
  DrawBarCodeSheet(code, SheetIdentity(identity), bar);
  const double stripLeft = (cameras - 1) * widthInch / cameras;
  const int left = static_cast<int>((stripLeft + 0.5) * kSheetDpi);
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

// A front end each camera and colour differs in, as real ones do: gains within 10 %,
// offsets of a few levels, the light a little weaker in blue.
CalibrationScannerTruth DefaultTruth(int cameras) {
  CalibrationScannerTruth truth;
  for (int c = 0; c < cameras; ++c) {
    CalibrationScannerTruth::Camera camera;
    for (int k = 0; k < 3; ++k) {
      camera.gain[static_cast<std::size_t>(k)] = 0.92 + 0.03 * ((c + k) % 4);
      camera.offset[static_cast<std::size_t>(k)] = 3.0 + (c * 3 + k) % 5;
      camera.response[static_cast<std::size_t>(k)] = k == 2 ? 0.95 : 1.0;
    }
    camera.verticalMm = 0.1 * (c % 3);
    camera.lensStretch = 0.001 * (c % 2);
    truth.cameras.push_back(camera);
  }
  for (int s = 0; s + 1 < cameras; ++s) {
    truth.overlapPixels.push_back(40 + 4 * s);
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

bool CalibrationScannerModelKnows(int family) { return IsSupported(family) && CreateConfMgrForFamily(family) != nullptr; }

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
  m_truth = DefaultTruth(s.cameras);
  s.firmware = std::make_unique<SoftwareScannerFirmware>(s.fake, std::move(model), family);
  s.firmware->SetPageByte(0xC1, 8, 1);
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
  auto source = std::make_shared<RenderedSheetSource>(
      std::vector<DrawnSheet>{*SharedSheet(m_family, s.widthInch, s.cameras, drawn)},
      s.firmware->Page(0xC1)[127]);
  auto camera = std::make_shared<ModelCamera>(source, m_truth, s.widthInch, [this](bool scanning) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->paper == kPaperReady || m_state->paper == kPaperScanning)
      m_state->paper = scanning ? kPaperScanning : kPaperReady;
  });
  camera->SetNoSheet(sheet == ModelSheet::kNone);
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
    return DataIn(std::move(status), Be(&cdb[6], 3));
  }
  if (op == kSendDiagnostic) {
    // Exit of the test mode (a warm reboot) or a cold reboot: the boot mode for a while.
    const std::uint32_t count = Be(&cdb[3], 2);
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
  if (op == kWriteBuffer || (op == kSend && cdb[2] != kMotorType)) {
    // What the host stores is kept, as the firmware keeps it, and read back as written.
    const std::string key = op == kWriteBuffer ? Key('B', &cdb[2], 4) : Key('S', &cdb[2], 1) + Key(':', &cdb[4], 2);
    const std::uint32_t count = op == kWriteBuffer ? Be(&cdb[6], 3) : Be(&cdb[7], 2);
    if (count == 0) return std::nullopt;
    return FakeReply{Send(StatusBlock()), ReceiveThen(count, [this, key](const Bytes& data) {
                       std::lock_guard<std::mutex> inner(m_state->mutex);
                       m_state->kept[key] = data;
                       return StatusBlock();
                     })};
  }
  if (op == kReadBuffer || op == kRead) {
    const std::string key = op == kReadBuffer ? Key('B', &cdb[2], 4) : Key('S', &cdb[2], 1) + Key(':', &cdb[4], 2);
    const auto it = s.kept.find(key);
    if (it != s.kept.end()) return DataIn(it->second, Be(&cdb[6], 3));
    // The firmware holds every setting it is asked for: one never written reads as
    // zeros. What the firmware describes itself with (the design buffers, the image, the
    // line counts, the calibration time stamp) is the fake's own.
    const bool design = op == kReadBuffer && s.firmware->HasBuffer(cdb[2]);
    const bool own = op == kRead && (cdb[2] == 0x00 || cdb[2] == 0xFF || (cdb[2] == 0xFD && Be(&cdb[4], 2) == 5));
    if (!design && !own) return DataIn(Bytes(), Be(&cdb[6], 3));
  }
  return std::nullopt;
}

}  // namespace qx::testing
