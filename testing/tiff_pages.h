#pragma once

// Pages of every depth with document-like lines (long white runs, black bars, noise),
// written through the TIFF writer and read back through libtiff in the chain's pixel
// conventions, for the round-trip tests and the reader's fixtures.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tif_writer.h"
#include "image/image_transfer.h"

namespace qx::testing {

struct TiffPage {
  QX::ImageTransferHeader header;
  std::vector<std::vector<std::uint8_t>> lines;  // line bytes each, pad bits zero
};

// A page of `depth` (1-6), `width` x `length`, reproducible from `seed`.
TiffPage MakeTiffPage(QX::ColorDepthType depth, int width, int length, std::uint32_t seed);

// Writes the pages as one document; the first failing call's result, or success.
QX::ImageTransferResult WriteTiff(const std::string& path, const QX::TIFWriterOptions& options,
                                  const std::vector<TiffPage>& pages, QX::CTIFWriter* writer = nullptr);

// The pages of a file as libtiff decodes them, converted to the chain's conventions
// (bilevel 1 = white, host-order 16-bit samples); `warnings` collects libtiff's
// warnings and errors. Empty when libtiff cannot open the file.
std::vector<TiffPage> ReadTiffWithLibtiff(const std::string& path, std::string* warnings = nullptr);

}  // namespace qx::testing
