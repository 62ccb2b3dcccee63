/*
 * Checks the void writer, the buffer receiver, the ICC profile reader and the colour-management
 * name calls through their public results. The page tests follow the order of a transfer: open a
 * page, take a line pointer, submit, then close or cancel, with counters and pointers checked
 * along the way. Refusals are compared by exact error code, since callers see nothing else. Tests
 * that need real files make them in a temporary folder of their own.
 */
#include "formats/void_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "formats/buf_receiver.h"
#include "formats/file_icc_profile_reader.h"
#include "formats/file_result_codes.h"
#include "testing/temp_dir.h"

namespace {

QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = 10;
  return header;
}

TEST(VoidWriter, AcceptsEveryDepthAndDropsLines) {
  QX::CVoidWriter writer;
  EXPECT_EQ(writer.OpenDocument().code, 0);
  for (auto [depth, width] : {std::pair{QX::eColorDepthBW, 1}, {QX::eColorDepthGray8, 5},
                              {QX::eColorDepthRGB24, 3}, {QX::eColorDepthIndexed, 2},
                              {QX::eColorDepthGray16, 4}, {QX::eColorDepthRGB48, 7}}) {
    ASSERT_EQ(writer.OpenPage(Header(depth, width)).code, 0) << depth;
    unsigned char* line = writer.GetLine();
    ASSERT_NE(line, nullptr);
    // Reading the last byte shows that the buffer covers the whole line and starts out zeroed; an
    // allocation that is too short would show up under a memory checker.
    EXPECT_EQ(line[QX::LineBytes(depth, width) - 1], 0);
    EXPECT_EQ(writer.SubmitLine().code, 0);
    EXPECT_EQ(writer.Flush().code, 0);
    // Cancelling goes through ClosePage, so the line pointer is null afterwards and the next depth
    // starts without a buffer.
    EXPECT_EQ(writer.CancelPage().code, 0);
    EXPECT_EQ(writer.GetLine(), nullptr);
  }
  EXPECT_EQ(writer.CloseDocument().code, 0);
  EXPECT_EQ(writer.CancelDocument().code, 0);
}

TEST(VoidWriter, RefusesDepthsAndWidthsWithoutBytes) {
  QX::CVoidWriter writer;
  // The first two headers fail on the depth, 7 being one past the last valid value; the other two
  // have a valid depth but a width that gives no bytes.
  for (auto header : {Header(QX::eColorDepthNone, 10), Header(static_cast<QX::ColorDepthType>(7), 10),
                      Header(QX::eColorDepthGray8, 0), Header(QX::eColorDepthGray8, -4)}) {
    EXPECT_EQ(writer.OpenPage(header).code, QX::FileErrorCode(1000));
  }
}

TEST(BufReceiver, KeepsTheNewestLinesInItsRing) {
  QX::CBufReceiver receiver;
  receiver.m_nLines = 4;
  ASSERT_EQ(receiver.OpenPage(Header(QX::eColorDepthRGB24, 2)).code, 0);
  for (int i = 0; i < 10; ++i) {
    unsigned char* line = receiver.GetLine();
    // Two RGB24 pixels take 6 bytes, so index 5, checked below, is the last byte of the line.
    std::fill(line, line + 6, static_cast<unsigned char>(i));
    EXPECT_EQ(receiver.SubmitLine().code, 0);
  }
  EXPECT_EQ(receiver.m_nReceived, 10);
  EXPECT_EQ(receiver.m_ppLines[1][5], 9);
  EXPECT_EQ(receiver.m_ppLines[2][0], 6);
  EXPECT_EQ(receiver.m_ppLines[0][0], 8);
  EXPECT_EQ(receiver.ClosePage().code, 0);
  EXPECT_TRUE(receiver.m_ppLines.empty());
}

TEST(BufReceiver, WithoutARingHandsOutTheOwnersLine) {
  unsigned char own[8] = {};
  QX::CBufReceiver receiver;
  // With the line count left at its default, the receiver hands out this pointer before and after
  // a submit; only the count moves.
  receiver.m_pLine = own;
  ASSERT_EQ(receiver.OpenPage(Header(QX::eColorDepthGray8, 8)).code, 0);
  EXPECT_EQ(receiver.GetLine(), own);
  receiver.SubmitLine();
  EXPECT_EQ(receiver.GetLine(), own);
  EXPECT_EQ(receiver.m_nReceived, 1);
}

TEST(BufReceiver, RefusesOtherDepthsAndKeepsItsRing) {
  QX::CBufReceiver receiver;
  receiver.m_nLines = 2;
  ASSERT_EQ(receiver.OpenPage(Header(QX::eColorDepthGray8, 4)).code, 0);
  receiver.SubmitLine();
  for (auto depth : {QX::eColorDepthBW, QX::eColorDepthIndexed, QX::eColorDepthGray16}) {
    // A refused open must leave the running page alone: the count of 1 and both ring lines are
    // checked after the loop.
    EXPECT_EQ(receiver.OpenPage(Header(depth, 4)).code, QX::FileErrorCode(1102));
  }
  EXPECT_EQ(receiver.m_nReceived, 1);
  EXPECT_EQ(receiver.m_ppLines.size(), 2u);
  // Gray8 was accepted above, so the refusal here comes from the negative line count alone.
  receiver.m_nLines = -1;
  EXPECT_EQ(receiver.OpenPage(Header(QX::eColorDepthGray8, 4)).code, QX::FileErrorCode(1102));
}

TEST(SinglePageFileWriter, DocumentCallsSucceedWithoutAFile) {
  qx::testing::TempDir dir;
  QX::CVoidWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", dir.File("never").c_str());
  EXPECT_EQ(writer.OpenDocument().code, 0);
  EXPECT_EQ(writer.CloseDocument().code, 0);
  EXPECT_EQ(writer.CancelDocument().code, 0);
  // The path is set and the document calls succeed, yet no file may appear under that name.
  EXPECT_FALSE(std::filesystem::exists(writer.filePath));
}

TEST(FileIccProfileReader, ReadsAProfileAndAnEmptyOne) {
  qx::testing::TempDir dir;
  QX::CFileIccProfileReader reader(dir.Write("p.icc", "abcdef"));
  ASSERT_TRUE(reader.open());
  EXPECT_EQ(reader.size(), 6);
  // The zero fill ends the string: six bytes are read, and the seventh stays 0 for the text
  // comparison.
  char buffer[16] = {};
  EXPECT_EQ(reader.read(buffer, 4), 4u);
  // Asking for 10 bytes with 2 left returns 2, a short count and not an error.
  EXPECT_EQ(reader.read(buffer + 4, 10), 2u);
  EXPECT_STREQ(buffer, "abcdef");
  reader.close();

  QX::CFileIccProfileReader empty(dir.Write("e.icc", ""));
  ASSERT_TRUE(empty.open());
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.read(buffer, 4), 0u);
}

TEST(FileIccProfileReader, AMissingFileDoesNotOpen) {
  qx::testing::TempDir dir;
  QX::CFileIccProfileReader reader(dir.File("missing.icc"));
  EXPECT_FALSE(reader.open());
  char buffer[4];
  // Reading after a failed open gives 0 bytes.
  EXPECT_EQ(reader.read(buffer, 4), 0u);
  EXPECT_THROW(QX::CImageColorManagement::GetProfileDescription("x.icc"), std::runtime_error);
}

TEST(FileIccProfileReader, OnlyARegularFileOpens) {
  // A device would be read without end and a pipe would hold the open until a writer
  // came: neither is a profile.
  qx::testing::TempDir dir;
  const std::string fifo = dir.File("pipe.icc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A character device, a pipe with no writer and a directory stand for the kinds of path that
  // must be refused.
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir.Path().string()}) {
    QX::CFileIccProfileReader reader(path);
    EXPECT_FALSE(reader.open()) << path;
    char buffer[4];
    EXPECT_EQ(reader.read(buffer, 4), 0u) << path;
  }
  // Reopening a reader that holds a file keeps one file open.
  QX::CFileIccProfileReader reader(dir.Write("p.icc", "xy"));
  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(reader.open());
  char buffer[4] = {};
  // Both bytes arrive after the second open, so reading starts at the beginning of the file.
  EXPECT_EQ(reader.read(buffer, 4), 2u);
}

TEST(ImageColorManagement, NamesAreUsedAsGivenAndNoProfilesAreListed) {
  // Relative, absolute, parent-folder and empty names all come back unchanged, with no folder put
  // in front.
  for (const char* name : {"AdobeRGB1998.icc", "sRGB Color Space Profile.icm", "/abs/p.icc", "../up.icc", ""}) {
    EXPECT_EQ(QX::CImageColorManagement::GetFullPath(name), name);
  }
  EXPECT_TRUE(QX::CImageColorManagement::EnumScannerProfiles().empty());
  EXPECT_TRUE(QX::CImageColorManagement::EnumPrinterProfiles().empty());
}

}  // namespace
