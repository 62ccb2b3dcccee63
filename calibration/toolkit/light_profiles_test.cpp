/*
 * Tests light profiles through their visible results: file bytes on one side, the commands issued
 * to a fake scanner on the other. The file tests work in a temporary directory and compare what is
 * saved with what the loaders return, or write damaged and oversized files by hand to see them
 * refused. The scanner tests share a fixture that prepares a colour scanner, queue the answers,
 * and compare the exact sequence of commands. Arrays handed out by the code under test go into a
 * unique_ptr at once, so a failing assertion does not leak them.
 */
#include "calibration/toolkit/light_profiles.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadCommand;
using qx::testing::SendCommand;
using qx::testing::SendDiagnosticCommand;
using qx::testing::TempDir;

TEST(LightProfile, FileNames) {
  struct Case {
    enum_LP_Type type;
    bool corrected;
    int colour;
    int camera;
    const char* name;
    int counted;
  };
  // Colour 5 adds no letter, so the first name goes from UNCOR_ straight to ALL. Camera 5 adds
  // none either and cuts the count to the 7 characters before the colour.
  for (const Case& c : {Case{eLP_Adjust, false, 5, 255, "ADJUST_UNCOR_ALL.OVK", 16},
                        Case{eLP_Plain, true, 1, 1, "LP_COR_G_B.OVK", 10},
                        Case{eLP_Focus, true, 0, 3, "FOCUS_COR_R_D.OVK", 13},
                        Case{eLP_Plain, true, 1, 5, "LP_COR_G_.OVK", 7}}) {
    char name[64];
    EXPECT_EQ(CLightProfile::MakeFileName(name, c.type, c.corrected, c.colour, c.camera), c.counted) << c.name;
    EXPECT_STREQ(name, c.name);
  }
}

TEST(LightProfile, SavedProfilesLoadBackWhole) {
  TempDir dir;
  std::vector<unsigned char> data(1000);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so a payload
  // shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  const std::string path = dir.File("LP_COR_G_B.OVK");
  CLightProfile profile;
  ASSERT_TRUE(profile.SaveLightProfile(data.data(), 1000, path.c_str(), nullptr, true, "SN1", 1, 1, true, true, 4,
                                       48000, 5, "1.2", "345", false));
  // Read as raw bytes: the payload starts at the header length written into the file.
  const std::string file = TempDir::Read(path);
  ASSERT_EQ(file.rfind("[Light Profile]\nDataPointer=", 0), 0u);
  // The two leading texts take 16 + 12 = 28 characters, and the number follows in a field ten wide
  // whose leading blanks atoi skips.
  const int pointer = std::atoi(file.substr(28, 10).c_str());
  // Equality also proves that nothing is written after the payload.
  EXPECT_EQ(file.size(), static_cast<std::size_t>(pointer) + 1000);
  EXPECT_EQ(std::memcmp(file.data() + pointer, data.data(), 1000), 0);
  // No scanner was passed, so no firmware lines stand between the corrected flag and the texts.
  // The blank line comes from the newline that SaveLightProfile puts before the first text.
  EXPECT_NE(file.find("Scanner ID=SN1\nColor=Green\nCameraUsed=B\nCorrected=TRUE\n\n1.2\n345\nDate="),
            std::string::npos);

  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_TRUE(profile.LoadLightProfile(&out, length, path.c_str()));
  std::unique_ptr<unsigned char[]> owned(out);
  ASSERT_EQ(length, 1000);
  EXPECT_EQ(std::memcmp(out, data.data(), 1000), 0);

  unsigned char small[12] = {};
  // The fill shows an overrun: the data byte at index 10 is 70, so a loader that ignored the size
  // would replace the 0xEE.
  std::memset(small, 0xEE, sizeof small);
  ASSERT_TRUE(profile.LoadLightProfile(small, 10, path.c_str()));
  EXPECT_EQ(std::memcmp(small, data.data(), 10), 0);
  EXPECT_EQ(small[10], 0xEE);

  ASSERT_TRUE(profile.LoadLightProfile(path.c_str()));
  EXPECT_EQ(profile.Width(), 1000);
  EXPECT_EQ(std::memcmp(profile.Profile(), data.data(), 1000), 0);
  EXPECT_NE(std::strstr(profile.HeaderText(), "Width=1000\n"), nullptr);
}

// The four texts fail for different reasons: a pointer of 999 in a 47-byte file, a leading NUL, a
// pointer of 39 equal to the file length and so no payload, and an empty file.
TEST(LightProfile, FilesThatDoNotHoldWhatTheirHeaderSaysLoadNothing) {
  TempDir dir;
  CLightProfile profile;
  unsigned char* out = nullptr;
  int length = 0;
  unsigned char buffer[4];
  // The explicit length 4 is needed, as a string built from the bare literal would end at its
  // leading NUL and repeat the empty case.
  for (const std::string& text :
       {std::string("[Light Profile]\nDataPointer=       999\nWidth=1\n"), std::string("\0abc", 4),
        std::string("[Light Profile]\nDataPointer=        39\n"),  // header only
        std::string()}) {
    const std::string path = dir.Write("bad.ovk", text);
    EXPECT_FALSE(profile.LoadLightProfile(&out, length, path.c_str()));
    EXPECT_FALSE(profile.LoadLightProfile(buffer, 4, path.c_str()));
  }
  // A width beyond the bytes after the header leaves the object as it was.
  const std::string wide = dir.Write("wide.ovk", "[Light Profile]\nDataPointer=        49\nWidth=5\nabcd");
  EXPECT_FALSE(profile.LoadLightProfile(wide.c_str()));
  EXPECT_EQ(profile.Width(), 0);
  EXPECT_EQ(profile.HeaderText(), nullptr);
  EXPECT_FALSE(profile.LoadLightProfile(dir.File("missing.ovk").c_str()));
}

TEST(LightProfile, WidthsAndPayloadsBeyondAnyProfileAreRefusedBeforeAnythingIsSized) {
  TempDir dir;
  qx::testing::CalibrationLogCapture log;
  CLightProfile profile;
  // A sparse file as large as its header's width claims.
  const auto file = [&](long long width, unsigned long long size) {
    char header[64];
    // The pointer is first written as 0 in its ten-character field; once the header length n is
    // known it replaces those ten characters, so the length stays true.
    const int n = std::snprintf(header, sizeof header, "[Light Profile]\nDataPointer=%10d\nWidth=%lld\n", 0, width);
    std::string text(header, static_cast<std::size_t>(n));
    std::snprintf(header, sizeof header, "%10d", n);
    text.replace(28, 10, header);
    const std::string path = dir.Write("huge.ovk", text);
    // Growing the file adds zeros without writing them out, which keeps gigabyte sizes cheap where
    // the file system supports holes.
    std::filesystem::resize_file(path, size);
    return path;
  };
  const long long limit = CLightProfile::kMaxLoadBytes;
  // The file is 3221225472 bytes, more than the width claims, so the check against the file passes
  // and the refusal must come from the limit.
  const std::string huge = file(2000000000, 3ull << 30);
  EXPECT_FALSE(profile.LoadLightProfile(huge.c_str()));
  EXPECT_EQ(profile.Width(), 0);
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_FALSE(profile.LoadLightProfile(&out, length, huge.c_str()));
  EXPECT_NE(log.Text().find("gives 2000000000 profile bytes, more than 67108864: not read."), std::string::npos)
      << log.Text();
  // Just above the limit is refused, the limit itself is taken.
  EXPECT_FALSE(profile.LoadLightProfile(file(limit + 1, static_cast<unsigned long long>(limit) + 100).c_str()));
  // The header takes 54 of the 100 extra bytes, so the payload fits the file and only the limit
  // decides.
  const std::string edge = file(limit, static_cast<unsigned long long>(limit) + 100);
  EXPECT_TRUE(profile.LoadLightProfile(edge.c_str()));
  EXPECT_EQ(profile.Width(), limit);
}

TEST(LightProfile, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  const std::string target = dir.Write("target.txt", "keep");
  const std::string link = dir.File("LP.OVK");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const unsigned char data[3] = {1, 2, 3};
  CLightProfile profile;
  EXPECT_FALSE(profile.SaveLightProfile(data, 3, link.c_str(), nullptr, false, nullptr, 0, 0, false, false, 1, 0, 0,
                                        nullptr, nullptr, true));
  // A false result alone would not show that the target was neither truncated nor written before
  // the refusal.
  EXPECT_EQ(TempDir::Read(target), "keep");
}

TEST(LightProfile, StitchWiresAtTheCameraEnds) {
  // Two cameras of 10 values: dark ends, a dip near the inner edges.
  const unsigned char profile[20] = {200, 200, 200, 200, 200, 200, 200, 90, 120, 0,
                                     1,   150, 80,  200, 200, 200, 200, 200, 200, 200};
  // Preset to -1 because the search leaves entries without a wire untouched.
  int wires[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  EXPECT_TRUE(CLightProfile::FindStitchWires(profile, 10, 10, 0, 0, 2, wires, 3));
  EXPECT_EQ(wires[1], 7);   // camera A's end: 120 at 8, then 90 at 7
  EXPECT_EQ(wires[2], 12);  // camera B's start: 150 at 11, then 80 at 12
  EXPECT_EQ(wires[0], -1);
  EXPECT_EQ(wires[3], -1);
  int none[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // A window of 0 examines no value, and a single camera has no inner edge, so both calls leave
  // the entries alone.
  EXPECT_TRUE(CLightProfile::FindStitchWires(profile, 10, 10, 0, 0, 2, none, 0));
  EXPECT_TRUE(CLightProfile::FindStitchWires(profile, 10, 10, 0, 0, 1, none, 3));
  for (int w : none) EXPECT_EQ(w, -1);
}

class LightProfileScannerTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    Bytes c1(255, 0);
    c1[3] = 250;
    c1[8] = 1;  // colour scanner
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    profile.SetScanner(&scanner);
  }
  // Declared before the profile and so destroyed after it, since the profile keeps a plain pointer
  // to this scanner.
  CScanner scanner{clock};
  CLightProfile profile;
};

TEST_F(LightProfileScannerTest, QualifierOfTheReadFollowsSourceColourAndCamera) {
  // Qualifier 175 is 128 for source 3, 32 for colour 2 and 15 for camera 255.
  fake.SetReadData(0xE0, 175, Bytes(300, 0x42));
  unsigned char* out = nullptr;
  int length = -1;
  std::vector<std::string> sent = Issued([&] { EXPECT_TRUE(profile.GetLightProfile(255, false, 2, &out, &length, eLPF_SOURCE_3)); });
  std::unique_ptr<unsigned char[]> owned(out);
  EXPECT_EQ(sent, (std::vector<std::string>{SendDiagnosticCommand({0x00, 0x1A, 0x00, 0x03, 0xFF, 0x00, 0x02}),
                                            ReadCommand(0xE0, 175, CLightProfile::kProfileBytes)}));
  EXPECT_EQ(length, 300);
  EXPECT_EQ(out[299], 0x42);
  // Only 300 bytes were delivered, so this one shows that the array was zeroed beforehand.
  EXPECT_EQ(out[300], 0);
}

TEST_F(LightProfileScannerTest, TheWhitePointIsRaisedForTheReadAndSetBack) {
  // Source 0 reads with qualifier 0 although camera and colour are both 1; those travel in the
  // diagnostic alone.
  fake.SetReadData(0xFE, 0, Bytes(10, 7));
  unsigned char* out = nullptr;
  int length = -1;
  std::vector<std::string> sent = Issued([&] { EXPECT_TRUE(profile.GetLightProfile(1, true, 1, &out, &length, eLPF_SOURCE_0)); });
  std::unique_ptr<unsigned char[]> owned(out);
  // The level stands in bytes 0, 4 and 8 of the 24 sent. For 193 it is 193 * 255 / 214, about
  // 229.98 and rounded to 230, while 214 gives 255.
  const auto white = [](int v) {
    Bytes b(24, 0);
    for (int i = 0; i < 3; ++i) b[static_cast<std::size_t>(4 * i)] = static_cast<std::uint8_t>(v);
    return b;
  };
  EXPECT_EQ(sent, (std::vector<std::string>{SendCommand(0xFA, 2, white(230)),  // 193 on the 214 scale
                                            SendDiagnosticCommand({0x00, 0x1A, 0x00, 0x03, 0x01, 0x00, 0x01}),
                                            ReadCommand(0xFE, 0, CLightProfile::kProfileBytes),
                                            SendCommand(0xFA, 2, white(255))}));
  EXPECT_EQ(length, 10);
}

// A refusal (check condition, 2) is no failure of the diagnostic; a lost connection is.
TEST_F(LightProfileScannerTest, AFailedDiagnosticEndsTheRequest) {
  // With no white point change asked for, the diagnostic is the first command and meets the closed
  // connection.
  fake.Queue({qx::testing::Close()});
  unsigned char* out = nullptr;
  int length = -1;
  EXPECT_FALSE(profile.GetLightProfile(0, false, 0, &out, &length, eLPF_SOURCE_1));
  std::unique_ptr<unsigned char[]> owned(out);
  // The caller owns an array even after a failure, and length must have gone from -1 to 0.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 0);
}

}  // namespace
