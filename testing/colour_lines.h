#pragma once

// Synthetic lines for the tests of the colour and format stages: seeded random samples,
// the image parameters of a one-camera line, and feeding a stage one line (or the last
// buffer) through its own input slot.

#include <cstdint>
#include <vector>

#include "access/models/image_parameters.h"

class CCalculation;

namespace qx::testing {

// `count` samples, 8-bit (values 0 … max) or 16-bit, from a fixed seed.
std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed, int max = 255);
std::vector<std::uint16_t> RandomSamples(std::size_t count, unsigned seed, int max = 65535);

// The samples as the bytes of a line (16-bit samples in host order).
std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples);
std::vector<std::uint16_t> LineSamples(const std::vector<std::uint8_t>& bytes);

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
