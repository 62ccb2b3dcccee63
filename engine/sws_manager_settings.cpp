// The application's black and white points and the lines of the scan-settings log.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

// The buffer: white points of channels 0 to 2, then black points of channels 0 to 2, each
// a 32-bit integer in host byte order.
constexpr int kBWPointBufferLength = 24;
// A white point at the top of the 16-bit range stands for the scanner's full white.
constexpr int kFullWhiteIn = 54998;
// Larger black points are cut to this value; unlike white points, they are not scaled.
constexpr int kMaxBlackIn = 65535;

// Appends printf-style text to a line.
template <typename... Args>
void Append(std::string* line, const char* format, Args... args) {
  // Room for one column, not for a line. snprintf returns the length it wanted, which can exceed
  // the buffer, so the append is limited to the 63 characters that fit; a negative result adds
  // nothing.
  char piece[64];
  const int n = std::snprintf(piece, sizeof piece, format, args...);
  if (n > 0) line->append(piece, static_cast<std::size_t>(std::min<int>(n, sizeof piece - 1)));
}

}  // namespace

// Replaces the black and white points of the scan record and works out whether they are neutral.
// The length is checked before the copy, which reads exactly six 32-bit values.
void CSWS_Manager::SetBWPointBuffer(const std::uint8_t* buffer, int length) {
  if (buffer == nullptr || length != kBWPointBufferLength) {
    RAISE_ENGINE_ERROR("unexpected buffer length in SetBWPointBuffer");
  }
  std::int32_t values[6];
  std::memcpy(values, buffer, sizeof values);
  // White points are scaled by 214/255 and rounded: 255 becomes 214 and 65534 becomes 54997. The
  // next value, 65535, takes kFullWhiteIn, which is one higher and so continues the scale.
  const double f = 214.0 / 255.0;
  for (int ch = 0; ch < 3; ++ch) {
    const std::int32_t white = values[ch];
    const std::int32_t black = values[3 + ch];
    ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eWP_In) =
        white > 65534 ? kFullWhiteIn : static_cast<int>(std::trunc(white * f + 0.5));
    ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eWP_Out) = 255;
    ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eBP_In) = std::min<std::int32_t>(black, kMaxBlackIn);
    ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eBP_Out) = 0;
  }
  // The buffer has three channels only, so the fourth, gray, takes the points of channel 0. This
  // must come before the neutral check, which also covers the gray channel.
  for (auto value : {ScanPar::eBP_In, ScanPar::eBP_Out, ScanPar::eWP_In, ScanPar::eWP_Out}) {
    ScanPar::BWPoint(m_ScanParameters, 3, value) = ScanPar::BWPoint(m_ScanParameters, 0, value);
  }
  m_bHasNeutralBWPoints = true;
  // Looks at the stored values, after scaling. A single channel with another input white or black
  // point makes the whole set not neutral.
  for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) {
    m_bHasNeutralBWPoints = m_bHasNeutralBWPoints && ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eWP_In) == 255 &&
                            ScanPar::BWPoint(m_ScanParameters, ch, ScanPar::eBP_In) == 0;
  }
  if (g_iLogLevel > 1) {
    CLog::GetLog() << "CSWS_Manager::SetBWPointBuffer :" << "\n";
    for (const char* point : {"BP", "WP"}) {
      for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) {
        for (const char* side : {"In  : ", "Out : "}) {
          // The first letters of the labels also choose the value to print, so changing the label
          // text can change which point is logged.
          const bool in = side[0] == 'I';
          const auto which = point[0] == 'B' ? (in ? ScanPar::eBP_In : ScanPar::eBP_Out)
                                             : (in ? ScanPar::eWP_In : ScanPar::eWP_Out);
          CLog::GetLog() << "  BWPoint[" << ch << "]." << point << "." << side
                         << ScanPar::BWPoint(m_ScanParameters, ch, which) << "\n";
        }
      }
    }
    CLog::GetLog() << "  --m_bHasNeutralBWPoints : " << m_bHasNeutralBWPoints << "\n";
  }
}

// Replaces the given lines, and either pointer may be null. The columns must stay in the order in
// which GetSettings appends its values; a column added in one place is needed in both heading
// lines and in GetSettings.
void CSWS_Manager::GetHeaders(std::string* line1, std::string* line2) {
  std::string suffix;
  const int cameras = m_pScannerData != nullptr ? m_pScannerData->GetNrCam() : 0;
  for (int i = 0; i < cameras; ++i) Append(&suffix, ", ppc%d", i);
  if (line1 != nullptr) {
    *line1 =
        ", mode, rgb/gray, rgb/gray, dpix, dpiy, req dpix, req dpiy, binning, speed, width, height, offx, offy, "
        "colorspace, satlvl, pixel type, BP, BP, BP, BP, WP, WP, WP, WP, LGO, PGO, LCM, EHA/ALE, LGM, CSC, C2G, LA, "
        "ST, CFC, SCA1, SCA2, ppl, bpl" +
        suffix;
  }
  if (line2 != nullptr) {
    *line2 =
        ", , requested, scanned, scanned, scanned, requested, requested, HW mode, , , , , , NTSC/sRGB, , ,R, G, B, "
        "Gr, R, G, B, Gr, Line Gain Offset, Pixel Gain Offset, Live Color Matching, EHA/ALE, Live Gray Matching, CSC, "
        "Color2Gray, Live Alignment, Blurred Stitching, CFC, Scaling1, Scaling2, ppl, bpl" +
        suffix;
  }
}

// The line is built whole: a row keeps its last columns however many cameras it lists.
void CSWS_Manager::GetSettings(std::string* line, std::uint8_t mode, eOutputType outputType) {
  // These mode values are written in hexadecimal, such as 0xFE, and the others in decimal. The
  // text is appended without a leading comma, so whatever the line already holds must supply the
  // column before it.
  switch (mode) {
    case 0x00:
    case 0xE0:
    case 0xFC:
    case 0xFD:
    case 0xFE:
      Append(line, " 0x%02X", mode);
      break;
    default:
      Append(line, " %2d", mode);
  }
  CImPar& p = m_ScanParameters;
  // Bits per pixel at 8 bits per colour: 8 for gray, 24 for colour. A gray request scanned in
  // colour shows 8 here and 24 in the next column.
  Append(line, ", %2d", m_RequestedColorsPerPixel * 8);
  Append(line, ", %2d", ScanPar::ColorsPerPixel(p) * 8);
  Append(line, ", %4d", ScanPar::DpiX(p));
  Append(line, ", %4d", ScanPar::DpiY(p));
  Append(line, ", %4d", ScanPar::RequestedDpiX(p));
  Append(line, ", %4d", ScanPar::RequestedDpiY(p));
  Append(line, ", %4d", m_pScannerData != nullptr ? m_pScannerData->GetOpticalResolution() : 0);
  Append(line, ", %3d", m_Speed);
  Append(line, ", %5d", ScanPar::Width(p));
  Append(line, ", %5d", ScanPar::Height(p));
  Append(line, ", %5d", ScanPar::OffsetX(p));
  Append(line, ", %5d", ScanPar::OffsetY(p));
  Append(line, ", %1d", ScanPar::ColorSpace(p));
  Append(line, ", %3d", ScanPar::SaturationLevel(p));
  // Indexed by the output type, so the names must follow the enum's order from eStitched to
  // eTotalPixels. Types outside that range are printed as numbers.
  static const char* const kPixelTypes[] = {"Stitched", "Unstitched", "Real pixels", "Total pixels"};
  if (outputType >= eStitched && outputType <= eTotalPixels) {
    Append(line, ", %s", kPixelTypes[outputType]);
  } else {
    Append(line, ", %2d", static_cast<int>(outputType));
  }
  for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) Append(line, ", %3d", ScanPar::BWPoint(p, ch, ScanPar::eBP_In));
  for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) Append(line, ", %3d", ScanPar::BWPoint(p, ch, ScanPar::eWP_In));
  // The order matches the headings from LGO to SCA2, not the enum.
  for (eCalc calc : {eLGO, ePGO, eCM, eSSTC, eGM, eCSC, eC2G, eLA, eST, eCFC, eSCA1, eSCA2}) {
    Append(line, ", %d", IsCalcActive(calc) ? 1 : 0);
  }
  // The last columns describe the output rather than the scan, so they come from a separate
  // parameter set. Its camera count must equal the scanner's for the ppc columns to match the
  // headings.
  CImPar output;
  GetOutputParameters(&output);
  Append(line, ", %d", ScanPar::ActualPixelsPerLine(output));
  Append(line, ", %d", ScanPar::BytesPerLine(output));
  for (int c = 0; c < output.GetNrCam(); ++c) Append(line, ", %d", output.GetPixelsPerCamera(c));
}
