/*
 * Checks the header text against literal expected strings, then reads the same values back through
 * the typed readers. Most cases work on a COvkFileHeader in memory; the last two write a small
 * file and go through ReadHeader. The text class is tested apart, mainly at the limits of
 * searching and at the lengths where its capacity doubles. Several expectations fix exact byte
 * counts, so a change to a marker or to the pointer's width shows up here.
 */
#include "calibration/toolkit/ovk_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

std::string Text(const COvkFileHeader& header) { return std::string(header.GetCharPointer(), header.GetLength()); }

TEST(OvkFileHeader, DataPointerOfAnOscilloscopeHeaderIsItsLength) {
  COvkFileHeader header;
  header.PutOscilloscope();
  header.PutWidth(100);
  ASSERT_EQ(header.GetLength(), 48);
  header.MakeDataPointer();
  EXPECT_EQ(Text(header), "[Oscilloscope]\nDataPointer=        48\nWidth=100\n");
  EXPECT_EQ(header.GetDataPointerValue(), 48);
  int width = 0;
  EXPECT_TRUE(header.GetWidth(&width));
  EXPECT_EQ(width, 100);
}

// The second text has 18 characters and its first ten hold no leading digits, so the value is 0.
// MakeDataPointer then overwrites those ten with eight blanks and 18, leaving the rest from "ey
// here" on.
TEST(OvkFileHeader, AHeaderWithoutAnEqualSignUsesItsFirstTenCharacters) {
  COvkFileHeader header;
  header.SetText("123456789012345");
  EXPECT_EQ(header.GetDataPointerValue(), 1234567890);
  header.SetText("[MTF]\nno key here\n");
  EXPECT_EQ(header.GetDataPointerValue(), 0);
  header.MakeDataPointer();
  EXPECT_EQ(Text(header), "        18ey here\n");
}

TEST(OvkFileHeader, CameraAndColourRoundTrips) {
  struct Case {
    int written;
    const char* line;
    int read;
  };
  for (const Case& c : {Case{255, "CameraUsed=All\n", 255}, Case{5, "CameraUsed=F\n", 5}, Case{0, "CameraUsed=A\n", 0},
                        Case{12, "CameraUsed=12\n", 12}}) {
    COvkFileHeader header;
    header.PutCameraUsed(c.written);
    EXPECT_EQ(Text(header), c.line);
    int camera = -1;
    EXPECT_TRUE(header.GetCameraUsed(&camera));
    EXPECT_EQ(camera, c.read) << c.written;
  }
  // Two cases do not come back as written: 3 returns as 254, because both share a line, and 9 is
  // written as NONE, which reads as 1.
  for (const Case& c : {Case{0, "Color=Red\n", 0}, Case{1, "Color=Green\n", 1}, Case{2, "Color=Blue\n", 2},
                        Case{3, "Color=Red:Green:Blue\n", 254}, Case{254, "Color=Red:Green:Blue\n", 254},
                        Case{4, "Color=Gray\n", 4}, Case{9, "Color=NONE\n", 1}}) {
    COvkFileHeader header;
    header.PutColor(c.written);
    EXPECT_EQ(Text(header), c.line);
    int colour = -1;
    EXPECT_TRUE(header.GetColor(&colour));
    EXPECT_EQ(colour, c.read) << c.written;
  }
  COvkFileHeader numbered;
  numbered.SetText("Color=7\n");
  int colour = -1;
  EXPECT_TRUE(numbered.GetColor(&colour));
  EXPECT_EQ(colour, 7);
}

// Covers the ways a value can end: a line feed, a carriage return, a character that is no digit
// after -12, and the end of the text after 77.
TEST(OvkFileHeader, ValuesEndAtALineEndACarriageReturnOrTheText) {
  COvkFileHeader header;
  header.SetText("[Light Profile]\nScannerWidth(1/1200)=48000\nDate=2024-03-05\r\nHeight= -12x\nLength=77");
  int value = -1;
  EXPECT_FALSE(header.GetWidth(&value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(header.GetScannerWidth1200(&value));
  EXPECT_EQ(value, 48000);
  EXPECT_TRUE(header.GetHeight(&value));
  EXPECT_EQ(value, -12);
  EXPECT_TRUE(header.GetLength(&value));
  EXPECT_EQ(value, 77);
  char text[COvkFileHeader::kLineBuffer] = "untouched";
  EXPECT_TRUE(header.GetDate(text));
  EXPECT_STREQ(text, "2024-03-05");
  EXPECT_FALSE(header.GetTime(text));
  EXPECT_STREQ(text, "");
  // GetTime has just emptied the buffer, so it is refilled to show that GetScannerName leaves it
  // alone when its key is missing.
  std::strcpy(text, "untouched");
  EXPECT_FALSE(header.GetScannerName(text));
  EXPECT_STREQ(text, "untouched");
  EXPECT_TRUE(header.IsLightProfile());
  EXPECT_FALSE(header.IsMTF());
}

TEST(OvkFileHeader, FlagsNumbersAndTriples) {
  COvkFileHeader header;
  header.PutIsColorScanner(true);
  header.PutIsCorrected(false);
  bool on = false;
  header.PutIsSigned_32_Profile(true);
  header.PutCenterLines(1, -2, 3);
  header.PutMagnification(4, 5, 6);
  header.PutText("Odd=1 x 2\nBig=99999999999\n");
  header.PutQXMT_ContScanUseDefaultDirectory(true);
  EXPECT_TRUE(header.GetIsColorScanner(&on) && on);
  EXPECT_TRUE(header.GetIsCorrected(&on));
  EXPECT_FALSE(on);
  EXPECT_TRUE(header.GetIsSigned_32_Profile(on) && on);
  EXPECT_TRUE(header.GetQXMT_ContScanUseDefaultDirectory(&on) && on);
  int a = 0, b = 0, c = 0;
  EXPECT_TRUE(header.GetCenterLines(a, b, c));
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, -2, 3}));
  EXPECT_TRUE(header.GetMagnification(a, b, c));
  EXPECT_EQ(c, 6);
  COvkFileHeader odd;
  // Reading stops at the x, so the call fails although the first number was read.
  odd.SetText("CenterLines=1 x 2\n");
  EXPECT_FALSE(odd.GetCenterLines(a, b, c));
  int big = 0;
  EXPECT_TRUE(header.Get_int_Value(big, "Big="));
  EXPECT_EQ(big, 2147483647);
}

TEST(MyString, FindAtAndAppendGrowth) {
  CMyString s;
  // The constructor asks for more than its initial 100 bytes, which doubles them to 200.
  EXPECT_EQ(s.GetCapacity(), 200);
  s = "abcde";
  EXPECT_EQ(s.Find("", 3), 3);
  EXPECT_EQ(s.Find("cde", 4), -1);
  EXPECT_EQ(s.Find("cde", 2), 2);
  EXPECT_EQ(s.Find("c", -1), -1);
  EXPECT_EQ(s.GetAt(5), 0);
  EXPECT_EQ(s.GetAt(-1), 0);
  s.SetAt(5, 'x');
  s.SetAt(0, 'A');
  EXPECT_STREQ(s.GetBuffer(), "Abcde");
  s += '\0';
  EXPECT_EQ(s.GetLength(), 5);

  CMyString room;
  // 199 characters and the NUL fill the 200 bytes exactly, so nothing grows; one character more,
  // as in the next text, doubles the capacity to 400.
  room += std::string(199, 'x').c_str();
  EXPECT_EQ(room.GetCapacity(), 200);
  CMyString exact;
  exact += std::string(200, 'x').c_str();
  EXPECT_EQ(exact.GetCapacity(), 400);
  EXPECT_EQ(exact.GetLength(), 200);
  // The doubled length of 400 equals the capacity, which leaves no room for the NUL, so it grows
  // to 800 while the text is its own source.
  exact += exact;
  EXPECT_EQ(exact.GetLength(), 400);
  EXPECT_EQ(exact.GetCapacity(), 800);
}

TEST(OvkFileHeader, ReadHeaderTakesTheHeaderAndLeavesTheStreamAtThePayload) {
  TempDir dir;
  COvkFileHeader written;
  written.PutLightProfile();
  written.PutWidth(3);
  written.MakeDataPointer();
  // The header is 47 bytes and the payload 3. The whole file is thus shorter than the 100 bytes
  // ReadHeader fetches first, and it must still go back and stop right before XYZ.
  const std::string path = dir.Write("p.ovk", Text(written) + "XYZ");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  COvkFileHeader read;
  ASSERT_TRUE(read.ReadHeader(file));
  EXPECT_EQ(Text(read), Text(written));
  char payload[4] = {};
  EXPECT_EQ(std::fread(payload, 1, 3, file), 3u);
  EXPECT_STREQ(payload, "XYZ");
  std::fclose(file);
}

TEST(OvkFileHeader, AHeaderLengthOutsideTheFileIsRefused) {
  TempDir dir;
  // The first text is 29 bytes long, so 999 points beyond it. The others give a negative length,
  // one above kMaxHeaderBytes, and an empty file that fails before a pointer is parsed.
  for (const char* text : {"[MTF]\nDataPointer=       999\n", "[MTF]\nDataPointer=        -5\n",
                           "[MTF]\nDataPointer=2000000000\n", ""}) {
    const std::string path = dir.Write("bad.ovk", text);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    COvkFileHeader header;
    EXPECT_FALSE(header.ReadHeader(file)) << text;
    EXPECT_EQ(header.GetLength(), 0);
    std::fclose(file);
  }
}

}  // namespace
