/*
 * Plays the part of a SCSI scanner whose paper is a demo image: the setup and the image fill the
 * inquiry pages and the scan state, and commands are answered from these. defineScannerProperties
 * has to run first; then SET WINDOW checks the window, opens the image and works out the sampling,
 * SCAN starts the page, and image READs resample lines until the window ends. The command methods
 * lock one mutex, and the private helpers rely on it being held. A failing command leaves a sense
 * for its own thread, which scanGetLastAsc hands out once.
 */
#include "command/demo_scanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/global_vars.h"

namespace nsTAVI {

namespace {

constexpr int kGood = 0;
constexpr int kCheckCondition = 2;
// Lies outside 0 to 255, so it cannot be mistaken for a status from BuildErrorAndReturnCode, which
// is masked to one byte.
constexpr int kUnknownPage = static_cast<int>(0x80004005u);

// Senses (ASC * 256 + ASCQ) the simulated scanner sets itself.
constexpr int kSenseNone = 0x0000;
// A sense packs two bytes into one number, as 0x1A * 256 + 0x00 here.
constexpr int kSenseParameterListLength = 0x1A00;  // the data is shorter or longer than allowed
constexpr int kSenseParameterInvalid = 0x2602;
constexpr int kSenseSequenceError = 0x2C00;
constexpr int kSenseMediumNotPresent = 0x3A00;  // no demo image, or one that cannot be read

// The SET WINDOW block is read up to its colour composition byte.
constexpr std::uint16_t kSetWindowBytesRead = 61;
// One output line may not need more than this: a colour line of 9,600 dpi across 54
// inches is 1.5 MB, so the bound only stops a size that ran away.
constexpr std::uint64_t kMaxOutputLineBytes = 64u << 20;
// The size of the stored stitch values; both the answer to READ BUFFER and the limit in WRITE
// BUFFER depend on it.
constexpr std::uint32_t kStitchBytes = 30;
// Bounds the fixed array in ReadPixelsPerCamera, where each camera takes two bytes of the answer.
constexpr int kMaxCameras = 8;

// Indexed by the error location, so the order has to match that of the enumeration. A name left
// out in the middle would shift all later ones to the wrong setup section.
const char* const kErrorSections[kErrorLocationCount] = {
    "INQUIRY",          "INQUIRY_0x00",
    "INQUIRY_0xC0",     "INQUIRY_0xC1",
    "INQUIRY_0xC2",     "INQUIRY_0xC3",
    "INQUIRY_0xC4",     "INQUIRY_0xC5",
    "ScanScan",         "READIMAGEDATA",
    "ScanReadPixelsPerCamera", "ScanReadStatus",
    "ScanSendBWPoint",  "ScanSendGamma",
    "ObjectPosition",   "ReadBufferVerticalAdjust",
    "ReadBufferPaperHandling", "ReadBufferStitchValues",
    "WriteBufferVerticalAdjust", "WriteBufferStitchValues",
};

// Demo images whose pixels the production reads: RGB (three bytes) and gray (one byte,
// taken as equal red, green and blue).
bool IsUsableDepth(std::int32_t depth) { return depth == QX::eColorDepthRGB24 || depth == QX::eColorDepthGray8; }

// Accepts a null buffer and a length of 0, so callers can clear an answer before they know whether
// there is room for one.
void Zero(std::uint8_t* buffer, std::uint64_t length) {
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
}

}  // namespace

// An index outside the table gives null, which BuildErrorAndReturnCode takes as no simulated
// error.
const char* ErrorLocationSection(int location) {
  return location >= 0 && location < kErrorLocationCount ? kErrorSections[location] : nullptr;
}

// Constructed before main runs, so the system clock it takes has to be usable during static
// initialisation.
CDemoScanner g_DemoScanner;

CDemoScanner::CDemoScanner() : CDemoScanner(QX::SystemClock()) {}

CDemoScanner::CDemoScanner(QX::IClock& clock) : m_status(clock) {}

CDemoScanner::~CDemoScanner() { CloseR(); }

// Needs the mutex held by the caller. Each thread has its own entry, so a failure in one thread
// does not replace the sense another has yet to fetch.
void CDemoScanner::SetSense(int sense) { m_senses[std::this_thread::get_id()] = static_cast<std::uint16_t>(sense); }

int CDemoScanner::Fail(int sense) {
  SetSense(sense);
  return kCheckCondition;
}

// Fetching removes the entry: a second call without a command in between returns 0. A sense that
// is not fetched stays until the same thread sets another.
int CDemoScanner::scanGetLastAsc() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_senses.find(std::this_thread::get_id());
  if (it == m_senses.end()) return 0;
  const int sense = it->second;
  m_senses.erase(it);
  return sense;
}

// Lets the setup make a command fail. ASC 0x3A with ASCQ 0x02 becomes the sense 0x3A02, and RETVAL
// is the status returned. Without such entries all three are 0, so the call clears the thread's
// sense and reports success. Callers run it after their own work, so a simulated error does not
// undo what the command did.
int CDemoScanner::BuildErrorAndReturnCode(int location) {
  const char* section = ErrorLocationSection(location);
  if (section == nullptr) return kGood;
  const int asc = m_setup.GetInteger(section, "ASC", 0) & 0xFF;
  const int ascq = m_setup.GetInteger(section, "ASCQ", 0) & 0xFF;
  SetSense(asc * 256 + ascq);
  return m_setup.GetInteger(section, "RETVAL", 0) & 0xFF;
}

// ---- Preparation ------------------------------------------------------------------------

void CDemoScanner::defineScannerProperties() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The path is copied, so SET WINDOW later opens the image prepared here even if the global
  // setting has changed since.
  m_demoImagePath = QX::CGlobalVars::Instance().m_sDemoImage;
  const QX::DemoPageInfo info = m_reader.GetPageInfo(m_demoImagePath);
  const QX::FilePageInfo& page = info.page;
  // Without a resolution the image has no size on paper, and the production reads only
  // 8- and 24-bit pixels: any other image leaves the geometry unknown (all 0), and SET
  // WINDOW then reports that there is no medium.
  m_imageValid = info.valid && page.resolution > 0 && page.width > 0 && page.length > 0 && IsUsableDepth(page.colorDepth);
  // An unusable image is replaced by an empty geometry, so the sizes below and page 0xC1 do not
  // take over half-valid numbers.
  const QX::FilePageInfo geometry = m_imageValid ? page : QX::FilePageInfo{};
  m_imageDepth = geometry.colorDepth;
  m_imageBytesPerLine = static_cast<std::uint32_t>(std::max<std::int64_t>(QX::LineBytes(geometry.colorDepth, geometry.width), 0));
  m_imageWidth = static_cast<std::uint32_t>(geometry.width);
  m_imageHeight = static_cast<std::uint32_t>(geometry.length);
  m_imageLength = DemoImageUnits(geometry.length, geometry.resolution);

  // Has to follow the image length above, which is the default for ScanLengthMax.
  SetupGeneral();
  std::fill(std::begin(m_stitchValues), std::end(m_stitchValues), 0);

  m_inquiry.Setup(m_setup);
  m_page00.Setup(m_setup);
  m_pageC0.Setup(m_setup);
  m_pageC1.Setup(m_setup, geometry);
  m_pageC2.Setup(m_setup);
  m_pageC3.Setup(m_setup);
  m_pageC4.Setup(m_setup);
  m_statistics.Setup(m_setup);
  m_status.Setup(m_setup);
}

// Values are narrowed to the width the buffer commands transfer, so a setup number outside 16 or 8
// bits keeps only its low bits. For an image of 30 lines at 300 dpi, ScanLengthMax defaults to 30
// * 1200 / 300 = 120 units.
void CDemoScanner::SetupGeneral() {
  const auto get = [this](const char* key, std::int32_t value) { return m_setup.GetInteger("GENERAL", key, value); };
  m_scanLengthMax = static_cast<std::uint32_t>(get("ScanLengthMax", static_cast<std::int32_t>(m_imageLength)));
  m_adjustments4[0] = static_cast<std::int16_t>(get("AdjustmentTop", 0));
  m_adjustments4[1] = static_cast<std::int16_t>(get("AdjustmentBottom", 0));
  m_adjustments4[2] = static_cast<std::int16_t>(get("AdjustmentLeft", 0));
  m_adjustments4[3] = static_cast<std::int16_t>(get("AdjustmentRight", 0));
  m_verticalCorrectionFactor = static_cast<std::uint32_t>(get("VerticalCorrectionFactor", 0));
  m_paperHandling = static_cast<std::uint8_t>(get("PaperHandling", 0));
  m_stitchMin = get("StitchMin", -130);
  m_stitchMax = get("StitchMax", 125);
  m_paperLoad[0] = static_cast<std::uint8_t>(get("PaperLoadTimeout", 10));
  m_paperLoad[1] = static_cast<std::uint8_t>(get("PaperLoadType", 2));
}

void CDemoScanner::resetScan() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetScanLocked();
}

// The caller holds the mutex. scanSetWindow uses this and not resetScan, because locking a
// std::mutex twice in one thread is not allowed. A window length of 0 makes ReadImage see the end
// of the page at any position until a new window is accepted.
void CDemoScanner::ResetScanLocked() {
  m_linesDelivered = 0;
  m_bitsPerPixel = 0;
  m_outputBytesPerLine = 0;
  m_windowLength = 0;
  m_scanning = false;
  m_adjustments.Reset();
  CloseR();
}

// ---- Demo image -------------------------------------------------------------------------

bool CDemoScanner::OpenR() {
  // On false the file may still be open, so the caller has to call CloseR. Only depth and width
  // are compared, since they fix the line size; a file with fewer lines is handled while reading.
  if (!m_imageValid) return false;
  if (m_reader.Open(m_demoImagePath).Failed()) return false;
  // The line buffers are sized from the prepared geometry: a file that changed since
  // then would deliver lines of another size into them.
  const QX::ImageTransferHeader& header = m_reader.PageHeader();
  return header.colorDepth == m_imageDepth && static_cast<std::uint32_t>(header.width) == m_imageWidth;
}

// The buffer has to hold a full image line of m_imageBytesPerLine bytes. Any code or state other
// than 0 counts as no line.
bool CDemoScanner::ReadLine(std::uint8_t* buffer) {
  const QX::ImageTransferResult result = m_reader.ReadLine(buffer);
  return result.code == 0 && result.state == 0;
}

void CDemoScanner::CloseR() {
  m_reader.Close();
  // The empty line buffer is also a signal: ReadImage tests it to see that no image is open.
  m_currentLine.clear();
  m_nextLine.clear();
  m_outputLine.clear();
}

// ---- Inquiry ----------------------------------------------------------------------------

int CDemoScanner::scanInquiry(std::uint8_t* buffer, std::uint8_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inquiry.Read(buffer, length);
  return kGood;
}

int CDemoScanner::scanInquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The page is copied first and the simulated error comes afterwards, so the data is delivered
  // even when the setup makes the command fail. An unknown code touches neither the buffer nor the
  // sense.
  switch (pageCode) {
    case 0x00: m_page00.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiry00);
    case 0xC0: m_pageC0.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiryC0);
    case 0xC1: m_pageC1.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiryC1);
    case 0xC2: m_pageC2.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiryC2);
    case 0xC3: m_pageC3.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiryC3);
    case 0xC4: m_pageC4.Read(buffer, length); return BuildErrorAndReturnCode(eErrorInquiryC4);
    default: return kUnknownPage;
  }
}

// ---- SET WINDOW and SCAN ----------------------------------------------------------------

int CDemoScanner::scanSetWindow(std::uint8_t* block, std::uint16_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The running scan ends before the block is checked, so a refused window does not leave the old
  // one readable. It also has to come before the threshold and invert values are stored, because
  // the reset clears the adjustments.
  ResetScanLocked();
  if (block == nullptr || length < kSetWindowBytesRead) return Fail(kSenseParameterListLength);

  m_xResolution = QX::GetBe16(block + 10);
  m_yResolution = QX::GetBe16(block + 12);
  m_upperLeftX = QX::GetBe32(block + 14);
  m_upperLeftY = QX::GetBe32(block + 18);
  const std::uint32_t width = QX::GetBe32(block + 22);
  std::uint32_t windowLength = QX::GetBe32(block + 26);
  // A length of 0 asks for the longest scan: with a maximum of 120 units, both 0 and 500 become
  // 120.
  if (windowLength == 0 || windowLength > m_scanLengthMax) windowLength = m_scanLengthMax;
  m_adjustments.SetThreshold(block[31]);
  m_adjustments.SetInvert(block[37]);
  m_imageComposition = block[33];
  m_colourComposition = block[60];
  const std::uint8_t bitsPerPixel = block[34];

  if (!m_imageValid) return Fail(kSenseMediumNotPresent);
  const std::uint32_t maxWidth = m_pageC1.MaxScanWidth();
  // The scale below divides by the maximum width, so 0 has to be refused here even if the minimum
  // is 0 too.
  if (width < m_pageC1.MinScanWidth() || width > maxWidth || maxWidth == 0) return Fail(kSenseParameterInvalid);
  // Every size below divides by the resolutions.
  if (m_xResolution == 0 || m_yResolution == 0) return Fail(kSenseParameterInvalid);

  // Computed in 64 bits so that a large width cannot overflow. At 300 dpi, 5100 units give 1275
  // pixels, and 24 bits each make 3825 bytes. A composition of 0 counts one byte per pixel, and a
  // depth below 8 bits with another composition gives 0 bytes.
  std::uint64_t outputBytes = std::uint64_t{m_xResolution} * width / 1200u;
  if (m_imageComposition != 0) outputBytes *= bitsPerPixel / 8u;
  const double xScale = m_xResolution / 1200.0;
  const double outputPixels = std::floor(width * xScale);
  const std::uint64_t outputLineBytes = (static_cast<std::uint64_t>(outputPixels) * bitsPerPixel + 7) / 8;
  // The pixel count has its own bound because it can be huge while both byte counts are 0, when
  // the depth is 0. It also keeps the conversion to 32 bits in range.
  if (outputBytes > kMaxOutputLineBytes || outputLineBytes > kMaxOutputLineBytes || outputPixels > kMaxOutputLineBytes) {
    return Fail(kSenseParameterInvalid);
  }

  // Image pixels (and lines) per unit; the same step serves across and along the paper.
  const double s = static_cast<double>(m_imageWidth) / maxWidth;
  const double start = std::floor(m_upperLeftX * s);
  const double step = s / xScale;
  // The window ends within the image: L is the image's length in units at this scale.
  const double imageUnits = m_imageHeight / s;
  if (m_upperLeftY >= imageUnits || start >= m_imageWidth) return Fail(kSenseParameterInvalid);
  // A window running past the image is shortened, not refused: with 120 units of image, a start at
  // 100 leaves 20.
  if (m_upperLeftY + static_cast<double>(windowLength) > imageUnits) {
    windowLength = static_cast<std::uint32_t>(imageUnits - m_upperLeftY);
  }
  const auto pixels = static_cast<std::uint32_t>(outputPixels);
  // Every output pixel must come from inside an image line.
  if (pixels > 0 && start + std::floor((pixels - 1) * step) >= m_imageWidth) return Fail(kSenseParameterInvalid);

  if (!OpenR()) {
    CloseR();
    return Fail(kSenseMediumNotPresent);
  }
  // The scan values are stored only after the checks above have passed and the image is open.
  m_bitsPerPixel = bitsPerPixel;
  m_outputBytesPerLine = static_cast<std::uint32_t>(outputBytes);
  m_windowLength = windowLength;
  m_startPixel = static_cast<std::uint32_t>(start);
  m_skipLines = static_cast<std::uint32_t>(m_upperLeftY * s);
  m_step = step;
  m_outputPixels = pixels;
  // A window of 120 units at 300 dpi gives 30 lines. The upper bound is the largest 32-bit number,
  // because converting a larger double would be undefined.
  m_outputLines = static_cast<std::uint32_t>(std::min((m_yResolution / 1200.0) * windowLength, 4294967295.0));
  // Kept apart from m_imageDepth, which a later defineScannerProperties can change while the open
  // image still delivers lines of the old depth.
  m_windowImageDepth = m_imageDepth;
  m_pixelIndex.resize(pixels);
  // The source column of each output pixel is worked out once per window. With a step of 0.5 and a
  // start of 10, pixel 3 reads column 11.
  for (std::uint32_t x = 0; x < pixels; ++x) m_pixelIndex[x] = static_cast<std::uint32_t>(x * step) + m_startPixel;
  // A line copy takes output-bytes-per-line bytes, the production writes the pixels: the
  // buffer holds the larger of the two.
  m_outputLine.assign(static_cast<std::size_t>(std::max<std::uint64_t>({outputBytes, outputLineBytes, 3u * pixels})), 0);
  m_currentLine.assign(m_imageBytesPerLine, 0);
  m_nextLine.assign(m_imageBytesPerLine, 0);

  (void)ReadLine(m_currentLine.data());
  for (std::uint32_t i = 0; i < m_skipLines; ++i) {
    if (!ReadLine(m_currentLine.data())) {
      // The file holds fewer lines than it announced.
      CloseR();
      m_outputBytesPerLine = 0;
      return Fail(kSenseMediumNotPresent);
    }
  }
  m_verticalPosition = m_skipLines;
  m_imageExhausted = false;
  // One line is held in advance. If there is none, the current line stands in for it and no
  // further reads are tried.
  if (!ReadLine(m_nextLine.data())) {
    m_nextLine = m_currentLine;
    m_imageExhausted = true;
  }
  m_windowSet = true;
  return kGood;
}

int CDemoScanner::scanScan(std::uint8_t* /*buffer*/, std::uint8_t /*length*/) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Needs one window accepted earlier. The flag is not cleared by a reset, so after a refused
  // window SCAN still succeeds and the image READ reports the end.
  if (!m_windowSet) return Fail(kSenseParameterInvalid);
  m_scanning = true;
  m_status.SetMediaStatus(kMediaScanning);
  m_status.SetPosition(m_upperLeftY);
  return BuildErrorAndReturnCode(eErrorScanScan);
}

// ---- READ -------------------------------------------------------------------------------

int CDemoScanner::scanRead(std::uint8_t* buffer, int length, std::uint8_t dataType, std::uint16_t qualifier,
                           int* count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null buffer or a negative length counts as no room, so the branches below need no checks of
  // their own.
  const int usable = buffer != nullptr ? std::max(length, 0) : 0;
  if (dataType == 0x00 && qualifier == 0) {
    const int r = ReadImage(buffer, usable, count);
    return r != kGood ? r : BuildErrorAndReturnCode(eErrorReadImageData);
  }
  if (dataType == 0xFF && qualifier == 2) {
    const int r = ReadPixelsPerCamera(buffer, usable);
    return r != kGood ? r : BuildErrorAndReturnCode(eErrorScanReadPixelsPerCamera);
  }
  if (dataType == 0x80 && qualifier == 0) {
    m_status.Read(buffer, usable, count);
    return BuildErrorAndReturnCode(eErrorScanReadStatus);
  }
  if (dataType == 0x82 && qualifier == 0) {
    m_statistics.Read(buffer, usable, count);
    return kGood;
  }
  if (dataType == 0xFF && qualifier == 1) {
    std::uint8_t limits[8];
    // Negative limits are sent as two's complement: the default -130 becomes 0xFFFFFF7E. The copy
    // stops at the caller's length if that is under eight bytes.
    QX::PutBe32(limits, static_cast<std::uint32_t>(m_stitchMin));
    QX::PutBe32(limits + 4, static_cast<std::uint32_t>(m_stitchMax));
    if (usable > 0) std::memcpy(buffer, limits, static_cast<std::size_t>(std::min(usable, 8)));
    return kGood;
  }
  if (dataType == 0x83 && qualifier == 0) {
    if (usable > 0) buffer[0] = m_pageC1.LensCorrection();
    return kGood;
  }
  return kCheckCondition;
}

int CDemoScanner::ReadImage(std::uint8_t* buffer, int length, int* count) {
  const auto report = [count](int n) {
    if (count != nullptr) *count = n;
  };
  if (!m_scanning) {
    report(0);
    return Fail(kSenseSequenceError);
  }
  std::uint32_t position = m_status.Position();
  // The subtraction is unsigned, so a position above the window's start wraps to a huge number and
  // also counts as past the end.
  if (position - m_upperLeftY >= m_windowLength) {
    report(0);
    m_status.SetMediaStatus(kMediaMoved);
    CloseR();
    return Fail(kDemoSenseEndOfMedium);
  }
  // A window that produces no bytes (a depth other than 8 or 24 bits, or a window whose
  // SET WINDOW failed) is refused, so a reader that keeps asking comes to an end.
  const bool colour = m_bitsPerPixel == 24;
  if ((m_bitsPerPixel != 8 && !colour) || m_outputBytesPerLine == 0 || (colour && m_colourComposition != 4)) {
    report(0);
    return Fail(kSenseParameterInvalid);
  }

  // Only whole lines are delivered: 10000 bytes hold two lines of 3825 bytes. The check above
  // keeps the divisor from being 0.
  std::uint32_t n = static_cast<std::uint32_t>(length) / m_outputBytesPerLine;
  // With 30 lines in the window, a read with room for 100 gets 30. At 300 dpi the position moves
  // (30 * 1200 + 2400) / 300 = 128 units, beyond a window of 120.
  if (std::uint64_t{m_linesDelivered} + n > m_outputLines) {
    n = m_outputLines - std::min(m_linesDelivered, m_outputLines);
    // The read that reaches the last line carries the position past the end, so the next
    // image READ reports the end of the page.
    position += static_cast<std::uint32_t>((std::uint64_t{n} * 1200u + 2400u) / m_yResolution);
  } else {
    position += static_cast<std::uint32_t>(std::uint64_t{n} * 1200u / m_yResolution);
  }
  m_status.SetPosition(position);
  // Once the page ended the demo image is closed: a SCAN without a new window moves the
  // position on but produces nothing.
  if (m_currentLine.empty()) n = 0;

  for (std::uint32_t i = 0; i < n; ++i) {
    ProduceLine(m_outputLine.data());
    if (colour) {
      m_adjustments.ProcessLine24(m_outputLine.data(), m_outputPixels);
    } else {
      m_adjustments.ProcessLine8(m_outputLine.data(), m_outputPixels);
    }
    // Has to follow ProduceLine, which compares the position before and after this step to find
    // how many image lines to pass.
    m_verticalPosition += m_step;
    std::memcpy(buffer + std::size_t{i} * m_outputBytesPerLine, m_outputLine.data(), m_outputBytesPerLine);
    ++m_linesDelivered;
  }
  const std::uint64_t bytes = std::uint64_t{n} * m_outputBytesPerLine;
  report(static_cast<int>(bytes));
  if (bytes < static_cast<std::uint64_t>(length)) SetSense(kSenseNone);
  return kGood;
}

void CDemoScanner::AdvanceImageLine() {
  // Swapping avoids a copy: the line read in advance becomes the current one, and the old buffer
  // takes the next read.
  std::swap(m_currentLine, m_nextLine);
  // A line the file cannot give repeats the last one it gave; from then on both lines
  // hold it and advancing changes nothing.
  if (!ReadLine(m_nextLine.data())) {
    m_nextLine = m_currentLine;
    m_imageExhausted = true;
  }
}

void CDemoScanner::ProduceLine(std::uint8_t* out) {
  // Counts the whole image lines crossed by one step. With a step of 0.5, going from 2.0 to 2.5
  // crosses none and from 2.5 to 3.0 crosses one, so lines repeat; with a step above 1 some are
  // passed over.
  const auto advances = static_cast<std::int64_t>(std::floor(m_verticalPosition + m_step)) -
                        static_cast<std::int64_t>(std::floor(m_verticalPosition));
  for (std::int64_t k = 0; k < advances && !m_imageExhausted; ++k) AdvanceImageLine();
  const std::uint8_t* line = m_currentLine.data();
  const std::uint32_t* index = m_pixelIndex.data();
  const bool gray = m_bitsPerPixel == 8;
  if (m_windowImageDepth == QX::eColorDepthRGB24) {
    for (std::uint32_t x = 0; x < m_outputPixels; ++x) {
      const std::uint8_t* p = line + 3u * index[x];
      if (gray) {
        // The plain average, cut to a whole number: 10, 20 and 31 give 61 / 3 = 20. The sum is an
        // int, so it does not overflow a byte.
        out[x] = static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
      } else {
        out[3 * x] = p[0];
        out[3 * x + 1] = p[1];
        out[3 * x + 2] = p[2];
      }
    }
  } else {
    for (std::uint32_t x = 0; x < m_outputPixels; ++x) {
      const std::uint8_t v = line[index[x]];
      if (gray) {
        out[x] = v;
      } else {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
      }
    }
  }
}

int CDemoScanner::ReadPixelsPerCamera(std::uint8_t* buffer, int length) {
  if (!m_scanning) return Fail(kSenseSequenceError);
  // The answer holds at most eight cameras, and at least one.
  const std::uint32_t k = std::clamp<std::uint32_t>(m_pageC1.NumberOfCameras(), 1, kMaxCameras);
  const std::uint32_t total = m_outputBytesPerLine;
  std::uint32_t entries[kMaxCameras] = {};
  if (total <= k) {
    entries[0] = total;
  } else {
    // The last camera takes the remainder: 3825 bytes over 6 cameras give five times 637 and then
    // 640, so the entries add up to the line size. A line of no more bytes than cameras goes to
    // the first one entirely.
    for (std::uint32_t i = 0; i + 1 < k; ++i) entries[i] = total / k;
    entries[k - 1] = total - (k - 1) * (total / k);
  }
  Zero(buffer, static_cast<std::uint64_t>(length));
  // Only complete two-byte entries are written: a length of 5 holds two, and the fifth byte stays
  // 0.
  const std::uint32_t written = std::min<std::uint32_t>(k, static_cast<std::uint32_t>(length) / 2);
  for (std::uint32_t i = 0; i < written; ++i) QX::PutBe16(buffer + 2 * i, static_cast<std::uint16_t>(entries[i]));
  return kGood;
}

// ---- SEND, diagnostics, object position -------------------------------------------------

int CDemoScanner::scanSend(std::uint8_t* data, int length, std::uint8_t dataType, std::uint16_t qualifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int usable = data != nullptr ? std::max(length, 0) : 0;
  if (dataType == 0xFA && qualifier == 2) {
    m_adjustments.scanSendBwPoints(data, usable);
    return BuildErrorAndReturnCode(eErrorScanSendBWPoint);
  }
  if (dataType == 0x03 && qualifier == 0) {
    m_adjustments.scanSendGammaTable(data, usable);
    return BuildErrorAndReturnCode(eErrorScanSendGamma);
  }
  if (dataType == 0x80 && qualifier == 1) {
    // Ends the scan but keeps the window, so image READs fail with the sequence error until the
    // next SCAN.
    m_scanning = false;
    m_status.SetMediaStatus(kMediaMoved);
    return kGood;
  }
  if (dataType == 0x83 && qualifier == 0) {
    if (usable < 1) return Fail(kSenseParameterListLength);
    // Changes the inquiry page itself, so the next read of page 0xC1 and READ type 0x83 both
    // follow this value.
    m_pageC1.SetLensCorrection(data[0]);
    return kGood;
  }
  if (dataType == 0x01 && qualifier == 0x10) return kGood;
  return kCheckCondition;
}

int CDemoScanner::scanReceiveDiagnostic(std::uint8_t* buffer, std::uint16_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (buffer == nullptr) return kGood;
  const auto error = static_cast<std::uint16_t>(m_setup.GetInteger("DIAGNOSTICS", "ERROR1", 0));
  Zero(buffer, length);
  std::uint8_t header[4] = {};
  QX::PutBe16(header + 2, error != 0 ? 64 : 0);  // one 64-byte error record
  std::memcpy(buffer, header, std::min<std::size_t>(length, 4));
  // An ERROR1 of 5 gives the bytes 0, 0, 0, 64, 0, 5. A buffer under six bytes gets the header but
  // not the code, while one longer than that ends in zeros.
  if (error != 0 && length >= 6) QX::PutBe16(buffer + 4, error);
  return kGood;
}

int CDemoScanner::scanObjectPosition(int type, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.scanObjectPosition(type, count);
  return BuildErrorAndReturnCode(eErrorObjectPosition);
}

// ---- READ and WRITE BUFFER --------------------------------------------------------------

int CDemoScanner::scanReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                                 std::uint32_t /*offset*/, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (mode != 1) return kCheckCondition;
  // With a length of 0 the answers below write nothing, so a null buffer is never passed on to a
  // copy.
  if (buffer == nullptr) length = 0;
  // Each answer writes at most `length` bytes: the values go through a local copy.
  const auto answer = [buffer, length](const std::uint8_t* bytes, std::uint32_t size) {
    Zero(buffer, length);
    if (length > 0) std::memcpy(buffer, bytes, std::min(size, length));
  };
  switch (bufferId) {
    case 0x00: {
      std::uint8_t value[4];
      QX::PutBe32(value, m_verticalCorrectionFactor);
      answer(value, 4);
      return BuildErrorAndReturnCode(eErrorReadBufferVerticalAdjust);
    }
    case 0x01:
      answer(m_stitchValues, kStitchBytes);
      return BuildErrorAndReturnCode(eErrorReadBufferStitchValues);
    case 0x02:
      answer(m_paperLoad, 2);
      return kGood;
    case 0x04:
      // An identity 3x3 matrix of big-endian 16-bit entries (256 on the diagonal) in every
      // complete 18-byte block.
      Zero(buffer, length);
      // Entries are two bytes wide, so the diagonal starts at 0, 8 and 16, and a 1 in the high
      // byte is 256. For 40 bytes there are blocks at 0 and 18, and the last four bytes stay 0.
      for (std::uint32_t at = 0; at + 18 <= length; at += 18) buffer[at] = buffer[at + 8] = buffer[at + 16] = 1;
      return kGood;
    case 0x07:
      return kCheckCondition;
    case 0x08: {
      std::uint8_t value[8];
      for (int i = 0; i < 4; ++i) QX::PutBe16(value + 2 * i, static_cast<std::uint16_t>(m_adjustments4[i]));
      answer(value, 8);
      return kGood;
    }
    case 0x09:
      answer(&m_paperHandling, 1);
      return BuildErrorAndReturnCode(eErrorReadBufferPaperHandling);
    default:
      return kCheckCondition;
  }
}

int CDemoScanner::scanWriteBuffer(const std::uint8_t* data, std::uint8_t mode, std::uint8_t bufferId,
                                  std::uint32_t /*offset*/, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (mode != 1) return kCheckCondition;
  // Null data then fails the minimum lengths below, while for the stitch values it is a write of
  // nothing.
  if (data == nullptr) length = 0;
  switch (bufferId) {
    case 0x00:
      if (length < 4) return Fail(kSenseParameterListLength);
      m_verticalCorrectionFactor = QX::GetBe32(data);
      return BuildErrorAndReturnCode(eErrorWriteBufferVerticalAdjust);
    case 0x01:
      // The stitch values are 30 bytes: more is refused, not copied past them.
      if (length > kStitchBytes) return Fail(kSenseParameterListLength);
      // A shorter write replaces only the first bytes; the rest keep their earlier values.
      if (length > 0) std::memcpy(m_stitchValues, data, length);
      return BuildErrorAndReturnCode(eErrorWriteBufferStitchValues);
    case 0x02:
      if (length < 2) return Fail(kSenseParameterListLength);
      m_paperLoad[0] = data[0];
      m_paperLoad[1] = data[1];
      return kGood;
    case 0x04:
    // Accepted without storing anything, so reading buffer 0x04 still gives the identity matrix.
    case 0x07:
      return kGood;
    case 0x08:
      if (length < 8) return Fail(kSenseParameterListLength);
      // The reverse of the 0x08 answer in scanReadBuffer: the cast back to a signed 16-bit number
      // restores negative adjustments, so 0xFFFF is -1.
      for (int i = 0; i < 4; ++i) m_adjustments4[i] = static_cast<std::int16_t>(QX::GetBe16(data + 2 * i));
      return kGood;
    case 0x09:
      if (length < 1) return Fail(kSenseParameterListLength);
      m_paperHandling = data[0];
      return kGood;
    default:
      return kCheckCondition;
  }
}

}  // namespace nsTAVI
