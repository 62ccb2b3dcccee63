#include "testing/colour_lines.h"

#include <cstring>
#include <random>

#include "engine/scan_parameters.h"
#include "pipeline/calculation.h"

namespace qx::testing {

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed, int max) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, max);
  std::vector<std::uint8_t> out(count);
  for (auto& v : out) v = static_cast<std::uint8_t>(value(random));
  return out;
}

std::vector<std::uint16_t> RandomSamples(std::size_t count, unsigned seed, int max) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, max);
  std::vector<std::uint16_t> out(count);
  for (auto& v : out) v = static_cast<std::uint16_t>(value(random));
  return out;
}

std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<std::uint16_t> LineSamples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

CImPar LineParameters(int pixels, int colors, int bytesPerSample, int dpi) {
  return CameraLineParameters({pixels}, colors, bytesPerSample, dpi);
}

CImPar CameraLineParameters(const std::vector<int>& pixels, int colors, int bytesPerSample, int dpi) {
  CImPar p;
  ScanPar::ColorsPerPixel(p) = colors;
  ScanPar::BytesPerSample(p) = bytesPerSample;
  ScanPar::DpiX(p) = ScanPar::RequestedDpiX(p) = dpi;
  ScanPar::DpiY(p) = ScanPar::RequestedDpiY(p) = dpi;
  p.SetNrCam(static_cast<int>(pixels.size()));
  for (std::size_t c = 0; c < pixels.size(); ++c) p.SetPixelsPerCamera(static_cast<int>(c), pixels[c]);
  return p;
}

void FeedLine(CCalculation& stage, const std::vector<std::uint8_t>& line) {
  tBuffer* slot = stage.AllocateWriteBuffer();
  std::memcpy(slot->pData, line.data(), line.size());
  slot->lNrUsed = static_cast<int>(line.size());
  stage.Process(nullptr);
}

void FeedLast(CCalculation& stage) {
  tBuffer* slot = stage.AllocateWriteBuffer();
  slot->lNrUsed = 0;
  slot->bLastBuffer = true;
  stage.Process(nullptr);
}

}  // namespace qx::testing
