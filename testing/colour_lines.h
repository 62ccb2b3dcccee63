#pragma once

// Synthetic lines for the tests of the colour and format stages: seeded random samples,
// the image parameters of a one-camera line, and feeding a stage one line (or the last
// buffer) through its own input slot.

#include <cstdint>
#include <vector>

#include "access/models/image_parameters.h"

class CCalculation;

namespace qx::testing {

class CLineSink;

// Lines of samples as plain numbers (8-bit or 16-bit values), one vector a line.
using tSampleLines = std::vector<std::vector<int>>;

// `count` samples, 8-bit (values 0 … max) or 16-bit, from a fixed seed.
std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed, int max = 255);
std::vector<std::uint16_t> RandomSamples(std::size_t count, unsigned seed, int max = 65535);

// `rows` lines of `samples` random values 0 … max, line r from seed + r.
tSampleLines RandomLines(int rows, int samples, unsigned seed, int max);

// The samples as the bytes of a line (16-bit samples in host order).
std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples);
std::vector<std::uint16_t> LineSamples(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> SampleBytes(const std::vector<int>& samples, bool b16);
// The lines the sink got from buffer `from` on, buffers without data left out.
tSampleLines SunkLines(const CLineSink& sink, bool b16, std::size_t from = 0);

// One camera of `pixels` pixels, `colors` samples a pixel, `bytesPerSample` bytes a
// sample, at dpi in both directions (requested the same).
CImPar LineParameters(int pixels, int colors, int bytesPerSample, int dpi = 600);
// The same with one camera per entry of `pixels`.
CImPar CameraLineParameters(const std::vector<int>& pixels, int colors, int bytesPerSample, int dpi = 600);

// Hands `line` to the stage as one buffer and runs the stage's guarded step.
void FeedLine(CCalculation& stage, const std::vector<std::uint8_t>& line);
// Hands the stage an empty buffer with the last-buffer flag.
void FeedLast(CCalculation& stage);

}  // namespace qx::testing
