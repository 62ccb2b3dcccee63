/*
 * Checks the kept-currents file on its own and then together with a fake scanner. The first tests
 * pass sample records through Encode and Decode in memory and through Save and Load in a temporary
 * folder, with damaged bytes and a link as the cases to refuse. The fixture test leaves a file
 * behind, runs GiveBackLeftBehind, and compares the commands the fake received and the file's fate
 * with a table of cases. The same sample currents serve on both sides, so the expected commands
 * are built from the record itself.
 */
#include "calibration/sensor/kept_light_currents.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sensor_calibration_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using KeptLightCurrents::Record;

// Fills both buffers with values that differ from byte to byte, light from 1 up to 190 and
// panchromatic from 200 down to 153, so a shifted or swapped copy shows. Without panchromatic
// currents that buffer stays at zero.
Record Sample(const std::string& serial, bool panchromatic) {
  Record r;
  r.serial = serial;
  for (int i = 0; i < 64; ++i) r.light[i] = static_cast<std::uint8_t>(i * 3 + 1);
  r.panchromaticKept = panchromatic;
  if (panchromatic)
    for (int i = 0; i < 48; ++i) r.panchromatic[i] = static_cast<std::uint8_t>(200 - i);
  return r;
}

// The panchromatic bytes are compared even when the flag is false, so a decoded record without
// them must hold zeros.
void ExpectSame(const Record& a, const Record& b) {
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_TRUE(std::equal(a.light, a.light + 64, b.light));
  EXPECT_EQ(a.panchromaticKept, b.panchromaticKept);
  EXPECT_TRUE(std::equal(a.panchromatic, a.panchromatic + 48, b.panchromatic));
}

TEST(KeptLightCurrentsFile, AWholeUnchangedRecordIsReadBackAndAnythingElseIsNone) {
  // The serial lengths 4, 0 and 12 cover a middle value and both ends of the allowed range, giving
  // files of 127, 123 and 135 bytes.
  for (const Record& r : {Sample("SN12", true), Sample("", false), Sample("ABCDEFGHIJKL", true)}) {
    const std::vector<std::uint8_t> bytes = KeptLightCurrents::Encode(r);
    EXPECT_EQ(bytes.size(), 123 + r.serial.size());
    const auto back = KeptLightCurrents::Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    ExpectSame(*back, r);
  }
  const std::vector<std::uint8_t> good = KeptLightCurrents::Encode(Sample("SN12", true));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {{"empty", {}}, {"cut short", {good.begin(), good.end() - 1}}};
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"a byte more", longer});
  // With the 4-byte serial these offsets fall in the magic, the version, the serial length, the
  // light buffer (bytes 10 to 73), the panchromatic flag (74) and the CRC's last byte. Flipping
  // the length's lowest bit turns 4 into 5, which no longer fits the size of 127.
  for (const std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{20}, std::size_t{74},
                               good.size() - 1}) {
    auto changed = good;
    changed[at] ^= 0x01;
    cases.push_back({"a bit changed", changed});
  }
  auto serialTooLong = good;
  serialTooLong[5] = 13;
  cases.push_back({"a serial over 12 bytes", serialTooLong});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(KeptLightCurrents::Decode(c.bytes.data(), c.bytes.size()).has_value());
  }
}

TEST(KeptLightCurrentsFile, SavedWholeAndPrivateLoadedOnlyFromAFileOfOurOwnNotThroughALink) {
  qx::testing::TempDir folder;
  const std::string path = folder.File(KeptLightCurrents::kFileName);
  EXPECT_FALSE(KeptLightCurrents::Load(path).has_value());
  ASSERT_TRUE(KeptLightCurrents::Save(path, Sample("SN12", true)));
  // The record must be the folder's sole entry, so a temporary left over from saving would fail
  // here.
  EXPECT_EQ(folder.Names(), std::vector<std::string>{KeptLightCurrents::kFileName});
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto back = KeptLightCurrents::Load(path);
  ASSERT_TRUE(back.has_value());
  ExpectSame(*back, Sample("SN12", true));

  const std::string link = folder.File("link.kept");
  // The link points at a record that has just loaded well, so the refusal can come only from the
  // link and not from the content.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(KeptLightCurrents::Load(link).has_value());
  KeptLightCurrents::Remove(path);
  EXPECT_FALSE(KeptLightCurrents::Load(path).has_value());
}

class KeptLightCurrentsGiveBack : public qx::testing::SensorCalibrationTest {
 protected:
  void SetUp() override {
    SensorCalibrationTest::SetUp();
    Describe(2, 12, 1);
    // The fake answers with the serial padded by zeros to 12 bytes, while the saved record holds
    // just the four characters. The matching case below therefore also needs GetSerialNumberEx to
    // return it without the padding.
    Bytes serial = {'S', 'N', '1', '2'};
    serial.resize(12, 0);
    fake.SetReadBufferData(0x28, serial);
  }
  qx::testing::TempDir folder;
};

// What the next initialisation does with a file a killed light-current search left.
TEST_F(KeptLightCurrentsGiveBack, TheScannersOwnCurrentsAreGivenBackAndTheFileRemovedAnyOtherFileStays) {
  const std::string path = folder.File(KeptLightCurrents::kFileName);
  const Record mine = Sample("SN12", true);
  Bytes live(48, 0);
  // Builds the expected live buffer by leaving out the last two bytes of each camera's eight.
  // Camera 1's light bytes 8 to 13, valued 25, 28, 31, 34, 37 and 40, land at 6 to 11.
  for (int c = 0; c < 8; ++c) std::copy(mine.light + 8 * c, mine.light + 8 * c + 6, live.begin() + 6 * c);
  struct Case {
    const char* name;
    const char* serial;  // of the file; null: no file
    bool refused;        // the stored write refused
    int result;  // 0, or -1 for any failure
    bool writes;
    bool keptAfter;
  };
  // In the last case the writes are still expected although one is refused: the live and
  // panchromatic writes must follow the failed stored one, and the file must stay.
  const Case cases[] = {
      {"no file", nullptr, false, 0, false, false},
      {"this scanner's", "SN12", false, 0, true, false},
      {"another scanner's", "SN99", false, 0, false, true},
      {"the write refused", "SN12", true, -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serial != nullptr) {
      // The other scanner's file carries the same currents as this scanner's, so finding none of
      // them among the commands shows that the serial alone stopped the writes.
      ASSERT_TRUE(KeptLightCurrents::Save(path, Sample(c.serial, true)));
    }
    fake.SetHandler([&c](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (c.refused && cdb[0] == 0x3B && cdb[2] == 0x18) return qx::testing::Refused();
      return std::nullopt;
    });
    // Marks the commands sent so far, so that those of earlier cases cannot satisfy the checks
    // below.
    const std::size_t mark = CommandCount();
    const int result = KeptLightCurrents::GiveBackLeftBehind(scanner, path);
    const auto sent = SentFrom(mark);
    // The handler holds a reference to this pass's case, so it is taken out before the pass ends.
    fake.SetHandler(nullptr);
    if (c.result == 0) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_NE(result, 0);
    }
    const auto has = [&sent](const std::string& command) {
      return std::find(sent.begin(), sent.end(), command) != sent.end();
    };
    // A refused write is answered before its data phase: its command block alone shows.
    EXPECT_EQ(has(c.refused ? qx::testing::BufferCommand(0x3B, 0x18, 1, 64, {})
                            : qx::testing::WriteBufferCommand(0x18, 1, Bytes(mine.light, mine.light + 64))),
              c.writes);
    EXPECT_EQ(has(qx::testing::WriteBufferCommand(0x1C, 0, live)), c.writes);
    EXPECT_EQ(has(qx::testing::WriteBufferCommand(0x19, 1, Bytes(mine.panchromatic, mine.panchromatic + 48))),
              c.writes);
    EXPECT_EQ(KeptLightCurrents::Load(path).has_value(), c.keptAfter);
    KeptLightCurrents::Remove(path);
  }
}

}  // namespace
