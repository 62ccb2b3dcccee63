#pragma once

// Adaptive dither for documents: 8-bit gray lines in, 1-bit lines out (set bit white,
// first pixel in the most significant bit). A bright neighbourhood makes a pixel white
// at once, so text and line art stay sharp; flat areas are screened against a
// threshold that follows the darkness of the line two rows further down.

#include <cstdint>
#include <vector>

namespace QX {

// A line-by-line dither. Dither answers true when it wrote an output line.
class IDither {
 public:
  virtual ~IDither() = default;
  virtual bool Dither(unsigned char* out, unsigned char* in) = 0;
  // Pull-style output; a dither that only answers Dither writes nothing and says false.
  virtual bool GetData(unsigned char* out) = 0;
};

struct DitherAdaptive2006Options {
  std::int32_t width = 0;     // pixels per line
  std::int32_t level = 0;     // larger is lighter: moves the gamma curve and the bright limit
  std::uint8_t useSubMode1 = 0;
  std::uint8_t useSubMode2 = 0;  // wins over sub-mode 1
  std::int32_t bandOffset = 0;   // widens the band of ADATBS by 3 per unit
};

class CDitherAdaptive2006 : public IDither {
 public:
  explicit CDitherAdaptive2006(const DitherAdaptive2006Options& options);

  // Keeps `in` (width bytes). From the fourth line on, writes the line two rows behind
  // the newest one into `out` ((width + 7) / 8 bytes) and answers true; the first
  // three calls answer false.
  bool Dither(unsigned char* out, unsigned char* in) override;
  bool GetData(unsigned char* out) override;

  // The curves behind the tables; each takes an integral value as a double.
  double ADGamma(double x) const;
  static double ADPf(double x);
  double ADGPf(double x) const { return ADPf(ADGamma(x)); }
  static double ADPr(double x);
  double ADATBS(double y) const;
  double ADPrATBS(double x) const;

  // One line's running darkness: peaks[j] for j = 0 .. width - 5 from the frequency
  // line f; carries the per-column state and the running value to the next line.
  void BlackPeak(std::int32_t* peaks, const std::uint8_t* f, int width);

  double BrightLimit() const { return m_dBrightLimit; }
  std::int32_t BrightLimitInt() const { return m_iBrightLimit; }

 private:
  DitherAdaptive2006Options m_options;
  std::uint8_t m_gamma[256];
  std::uint8_t m_frequency[256];
  std::uint8_t m_pattern[1024];
  std::vector<std::uint8_t> m_rows[4];  // ring of the last four input lines
  std::vector<std::int32_t> m_peakState;  // empty until the first BlackPeak
  std::vector<std::int32_t> m_peaks;
  std::int32_t m_iLineCount = 0;
  double m_dBrightLimit = 0;
  std::int32_t m_iBrightLimit = 0;
  std::int32_t m_iSubMode = 0;
  std::vector<std::uint8_t> m_frequencyLine;
  // The running value of BlackPeak. Each dither holds its own, starting at 0, so a page
  // never depends on the pages or threads before it.
  std::int32_t m_iRunning = 0;
};

}  // namespace QX
