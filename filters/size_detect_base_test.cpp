#include "filters/size_detect_base.h"

#include <gtest/gtest.h>

namespace {

// The smallest detector: remembers the page size as the sheet, the way a real detector
// keeps its result across the page.
class CWholePageDetector : public QX::CFilterSizeDetectBase {
 public:
  QX::SizeDetectResult GetResult() const override { return m_result; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_result = {};
    m_header = header;
    m_lines = 0;
    return {};
  }
  unsigned char* GetLine() override { return m_line; }
  QX::ImageTransferResult SubmitLine() override {
    ++m_lines;
    return {};
  }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override {
    // Edges are inclusive, hence the - 1: a width of 8 and two submitted lines give right = 7 and
    // bottom = 1.
    m_result = {0, 0, m_header.width - 1, m_lines - 1, m_header.dpiX, m_header.dpiY, true};
    return {};
  }
  QX::ImageTransferResult CancelPage() override { return {}; }

 private:
  QX::SizeDetectResult m_result;
  QX::ImageTransferHeader m_header;
  int m_lines = 0;
  unsigned char m_line[8] = {};
};

TEST(SizeDetectResult, IsAllZeroAndNotFoundBeforeAnyPage) {
  CWholePageDetector detector;
  const QX::SizeDetectResult result = detector.GetResult();
  EXPECT_EQ(result, QX::SizeDetectResult{});
  EXPECT_FALSE(result.found);
  // The OR is 0 only if every field is 0, so one comparison covers all six.
  EXPECT_EQ(result.left | result.top | result.right | result.bottom | result.dpiX | result.dpiY, 0);
}

TEST(SizeDetectResult, IsCopiedByValueThroughTheBase) {
  CWholePageDetector detector;
  QX::CFilterSizeDetectBase& base = detector;
  QX::ImageTransferHeader header;
  header.width = 8;
  header.dpiX = 300;
  header.dpiY = 150;
  base.OpenPage(header);
  base.SubmitLine();
  base.SubmitLine();
  base.ClosePage();
  const QX::SizeDetectResult result = base.GetResult();
  EXPECT_EQ(result, (QX::SizeDetectResult{0, 0, 7, 1, 300, 150, true}));
  // Opening a second page clears the detector's own result, which shows whether the one fetched
  // before is independent of it.
  base.OpenPage(header);
  EXPECT_EQ(base.GetResult(), QX::SizeDetectResult{});
  EXPECT_EQ(result.right, 7);  // the copy taken before is unchanged
}

}  // namespace
