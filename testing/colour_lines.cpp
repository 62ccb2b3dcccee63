/*
 * Makes repeatable sample lines, converts them between numbers and line bytes, and pushes them
 * through a stage under test. A test builds parameters for its stage, feeds lines with FeedLine,
 * ends with FeedLast, and reads the sink's buffers back as numbers through SunkLines.
 */
#include "testing/colour_lines.h"

#include <cstring>
#include <random>

#include "engine/scan_parameters.h"
#include "pipeline/calculation.h"
#include "testing/line_sink.h"

namespace qx::testing {

std::vector<std::uint16_t> RandomSamples(std::size_t count, unsigned seed, int max) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, max);
  std::vector<std::uint16_t> out(count);
  for (auto& v : out) v = static_cast<std::uint16_t>(value(random));
  return out;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed, int max) {
  // The values are those RandomSamples draws for the same seed and max, narrowed to a byte, so max
  // must not exceed 255 if they are to stay unchanged.
  const auto samples = RandomSamples(count, seed, max);
  return std::vector<std::uint8_t>(samples.begin(), samples.end());
}

tSampleLines RandomLines(int rows, int samples, unsigned seed, int max) {
  tSampleLines lines;
  for (int r = 0; r < rows; ++r) {
    // Neighbouring seeds share lines: row 1 from seed 5 equals row 0 from seed 6. Tests that need
    // unrelated sets must keep their seeds at least `rows` apart.
    const auto s = RandomSamples(static_cast<std::size_t>(samples), seed + static_cast<unsigned>(r), max);
    lines.emplace_back(s.begin(), s.end());
  }
  return lines;
}

std::vector<std::uint8_t> SampleBytes(const std::vector<int>& samples, bool b16) {
  std::vector<std::uint8_t> bytes;
  for (int v : samples) {
    // The low byte goes first, the order SunkLines reads back: 0x1234 becomes 0x34, 0x12.
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    if (b16) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

tSampleLines SunkLines(const CLineSink& sink, bool b16, std::size_t from) {
  tSampleLines out;
  const auto& sunk = sink.Buffers();
  for (std::size_t i = from; i < sunk.size(); ++i) {
    if (sunk[i].lNrUsed == 0) continue;
    std::vector<int> line;
    const auto& d = sunk[i].data;
    for (std::size_t k = 0; k < d.size(); k += b16 ? 2 : 1) line.push_back(b16 ? d[k] | d[k + 1] << 8 : d[k]);
    out.push_back(line);
  }
  return out;
}

std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<std::uint16_t> LineSamples(const std::vector<std::uint8_t>& bytes) {
  // An odd byte at the end is left out by the division.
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

// The line is copied into the stage's own slot, so it must fit there; the null argument to Process
// goes with that slot, in place of a buffer from the caller.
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
