/*
 * Writes small synthetic pages through CImageSaver to real files in a temporary directory, then
 * inspects the bytes, plays them back, or damages them first. A page goes in through OpenPage,
 * GetLine with SubmitLine, and ClosePage; it comes out through SetReceiver, OpenRead, one SendLine
 * per line, and CloseRead, with the file name set beforehand. The expected codes separate the
 * stages: 1102 for a header that cannot be spooled, 1103 for a path that cannot be opened, 1104
 * for a failed write, 1105 for unusable contents or a line too many.
 */
#include "formats/image_saver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "formats/file_result_codes.h"
#include "runtime/byte_order.h"
#include "testing/capture_receiver.h"
#include "testing/file_size_limit.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::Lines;
using qx::testing::TempDir;
using QX::CImageSaver;

Lines Pattern(int lineBytes, int length) {
  Lines lines(static_cast<std::size_t>(length));
  for (int y = 0; y < length; ++y) {
    for (int x = 0; x < lineBytes; ++x) lines[static_cast<std::size_t>(y)].push_back(static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF));
  }
  return lines;
}

// The two resolutions differ so that swapped axes cannot pass.
QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width, int length) {
  QX::ImageTransferHeader h = qx::testing::MakeHeader(depth, width, length);
  h.dpiX = 200;
  h.dpiY = 300;
  return h;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) { return QX::GetLe32(b.data() + at); }

TEST(ImageSaver, GrayAndColourSpoolFilesHaveTheirLayoutAndReadInLibtiff) {
  struct Case {
    QX::ColorDepthType depth;
    int samples;
    // Colour starts 6 bytes later because three 16-bit sample depths sit between the resolutions
    // and the pixels, at 186, 188 and 190.
    std::size_t imageStart;
  } cases[] = {{QX::eColorDepthGray8, 1, 186}, {QX::eColorDepthRGB24, 3, 192}};
  for (const Case& c : cases) {
    TempDir dir;
    CImageSaver saver;
    saver.m_strFileName = dir.File("StitchLeft.tif");
    const Lines lines = Pattern(100 * c.samples, 50);
    ASSERT_EQ(qx::testing::FeedPage(saver, Header(c.depth, 100, 50), lines).code, 0);
    const std::vector<std::uint8_t> file = TempDir::ReadBytes(saver.m_strFileName);
    ASSERT_EQ(file.size(), c.imageStart + 5000u * c.samples);
    // Directory entries are 12 bytes each and start at offset 10, after the 8-byte TIFF header and
    // the 2-byte count; the value is an entry's last four bytes. Entry n therefore has its value
    // at 18 + 12n: 18, 30, 102 and 114 are entries 0, 1, 7 and 8.
    EXPECT_EQ(Le32(file, 18), 100u);
    EXPECT_EQ(Le32(file, 30), 50u);
    // The whole page is one strip: its rows equal the page length and its byte count equals all
    // the pixel data.
    EXPECT_EQ(Le32(file, 102), 50u);
    EXPECT_EQ(Le32(file, 114), 5000u * c.samples);
    EXPECT_EQ(Le32(file, 170), 200u);
    EXPECT_EQ(Le32(file, 174), 1u);
    EXPECT_EQ(Le32(file, 178), 300u);
    EXPECT_EQ(Le32(file, 182), 1u);
    if (c.samples == 3) {
      EXPECT_EQ(QX::GetLe16(file.data() + 186), 8);
      EXPECT_EQ(QX::GetLe16(file.data() + 190), 8);
    }
    struct stat info {};
    ASSERT_EQ(::stat(saver.m_strFileName.c_str(), &info), 0);
    // Only the owner may read or write the spooled page, whatever the umask would have allowed.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string warnings;
    const auto pages = qx::testing::ReadTiffWithLibtiff(saver.m_strFileName, &warnings);
    ASSERT_EQ(pages.size(), 1u) << warnings;
    EXPECT_EQ(pages[0].header.width, 100);
    EXPECT_EQ(pages[0].header.length, 50);
    EXPECT_EQ(pages[0].header.colorDepth, c.depth);
    EXPECT_EQ(pages[0].lines, lines);
  }
}

TEST(ImageSaver, PlaybackTrimsTheMarginsAndTurnsThePageWhenAsked) {
  for (const QX::ColorDepthType depth : {QX::eColorDepthGray8, QX::eColorDepthRGB24}) {
    const int samples = depth == QX::eColorDepthRGB24 ? 3 : 1;
    for (const bool rotate : {false, true}) {
      TempDir dir;
      CImageSaver saver;
      saver.m_strFileName = dir.File("StitchRight.tif");
      const Lines lines = Pattern(100 * samples, 50);
      ASSERT_EQ(qx::testing::FeedPage(saver, Header(depth, 100, 50), lines).code, 0);
      CaptureReceiver sink;
      saver.SetReceiver(&sink);
      saver.m_bRotate180 = rotate;
      std::int32_t count = 0;
      ASSERT_EQ(saver.OpenRead(&count).code, 0);
      // Playback drops 3 of the 50 lines and 20 of the 100 columns, leaving 47 by 80.
      ASSERT_EQ(count, 47);
      for (int i = 0; i < count; ++i) ASSERT_EQ(saver.SendLine().code, 0);
      EXPECT_EQ(saver.SendLine().code, QX::FileErrorCode(1105));  // nothing beyond the played lines
      ASSERT_EQ(saver.CloseRead().code, 0);
      EXPECT_EQ(sink.Summary(), "OpenDocument OpenPage Line*47 ClosePage CloseDocument");
      const QX::ImageTransferHeader h = sink.Headers()[0];
      EXPECT_EQ(h.width, 80);
      EXPECT_EQ(h.length, 47);
      EXPECT_EQ(h.dpiX, 200);
      EXPECT_EQ(h.dpiY, 300);
      EXPECT_EQ(h.colorDepth, depth);
      for (int i = 0; i < 47; ++i) {
        const int stored = rotate ? 49 - i : i;
        const std::vector<std::uint8_t> got = sink.Line(i);
        for (int x = 0; x < 80; ++x) {
          // Both directions drop stored columns 0 to 19: turned, x = 79 reads column 20. Samples
          // keep their order within a pixel, so a turn must not swap red and blue.
          const int column = rotate ? 99 - x : 20 + x;
          for (int s = 0; s < samples; ++s) {
            ASSERT_EQ(got[static_cast<std::size_t>(x * samples + s)],
                      lines[static_cast<std::size_t>(stored)][static_cast<std::size_t>(column * samples + s)])
                << rotate << " line " << i << " x " << x;
          }
        }
      }
    }
  }
}

TEST(ImageSaver, RefusesWhatItCannotSpool) {
  TempDir dir;
  // The last case needs 3 x 0x7FFFFFFF = 6442450941 bytes a line, which 32-bit arithmetic would
  // cut to 2147483645 and so could let through.
  struct Case {
    const char* name;
    QX::ImageTransferHeader header;
  } cases[] = {
      {"bilevel", Header(QX::eColorDepthBW, 100, 10)},
      {"indexed", Header(QX::eColorDepthIndexed, 100, 10)},
      {"no pixels", Header(QX::eColorDepthGray8, 0, 10)},
      {"a line past 4 GiB", Header(QX::eColorDepthRGB24, 0x7FFFFFFF, 10)},
  };
  for (const Case& c : cases) {
    CImageSaver saver;
    saver.m_strFileName = dir.File("StitchLeft.tif");
    EXPECT_EQ(saver.OpenPage(c.header).code, QX::FileErrorCode(1102)) << c.name;
    // The header is refused before the file is created; the cases share one path, so a leftover
    // would also show in the next case.
    EXPECT_FALSE(std::filesystem::exists(saver.m_strFileName)) << c.name;
  }
  CImageSaver saver;
  saver.m_strFileName = dir.File("missing/StitchLeft.tif");
  EXPECT_EQ(saver.OpenPage(Header(QX::eColorDepthGray8, 100, 10)).code, QX::FileErrorCode(1103));
}

TEST(ImageSaver, NeverWritesThroughALinkOrIntoAnotherFile) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string path = dir.File("StitchLeft.tif");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  CImageSaver saver;
  saver.m_strFileName = path;
  EXPECT_EQ(saver.OpenPage(Header(QX::eColorDepthGray8, 100, 10)).code, QX::FileErrorCode(1103));
  EXPECT_EQ(TempDir::Read(victim), "keep");
  std::int32_t lines = 0;
  CaptureReceiver sink;
  saver.SetReceiver(&sink);
  // Reading must refuse the link as well. The code matters: following it to the four bytes of the
  // victim would be a content failure, 1105, not 1103.
  EXPECT_EQ(saver.OpenRead(&lines).code, QX::FileErrorCode(1103));
}

TEST(ImageSaver, AFullDiskIsAWriteFailure) {
  TempDir dir;
  CImageSaver saver;
  saver.m_strFileName = dir.File("StitchLeft.tif");
  ASSERT_EQ(saver.OpenPage(Header(QX::eColorDepthGray8, 5000, 100)).code, 0);
  QX::ImageTransferResult result{};
  {
    // The page needs 186 + 500000 bytes, so the limit is passed within the fourth line (186 + 4 x
    // 5000 = 20186).
    qx::testing::ScopedFileSizeLimit limit(20000);
    for (int i = 0; i < 100 && !result.Failed(); ++i) {
      std::memset(saver.GetLine(), 1, 5000);
      result = saver.SubmitLine();
      // Buffered output may report the failure later than the line that caused it, so an error
      // from any SubmitLine or from the final ClosePage counts.
      if (!result.Failed() && i == 99) result = saver.ClosePage();
    }
  }
  EXPECT_EQ(result.code, QX::FileErrorCode(1104));
  // Cancelling must still succeed after a failed write.
  EXPECT_EQ(saver.CancelPage().code, 0);
}

TEST(ImageSaver, PlaybackRefusesFilesThatDoNotHoldWhatTheirHeaderSays) {
  TempDir dir;
  CImageSaver writer;
  writer.m_strFileName = dir.File("good.tif");
  ASSERT_EQ(qx::testing::FeedPage(writer, Header(QX::eColorDepthGray8, 100, 50), Pattern(100, 50)).code, 0);
  const std::vector<std::uint8_t> good = TempDir::ReadBytes(writer.m_strFileName);
  // Patches a copy, so each case starts from the same good file of 186 + 5000 = 5186 bytes.
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::vector<std::uint8_t> b = good;
    QX::PutLe32(b.data() + at, value);
    return std::string(b.begin(), b.end());
  };
  // Several cases sit right at a limit: 20 columns or 3 lines leave nothing after trimming, 51
  // lines would need 5286 bytes, and the cut image is one byte short.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", std::string(good.begin(), good.begin() + 100)},
      {"image cut", std::string(good.begin(), good.end() - 1)},
      {"20 columns", patched(18, 20)},
      {"3 lines", patched(30, 3)},
      {"more lines than the file holds", patched(30, 51)},
      {"huge width", patched(18, 0xFFFFFFF0u)},
      {"sizes whose product wraps", [&] {
         // The square of 0x7FFFFFFF is 1 modulo 2^32, so a size check in 32 bits would find such a
         // page tiny and accept it.
         std::string b = patched(18, 0x7FFFFFFF);
         QX::PutLe32(reinterpret_cast<std::uint8_t*>(b.data()) + 30, 0x7FFFFFFF);
         QX::PutLe16(reinterpret_cast<std::uint8_t*>(b.data()) + 66, 2);
         return b;
       }()},
      {"zero resolution", patched(170, 0)},
      {"zero denominator", patched(182, 0)},
      {"not little-endian", "MM" + std::string(good.begin() + 2, good.end())},
  };
  for (const Case& c : cases) {
    CImageSaver saver;
    CaptureReceiver sink;
    saver.SetReceiver(&sink);
    saver.m_strFileName = dir.Write("bad.tif", c.bytes);
    std::int32_t lines = -7;
    EXPECT_EQ(saver.OpenRead(&lines).code, QX::FileErrorCode(1105)) << c.name;
    // The file is checked before the receiver hears of a page, so a refusal leaves no page open
    // downstream.
    EXPECT_EQ(sink.Count(qx::testing::Call::OpenPage), 0) << c.name;
  }
}

}  // namespace
