#pragma once

// Pages of a filter test as images for the command-line oracles, and back: lines of
// depth 1 (as gray 0 and 255), 2, 3 and 4 (indexes as gray) become a Raster; a Raster
// from ImageMagick or vips is compared with what a stage delivered.

#include <cstdint>
#include <string>
#include <vector>

#include "image/filter.h"
#include "image/image_transfer.h"
#include "testing/netpbm.h"

namespace qx::testing {

// One page played through a stage by a scripted source into a capture receiver.
struct StageRun {
  QX::ImageTransferResult result;   // the document's outcome
  QX::ImageTransferHeader output;   // the header the receiver was opened with
  std::vector<std::uint8_t> input;  // the lines the source played
  std::vector<std::uint8_t> lines;  // the lines the receiver got
  int lineCount = 0;
};
// `page` gives depth, width, the announced length, dpi and palette; `lines` lines are
// played.
StageRun PlayThrough(QX::CFilter& stage, const QX::ImageTransferHeader& page, int lines, std::uint32_t seed = 1);

// The image of `lines` lines of `width` pixels of depth 1..4 laid end to end.
Raster LinesToRaster(QX::ColorDepthType depth, int width, const std::vector<std::uint8_t>& lines);

// Runs ImageMagick's convert with `options` on `input` in a private temporary folder;
// an empty raster when the command fails.
Raster Magick(const Raster& input, const std::string& options);
// Runs `vips <operation> in.pnm out.pnm <arguments>`; an empty raster on failure.
Raster Vips(const Raster& input, const std::string& operation, const std::string& arguments);

// Empty when the images agree within `tolerance` per byte, else the size difference
// or the first differing byte and the number of bytes beyond the tolerance.
std::string CompareRasters(const Raster& actual, const Raster& expected, int tolerance = 0);

}  // namespace qx::testing
