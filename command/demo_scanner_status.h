// The records of the simulated scanner that have a layout of their own: the 60-byte status
// record (READ data type 0x80) with the simulated media moving through its states, the
// 121-byte statistics record (READ data type 0x82), and the image adjustments (invert and
// the three gamma tables) applied to every simulated image line. Both records are kept in
// their wire form, multi-byte numbers big-endian.
#pragma once

#include <cstdint>

#include "command/demo_setup_reader.h"
#include "command/scanner_records.h"
#include "runtime/clock.h"

namespace nsTAVI {

// Media status values (status byte 1) the simulated scanner moves through.
enum : std::uint8_t {
  kMediaNoOriginal = 0x00,
  kMediaEjected = 0x10,
  kMediaRestingAfterMove = 0x13,
  kMediaScanning = 0x24,
  kMediaReady = 0x30,
  kMediaMoved = 0x31,
};

class CDemoScannerStatus {
 public:
  static constexpr int kSize = sizeof(SCANNER_STATUS);
  // A resting original (no original, ejected) is taken in again after this long.
  static constexpr std::int64_t kRestingMs = 6000;

  explicit CDemoScannerStatus(QX::IClock& clock);

  void Setup(const CDemoSetupReader& reader);
  // Copies min(length, 60) bytes after updating the media status; *count gets that number.
  void Read(std::uint8_t* buffer, int length, int* count);
  void SetMediaStatus(std::uint8_t status);
  void UpdateMediaStatus();
  // 0 unload or eject, 1 load, 2 move by count; other types change nothing.
  void scanObjectPosition(int type, int count);

  std::uint8_t MediaStatus() const { return m_record[1]; }
  std::uint32_t Position() const;
  void SetPosition(std::uint32_t position);

 private:
  QX::IClock* m_pClock;
  std::uint8_t m_record[kSize] = {};
  std::int64_t m_restingSinceMs = 0;
};

class CDemoScannerStatistics {
 public:
  static constexpr int kSize = sizeof(SCANNER_STATISTICS);

  void Setup(const CDemoSetupReader& reader);
  // Copies min(length, 121) bytes; *count gets that number.
  void Read(std::uint8_t* buffer, int length, int* count) const;

 private:
  std::uint8_t m_record[kSize] = {};
};

class CDemoScannerImageAdjustments {
 public:
  CDemoScannerImageAdjustments() { Reset(); }

  // Identity gamma tables and the default black-and-white points; threshold and invert stay.
  void Reset();
  // Six 32-bit little-endian values, taken only from exactly 24 bytes.
  void scanSendBwPoints(const std::uint8_t* bytes, int length);
  // Red, green and blue tables of 256 entries, taken only from exactly 768 bytes.
  void scanSendGammaTable(const std::uint8_t* bytes, int length);
  void ProcessLine8(std::uint8_t* line, std::uint32_t pixels) const;
  void ProcessLine24(std::uint8_t* line, std::uint32_t pixels) const;

  void SetThreshold(std::uint8_t threshold) { m_threshold = threshold; }
  void SetInvert(std::uint8_t invert) { m_invert = invert; }
  const std::uint8_t* Gamma(int channel) const { return m_gamma[channel]; }
  std::int32_t BwPoint(int index) const { return m_bwPoints[index]; }

 private:
  std::uint8_t m_threshold = 0;
  std::uint8_t m_invert = 0;
  std::uint8_t m_gamma[3][256] = {};
  std::int32_t m_bwPoints[6] = {};
};

}  // namespace nsTAVI
