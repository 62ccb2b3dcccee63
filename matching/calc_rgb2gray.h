#pragma once

// CCalcRGB2Gray: turns a colour line into a gray line with fixed luminance weights, one
// gray sample per RGB pixel in the same sample width: gray = (2989 R + 5870 G + 1140 B +
// 5000) / 10000. The weights sum to 9999, so full white stays 255 in 8-bit lines but
// becomes 65528 in 16-bit ones.

#include <cstdint>

#include "pipeline/calculation.h"

class CCalcRGB2Gray : public CCalculation {
 public:
  // The set-up result for an input that is not RGB; the later stages are not set up.
  static constexpr int kNotRGB = 9730;

  CCalcRGB2Gray();

  std::string GetClassName() const override { return "CCalcRGB2Gray:"; }
  void Notify(eNotification) override {}
  void DeleteAll() {}

  static void Convert_8(const unsigned char* in, unsigned char* out, int pixels);
  static void Convert_16(const std::uint16_t* in, std::uint16_t* out, int pixels);

 protected:
  void IndividualInit(bool) override { IndividualReinit(); }
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
};
