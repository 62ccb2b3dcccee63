#include "filters/filter_lut.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace QX {

namespace {

constexpr int kInvalidRow = 1024;  // "LUT Filter: Invalid color depth"

bool NearOne(float v) { return std::fabs(v - 1.0f) < 1e-6f; }

}  // namespace

bool FilterLutOptions::IsDisabled() const {
  return whitePoint == 255 && blackPoint == 0 && brightness == 0 && contrast == 0 && !invert && NearOne(gamma) &&
         NearOne(channelGamma[0]) && NearOne(channelGamma[1]) && NearOne(channelGamma[2]);
}

CFilterLut::CFilterLut() : m_engine(std::random_device{}()) {}

CFilterLut::CFilterLut(std::uint32_t seed) : m_engine(seed) {}

void CFilterLut::BuildGamma(std::vector<std::uint8_t>& table, float g) const {
  const int n = m_iTableSize;
  table.assign(static_cast<std::size_t>(n), 0);
  const float b = static_cast<float>(options.blackPoint) * static_cast<float>(n - 1) / 255.0f;
  const float r = static_cast<float>(options.whitePoint - options.blackPoint) * static_cast<float>(n - 1) / 255.0f;
  const float add = static_cast<float>(options.brightness) / 255.0f;
  const int c = std::min(options.contrast, 99);
  const float slope = static_cast<float>(std::tan(c * std::numbers::pi / 400.0 + std::numbers::pi / 4.0));
  for (int i = 0; i < n; ++i) {
    // White point on the black point: a step there instead of a division by zero.
    const float x = r != 0.0f ? std::max(0.0f, (static_cast<float>(i) - b) / r) : (static_cast<float>(i) > b ? 1.0f : 0.0f);
    const float p = powf(x, 1.0f / g);
    float v = ((p + add) - 0.5f) * slope + 0.5f;
    // A curve that is not a number (a gamma of 0) counts as black.
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    if (options.invert) v = 1.0f - v;
    // The product in single precision, only the rounding addition in double: a product
    // that rounds to a half in single precision (0.7 x 255 = 178.5) rounds up.
    table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<double>(v * 255.0f) + 0.5);
  }
}

void CFilterLut::BuildRandom() {
  std::uniform_int_distribution<int> draw(0, (1 << m_iShift) - 1);
  m_random.resize(2 * static_cast<std::size_t>(m_header.width));
  for (std::uint8_t& v : m_random) v = static_cast<std::uint8_t>(draw(m_engine));
}

int CFilterLut::GetRandomPosition() {
  std::uniform_int_distribution<int> draw(0, m_header.width - 1);
  return draw(m_engine);
}

ImageTransferResult CFilterLut::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const bool depth = header.colorDepth == eColorDepthGray8 || header.colorDepth == eColorDepthRGB24;
    // Fewer than 8 bits would drop bits of the pixel; more than 16 would need random
    // values beyond a byte and tables beyond 64 K entries.
    if (!depth || UsableLineBytes(header.colorDepth, header.width) == 0 || options.bits < kMinBits ||
        options.bits > kMaxBits) {
      return FilterError(kInvalidRow);
    }
    m_header = header;
    m_iShift = options.bits - 8;
    m_iTableSize = 1 << options.bits;
    for (int k = 0; k < 3; ++k) BuildGamma(m_tables[k], options.gamma * options.channelGamma[k]);
    BuildRandom();
    m_pLine = nullptr;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterLut::GetLine() {
  return GuardGetLine([&] { return m_pLine = NextReceiver().GetLine(); });
}

void CFilterLut::ApplyGrayscale() {
  const std::uint8_t* random = m_random.data() + GetRandomPosition();
  const std::uint8_t* table = m_tables[0].data();
  for (int i = 0; i < m_header.width; ++i) m_pLine[i] = table[(m_pLine[i] << m_iShift) | random[i]];
}

void CFilterLut::ApplyRgb() {
  const std::uint8_t* random = m_random.data() + GetRandomPosition();
  const std::uint8_t* t0 = m_tables[0].data();
  const std::uint8_t* t1 = m_tables[1].data();
  const std::uint8_t* t2 = m_tables[2].data();
  unsigned char* p = m_pLine;
  for (int i = 0; i < m_header.width; ++i, p += 3) {
    const int q = random[i];  // one random value for the three channels of a pixel
    p[0] = t0[(p[0] << m_iShift) | q];
    p[1] = t1[(p[1] << m_iShift) | q];
    p[2] = t2[(p[2] << m_iShift) | q];
  }
}

ImageTransferResult CFilterLut::SubmitLine() {
  return GuardStage([&] {
    // The line lives in the next receiver's buffer; without one there is no line.
    if (m_pLine == nullptr) return FilterError(eFilterNextBufferNull);
    if (m_header.colorDepth == eColorDepthGray8) {
      ApplyGrayscale();
    } else if (m_header.colorDepth == eColorDepthRGB24) {
      ApplyRgb();
    } else {
      return FilterError(kInvalidRow);
    }
    m_pLine = nullptr;
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterLut::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterLut::ClosePage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CFilterLut::CancelPage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

void CFilterLut::Cleanup() {
  for (std::vector<std::uint8_t>& table : m_tables) table.clear();
  m_random.clear();
  m_pLine = nullptr;
}

}  // namespace QX
