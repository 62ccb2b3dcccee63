/*
 * Checks the scanner status and statistics records against hand-built wire images, in which
 * numbers stand most significant byte first. Each round-trip test reads an image into a struct and
 * writes a struct back to bytes, so an error in either direction shows up. The field descriptions
 * are then looked up by name and compared with the same offsets. The builders below and the byte
 * table must agree: a change to one field needs the same change in its counterpart.
 */
#include "command/scanner_records.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nsTAVI {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The wire bytes of a status record with every field set to a value of its own.
const Bytes kGoldenStatus = {
    0x05,                    // 0 ScannerMode
    0x30,                    // 1 StatusOfOriginal
    0x01, 0x02, 0x03, 0x04,  // 2 PositionOfOriginal
    0x0E,                    // 6 adjustment status
    0x07,                    // 7 adjustment errors
    0x08,                    // 8 stitch errors
    0x00, 0x00, 0x0E, 0x10,  // 9 TimeSinceLastAdjustment = 3600
    0x00, 0x01, 0x51, 0x80,  // 13 TimeSinceLastScannerBoot = 86400
    0x00, 0x00, 0x00, 0x3C,  // 17 RemainingWarmUpTime = 60
    0x00, 0x00, 0x1C, 0x20,  // 21 NumberOfPixelsInNextLinesScanned = 7200
    0x64,                    // 25 ProgressStatus
    0x00, 0x00,              // 26 reserved
    0xFF,                    // 28 MaxReadStatusLength
    0x00,                    // 29 reserved
    0x01,                    // 30 AllProfilesValid
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 31-55
    0xA1, 0xB2, 0xC3, 0xD4,  // 56
};

// The empty braces zero the bytes that are not set here, reserved ones included; the whole-struct
// memcmp in the status test relies on that.
SCANNER_STATUS GoldenStatus() {
  SCANNER_STATUS s{};
  s.ScannerMode = 5;
  s.StatusOfOriginal = kMediaLoaded;
  // Four different bytes make a wrong byte order visible: a swapped write would give 04 03 02 01.
  s.PositionOfOriginal = 0x01020304;
  s.AdjustmentStatus = 0x0E;
  s.AdjustmentErrors = 7;
  s.StitchErrors = 8;
  s.TimeSinceLastAdjustment = 3600;
  s.TimeSinceLastScannerBoot = 86400;
  s.RemainingWarmUpTime = 60;
  s.NumberOfPixelsInNextLinesScanned = 7200;
  s.ProgressStatus = 100;
  s.MaxReadStatusLength = 255;
  s.ProfileStatus = 1;
  s.Value56 = 0xA1B2C3D4;
  return s;
}

// Builds the 121-byte image by appending, so the order of the calls fixes the offsets, and
// inserting or resizing one field moves every later one.
Bytes GoldenStatistics() {
  Bytes b = {121};
  // Appends the low `size` bytes of v, highest first: be(0x1234, 2) pushes 0x12 and then 0x34.
  auto be = [&](std::uint32_t v, int size) {
    for (int i = size - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Each counter repeats its own number in all four bytes, so the ninth is 0x09090909. That tells
  // neighbours apart but not byte orders; later fields such as 1000 (00 00 03 E8) do that.
  for (std::uint32_t v = 1; v <= 9; ++v) be(v * 0x01010101u, 4);  // 1 ... 33
  be(0x1234, 2);                                                  // 37 flash writes
  be(0x0042, 2);                                                  // 39 calibrations
  // The text must stay exactly 32 characters, blanks included, or the counters behind it shift.
  const std::string stamp = "2026-12-14 10:00                ";
  b.insert(b.end(), stamp.begin(), stamp.end());  // 41, 32 characters
  be(1000, 4);                                    // 73 loads
  be(20, 4);                                      // 77 cold boots
  be(30, 4);                                      // 81 warm boots
  be(50, 4);                                      // 85 boots
  for (char c : std::string("26W51")) b.push_back(static_cast<std::uint8_t>(c));  // 89
  // The fields end at offset 94, so this adds 27 zero bytes up to the record's length.
  b.resize(121, 0);
  return b;
}

TEST(ScannerRecordsTest, StatusRecordMatchesItsGoldenWireBytesBothWays) {
  // An ASSERT, because the calls below read a whole struct's worth of bytes from the table and
  // must not run with a shorter one.
  ASSERT_EQ(kGoldenStatus.size(), sizeof(SCANNER_STATUS));
  std::uint8_t wire[sizeof(SCANNER_STATUS)];
  StatusToWire(GoldenStatus(), wire);
  EXPECT_EQ(Bytes(wire, wire + sizeof wire), kGoldenStatus);

  const SCANNER_STATUS s = StatusFromWire(kGoldenStatus.data());
  const SCANNER_STATUS g = GoldenStatus();
  EXPECT_EQ(std::memcmp(&s, &g, sizeof s), 0);
  // The braces make a plain copy: the macro takes its arguments by reference, and this field sits
  // at offset 13, which is no multiple of four.
  EXPECT_EQ(std::uint32_t{s.TimeSinceLastScannerBoot}, 86400u);
}

TEST(ScannerRecordsTest, StatisticsRecordMatchesItsGoldenWireBytesBothWays) {
  const Bytes golden = GoldenStatistics();
  ASSERT_EQ(golden.size(), sizeof(SCANNER_STATISTICS));
  const SCANNER_STATISTICS s = StatisticsFromWire(golden.data());
  EXPECT_EQ(s.RecordLength, kStatisticsRecordLength);
  EXPECT_EQ(std::uint32_t{s.NumberOfScans}, 0x01010101u);
  EXPECT_EQ(std::uint32_t{s.NumberOfErrors}, 0x09090909u);
  EXPECT_EQ(std::uint16_t{s.NumberOfFlashWrites}, 0x1234);
  EXPECT_EQ(std::uint16_t{s.NumberOfCalibrations}, 0x42);
  // The length is given because the 32 characters fill the field and leave no room for a
  // terminator.
  EXPECT_EQ(std::string(s.CalibrationTimeStamp, 32), "2026-12-14 10:00                ");
  EXPECT_EQ(std::uint32_t{s.NumberOfLoads}, 1000u);
  EXPECT_EQ(std::uint32_t{s.NumberOfBoots}, 50u);
  EXPECT_EQ(std::string(s.BornOnDate, 5), "26W51");

  std::uint8_t wire[sizeof(SCANNER_STATISTICS)];
  // Writes the struct just decoded, so the zero tail must also survive the trip for the images to
  // match.
  StatisticsToWire(s, wire);
  EXPECT_EQ(Bytes(wire, wire + sizeof wire), golden);
}

TEST(ScannerRecordsTest, LayoutsNameEveryFieldByItsSetupKeyAtItsOffset) {
  struct Case {
    const RecordLayout& layout;
    const char* name;
    int offset;
    int size;
  };
  const Case cases[] = {
      {StatusLayout(), "StatusOfOriginal", 1, 1},
      {StatusLayout(), "PositionOfOriginal", 2, 4},
      {StatusLayout(), "RemainingWarmUpTime", 17, 4},
      {StatusLayout(), "ProgressStatus", 25, 1},
      {StatusLayout(), "MaxReadStatusLength", 28, 1},
      {StatisticsLayout(), "TotalPowerDownTime", 29, 4},
      {StatisticsLayout(), "NumberOfCalibrations", 39, 2},
      {StatisticsLayout(), "CalibrationTimeStamp", 41, 32},
      {StatisticsLayout(), "NumberOfWarmBoots", 81, 4},
      {StatisticsLayout(), "BornOnDate", 89, 5},
  };
  for (const Case& c : cases) {
    const RecordField* found = nullptr;
    for (std::size_t i = 0; i < c.layout.count; ++i) {
      // Comparing through std::string matches the characters; two plain pointers would compare
      // addresses.
      if (std::string(c.layout.fields[i].name) == c.name) found = &c.layout.fields[i];
    }
    // Stops the whole test at the first missing name, since the next lines dereference the
    // pointer.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->offset, c.offset) << c.name;
    EXPECT_EQ(found->size, c.size) << c.name;
  }
}

}  // namespace
}  // namespace nsTAVI
