#include "testing/line_feeder.h"

#include <algorithm>
#include <cstring>

#include "image/image_result_codes.h"

namespace qx::testing {

QX::ImageTransferResult FeedPage(QX::IImageTransferReceiver& stage, const QX::ImageTransferHeader& header,
                                 const Lines& lines) {
  QX::ImageTransferResult result = stage.OpenPage(header);
  if (result.Failed()) {
    stage.CancelPage();
    return result;
  }
  for (const std::vector<std::uint8_t>& line : lines) {
    unsigned char* buffer = stage.GetLine();
    if (buffer == nullptr) {
      stage.CancelPage();
      return QX::FilterError(QX::eFilterNextBufferNull);
    }
    std::memcpy(buffer, line.data(), line.size());
    result = stage.SubmitLine();
    if (result.Failed()) {
      stage.CancelPage();
      return result;
    }
  }
  result = stage.Flush();
  if (result.Failed()) {
    stage.CancelPage();
    return result;
  }
  return stage.ClosePage();
}

QX::ImageTransferHeader MakeHeader(QX::ColorDepthType depth, std::int32_t width, std::int32_t length) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = length;
  return header;
}

}  // namespace qx::testing
