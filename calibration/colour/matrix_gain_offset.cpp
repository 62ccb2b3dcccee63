// The scanner's per-pixel gain/offset vectors of each camera and colour, and the
// re-balance that brings the IT8 gray scale's black and white patches to their
// reference values.

#include <cmath>
#include <cstring>
#include <vector>

#include "access/scan_api.h"
#include "calibration/colour/matrix_color_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"

namespace {

// Rounded to the nearest integer, halves away from zero.
int Nint(double value) { return static_cast<int>(std::lround(value)); }

// A buffer command's outcome: a failed command counts only when the scanner has an error.
bool Succeeded(CScanner& scanner, int result) {
  if (result == 0) return true;
  int code = 0;
  scanner.GetRealError(code);
  return code == 0;
}

// Packs the address of one vector: kind from bit 16 up, camera in bits 8 to 15, colour in bits 0
// to 7. Kind 2, camera 1, colour 2 gives 0x020102. Camera and colour must stay below 256 or they
// would run into the next field.
unsigned int VectorOffset(int kind, int camera, int colour) {
  return static_cast<unsigned int>(kind) << 16 | static_cast<unsigned int>(camera) << 8 |
         static_cast<unsigned int>(colour);
}

}  // namespace

bool CMatrixColorCalibration::ReadCameraProfileVector(int kind, int camera, int colour,
                                                      std::vector<unsigned char>& bytes) {
  if (m_pScanner == nullptr || m_iProfileLength < 0) return false;
  // Sized before the call, because the command receives a bare pointer and a length.
  // m_iProfileLength must therefore be set before any vector is read.
  bytes.assign(static_cast<std::size_t>(m_iProfileLength), 0);
  const int result = scanReadBuffer(m_pScanner->GetScannerHandle(), bytes.data(), 1, kProfileBuffer,
                                    VectorOffset(kind, camera, colour), static_cast<unsigned int>(m_iProfileLength));
  return Succeeded(*m_pScanner, result);
}

bool CMatrixColorCalibration::WriteCameraProfileVector(int kind, int camera, int colour,
                                                       std::vector<unsigned char>& bytes) {
  // A vector shorter than the profile is refused since the command would read past its end. A
  // longer one is accepted, and its surplus is not sent.
  if (m_pScanner == nullptr || m_iProfileLength < 0 || bytes.size() < static_cast<std::size_t>(m_iProfileLength))
    return false;
  const int result = scanWriteBuffer(m_pScanner->GetScannerHandle(), bytes.data(), 1, kProfileBuffer,
                                     VectorOffset(kind, camera, colour), static_cast<unsigned int>(m_iProfileLength));
  return Succeeded(*m_pScanner, result);
}

// Inverse of DecodePixel. Without m_bPlainValues the bytes hold negated values: gain -100 is
// stored as 100, and offset -12.5 with scale 4 as 50. That form covers gains from -255 to 0.
void CMatrixColorCalibration::EncodePixel(const tGainOffset& pixel, unsigned char* kinds) const {
  // Kinds that the current format does not use stay 0, so the caller can copy all four without
  // looking at the flags.
  kinds[0] = kinds[1] = kinds[2] = kinds[3] = 0;
  if (!m_bPlainValues) {
    kinds[0] = static_cast<unsigned char>(-Nint(pixel.fGain));
    kinds[2] = static_cast<unsigned char>(-Nint(pixel.fOffset * m_fOffsetScale));
    return;
  }
  if (m_bGain16) {
    // A gain of 1.2 becomes 4915, stored as 19 and 51, and reads back as 1.19995. Two bytes hold
    // gains from 0 to just under 16.
    const int v = Nint(pixel.fGain * 4096.0);  // 4.12 fixed point
    kinds[0] = static_cast<unsigned char>(v / 256);
    kinds[1] = static_cast<unsigned char>(v & 0xFF);
  } else {
    kinds[0] = static_cast<unsigned char>(Nint(pixel.fGain));
  }
  if (m_bOffset16) {
    // The high byte carries the whole part of offset x scale and the low byte its 256ths. With
    // scale 4 an offset of 10.3 becomes 10547, stored as 41 and 51. The range ends just below an
    // offset of 64.
    const int v = Nint(static_cast<double>(pixel.fOffset) * m_fOffsetScale * 256.0);
    kinds[2] = static_cast<unsigned char>(v / 256);
    kinds[3] = static_cast<unsigned char>(v & 0xFF);
  } else {
    kinds[2] = static_cast<unsigned char>(Nint(pixel.fOffset * m_fOffsetScale));
  }
}

CMatrixColorCalibration::tGainOffset CMatrixColorCalibration::DecodePixel(const unsigned char* kinds) const {
  tGainOffset pixel;
  if (!m_bPlainValues) {
    pixel.fGain = -static_cast<float>(kinds[0]);
    pixel.fOffset = -static_cast<float>(kinds[2]) / m_fOffsetScale;
    return pixel;
  }
  pixel.fGain = m_bGain16 ? static_cast<float>((kinds[0] * 256 + kinds[1]) / 4096.0) : kinds[0];
  pixel.fOffset = m_bOffset16 ? static_cast<float>((kinds[2] * 256 + kinds[3]) / 256.0 / m_fOffsetScale)
                              : kinds[2] / m_fOffsetScale;
  return pixel;
}

bool CMatrixColorCalibration::ReadCameraGainOffsetVector(int camera, int colour, std::vector<tGainOffset>& pixels) {
  std::vector<unsigned char> bytes[4];
  // The low gain byte exists in the plain encoding alone, so both flags are needed. For the offset
  // one flag is enough, because AdjustGainOffsetAndScannedRGBValues sets m_bPlainValues to the
  // same value as m_bOffset16.
  const bool gainLow = m_bPlainValues && m_bGain16;
  if (!ReadCameraProfileVector(0, camera, colour, bytes[0])) return false;
  if (gainLow && !ReadCameraProfileVector(1, camera, colour, bytes[1])) return false;
  if (!ReadCameraProfileVector(2, camera, colour, bytes[2])) return false;
  if (m_bOffset16 && !ReadCameraProfileVector(3, camera, colour, bytes[3])) return false;
  const std::size_t n = static_cast<std::size_t>(std::max(m_iProfileLength, 0));
  // The caller's vector is replaced after all reads have succeeded; a failed read leaves it as it
  // was.
  pixels.assign(n, tGainOffset{});
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char kinds[4] = {};
    // A kind that was not read has an empty vector and counts as 0, as does a pixel beyond the end
    // of a short one.
    for (int k = 0; k < 4; ++k) kinds[k] = bytes[k].size() > i ? bytes[k][i] : 0;
    pixels[i] = DecodePixel(kinds);
  }
  return true;
}

bool CMatrixColorCalibration::WriteCameraGainOffsetVector(int camera, int colour, std::vector<tGainOffset>& pixels) {
  const std::size_t n = static_cast<std::size_t>(std::max(m_iProfileLength, 0));
  // Checked before the first write, so too few pixels change nothing in the scanner.
  if (pixels.size() < n) return false;
  std::vector<unsigned char> bytes[4];
  for (auto& b : bytes) b.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char kinds[4];
    EncodePixel(pixels[i], kinds);
    for (int k = 0; k < 4; ++k) bytes[k][i] = kinds[k];
  }
  const bool gain16 = m_bPlainValues && m_bGain16;
  // The low byte of a value goes out before its high byte, and gain before offset. The first
  // failure stops the sequence, so some kinds may already be written when false is returned;
  // AdjustGainOffsetProfile handles that by writing the old vector again.
  if (gain16 && !WriteCameraProfileVector(1, camera, colour, bytes[1])) return false;
  if (!WriteCameraProfileVector(0, camera, colour, bytes[0])) return false;
  if (m_bOffset16 && !WriteCameraProfileVector(3, camera, colour, bytes[3])) return false;
  return WriteCameraProfileVector(2, camera, colour, bytes[2]);
}

bool CMatrixColorCalibration::AdjustGainOffsetProfile(int colour, float a, float b, float c, float d) {
  if (m_pScanner == nullptr) return false;
  const int cameras = m_pScanner->GetCameraCount();
  if (cameras < 1 || cameras > kMaxCameras) return false;
  // The read values are kept for the way back. With scale 4 decoding only divides by powers of
  // two, which a float holds exactly, so encoding them again yields the bytes that were read.
  std::vector<std::vector<tGainOffset>> original(static_cast<std::size_t>(cameras));
  std::vector<std::vector<tGainOffset>> mapped(static_cast<std::size_t>(cameras));
  for (int camera = 0; camera < cameras; ++camera) {
    std::vector<tGainOffset>& pixels = original[static_cast<std::size_t>(camera)];
    if (!ReadCameraGainOffsetVector(camera, colour, pixels)) return false;
    std::vector<tGainOffset>& out = mapped[static_cast<std::size_t>(camera)];
    // Starts as a copy so that a pixel skipped below keeps its gain and offset.
    out = pixels;
    for (tGainOffset& p : out) {
      // The raw values that now give a and c.
      const double xa = a / static_cast<double>(p.fGain) + p.fOffset;
      const double xc = c / static_cast<double>(p.fGain) + p.fOffset;
      // Solves (xa - offset) x gain = b and (xc - offset) x gain = d. With gain 1, offset 0 and a
      // 10, b 5, c 210, d 245 the new gain is 240 / 200 = 1.2 and the new offset 10 - 5 / 1.2 =
      // 5.83; raw 10 then gives 5 and raw 210 gives 245.
      const double gain = (d - b) / (xc - xa);
      const double offset = xa - b / gain;
      // A pixel whose two raw values coincide (or whose gain is 0) cannot be mapped.
      if (!std::isfinite(gain) || !std::isfinite(offset) || gain == 0.0) continue;
      // Stored last, since both raw values above are derived from the pixel's old gain and offset.
      p.fGain = static_cast<float>(gain);
      p.fOffset = static_cast<float>(offset);
    }
  }
  for (int camera = 0; camera < cameras; ++camera) {
    // On a failure the way back includes the failing camera too, because some of its kinds may
    // have been written before the error.
    if (WriteCameraGainOffsetVector(camera, colour, mapped[static_cast<std::size_t>(camera)])) continue;
    // Nothing half done: the cameras already written get their read values back.
    for (int done = 0; done <= camera; ++done)
      WriteCameraGainOffsetVector(done, colour, original[static_cast<std::size_t>(done)]);
    return false;
  }
  return true;
}

bool CMatrixColorCalibration::AdjustGainOffsetAndScannedRGBValues() {
  // The count is tested first: it keeps the indices from going negative and the set array from
  // being used before any data sets exist. The names then confirm that the last 24 sets run from
  // GS0, the white end, to GS23, the black end.
  if (m_pScanner == nullptr || m_iSetCount < 24 || std::strcmp(m_pScanSets[m_iSetCount - 24].szName, "GS0") != 0 ||
      std::strcmp(m_pScanSets[m_iSetCount - 1].szName, "GS23") != 0)
    return false;
  CScanner& scanner = *m_pScanner;
  // The format flags must be set before the first vector is read, as they decide which kinds are
  // transferred and how the bytes are decoded.
  m_bOffset16 = (scanner.m_InquiryPages.GetUInt8(0xC1, 124, 0) & 1) != 0;
  m_bPlainValues = m_bOffset16;
  m_bGain16 = (scanner.m_InquiryPages.GetUInt8(0xC6, 46, 0) & 1) != 0;
  m_fOffsetScale = 4.0f;
  unsigned char mode[2] = {};
  int code = 0;
  // The mode is used for the log line alone, so a failed read does not end the adjustment. The
  // profile length below is indispensable, and its failure does.
  if (scanReadBuffer(scanner.GetScannerHandle(), mode, 1, kCisModeBuffer, 0, 2) != 0) scanner.GetRealError(code);
  TheLog().WriteLineFormat(0, "AdjustGainOffsetAndScannedRGBValues %d", mode[0] << 8 | mode[1]);
  unsigned char lengths[8] = {};
  if (scanReadBuffer(scanner.GetScannerHandle(), lengths, 1, kProfileLengthBuffer, 0, 8) != 0) {
    scanner.GetRealError(code);
    return false;
  }
  // High byte first: 30 and 32 give 7712 pixels.
  m_iProfileLength = lengths[6] << 8 | lengths[7];
  tColorPatch& black = m_pScanSets[m_iSetCount - 1];
  tColorPatch& white = m_pScanSets[m_iSetCount - 24];
  const tColorPatch& refBlack = m_pRefSets[m_iSetCount - 1];
  const tColorPatch& refWhite = m_pRefSets[m_iSetCount - 24];
  struct Channel {
    const char* name;
    float tColorPatch::*value;
  } channels[3] = {{"Red", &tColorPatch::fRed}, {"Green", &tColorPatch::fGreen}, {"Blue", &tColorPatch::fBlue}};
  for (int colour = 0; colour < 3; ++colour) {
    float tColorPatch::*value = channels[colour].value;
    // Copies, not references: the loop below also rewrites the black and white sets themselves,
    // and the formula must keep using the values measured before the change.
    const float a = black.*value, b = refBlack.*value, c = white.*value, d = refWhite.*value;
    // A colour is finished, first its profile and then its sets, before the next one starts, so
    // profile and scanned values of a channel stay in step when a later colour fails.
    if (!AdjustGainOffsetProfile(colour, a, b, c, d)) {
      TheLog().WriteLineFormat(0, "AdjustGainOffsetAndScannedRGBValues return %s", "fail");
      return false;
    }
    TheLog().WriteLineFormat(0, "AdjustGainOffsetAndScannedRGBValues %s black %.2f->%.2f white %.2f->%.2f",
                             channels[colour].name, a, b, c, d);
    // Black and white measured alike leave the profile as it was, and the colours too.
    if (c != a)
      for (int i = 0; i < m_iSetCount; ++i) {
        float& v = m_pScanSets[i].*value;
        // Applies to the measured colours the same straight line the profile now applies to raw
        // values, which saves a new scan. With a 10, b 5, c 210, d 245 a value of 110 becomes 100
        // / 200 x 240 + 5 = 125; black lands on b and white on d.
        v = (v - a) / (c - a) * (d - b) + b;
      }
  }
  TheLog().WriteLine(0, eNoTimeStamp, "Name\tScanRGB modified");
  for (int i = 0; i < m_iSetCount; ++i) {
    const tColorPatch& s = m_pScanSets[i];
    TheLog().WriteLineFormat(0, "%s\t%.2f\t%.2f\t%.2f", s.szName, s.fRed, s.fGreen, s.fBlue);
  }
  TheLog().WriteLineFormat(0, "AdjustGainOffsetAndScannedRGBValues return %s", "OK");
  return true;
}
