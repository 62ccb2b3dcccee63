/*
 * Reads and writes the scanner's three colour matrices, held as big-endian 16-bit fixed-point
 * numbers in which 256 stands for 1.0. The double overloads convert to and from short, the short
 * ones to and from raw bytes, and the raw ones do the transfer at offset kMatrixBytes times the
 * type. A result of 0 means success, and Set goes on to Flash only when asked to and after a
 * successful write.
 */
#include "calibration/toolkit/color_matrix.h"

#include <algorithm>
#include <cstring>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "runtime/byte_order.h"

namespace {
constexpr unsigned char kMode = 1;
constexpr unsigned char kReadId = 0x04;
constexpr unsigned char kWriteId = 0x07;
constexpr unsigned char kFlashType = 0xFD;
constexpr int kFlashTextMax = 32;
}  // namespace

// A type outside 0 to 2 would address bytes past the three matrices: refused.
int CColorMatrix::Get(ColorMatrixType type, unsigned char* raw) {
  if (!Valid(type)) return SCAN_RESULT_NOT_SUPPORTED;
  return m_scanner.ScanReadBuffer(raw, kMode, kReadId, static_cast<unsigned>(kMatrixBytes * type),
                                  kMatrixBytes);
}

int CColorMatrix::Get(ColorMatrixType type, short* values) {
  unsigned char raw[kMatrixBytes] = {};
  const int result = Get(type, raw);
  // Runs even after a failed read, so values is overwritten either way and only the result tells
  // whether it is usable.
  for (int i = 0; i < kCoefficients; ++i) {
    // The cast to short restores the sign: 0xFFB3 becomes -77.
    values[i] = static_cast<short>(QX::GetBe16(raw + 2 * i));
  }
  return result;
}

int CColorMatrix::Get(ColorMatrixType type, double* values) {
  short fixed[kCoefficients] = {};
  const int result = Get(type, fixed);
  for (int i = 0; i < kCoefficients; ++i) values[i] = fixed[i] / 256.0;
  return result;
}

int CColorMatrix::Set(ColorMatrixType type, const unsigned char* raw, bool flash,
                      const char* text) {
  if (!Valid(type)) return SCAN_RESULT_NOT_SUPPORTED;
  const int result = m_scanner.ScanWriteBuffer(raw, kMode, kWriteId,
                                               static_cast<unsigned>(kMatrixBytes * type),
                                               kMatrixBytes);
  if (result != 0 || !flash) return result;
  return Flash(text);
}

int CColorMatrix::Set(ColorMatrixType type, const short* values, bool flash, const char* text) {
  unsigned char raw[kMatrixBytes];
  for (int i = 0; i < kCoefficients; ++i) {
    // Shorts passed in directly have not been through ToFixed, so the range is enforced here too.
    const short v = std::clamp<short>(values[i], -512, 511);
    QX::PutBe16(raw + 2 * i, static_cast<std::uint16_t>(v));
  }
  return Set(type, raw, flash, text);
}

short CColorMatrix::ToFixed(double value) {
  // Adds half a step away from zero because the cast below truncates: 1.0 gives 256.5, then 256;
  // -0.3 gives -77.3, then -77. Clamping before the cast keeps large values from overflowing
  // short: 2.0 gives 512.5 and ends as 511.
  double scaled = value * 256.0 + (value < 0 ? -0.5 : 0.5);
  scaled = std::clamp(scaled, -512.0, 511.0);
  return static_cast<short>(scaled);
}

int CColorMatrix::Set(ColorMatrixType type, const double* values, bool flash, const char* text) {
  short fixed[kCoefficients];
  for (int i = 0; i < kCoefficients; ++i) fixed[i] = ToFixed(values[i]);
  return Set(type, fixed, flash, text);
}

int CColorMatrix::SetUnity(ColorMatrixType type, bool flash, const char* text) {
  const double unity[kCoefficients] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return Set(type, unity, flash, text);
}

int CColorMatrix::Flash(const char* text) {
  if (text == nullptr) return m_scanner.ScanSend(nullptr, 0, kFlashType, 5);
  // Longer text is cut at 32 characters, and the terminator is not sent.
  const int length = static_cast<int>(strnlen(text, kFlashTextMax));
  return m_scanner.ScanSend(reinterpret_cast<const unsigned char*>(text), length, kFlashType, 5);
}

int CColorMatrix::GetAll(unsigned char* raw54) {
  return m_scanner.ScanReadBuffer(raw54, kMode, kReadId, 0, kAllBytes);
}

int CColorMatrix::SetAll(const unsigned char* raw54) {
  return m_scanner.ScanWriteBuffer(raw54, kMode, kWriteId, 0, kAllBytes);
}

int CColorMatrix::RestoreToFlash() {
  unsigned char all[kAllBytes] = {};
  const int result = GetAll(all);
  // Writes only after a good read; otherwise the zeros in the buffer could replace the matrices.
  return result != 0 ? result : SetAll(all);
}

int CColorMatrix::SetUnityAll() {
  Log_Msg("CColorMatrix::SetUnityAll", true);
  int first = 0;
  for (int type = 0; type < kMatrices; ++type) {
    const int result = SetUnity(type, false, nullptr);
    // A failure does not stop the loop; the first error is the one reported.
    if (first == 0) first = result;
  }
  return first;
}

int CColorMatrix::LoadUnityAll(unsigned char* raw54) {
  const int result = GetAll(raw54);
  return result != 0 ? result : m_scanner.ScanSend(nullptr, 0, kFlashType, 0x11);
}

int CColorMatrix::Remember(ColorMatrixType type) {
  if (!Valid(type)) return SCAN_RESULT_NOT_SUPPORTED;
  m_bRemembered[type] = true;
  return Get(type, m_remembered[type]);
}

int CColorMatrix::Restore(ColorMatrixType type) {
  // With nothing remembered there is nothing to put back, which counts as success.
  if (!Valid(type) || !m_bRemembered[type]) return 0;
  return Set(type, m_remembered[type], false, nullptr);
}
