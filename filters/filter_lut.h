#pragma once

// Tone curve on 8-bit gray or 24-bit lines, in place: black and white point, gamma
// with a factor per channel, brightness, contrast and inversion. The curve has
// 2^bits entries; each 8-bit value is extended by bits - 8 random low bits before the
// look-up, so steep parts of the curve spread neighbouring values instead of banding.

#include <cstdint>
#include <random>
#include <vector>

#include "filters/filter_stage.h"

namespace QX {

struct FilterLutOptions {
  std::int32_t bits = 12;  // 8..16: table index width
  std::int32_t whitePoint = 255;
  std::int32_t blackPoint = 0;
  bool invert = false;
  float gamma = 1.0f;
  float channelGamma[3] = {1.0f, 1.0f, 1.0f};
  std::int32_t brightness = 0;  // added to the curve as brightness / 255
  std::int32_t contrast = 0;    // slope around the middle; 99 is nearly a step, -100 flat

  // The curve is the identity: the stage need not be added.
  bool IsDisabled() const;
};

class CFilterLut : public CFilter {
 public:
  FilterLutOptions options;

  // Seeds the random low bits from the system's random device.
  CFilterLut();
  // Seeds them with `seed`, so that a page comes out the same every run.
  explicit CFilterLut(std::uint32_t seed);

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  // The next receiver's buffer; the line is converted there.
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void BuildGamma(std::vector<std::uint8_t>& table, float gamma) const;
  const std::vector<std::uint8_t>& Table(int channel) const { return m_tables[channel]; }

  static constexpr int kMinBits = 8;
  static constexpr int kMaxBits = 16;  // random low bits must fit their byte

 private:
  void BuildRandom();
  int GetRandomPosition();
  void ApplyGrayscale();
  void ApplyRgb();
  void Cleanup();

  ImageTransferHeader m_header;
  std::minstd_rand m_engine;
  unsigned char* m_pLine = nullptr;
  int m_iShift = 4;
  int m_iTableSize = 4096;
  std::vector<std::uint8_t> m_random;
  std::vector<std::uint8_t> m_tables[3];
};

}  // namespace QX
