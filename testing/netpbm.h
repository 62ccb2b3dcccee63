#pragma once

// Plain images for exchanging pixels with command-line oracles (ImageMagick, vips):
// binary PGM (gray 8) and PPM (RGB 24) files, and a shell runner.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::testing {

struct Raster {
  int width = 0;
  int height = 0;
  int channels = 1;  // 1 gray, 3 RGB
  std::vector<std::uint8_t> pixels;  // rows top to bottom, channels interleaved

  std::uint8_t* Row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * channels; }
  const std::uint8_t* Row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * channels; }
};

// Writes a P5 (1 channel) or P6 (3 channels) file with maxval 255; false on failure.
bool WriteNetpbm(const std::string& path, const Raster& image);
// Reads a P5 or P6 file with maxval 255; an empty raster (width 0) on failure.
Raster ReadNetpbm(const std::string& path);

// Runs a shell command line; true when it exits with 0. Its output goes to the test log.
bool RunCommand(const std::string& commandLine);
// Runs an oracle's command line: success only when it exits with 0 and writes nothing
// to standard error, so a decoder's warning about a damaged stream ("Corrupt JPEG data:
// ... extraneous bytes") fails the check; the failure shows the status and the warning.
::testing::AssertionResult RunsCleanly(const std::string& commandLine);
// Whether a program can be found on the PATH.
bool HaveProgram(const std::string& name);

}  // namespace qx::testing
