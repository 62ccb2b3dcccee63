#pragma once

// Pushes a page of given lines into a stage, as a source would: OpenPage, each line
// through GetLine and SubmitLine, Flush, ClosePage. The first failure cancels the page
// and is returned; a stage that hands out no buffer gives filter error 1035.

#include <cstdint>
#include <vector>

#include "image/image_transfer.h"
#include "testing/page_pattern.h"

namespace qx::testing {

using Lines = std::vector<std::vector<std::uint8_t>>;

QX::ImageTransferResult FeedPage(QX::IImageTransferReceiver& stage, const QX::ImageTransferHeader& header,
                                 const Lines& lines);

// A header of the given depth and width (other fields as a default header).
inline QX::ImageTransferHeader MakeHeader(QX::ColorDepthType depth, std::int32_t width, std::int32_t length = 0) {
  return PageHeader(depth, width, length);
}

}  // namespace qx::testing
