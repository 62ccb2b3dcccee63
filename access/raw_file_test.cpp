/*
 * Checks OrmRawFile from two sides: its header writer and reader, driven by callbacks, and its
 * file operations on files in a temporary directory. Expected bytes come from HeaderBytes,
 * SettingsBytes and FileHeader, so an error shared by reader and writer still shows. SizedSets,
 * Allocate, Commit and ReadSource play the host and pass results to the tests through file-scope
 * variables, because the header callbacks carry no context argument. The fixture clears the
 * recorded results before each test, while a test that reads through ReadSource fills g_source
 * itself.
 */
#include "access/raw_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// A header built field by field, independent of the reader and writer.
struct HeaderBytes {
  std::string bytes;
  void U32(std::uint32_t value) {
    // Shifting puts the lowest byte first whatever the byte order of the machine: 2150 is 0x0866
    // and becomes 66 08 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void Raw(const std::string& data) { bytes += data; }
};

tScanSettings SampleSettings() {
  std::int32_t fields[17];
  for (int i = 0; i < 17; ++i) fields[i] = 1000 + i;
  // The braces zero the 20 reserved bytes that the copy of 17 integers (68 bytes) does not reach;
  // SettingsBytes and the memcmp checks count on those zeros.
  tScanSettings s{};
  std::memcpy(&s, fields, sizeof fields);
  return s;
}

// The settings as the file lays them out: 17 little-endian integers and 20 zero bytes.
std::string SettingsBytes(const tScanSettings& s) {
  HeaderBytes b;
  std::int32_t fields[17];
  std::memcpy(fields, &s, sizeof fields);
  for (int i = 0; i < 17; ++i) b.U32(static_cast<std::uint32_t>(fields[i]));
  b.Raw(std::string(20, '\0'));
  return b.bytes;
}

// Puts four 32-bit words before the settings: version, settings length, calibration length and a
// zero. The lengths are written as given, not measured, so a test can build a header that
// disagrees with the bytes behind it.
std::string FileHeader(std::uint32_t version, std::uint32_t s, std::uint32_t l,
                       const std::string& settings) {
  HeaderBytes b;
  b.U32(version);
  b.U32(s);
  b.U32(l);
  b.U32(0);
  b.Raw(settings);
  return b.bytes;
}

// ---- A data-set callback that stores / loads sets of fixed sizes ----
constexpr std::uint32_t kSetSizes[4] = {100, 0, 2000, 50};
std::vector<int> g_loadedTypes;
std::vector<std::string> g_loadedSets;

int SizedSets(int handle, bool load, eDataType type, int, std::uint8_t* buffer,
              std::uint32_t size, std::uint32_t& position, std::uint32_t&) {
  EXPECT_EQ(handle, 7);
  const std::uint32_t n = kSetSizes[type];
  if (load) {
    // A set that would run past size ends the load before it is recorded. The empty set of type 1
    // passes and is recorded too, which is why the reader test expects four types.
    if (position + n > size) return -1;
    g_loadedTypes.push_back(type);
    g_loadedSets.emplace_back(reinterpret_cast<const char*>(buffer + position), n);
  } else {
    // Type 2 gives 2000 times 'c', for example, so a set stored in the wrong place shows.
    // CalibBytes builds the same pattern.
    std::memset(buffer + position, 'a' + type, n);
  }
  position += n;
  return 0;
}

std::vector<std::uint8_t> g_headerBuffer;
std::string g_committed;
void Allocate(std::uint8_t** buffer) {
  // 4096 bytes leave room for the 2254-byte header, and the 0xEE fill exposes bytes the writer
  // leaves unset, the expected zeros among them.
  g_headerBuffer.assign(4096, 0xEE);
  *buffer = g_headerBuffer.data();
}
void AllocateNothing(std::uint8_t** buffer) { *buffer = nullptr; }
void Commit(std::uint8_t* buffer, std::uint32_t length) {
  g_committed.assign(reinterpret_cast<const char*>(buffer), length);
}

std::string g_source;
std::size_t g_sourceAt = 0;
std::uint32_t ReadSource(std::uint8_t* destination, std::uint32_t n) {
  // Near the end fewer bytes than asked for are delivered, and then 0; this short count is what
  // tells the reader that a header is cut off.
  const std::size_t moved = std::min<std::size_t>(n, g_source.size() - g_sourceAt);
  std::memcpy(destination, g_source.data() + g_sourceAt, moved);
  g_sourceAt += moved;
  return static_cast<std::uint32_t>(moved);
}

std::string CalibBytes() {
  std::string calib;
  for (int type = 0; type < 4; ++type) calib += std::string(kSetSizes[type], 'a' + type);
  return calib;
}

class RawFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_loadedTypes.clear();
    g_loadedSets.clear();
    g_committed.clear();
    g_sourceAt = 0;
  }
  TempDir dir;
};

TEST_F(RawFileTest, FreshObjectHasTheEmptyHeader) {
  OrmRawFile file;
  EXPECT_EQ(file.GetHeaderLength(), 104u);
  EXPECT_EQ(file.GetCalibDataLength(), 0u);
  EXPECT_FALSE(file.IsOpen());
  char buffer[4];
  EXPECT_FALSE(file.Write(buffer, 4));
  EXPECT_EQ(file.ReadImageData(buffer, 4), 0u);
  EXPECT_FALSE(file.Close());
}

TEST_F(RawFileTest, HeaderWriterLaysOutTheSetsAndCommitsTheWholeHeader) {
  OrmRawFile file;
  file.SetRef(SizedSets, 7);
  const tScanSettings settings = SampleSettings();
  ASSERT_TRUE(file.SetScanSettings(&settings));
  ASSERT_TRUE(file.HeaderWriter(Allocate, Commit));
  // The set sizes add up to 100 + 0 + 2000 + 50 = 2150; with 16 bytes of header words and 88 of
  // settings that makes 2254.
  EXPECT_EQ(file.GetCalibDataLength(), 2150u);
  ASSERT_EQ(g_committed.size(), 2254u);
  EXPECT_EQ(g_committed, FileHeader(0, 88, 2150, SettingsBytes(settings)) + CalibBytes());
}

TEST_F(RawFileTest, HeaderWriterFailsWithoutABuffer) {
  OrmRawFile file;
  file.SetRef(SizedSets, 7);
  EXPECT_FALSE(file.HeaderWriter(AllocateNothing, Commit));
  EXPECT_TRUE(g_committed.empty());
}

TEST_F(RawFileTest, HeaderReaderLoadsTheSetsAfterAllReads) {
  const tScanSettings settings = SampleSettings();
  g_source = FileHeader(0, 88, 2150, SettingsBytes(settings)) + CalibBytes();
  OrmRawFile file;
  file.SetRef(SizedSets, 7);
  ASSERT_TRUE(file.HeaderReader(ReadSource));
  EXPECT_EQ(g_loadedTypes, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(g_loadedSets[2], std::string(2000, 'c'));
  EXPECT_EQ(std::memcmp(file.GetScanSettings(), &settings, sizeof settings), 0);
  EXPECT_EQ(file.GetCalibDataLength(), 2150u);
}

TEST_F(RawFileTest, HeaderReaderRefusesBadHeaders) {
  const std::string settings = SettingsBytes(SampleSettings());
  // The short calibration lacks just its last byte. In the last case 0xFFFFFFF0 + 104 wraps to 88
  // in 32 bits, so a plain 32-bit sum would make the huge length look small.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"version 1", FileHeader(1, 88, 2150, settings) + CalibBytes()},
      {"settings length 84", FileHeader(0, 84, 2150, settings) + CalibBytes()},
      {"short calibration", FileHeader(0, 88, 2150, settings) + CalibBytes().substr(0, 2149)},
      {"short settings", FileHeader(0, 88, 0, settings.substr(0, 40))},
      {"short fields", std::string("\0\0\0\0X\0\0\0", 8)},
      {"huge calibration", FileHeader(0, 88, 0xFFFFFFF0u, settings)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test, so each case has to clear the record and rewind the source
    // itself.
    g_loadedTypes.clear();
    g_source = c.bytes;
    g_sourceAt = 0;
    OrmRawFile file;
    file.SetRef(SizedSets, 7);
    EXPECT_FALSE(file.HeaderReader(ReadSource));
    // A refused header must not load even its complete sets: in the short calibration case the
    // first three are intact.
    EXPECT_TRUE(g_loadedTypes.empty());
  }
}

TEST_F(RawFileTest, WrittenFileHasTheFormatAndRoundTrips) {
  const std::string path = dir.File("scan.raw");
  const tScanSettings settings = SampleSettings();
  const std::string calib = CalibBytes();
  const std::string image = "line one|line two|";
  {
    OrmRawFile file;
    file.SetFileName(path.c_str());
    ASSERT_TRUE(file.Open(true));
    EXPECT_EQ(TempDir::Read(path).size(), 0u);  // buffered; checked after close
    ASSERT_TRUE(file.SetScanSettings(&settings));
    ASSERT_TRUE(file.SetCalibData(reinterpret_cast<const std::uint8_t*>(calib.data()),
                                  static_cast<std::uint32_t>(calib.size())));
    EXPECT_EQ(file.WriteImageData(image.data(), image.size()), image.size());
    EXPECT_TRUE(file.Close());
  }
  const std::string expected = FileHeader(0, 88, 2150, SettingsBytes(settings)) + calib + image;
  EXPECT_EQ(TempDir::Read(path), expected);

  OrmRawFile reader;
  reader.SetFileName(path.c_str());
  ASSERT_TRUE(reader.Open(false));
  EXPECT_EQ(reader.GetCalibDataLength(), 2150u);
  EXPECT_EQ(std::memcmp(reader.GetScanSettings(), &settings, sizeof settings), 0);
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;
  ASSERT_TRUE(reader.GetCalibData(data, &length));
  EXPECT_EQ(length, 2150u);
  EXPECT_EQ(std::string(data.begin(), data.end()), calib);
  std::string back(image.size(), '\0');
  EXPECT_EQ(reader.ReadImageData(back.data(), 100), image.size());
  EXPECT_EQ(back, image);
  EXPECT_EQ(reader.ReadImageData(back.data(), 100), 0u);  // at the end

  // Writing the read file out again gives the same bytes.
  const std::string copy = dir.File("copy.raw");
  {
    OrmRawFile writer;
    writer.SetFileName(copy.c_str());
    ASSERT_TRUE(writer.Open(true));
    ASSERT_TRUE(writer.SetScanSettings(reader.GetScanSettings()));
    ASSERT_TRUE(writer.SetCalibData(data.data(), length));
    EXPECT_EQ(writer.WriteImageData(back.data(), back.size()), back.size());
    EXPECT_TRUE(writer.Close());
  }
  const std::string cmp = "cmp -s '" + path + "' '" + copy + "'";
  // cmp returns 0 only when both files have the same length and the same bytes.
  EXPECT_EQ(std::system(cmp.c_str()), 0);
}

TEST_F(RawFileTest, OpenForReadingRefusesBadFiles) {
  const std::string settings = SettingsBytes(SampleSettings());
  // The length 200 case really supplies 200 bytes of settings (88 + 112), so only the length
  // itself can be the reason to refuse it. The short settings case stops one byte before the end.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version 1", FileHeader(1, 88, 0, settings)},
      {"settings length 84", FileHeader(0, 84, 0, settings)},
      {"settings length 200", FileHeader(0, 200, 0, settings + std::string(112, 'x'))},
      {"short settings", FileHeader(0, 88, 0, settings.substr(0, 87))},
      {"huge calibration", FileHeader(0, 88, 0xFFFFFFF0u, settings)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrmRawFile file;
    file.SetFileName(dir.Write("bad.raw", c.bytes).c_str());
    EXPECT_FALSE(file.Open(false));
    EXPECT_FALSE(file.IsOpen());
  }
  OrmRawFile missing;
  missing.SetFileName(dir.File("missing.raw").c_str());
  EXPECT_FALSE(missing.Open(false));
}

TEST_F(RawFileTest, CalibrationLongerThanTheFileIsRefusedBeforeAllocating) {
  OrmRawFile file;
  const std::string settings = SettingsBytes(SampleSettings());
  file.SetFileName(dir.Write("short.raw", FileHeader(0, 88, 60u << 20, settings) + "abc").c_str());
  ASSERT_TRUE(file.Open(false));
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;
  // The header promises 62,914,560 bytes but only 3 follow. Opening accepts that, so the check
  // falls to GetCalibData, which still reports the promised length; the capacity of 0 shows that
  // no storage was requested for it.
  EXPECT_FALSE(file.GetCalibData(data, &length));
  EXPECT_EQ(length, 60u << 20);
  EXPECT_EQ(data.capacity(), 0u);
}

TEST_F(RawFileTest, OpenSwitchesModeAndSeekSupportsTheStartOnly) {
  OrmRawFile file;
  file.SetFileName(dir.File("mode.raw").c_str());
  ASSERT_TRUE(file.Open(true));
  EXPECT_TRUE(file.Open(true));
  ASSERT_TRUE(file.Open(false));  // closes, reopens: reads the empty header just written
  EXPECT_TRUE(file.Seek(0));
  EXPECT_FALSE(file.Seek(1));
  EXPECT_FALSE(file.Seek(6));
}

TEST_F(RawFileTest, AFullDiskIsReportedAsAFailedWrite) {
  const std::string calib = CalibBytes();
  OrmRawFile file;
  file.SetFileName(dir.File("full.raw").c_str());
  {
    qx::testing::ScopedFileSizeLimit limit(1000);
    ASSERT_TRUE(file.Open(true));
    const bool wrote = file.SetCalibData(reinterpret_cast<const std::uint8_t*>(calib.data()),
                                         static_cast<std::uint32_t>(calib.size()));
    const bool closed = file.Close();
    // Header and calibration data need 2254 bytes against a limit of 1000. Because writes are
    // buffered, the failure may show in SetCalibData or only in Close, so at least one of them has
    // to report it.
    EXPECT_FALSE(wrote && closed);
  }
}

}  // namespace
