/*
 * Finds the bar code of a calibration sheet in a picture, measures its cells as grey values and
 * turns the decoded Lab values into the white and black RGB targets. Run() loads or scans the
 * picture, ReadBarCode() locates the code and fills the cells of m_BarCode, and ParseBarCode()
 * decodes them. The steps hand over their results in members (picture, grey pivot, corners, marker
 * lists), so each depends on the ones before it. The getters and SaveResults() report what the
 * last parse left behind.
 */
#include "calibration/toolkit/bar_code_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/colour_science.h"
#include "calibration/toolkit/sheet_layout.h"

namespace {

// Calibration error ids of the reading.
constexpr unsigned kWhiteLabInvalid = 853;
constexpr unsigned kBlackLabInvalid = 854;
constexpr unsigned kVersionInvalid = 855;
constexpr unsigned kFieldsInvalid = 857;
constexpr unsigned kBottomLineNotFound = 858;
constexpr unsigned kTopLineNotFound = 859;
constexpr unsigned kLinesTooClose = 937;
constexpr unsigned kSheetNotAllowed = 1197;

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// Cells are measured as the mean of a square of 7 x 7 pixels around their centre.
constexpr int kCellHalf = 3;

// Sheet prints whose bar codes carry wrong Lab values, recognised by all six of them.
constexpr double kSameLab = 0.000001;

// Compares with an absolute tolerance because the constants in FixBadSheets() are cut to about six
// decimals: 30.19921875 still matches 30.199218, the difference being 0.00000075.
bool SameLab(const double a[3], const double b[3]) {
  for (int i = 0; i < 3; ++i)
    if (std::fabs(a[i] - b[i]) > kSameLab) return false;
  return true;
}

}  // namespace

// A value of -1 for either x or width replaces both by the strip of the last camera; y and height
// are taken over unchanged. With scanWidth1200 = 52800 and 4 cameras the width is 44 / 4 = 11 and
// x is 3 * 11 = 33.
BarCodeScanWindow BarCodeScanWindowFor(const CPatchPosition& patch, int cameras, std::int32_t scanWidth1200,
                                       bool miravo, int pageC1Byte8) {
  BarCodeScanWindow window;
  window.x = patch.m_dX;
  window.width = patch.m_dWidth;
  window.y = patch.m_dY;
  window.height = patch.m_dHeight;
  if (window.x == -1.0 || window.width == -1.0) {
    // A scanner reporting no camera still has one strip to scan.
    const int count = std::max(cameras, 1);
    const double cameraWidth = scanWidth1200 / 1200.0 / count;
    window.x = (count - 1) * cameraWidth;
    window.width = cameraWidth;
  }
  const bool colour = miravo || pageC1Byte8 == 2;
  window.resolution = colour ? 300 : 200;
  window.mode = colour ? 3 : 2;
  return window;
}

CBarCodeReader::CBarCodeReader() = default;

void CBarCodeReader::GetWhite(double out[3]) const {
  for (int i = 0; i < 3; ++i) out[i] = m_dWhite[i];
}

void CBarCodeReader::GetBlack(double out[3]) const {
  for (int i = 0; i < 3; ++i) out[i] = m_dBlack[i];
}

// The name is read off a printed sheet, so it goes through SafeIT8Name() here, and the log and the
// saved results use this filtered form too.
std::string CBarCodeReader::GetIT8() const { return SafeIT8Name(m_BarCode.GetIT8Name()); }

// The first non-zero code ends the run and is returned unchanged, except that a failed
// ReadBarCode() still gets its marked picture saved.
int CBarCodeReader::Run(IBarCodeScans& scans) {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::DoTaskUnsafe");
  if (scans.LoadsScans()) {
    const int loaded = scans.LoadScan(kScanName, m_Picture);
    if (loaded != 0) return loaded;
  } else {
    const int scanned = scans.Scan(m_Picture);
    if (scanned != 0) return scanned;
    // Has to happen before ReadBarCode(), which draws its marks into the same m_Picture;
    // afterwards the unmarked scan is gone.
    if (scans.SavesScans()) scans.SaveScan(kScanName, m_Picture);
  }
  const int read = ReadBarCode(scans.SavesScans());
  // Saved ahead of the error check, so that the marks of a failed reading can be looked at as
  // well.
  if (scans.SavesScans()) scans.SaveScan(kMarkedScanName, m_Picture);
  if (read != 0) return read;
  return ParseBarCode();
}

void CBarCodeReader::AfterRun(int result, bool taskFlag, IBarCodeScans& scans) {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::PostTask");
  // When scans are saved anyway, Run() has dealt with kScanName and the picture now carries marks,
  // so writing it again would replace the raw scan with a marked one.
  if (result != 0 && taskFlag && !scans.SavesScans()) scans.SaveScan(kScanName, m_Picture);
}

// Tries overlapping column windows from left to right until one yields a top and a bottom line far
// enough apart. At 200 dpi the windows are 0 to 100, 50 to 150, 100 to 200 and so on. If none
// fits, the error is that of the last window tried.
int CBarCodeReader::ReadBarCode(bool mark) {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::ReadBarCode");
  const int w = m_Picture.m_iWidth;
  const int d = m_Picture.m_iResolution;
  // Windows half an inch wide, a quarter inch apart. Below 4 dpi there is no quarter
  // inch to step by, and a picture narrower than half an inch has no window: no top line.
  int error = Code(kTopLineNotFound);
  bool found = false;
  if (d >= 4) {
    for (int k = 0;; ++k) {
      const std::int64_t x0 = std::int64_t{k} * (d / 4);
      const std::int64_t x1 = d / 2 + std::int64_t{k} * (d / 4);
      if (x1 >= w) break;
      // The pivot is found anew for each window and the one of the successful window stays in
      // force: the marker search, the logged black and white values and the threshold in
      // ParseBarCode() all use it.
      m_uGrayPivot = static_cast<std::uint8_t>(
          std::clamp(m_Picture.FindGrayPivot(static_cast<int>(x0), static_cast<int>(x1), 75, 5), 0, 255));
      TheLog().WriteLineFormat(2, "Gray Pivot: %i", m_uGrayPivot);
      if (!FindBarCodeTop(static_cast<int>(x0), static_cast<int>(x1))) {
        error = Code(kTopLineNotFound);
        continue;
      }
      if (!FindBarCodeBottom()) {
        error = Code(kBottomLineNotFound);
        continue;
      }
      const int distance = m_iCorners[eBottomLeftY] - m_iCorners[eTopLeftY];
      TheLog().WriteLineFormat(2, "Distance between lines: %i", distance);
      // Rejects lines less than half an inch apart, 100 rows at 200 dpi, for instance when both
      // searches ended on the same line.
      if (distance < d * 0.5) {
        error = Code(kLinesTooClose);
        continue;
      }
      found = true;
      break;
    }
  }
  if (!found) return error;

  // Missing markers are no error: the cell rows are then spaced evenly between the top and bottom
  // corners.
  m_bMarkersFound = FindSizeMarkers(mark);
  LogSizeMarkers();
  TheLog().WriteLine(1, eNoTimeStamp, m_bMarkersFound ? "Using size markers" : "NOT using size markers");
  MeasureBarCodeValues(m_bMarkersFound, mark);
  LogBarCodeValues();
  return 0;
}

// Looks for a light run first and a dark one below it, so a dark area at the very top of the
// picture is not taken for the line. Corners found before a failure stay in m_iCorners;
// ReadBarCode() uses them only after both searches succeeded.
bool CBarCodeReader::FindBarCodeTop(int x0, int x1) {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::FindBarCodeTop");
  TheLog().WriteLineFormat(2, "Columns: %i to %i", x0, x1);
  const int h = m_Picture.m_iHeight;
  // A run is a tenth of an inch, 20 rows at 200 dpi; below 10 dpi the division gives 0, hence the
  // minimum of 1.
  const int run = std::max(1, m_Picture.m_iResolution / 10);
  const int white = m_Picture.FindLine(x0, x1, 0, h - 1, m_uGrayPivot, CPicture::eLinesLighter, run, 0.95);
  if (white < 0) return false;
  TheLog().WriteLineFormat(2, "White Line Top: %i", white);
  const int black = m_Picture.FindLine(x0, x1, white, h - 1, m_uGrayPivot, CPicture::eLinesDarker, run, 0.95);
  if (black < 0) return false;
  TheLog().WriteLineFormat(2, "Black Line Top: %i", black);

  const int centre = (x0 + x1) / 2;
  int endX = 0, endY = 0, upX = 0, upY = 0;
  // Follows the line from the middle to its end, then up to its upper edge. The corner combines
  // the x of the first step with the y of the second.
  if (!m_Picture.SeekBlackLeft(centre, black, endX, endY, m_uGrayPivot) ||
      !m_Picture.SeekBlackUp(endX, endY, upX, upY, m_uGrayPivot))
    return false;
  m_iCorners[eTopLeftX] = endX;
  m_iCorners[eTopLeftY] = upY;
  TheLog().WriteLineFormat(2, "Top Left (x, y): %i, %i", endX, upY);
  if (!m_Picture.SeekBlackRight(centre, black, endX, endY, m_uGrayPivot) ||
      !m_Picture.SeekBlackUp(endX, endY, upX, upY, m_uGrayPivot))
    return false;
  m_iCorners[eTopRightX] = endX;
  m_iCorners[eTopRightY] = upY;
  TheLog().WriteLineFormat(2, "Top Right (x, y): %i, %i", endX, upY);

  // The line is one to four inches long.
  const std::int64_t length = std::int64_t{m_iCorners[eTopRightX]} - m_iCorners[eTopLeftX];
  const std::int64_t d = m_Picture.m_iResolution;
  // At 200 dpi this accepts 200 to 800 pixels. The 64-bit type keeps 4 * d from overflowing.
  return length >= d && length <= 4 * d;
}

// Mirrors FindBarCodeTop() from the last row upwards and needs its corners, since the half-inch
// search window is centred on the top line. A top line from x = 300 to 700 at 200 dpi gives the
// columns 450 to 550.
bool CBarCodeReader::FindBarCodeBottom() {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::FindBarCodeBottom");
  const int d = m_Picture.m_iResolution;
  const int h = m_Picture.m_iHeight;
  const int m = (m_iCorners[eTopLeftX] + m_iCorners[eTopRightX]) / 2;
  const int x0 = m - d / 4, x1 = m + d / 4;
  TheLog().WriteLineFormat(2, "Columns: %i to %i", x0, x1);
  const int run = std::max(1, d / 10);
  const int white = m_Picture.FindLine(x0, x1, h - 1, 0, m_uGrayPivot, CPicture::eLinesLighter, run, 0.95);
  if (white < 0) return false;
  TheLog().WriteLineFormat(2, "White Line Bottom: %i", white);
  const int black = m_Picture.FindLine(x0, x1, white, 0, m_uGrayPivot, CPicture::eLinesDarker, run, 0.95);
  if (black < 0) return false;
  TheLog().WriteLineFormat(2, "Black Line Bottom: %i", black);

  int endX = 0, endY = 0, downX = 0, downY = 0;
  // Seeks down, so the bottom corners lie on the lower edge of the line while the top ones lie on
  // the upper edge; the height between them includes both lines.
  if (!m_Picture.SeekBlackLeft(m, black, endX, endY, m_uGrayPivot) ||
      !m_Picture.SeekBlackDown(endX, endY, downX, downY, m_uGrayPivot))
    return false;
  m_iCorners[eBottomLeftX] = endX;
  m_iCorners[eBottomLeftY] = downY;
  TheLog().WriteLineFormat(2, "Bottom Left (x, y): %i, %i", endX, downY);
  if (!m_Picture.SeekBlackRight(m, black, endX, endY, m_uGrayPivot) ||
      !m_Picture.SeekBlackDown(endX, endY, downX, downY, m_uGrayPivot))
    return false;
  m_iCorners[eBottomRightX] = endX;
  m_iCorners[eBottomRightY] = downY;
  TheLog().WriteLineFormat(2, "Bottom Right (x, y): %i, %i", endX, downY);

  const std::int64_t length = std::int64_t{m_iCorners[eBottomRightX]} - m_iCorners[eBottomLeftX];
  return length >= d && length <= 4 * std::int64_t{d};
}

// Builds for each side 21 row boundaries, so that cell row r lies between entries r and r + 1. The
// first is the top corner, 18 are searched for, and the last two are computed from the bottom
// corner. On failure the lists stay partly filled and must not be used for measuring.
bool CBarCodeReader::FindSizeMarkers(bool mark) {
  m_LeftMarkers.assign(1, m_iCorners[eTopLeftY]);
  m_RightMarkers.assign(1, m_iCorners[eTopRightY]);
  const int h = m_Picture.m_iHeight;
  const double tlx = m_iCorners[eTopLeftX], trx = m_iCorners[eTopRightX];
  const double blx = m_iCorners[eBottomLeftX], brx = m_iCorners[eBottomRightX];
  // A quarter of a cell width: the markers lie just outside the bar code's edges.
  const double q = (trx - tlx) / 40 * 0.25;
  // The next marker below `last` in the three columns around x: a light run, then a dark one.
  auto next = [&](int x, int last, int& marker) {
    // Starts at the previous marker, so the light run must come first to leave that marker;
    // otherwise the same one would be found again.
    const int light = m_Picture.FindLine(x - 1, x + 1, last, h - 1, m_uGrayPivot, CPicture::eLinesLighter, 3, 0.95);
    if (light < 0) return false;
    marker = m_Picture.FindLine(x - 1, x + 1, light, h - 1, m_uGrayPivot, CPicture::eLinesDarker, 3, 0.95);
    if (marker < 0) return false;
    if (mark) {
      m_Picture.MarkLine(light, x - 1, x + 2, 255, 255, 255, 255);
      m_Picture.MarkLine(marker, x - 1, x + 2, 255, 255, 255, 255);
    }
    return true;
  };
  for (int i = 1; i <= 18; ++i) {
    const int xL = static_cast<int>(std::clamp(((20 - i) * tlx + i * blx) / 20 - q + 0.5, -2.0e9, 2.0e9));
    const int xR = static_cast<int>(std::clamp(((20 - i) * trx + i * brx) / 20 + q + 0.5, -2.0e9, 2.0e9));
    int left = 0, right = 0;
    if (!next(xL, m_LeftMarkers.back(), left) || !next(xR, m_RightMarkers.back(), right)) return false;
    m_LeftMarkers.push_back(left);
    m_RightMarkers.push_back(right);
  }
  // The last inner boundary is set halfway between the last marker found and the bottom edge: 900
  // and a bottom corner at 999 give 950, and the closing boundary becomes 1000.
  m_LeftMarkers.push_back((m_iCorners[eBottomLeftY] + m_LeftMarkers.back() + 1) / 2);
  m_LeftMarkers.push_back(m_iCorners[eBottomLeftY] + 1);
  m_RightMarkers.push_back((m_iCorners[eBottomRightY] + m_RightMarkers.back() + 1) / 2);
  m_RightMarkers.push_back(m_iCorners[eBottomRightY] + 1);
  return m_LeftMarkers.size() == 21 && m_RightMarkers.size() == 21;
}

// Computes each cell's centre from the corners, or from the markers for its y, and stores the mean
// grey there. With useMarkers both lists must hold all their boundaries, because entry r + 1 is
// read.
void CBarCodeReader::MeasureBarCodeValues(bool useMarkers, bool mark) {
  const double tlx = m_iCorners[eTopLeftX], tly = m_iCorners[eTopLeftY];
  const double trx = m_iCorners[eTopRightX], try_ = m_iCorners[eTopRightY];
  const double blx = m_iCorners[eBottomLeftX], bly = m_iCorners[eBottomLeftY];
  int centres[COrmBarCode::kRows][COrmBarCode::kColumns][2];
  for (int r = 0; r < COrmBarCode::kRows; ++r) {
    for (int c = 0; c < COrmBarCode::kColumns; ++c) {
      // Cells are a fortieth of the top line wide, counted from the left edge at the height of row
      // r. With tlx = blx = 100 and trx = 500, column 0 gives 5 + 100 + 0.5, pixel 105.
      const double x = (c + 0.5) * (trx - tlx) / 40 + ((20 - r) * tlx + r * blx) / 20 + 0.5;
      double y = 0.0;
      if (useMarkers) {
        const double top = m_LeftMarkers[r], next = m_LeftMarkers[r + 1];
        // Interpolates between the left and right boundary to follow a tilted sheet, then adds
        // half the row's height. Left boundaries 200 and 220 with 200 on the right give 200 + 10.5
        // + 0.5 = 211.
        y = ((40 - c) * top + c * static_cast<double>(m_RightMarkers[r])) / 40 + (next - top + 1) * 0.5 + 0.5;
      } else {
        y = ((40 - c) * tly + c * try_) / 40 + (r + 0.5) * (bly - tly) / 20 + 0.5;
      }
      const int cx = static_cast<int>(std::clamp(x, -2.0e9, 2.0e9));
      const int cy = static_cast<int>(std::clamp(y, -2.0e9, 2.0e9));
      centres[r][c][0] = cx;
      centres[r][c][1] = cy;
      // A square outside the picture measures as -1, a dark cell.
      double mean = -1.0;
      if (!m_Picture.GetGrayAreaAverage(cy - kCellHalf, cx - kCellHalf, cx + kCellHalf, cy + kCellHalf, mean))
        mean = -1.0;
      m_BarCode.SetCell(r, c, static_cast<std::int32_t>(mean));
    }
  }
  // Marks go in after every cell is measured, so that a frame drawn around one cell never
  // lies in the square of its neighbour.
  if (mark)
    for (int r = 0; r < COrmBarCode::kRows; ++r)
      for (int c = 0; c < COrmBarCode::kColumns; ++c) {
        const int cx = centres[r][c][0], cy = centres[r][c][1];
        m_Picture.MarkAround(cy - kCellHalf, cx - kCellHalf, cx + kCellHalf, cy + kCellHalf);
      }
}

// Grey values need log level 3 and the black and white picture level 2. A cell exactly at the
// pivot prints as '1'.
void CBarCodeReader::LogBarCodeValues() const {
  CLogger& log = TheLog();
  if (log.GetLogLevel() < 2) return;
  std::string line;
  char number[16];
  log.WriteLine(3, eNoTimeStamp, "Gray Values");
  for (int r = 0; r < COrmBarCode::kRows; ++r) {
    line.clear();
    for (int c = 0; c < COrmBarCode::kColumns; ++c) {
      std::snprintf(number, sizeof number, "%i\t", m_BarCode.GetCell(r, c));
      line += number;
    }
    log.WriteLine(3, eNoTimeStamp, line.c_str());
  }
  log.WriteLine(2, eNoTimeStamp, "BW Values");
  for (int r = 0; r < COrmBarCode::kRows; ++r) {
    line.clear();
    for (int c = 0; c < COrmBarCode::kColumns; ++c) line += m_BarCode.GetCell(r, c) < m_uGrayPivot ? '0' : '1';
    log.WriteLine(2, eNoTimeStamp, line.c_str());
  }
}

// Runs after a failed marker search too; a row with fewer than 21 numbers then shows how far the
// search came on that side.
void CBarCodeReader::LogSizeMarkers() const {
  CLogger& log = TheLog();
  if (log.GetLogLevel() < 2) return;
  char number[16];
  for (const auto* list : {&m_LeftMarkers, &m_RightMarkers}) {
    std::string line = list == &m_LeftMarkers ? "Size Markers Left\t" : "Size Markers Right\t";
    for (int marker : *list) {
      std::snprintf(number, sizeof number, "%i\t", marker);
      line += number;
    }
    log.WriteLine(2, eNoTimeStamp, line.c_str());
  }
}

// Called before ParseBarCode() judges the reading, so the values of a rejected code are logged as
// well. Batch code and unique code need both a minimum version and their flag, whereas the IT8
// flag works the other way round: set means there is no name.
void CBarCodeReader::LogBarCode() const {
  CLogger& log = TheLog();
  log.Open();
  const std::uint16_t flags = m_BarCode.GetFeatureFlags();
  const int version = m_BarCode.GetVersion();
  const double* white = m_BarCode.GetWhiteLab();
  const double* black = m_BarCode.GetBlackLab();
  log.WriteLine(0, eNoTimeStamp, "CTaskReadBarCode::LogBarCode");
  log.WriteLineFormat(0, "Version     : %i", version);
  log.WriteLineFormat(0, "White LAB   : %.2f, %.2f, %.2f", white[0], white[1], white[2]);
  log.WriteLineFormat(0, "Black LAB   : %.2f, %.2f, %.2f", black[0], black[1], black[2]);
  if (version >= 7 && (flags & COrmBarCode::kFlagBatchCode) != 0)
    log.WriteLineFormat(0, "Batch Code  : %s", m_BarCode.GetBatchCode().c_str());
  if (version >= 6 && (flags & COrmBarCode::kFlagUniqueCode) != 0) {
    // The unique code is taken as seconds since 1970 and shown as a local date without leading
    // zeros, such as 2024-1-5; "?" remains if the conversion fails.
    const std::time_t seconds = static_cast<std::time_t>(m_BarCode.GetUniqueCode());
    std::tm local{};
    char date[64] = "?";
    if (localtime_r(&seconds, &local) != nullptr)
      std::snprintf(date, sizeof date, "%i-%i-%i", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    log.WriteLineFormat(0, "Unique Code : %s (%i), %i", date, static_cast<int>(m_BarCode.GetUniqueCode()),
                        m_BarCode.GetUniqueSequence());
  }
  // The name as it is used: a name that is no plain file name shows as empty.
  if ((flags & COrmBarCode::kFlagNoIT8Name) == 0) log.WriteLineFormat(0, "IT8         : %s", GetIT8().c_str());
  log.Close();
}

// A part number code of 0 or an empty list lets the sheet pass. Otherwise one list entry has to
// parse to the same code.
int CBarCodeReader::CheckSheetAllowed() const {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskInitializeScanner::CheckSheetAllowed");
  const int code = m_BarCode.GetPartNumberCode();
  if (code == 0 || m_AllowedSheets.empty()) return 0;
  for (const std::string& sheet : m_AllowedSheets)
    if (BarCodeData::ParsePartNumber(sheet) == code) return 0;
  return Code(kSheetNotAllowed);
}

void CBarCodeReader::Lab2Rgb(const double lab[3], double rgb[3]) {
  const TypeLab in{lab[0], lab[1], lab[2]};
  TypefRGB out{};
  Lab2RGB(&in, &out, 255.0, false, false);
  rgb[0] = out.R;
  rgb[1] = out.G;
  rgb[2] = out.B;
}

// Adds the channel offsets after the conversion and stops at 0: a channel of 2.1 with an offset of
// -3 becomes 0. White has no such offset.
void CBarCodeReader::SetBlackFromLab(const double lab[3]) {
  Lab2Rgb(lab, m_dBlack);
  for (int i = 0; i < 3; ++i) m_dBlack[i] = std::max(0.0, m_dBlack[i] + m_dBlackOffset[i]);
}

int CBarCodeReader::ParseBarCode() {
  TheLog().WriteLine(1, eNoTimeStamp, "CTaskReadBarCode::ParseBarCode");
  // Must precede ReadData(), which decodes the measured grey values; the pivot belongs to the
  // window in which this bar code was found.
  m_BarCode.SetThreshold(m_uGrayPivot);
  const bool read = m_BarCode.ReadData();
  LogBarCode();
  if (!read) {
    if (!m_BarCode.IsValid(COrmBarCode::eWhiteLab)) return Code(kWhiteLabInvalid);
    if (!m_BarCode.IsValid(COrmBarCode::eBlackLab)) return Code(kBlackLabInvalid);
    if (!m_BarCode.IsValid(COrmBarCode::eVersion)) return Code(kVersionInvalid);
    // White, black and version are valid at this point, so with a valid name too the failure lies
    // in another field.
    if (m_BarCode.IsValid(COrmBarCode::eIT8Name)) return Code(kFieldsInvalid);
    // Otherwise the name is what failed: the sheet is read without one.
  }
  const int allowed = CheckSheetAllowed();
  if (allowed != 0) return allowed;

  // Cleared first so that a sheet without a unique code does not keep the identifier of the one
  // read before. The form is code, dash, sequence, such as 1700000000-12.
  m_sUniqueIdentifier.clear();
  if (m_BarCode.GetVersion() >= 6 && (m_BarCode.GetFeatureFlags() & COrmBarCode::kFlagUniqueCode) != 0)
    m_sUniqueIdentifier =
        std::to_string(m_BarCode.GetUniqueCode()) + "-" + std::to_string(m_BarCode.GetUniqueSequence());

  double white[3], black[3];
  for (int i = 0; i < 3; ++i) {
    // Overrides replace the Lab values before the conversion, so an overridden black still
    // receives the black offset, and FixBadSheets() compares the overridden values rather than the
    // printed ones.
    white[i] = m_bOverrideWhite ? m_dWhiteOverrideLab[i] : m_BarCode.GetWhiteLab()[i];
    black[i] = m_bOverrideBlack ? m_dBlackOverrideLab[i] : m_BarCode.GetBlackLab()[i];
  }
  Lab2Rgb(white, m_dWhite);
  SetBlackFromLab(black);
  // Comes last because it overwrites m_dWhite and m_dBlack, which the two conversions above have
  // just set.
  FixBadSheets(white, black);
  return 0;
}

// Replaces the targets for three known prints of version 7, each tied to its own kind of scanner;
// other sheets keep what ParseBarCode() computed.
void CBarCodeReader::FixBadSheets(const double whiteLab[3], const double blackLab[3]) {
  if (m_BarCode.GetVersion() != 7) return;
  struct Print {
    double black[3];
    double white[3];
  };
  static constexpr Print kDuzerBilume{{26.52734375, 0.0898437, 0.9296875}, {94.51953125, 0.1796875, 0.5390625}};
  static constexpr Print kHarlo{{30.199218, 0.5, 0.5}, {93.5, 2.699218, -4.597656}};
  static constexpr Print kFamily18{{27.699218, 0.398437, 0.199218}, {94.398437, 2.597656, -3.898437}};
  auto is = [&](const Print& p) { return SameLab(blackLab, p.black) && SameLab(whiteLab, p.white); };

  if (m_Scanner.duzerBilumeCis && is(kDuzerBilume)) {
    const double black[3] = {7.1, 6.6, 6.7};
    // Written directly as RGB, so m_dBlackOffset is not applied, and white keeps its converted
    // value. The second case also bypasses the offset but sets both colours.
    std::copy(black, black + 3, m_dBlack);
  } else if (m_Scanner.harlo && is(kHarlo)) {
    const double black[3] = {8.2641, 7.9511, 7.0165};
    const double white[3] = {215.268, 213.888, 216.3816};
    std::copy(black, black + 3, m_dBlack);
    std::copy(white, white + 3, m_dWhite);
  } else if (m_Scanner.family == 18 && is(kFamily18)) {
    const double white[3] = {94.53, 0.18, 0.59};
    const double black[3] = {26.37, 0.31, 0.98};
    // These replacements are Lab values, unlike those of the cases above, so they pass through the
    // conversion and black gets its offset again.
    Lab2Rgb(white, m_dWhite);
    SetBlackFromLab(black);
  }
}

// Writes the state of the last parse as text. "Guid" is empty when the sheet has no unique code.
void CBarCodeReader::SaveResults(CResultBase& sink, const char* section) const {
  char value[512];
  std::snprintf(value, sizeof value, "%d", m_BarCode.GetVersion());
  sink.Write(section, "Version", value);
  std::snprintf(value, sizeof value, "%s", m_sUniqueIdentifier.c_str());
  sink.Write(section, "Guid", value);
  // The trailing space is part of each key handed to the sink, so a reader of the results has to
  // ask for the same spelling.
  static const char* const kWhiteKeys[3] = {"WhiteR ", "WhiteG ", "WhiteB "};
  static const char* const kBlackKeys[3] = {"BlackR ", "BlackG ", "BlackB "};
  for (int i = 0; i < 3; ++i) {
    // One decimal, padded to six characters: 215.268 is written as 215.3 with a blank in front.
    std::snprintf(value, sizeof value, "%6.1f", m_dWhite[i]);
    sink.Write(section, kWhiteKeys[i], value);
  }
  for (int i = 0; i < 3; ++i) {
    std::snprintf(value, sizeof value, "%6.1f", m_dBlack[i]);
    sink.Write(section, kBlackKeys[i], value);
  }
  sink.Write(section, "IT8", GetIT8().c_str());
}
