// The main-brand driver on access-library handle 0: the simulated scanner scans a whole
// A4 page at 600 dpi from its demo image.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "command/demo_scanner.h"
#include "command/demo_scanner_test_support.h"
#include "formats/png_writer.h"
#include "scanners/ormand_scanner.h"
#include "testing/capture_receiver.h"
#include "testing/fake_clock.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::DemoSample;

TEST(OrmandScannerDemo, ScansAWholeA4PageAt600DpiLineForLine) {
  // A4 at 600 dpi: 4960 x 7016 pixels, 9920 x 14032 units.
  constexpr int kWidth = 4960, kLines = 7016;
  qx::testing::TempDir dir;
  {
    CPNGWriter writer;
    writer.compressionLevel = 0;
    qx::testing::WriteDemoImage(writer, dir.File("demo.png"), eColorDepthRGB24, kWidth, kLines, 600);
  }
  qx::testing::ScopedDemoImage image(dir.File("demo.png"));

  // The system clock: the chain takes real time to empty the ring, and a fake clock would
  // let the read thread's full-ring limit pass meanwhile.
  CPropertyList list;
  COrmandScanner scanner(&list, 0, "Demo Scanner");
  scanner.DefineProperties();
  qx::testing::CaptureReceiver receiver;
  scanner.SetReceiver(&receiver);
  ScannerOptions options;
  options.m_iXResolution = options.m_iYResolution = 600;
  options.m_iWidth = 9920;
  options.m_iLength = 14032;
  options.m_eColorDepth = eColorDepthRGB24;
  options.m_eAutoMove = 0;
  scanner.SetOptions(options);
  const ImageTransferResult result = qx::testing::RunDocument(scanner);
  nsTAVI::g_DemoScanner.resetScan();
  ASSERT_EQ(result.code, 0);
  ASSERT_EQ(receiver.LineCount(), kLines);
  ASSERT_EQ(receiver.Headers()[0].width, kWidth);

  // Output line i is image line i + 1 (the last repeats the image's last line).
  const std::vector<std::uint8_t> all = receiver.Bytes();
  std::vector<std::uint8_t> expected(3 * kWidth);
  int wrong = 0;
  for (int i = 0; i < kLines && wrong < 5; ++i) {
    const int y = std::min(i + 1, kLines - 1);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) expected[3 * x + c] = DemoSample(x, y, c);
    }
    if (std::memcmp(all.data() + std::size_t{3} * kWidth * i, expected.data(), expected.size()) != 0) {
      ADD_FAILURE() << "line " << i << " differs";
      ++wrong;
    }
  }
}

TEST(OrmandScannerDemo, AResolutionOf0IsRefusedBeforeTheSimulatedScannerSeesIt) {
  qx::testing::FakeClock clock;
  CPropertyList list;
  COrmandScanner scanner(&list, 0, "Demo Scanner", clock);
  ScannerOptions options;
  options.m_iXResolution = 0;
  scanner.SetOptions(options);
  EXPECT_EQ(scanner.OpenPage(0).code, nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType));
  EXPECT_EQ(scanner.CancelPage().code, 0);
}

}  // namespace
}  // namespace QX
