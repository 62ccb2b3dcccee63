#pragma once

// Pages in the page store for replay tests: writes a raster into a page store through
// its writer, as the first pass of a scan does, and turns what a receiver captured back
// into a raster. Page headers come from PageHeader (testing/page_pattern.h).

#include <cstdint>
#include <vector>

#include "image/image_transfer.h"
#include "image/store/memory.h"
#include "testing/capture_receiver.h"
#include "testing/netpbm.h"
#include "testing/page_pattern.h"

namespace qx::testing {

// Lines of a page in the store's format: gray and indexed pages byte for byte, RGB
// pages as they are, 1-bit pages packed eight pixels a byte with a pixel of 128 or
// more as a set (white) bit.
std::vector<std::uint8_t> PageLines(QX::ColorDepthType depth, const Raster& image);

// Writes the raster as a page of that depth through the store's writer (OpenPage,
// every line, ClosePage); fails the current test on a failure.
void StorePage(QX::CMemory& store, QX::ColorDepthType depth, const Raster& image,
               const QX::ImageTransferHeader* header = nullptr);

// The page the receiver captured last as a raster (1 channel unless RGB 24).
Raster CapturedPage(const CaptureReceiver& receiver);

// Reproducible page contents: noise (every pixel independent) or a smooth pattern
// whose neighbours differ little, for oracles that resample.
Raster NoiseRaster(int width, int height, int channels, std::uint32_t seed);
Raster SmoothRaster(int width, int height, int channels);

}  // namespace qx::testing
