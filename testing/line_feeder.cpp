/*
 * Runs a page through a stage in one call and checks the result after each step, so no later step
 * runs on a page that has already failed.
 */
#include "testing/line_feeder.h"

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
    // The line's own size decides the count, not the header's width, so each line must fit the
    // stage's buffer.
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

}  // namespace qx::testing
