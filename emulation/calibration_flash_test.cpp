/*
 * Drives the special-flash code against a software scanner whose firmware and flash store are
 * fakes, so that data sets, headers, transfers, the refresh at opening and the file dump can be
 * checked down to single bytes and commands. The fixture opens the scanner, builds data sets
 * through the same converters the program uses, and filters the fake's command log from a
 * remembered position. Small Python programs parse headers and dumps independently of the C++
 * code. Many tests plant a state in the store or make commands fail, then compare results, header
 * entries, remembered stamps and the balance of reserves and releases.
 */
#include "emulation/calibration_flash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "emulation/calibration_flash_lock.h"
#include "engine/scanner_data.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace em = qx::emulation;

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::Value;

constexpr int kLockWaitMs = 500;

// Runs a python3 program (stdlib only) over a file; its standard output.
std::string Python(const std::string& program, const std::string& file) {
  // The script is written next to the file it reads. The temporary stream closes at the end of its
  // statement, so the program is complete on disk before python3 starts. If the pipe cannot be
  // opened, the result is empty and the caller's comparison fails.
  const std::string script = file + ".py";
  std::ofstream(script) << program;
  std::string out;
  if (FILE* p = ::popen(("python3 " + script + " " + file).c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  return out;
}

// A header area as an independent reader sees it: "H size" then one line per entry
// "t stamp flag checksum size".
constexpr const char* kHeaderParser = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
h = b[0]
print(h, len(b))
for t in range(h):
    e = b[1 + 36 * t: 1 + 36 * (t + 1)]
    text = e[:32].split(b'\0')[0][:27].decode()
    flag = e[27]
    (checksum,) = struct.unpack('<i', e[28:32])
    (size,) = struct.unpack('<i', e[32:36])
    print(t, repr(text), flag, checksum if flag == 255 and len(text) < 27 else -1, size)
)";

// Gives each test its own lock folder and, after Open, a scanner with engine, data model and fake
// flash. The helpers look straight into the store or the command log, so checks do not depend on
// the read paths under test.
class SpecialFlash : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    em::SetSpecialFlashLockFolder(m_settings.Dir().File(""));
  }
  void TearDown() override {
    // The clock is cleared first because a test sets it to a local object that no longer exists
    // here. The firmware goes before the base class is torn down, as it was built on the base's
    // fake.
    SetAccessClock(nullptr);
    em::SetSpecialFlashLockFolder("");
    firmware.reset();
    HostProcessingTest::TearDown();
  }

  // A software scanner of family 12 (three cameras, three modes unless changed) opened
  // on the fake network scanner.
  void Open(int cameras = 0, bool direct = false, int binning = -1) {
    // Camera count, binning and flash interface are set before the scanner is opened, since the
    // open reads its configuration. The defaults 0 and -1 leave the firmware's own values in
    // place.
    firmware = std::make_unique<SoftwareScannerFirmware>(
        fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
    if (cameras > 0) firmware->SetPageBe32(0xC5, 4, static_cast<std::uint32_t>(cameras));
    if (binning >= 0) firmware->SetPageByte(0xC1, 125, static_cast<std::uint8_t>(binning));
    if (direct) firmware->SetDirectFlashInterface(true);
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
    ASSERT_EQ(scanOpenLib(), 0);
    ASSERT_EQ(scanOpenScanner(h), 0) << EngineLog();
  }
  SoftwareScannerFirmware& Fw() { return *firmware; }
  qx::testing::FakeSpecialFlash& Store() { return firmware->Flash(); }

  // Runs the converters as a counting pass: there is no buffer, the end is set as high as an int
  // allows, and the position reached is the size. A lower version gives the length of that
  // version's prefix.
  int Size(eDataType type, int version = em::kNewestSFVersion, bool restore = false) {
    em::tRecordCursor c{nullptr, 0, 0x7FFFFFFF};
    EXPECT_EQ(em::ReadWriteDataVersion(h, restore, type, true, c, nullptr, version), 0);
    return c.position;
  }
  // Counts first, then fills a buffer of exactly that size. The closing check on the position
  // would catch a counting pass that disagrees with the moving one, or a newest version whose
  // length differs from version 5.
  Bytes Build(eDataType type, std::int32_t* sums = nullptr) {
    Bytes bytes(static_cast<std::size_t>(Size(type)), 0);
    em::tRecordCursor c{bytes.data(), 0, static_cast<int>(bytes.size())};
    std::int32_t own[em::kSFVersions] = {};
    EXPECT_EQ(em::ReadWriteDataVersion(h, false, type, false, c, sums != nullptr ? sums : own, 5), 0);
    EXPECT_EQ(c.position, static_cast<int>(bytes.size()));
    return bytes;
  }
  // Commands of the fake that are WRITE BUFFER 0xA0 (the special-flash commands), as
  // their data bytes.
  std::vector<Bytes> FlashCommands(std::size_t from = 0) {
    // Tests take the length of the command log before an action and pass it as from, so commands
    // of the open and of earlier steps stay out of the result.
    std::vector<Bytes> out;
    const auto all = fake.Commands();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].cdb[0] == 0x3B && all[i].cdb[2] == 0xA0) out.push_back(all[i].data);
    }
    return out;
  }
  // Chunk lengths of READ or WRITE BUFFER on buffer id since command `from`.
  std::vector<std::uint32_t> Chunks(std::uint8_t opcode, std::uint8_t id, std::size_t from) {
    std::vector<std::uint32_t> out;
    const auto all = fake.Commands();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& c = all[i].cdb;
      // The transfer length is three bytes, most significant first: 0x00, 0xFF, 0xFF gives 65535.
      if (c[0] == opcode && c[2] == id) out.push_back(static_cast<std::uint32_t>(c[6]) << 16 | c[7] << 8 | c[8]);
    }
    return out;
  }
  // Data-set reads (prepare {3, type} of a calibration type) since command `from`.
  int DataSetReads(std::size_t from) {
    int n = 0;
    for (const Bytes& c : FlashCommands(from)) {
      // Type 15 is the header area, which a refresh reads anyway, so it must not count as a data
      // set.
      if (c.size() == 2 && c[0] == 3 && c[1] != 15) ++n;
    }
    return n;
  }
  em::tSFHeader Header(eDataType type, std::int32_t* checksum) {
    // Parses the area held by the fake store without sending a command, so a look at a header
    // leaves the command log and any planned failure undisturbed.
    em::tSFHeader header{};
    const Bytes area = Store().Get(15);
    em::GetSFHeader(type, area.data(), static_cast<int>(area.size()), &header, checksum);
    return header;
  }
  std::string File(const std::string& name) { return m_settings.Dir().File(name); }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = File(name);
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  CScannerData& D() { return *g_ScannerInfo[h].pScannerData; }

  const int h = kHandle;
  std::unique_ptr<SoftwareScannerFirmware> firmware;
};

// ---- Records and data sets ---------------------------------------------------------------------

TEST_F(SpecialFlash, CountingAndMovingPassesEndAtTheSamePosition) {
  Open();
  for (const eDataType type : {eLPF, eRest, eSF, eFSLP}) {
    SCOPED_TRACE(type);
    const Bytes built = Build(type);
    // The cursor takes a pointer to writable bytes for both directions; a restore reads from it,
    // hence the cast.
    em::tRecordCursor restore{const_cast<std::uint8_t*>(built.data()), 0, static_cast<int>(built.size())};
    EXPECT_EQ(em::ReadWriteDataVersion(h, true, type, false, restore, nullptr, 5), 0);
    EXPECT_EQ(restore.position, static_cast<int>(built.size()));
    EXPECT_EQ(Size(type, 5, true), static_cast<int>(built.size()));
  }
  // eAll and the header area are no data sets.
  em::tRecordCursor none{nullptr, 0, 0};
  EXPECT_EQ(em::ReadWriteDataVersion(h, false, eAll, true, none, nullptr, 5), 0);
  EXPECT_EQ(none.position, 0);
}

// Alignment and stitch hold one value per boundary between cameras, so a single camera yields no
// bytes. The stitch values still take one 4-byte slot, set to -1; the 0xAA fill proves that the
// slot was written and not left over.
TEST_F(SpecialFlash, OneCameraHasNoBoundaries) {
  Open(1);
  ASSERT_EQ(D().GetNrCam(), 1);
  Bytes bytes(16, 0xAA);
  em::tRecordCursor c{bytes.data(), 0, 16};
  EXPECT_EQ(em::ReadWriteLiveAlignment(h, c, false, false, 1), 0);
  EXPECT_EQ(em::ReadWriteLiveStitch(h, c, false, false, 1), 0);
  EXPECT_EQ(c.position, 0);
  EXPECT_EQ(em::ReadWriteStitchValues(h, c, false, false, 1, 0), 0);
  EXPECT_EQ(c.position, 4);
  std::int32_t slot = 0;
  std::memcpy(&slot, bytes.data(), 4);
  EXPECT_EQ(slot, -1);
}

// Restores a patch record and checks the area the model ends up with. A start of 0xFFFF means no
// patch and gives -1 for both ends, whatever end is stored. Other values are stored without the
// camera's dummy pixels, which the restore adds again.
TEST_F(SpecialFlash, PatchStartFFFFStoresNoPatch) {
  Open();
  // A camera with a patch area; the record starts as the data model has it.
  int cam = -1;
  eAreaType area = eDB_R;
  int start = -1;
  int end = -1;
  // Searches the model for a camera with a real patch area, so the test does not depend on which
  // camera of this family has one.
  for (int c = 0; c < 3 && cam < 0; ++c) {
    for (const eAreaType a : {eDB_R, eDW_R}) {
      D().GetPhysicalArea(c, a, &start, &end);
      if (end > start && start >= 0) {
        cam = c;
        area = a;
        break;
      }
    }
  }
  ASSERT_GE(cam, 0);
  const int dummy = D().GetNrDummyStartPixels(cam);
  struct Case {
    std::int32_t start, end;
    int wantStart, wantEnd;
  } cases[] = {{0xFFFF, 100, -1, -1}, {start - dummy, end - dummy, start, end}, {0xFFFF, 0xFFFF, -1, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.start * 1000 + k.end);
    // The record has 8 bytes per camera, a 32-bit start followed by a 32-bit end, so camera cam
    // begins at byte 8 * cam.
    Bytes record(8 * 3, 0);
    em::tRecordCursor read{record.data(), 0, static_cast<int>(record.size())};
    ASSERT_EQ(em::ReadWritePatchStartStop(h, read, false, false, 3, area), 0);
    std::memcpy(record.data() + 8 * cam, &k.start, 4);
    std::memcpy(record.data() + 8 * cam + 4, &k.end, 4);
    // The other cameras get what they hold back, less their dummy pixels.
    for (int c = 0; c < 3; ++c) {
      if (c == cam) continue;
      std::int32_t v[2];
      std::memcpy(v, record.data() + 8 * c, 8);
      // A camera without patch holds a negative start, which the record expresses as 0xFFFF;
      // subtracting dummy pixels from it would produce a false position.
      if (v[0] < 0) {
        v[0] = 0xFFFF;
      } else {
        v[0] -= D().GetNrDummyStartPixels(c);
        v[1] -= D().GetNrDummyStartPixels(c);
      }
      std::memcpy(record.data() + 8 * c, v, 8);
    }
    em::tRecordCursor c{record.data(), 0, static_cast<int>(record.size())};
    ASSERT_EQ(em::ReadWritePatchStartStop(h, c, false, true, 3, area), 0);
    int s = 0;
    int e = 0;
    D().GetPhysicalArea(cam, area, &s, &e);
    EXPECT_EQ(s, k.wantStart);
    EXPECT_EQ(e, k.wantEnd);
  }
}

// Sums bytes as 0 to 255: 0xFF, 0xFF, 0x01 gives 255 + 255 + 1 = 511, where signed bytes would
// give -1. The sums start at 7 to show that the slot of the given version alone changes.
TEST_F(SpecialFlash, ChecksumsCountUnsignedBytes) {
  Open();
  struct Case {
    Bytes bytes;
    std::int32_t sum;
  } cases[] = {{{}, 0}, {{0xFF}, 255}, {{0xFF, 0xFF, 0x01}, 511}};
  for (const Case& k : cases) {
    std::int32_t sums[6] = {7, 7, 7, 7, 7, 7};
    // An empty vector may return a null pointer, and null is a case of its own, tested below: it
    // leaves the slot untouched. The stand-by byte keeps the empty case apart from it.
    const std::uint8_t none = 0;
    em::CalcCheckSum(h, 2, sums, k.bytes.empty() ? &none : k.bytes.data(), static_cast<int>(k.bytes.size()));
    EXPECT_EQ(sums[2], k.sum);
    EXPECT_EQ(sums[1], 7);
    em::CalcCheckSum(h, 3, sums, nullptr, 4);
    EXPECT_EQ(sums[3], 7);
  }
}

TEST_F(SpecialFlash, OneModeSumsAndLayersWithoutRecords) {
  // The binning value leaves the scanner with one mode. The sums of versions 0 and 1 are then
  // equal, and for eLPF the later versions add no bytes, so all its sums agree.
  Open(0, false, 0x04);
  ASSERT_EQ(D().GetNrModes(), 1);
  for (const eDataType type : {eLPF, eRest, eSF, eFSLP}) {
    SCOPED_TRACE(type);
    std::int32_t sums[6] = {};
    Build(type, sums);
    EXPECT_EQ(sums[0], sums[1]);
    if (type == eLPF) {
      for (int v = 2; v < 6; ++v) EXPECT_EQ(sums[v], sums[1]);
    }
  }
  // The model's LGO type is not 3: eFSLP is empty, its sums those of the bytes before it.
  ASSERT_NE(g_ScannerInfo[h].pConfMgr->GetLGOType(), 3);
  // The cursor already stands at the end of three bytes, and eFSLP adds none. The sums cover the
  // buffer from its start, so each version gets 1 + 2 + 255 = 258.
  Bytes before = {1, 2, 0xFF};
  em::tRecordCursor c{before.data(), 3, 3};
  std::int32_t sums[6] = {};
  EXPECT_EQ(em::ReadWriteDataVersion(h, false, eFSLP, false, c, sums, 5), 0);
  EXPECT_EQ(c.position, 3);
  for (int v = 0; v < 6; ++v) EXPECT_EQ(sums[v], 258);
}

TEST_F(SpecialFlash, RestoresTakeTheLayersOfTheirVersionAndRefuseShortBuffers) {
  Open();
  ASSERT_EQ(D().GetNrCam(), 3);
  Bytes rest = Build(eRest);
  D().ApplyModeByIndex(0);
  D().ResetLiveAlignment();
  D().SetBoundaryLiveAlignment(0, 4.0);
  // Layer 3 (live alignment) of the first mode holds 5.0 in the buffer.
  const int layer3 = Size(eRest, 2, true);
  const double five = 5.0;
  std::memcpy(rest.data() + layer3, &five, sizeof five);
  // The alignment belongs to a mode, so mode 0 is applied again before the value is read.
  auto alignment = [&] {
    D().ApplyModeByIndex(0);
    return D().GetBoundaryLiveAlignment(0);
  };
  // The order of the cases matters. The first three must leave the model at 4.0: no version, a
  // prefix that ends before layer 3, and a buffer one byte short, which is refused as a whole with
  // the position still 0. The last one alone brings in 5.0.
  struct Case {
    int version;
    int end;
    int result;
    int position;
    double alignment;
  } cases[] = {
      {-1, static_cast<int>(rest.size()), 0, 0, 4.0},
      {2, layer3, 0, layer3, 4.0},
      {5, static_cast<int>(rest.size()) - 1, -115, 0, 4.0},
      {5, static_cast<int>(rest.size()), 0, static_cast<int>(rest.size()), 5.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version * 100000 + k.end);
    em::tRecordCursor c{rest.data(), 0, k.end};
    EXPECT_EQ(em::ReadWriteDataVersion(h, true, eRest, false, c, nullptr, k.version), k.result);
    EXPECT_EQ(c.position, k.position);
    EXPECT_EQ(alignment(), k.alignment);
  }
  // Every converter keeps to its buffer's end when called alone.
  Bytes small(3, 0);
  em::tRecordCursor c{small.data(), 0, 3};
  EXPECT_EQ(em::ReadWriteCSC(h, c, false, true, 3), -115);
  EXPECT_EQ(c.position, 0);
}

// ---- Header area and versions ------------------------------------------------------------------

TEST_F(SpecialFlash, HeaderAreasAsAnIndependentReaderSeesThem) {
  Open();
  int entries = -1;
  // The open has already converted the store, so it is cleared to get the state of a scanner
  // without header area: no entries, version 0.
  Store().Clear();
  EXPECT_EQ(em::DetermineNrSF(h, &entries), 0);
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(em::DetermineSFVersion(h, nullptr, 0), 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), 0);

  // 145 bytes claiming three entries are inconsistent.
  Bytes wrong(145, 0);
  // An area is one count byte plus 36 bytes per entry. 145 bytes make four entries, while a count
  // of three calls for 109.
  wrong[0] = 3;
  Store().Set(15, wrong);
  EXPECT_EQ(em::DetermineNrSF(h, &entries), -115);
  EXPECT_EQ(entries, 0);

  // A header written into a store of three entries makes four.
  Bytes three(1 + 36 * 3, 0);
  // Entry 1 gets a stamp and a size of 9, to show that growing the area to four entries keeps what
  // the others hold.
  three[0] = 3;
  std::memcpy(three.data() + 1 + 36 * 1, "kept", 4);
  three[1 + 36 * 1 + 32] = 9;
  Store().Set(15, three);
  em::tSFHeader header{};
  std::strcpy(header.TimeStamp, "12/3-2026 10:11:12");
  header.Size = 77;
  ASSERT_EQ(em::WriteSFHeader(h, eSF, header, 4242), 0);
  // With 27 characters the terminating NUL falls on the byte that otherwise holds the checksum
  // flag 255. The entry therefore counts as having no checksum, and it reads back as -1 although
  // 4242 was passed.
  std::strcpy(header.TimeStamp, "a stamp of 27 characters xx");
  ASSERT_EQ(std::strlen(header.TimeStamp), 27u);
  ASSERT_EQ(em::WriteSFHeader(h, eFSLP, header, 4242), 0);
  const std::string path = WriteFile("headers.bin", Store().Get(15));
  EXPECT_EQ(Python(kHeaderParser, path),
            "4 145\n0 '' 0 -1 0\n1 'kept' 0 -1 9\n2 '12/3-2026 10:11:12' 255 4242 77\n"
            "3 'a stamp of 27 characters xx' 0 -1 77\n");
  std::int32_t checksum = 0;
  EXPECT_STREQ(Header(eSF, &checksum).TimeStamp, "12/3-2026 10:11:12");
  EXPECT_EQ(checksum, 4242);
  Header(eFSLP, &checksum);
  EXPECT_EQ(checksum, -1);

  // The model expects three entries; the host's four mark a possibly newer format.
  ASSERT_EQ(g_ScannerInfo[h].pConfMgr->GetExpectedNrSF(), 3);
  EXPECT_EQ(em::DetermineSFVersion(h, nullptr, 0), 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].bNewerSpecialFlashVersion), 1);
}

// The sums are indexed by version, and several versions may share one. A stored 10 matches 0, 1
// and 2 and must report 2. Without a match the version becomes -1, and the start value 99 shows
// that it is really written.
TEST_F(SpecialFlash, CorrectChecksumReportsTheHighestMatchingVersion) {
  const std::int32_t sums[6] = {10, 10, 10, 20, 30, 30};
  struct Case {
    std::int32_t stored;
    bool found;
    int version;
  } cases[] = {{10, true, 2}, {20, true, 3}, {30, true, 5}, {11, false, -1}};
  for (const Case& k : cases) {
    int version = 99;
    EXPECT_EQ(em::HasCorrectCheckSum(k.stored, sums, &version), k.found);
    EXPECT_EQ(version, k.version);
  }
}

// ---- Transfer ----------------------------------------------------------------------------------

TEST_F(SpecialFlash, ChunksOfAtMost0xFFFFOnBothInterfaces) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    // Torn down and set up by hand so that the second interface starts with a fresh scanner and an
    // empty command log.
    TearDown();
    SetUp();
    Open(0, direct);
    // The two sizes lie on either side of the chunk limit: 65535 bytes go in one chunk, 65536 in
    // one of 65535 and one of 1.
    for (const int size : {0xFFFF, 0x10000}) {
      Bytes bytes(static_cast<std::size_t>(size));
      // Neighbouring bytes differ in this pattern, so a second chunk stored one position off would
      // show in the comparison.
      for (int i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
      const std::size_t from = fake.Commands().size();
      ASSERT_EQ(em::WriteSpecialFlash(h, eLPF, bytes.data(), size), 0);
      ASSERT_EQ(em::SubmitSFWrites(h), 0);
      const std::vector<std::uint32_t> want =
          size == 0xFFFF ? std::vector<std::uint32_t>{0xFFFF} : std::vector<std::uint32_t>{0xFFFF, 1};
      EXPECT_EQ(Chunks(0x3B, 0xA1, from), want);
      EXPECT_EQ(Store().Get(0), bytes);
      Bytes back(bytes.size());
      const std::size_t read = fake.Commands().size();
      ASSERT_EQ(em::ReadSpecialFlash(h, eLPF, back.data(), size), 0);
      EXPECT_EQ(back, bytes);
      // Both interfaces write through buffer 0xA1, but the direct one reads through 0xB0, so the
      // read has to be looked for there.
      EXPECT_EQ(Chunks(0x3C, direct ? 0xB0 : 0xA1, read), want);
    }
    EXPECT_EQ(Store().Refusals(), 0);
    EXPECT_EQ(Fw().Reserves(), Fw().Releases());
  }
}

// With size 0 the read sends the prepare command for type 2 and the closing command, and no data
// transfer between them.
TEST_F(SpecialFlash, AnEmptyReadThroughRamOnlyPreparesAndEnds) {
  Open();
  const std::size_t from = fake.Commands().size();
  EXPECT_EQ(em::ReadSpecialFlash(h, eSF, nullptr, 0), 0);
  EXPECT_EQ(FlashCommands(from), (std::vector<Bytes>{{3, 2}, {4}}));
  EXPECT_TRUE(Chunks(0x3C, 0xA1, from).empty());
}

// Saving eRest saves eFSLP along with it under the same stamp. Saving eAll covers eLPF, eRest and
// eSF, so eFSLP keeps the stamp of the earlier save.
TEST_F(SpecialFlash, RestWritesFslpWithItsStampAllDoesNot) {
  Open();
  ASSERT_EQ(em::WriteSpecialFlash(h, eRest, "1/2-2026 03:04:05"), 0);
  std::int32_t checksum = 0;
  EXPECT_STREQ(Header(eRest, &checksum).TimeStamp, "1/2-2026 03:04:05");
  EXPECT_STREQ(Header(eFSLP, &checksum).TimeStamp, "1/2-2026 03:04:05");
  ASSERT_EQ(em::WriteSpecialFlash(h, eAll, "9/9-2026 09:09:09"), 0);
  for (const eDataType type : {eLPF, eRest, eSF}) EXPECT_STREQ(Header(type, &checksum).TimeStamp, "9/9-2026 09:09:09");
  EXPECT_STREQ(Header(eFSLP, &checksum).TimeStamp, "1/2-2026 03:04:05");
  EXPECT_STREQ(GetLastCalibrationTime(h, eRest), "9/9-2026 09:09:09");
}

TEST_F(SpecialFlash, ReadsCheckTheirChecksumAgainstEveryVersion) {
  Open();
  // The flag for a newer format lets mismatching checksums pass, as the last step shows, so it
  // must be off while refusals are tested.
  g_ScannerInfo[h].bNewerSpecialFlashVersion = 0;
  D().ApplyModeByIndex(0);
  D().SetBoundaryLiveAlignment(0, 2.5);
  ASSERT_EQ(em::WriteSpecialFlash(h, eRest, "1/2-2026 03:04:05"), 0);

  // A store of version 2: the prefix of layers 1 and 2 with that version's sum.
  std::int32_t sums[6] = {};
  const Bytes full = Build(eRest, sums);
  // The sum of version 2 covers exactly this prefix of the full data set, so one Build supplies
  // both the bytes and the checksum of the older store.
  const int prefix = Size(eRest, 2, true);
  em::tSFHeader header{};
  std::strcpy(header.TimeStamp, "2/2-2026 02:02:02");
  header.Size = prefix;
  Store().Set(1, Bytes(full.begin(), full.begin() + prefix));
  ASSERT_EQ(em::WriteSFHeader(h, eRest, header, sums[2]), 0);
  g_ScannerInfo[h].iSpecialFlashVersion = 2;
  EXPECT_EQ(em::ReadWriteSpecialFlash(h, true, eRest, nullptr), 0);
  EXPECT_TRUE(EngineLogged("sf version: 2"));
  EXPECT_STREQ(GetLastCalibrationTime(h, eRest), "2/2-2026 02:02:02");

  // A changed byte: refused with ASC 0x9150, the model as it was, the slot unset.
  g_ScannerInfo[h].iSpecialFlashVersion = 5;
  Bytes changed = full;
  // Flipping the lowest bit changes the sum by one, while the header keeps the sum of the
  // unchanged bytes.
  changed[0] ^= 1;
  Store().Set(1, changed);
  header.Size = static_cast<int>(full.size());
  ASSERT_EQ(em::WriteSFHeader(h, eRest, header, sums[5]), 0);
  D().ApplyModeByIndex(0);
  // 7.0 differs from the 2.5 in the stored set, so a refused read that had still changed the model
  // would be seen.
  D().SetBoundaryLiveAlignment(0, 7.0);
  EXPECT_EQ(em::ReadWriteSpecialFlash(h, true, eRest, nullptr), -115);
  EXPECT_EQ(g_pScanner->scanGetLastAsc(h), 0x9150);
  D().ApplyModeByIndex(0);
  EXPECT_EQ(D().GetBoundaryLiveAlignment(0), 7.0);
  EXPECT_EQ(static_cast<unsigned char>(GetLastCalibrationTime(h, eRest)[0]), 0xFF);
  // Under the newer-format flag the mismatch is read.
  g_ScannerInfo[h].bNewerSpecialFlashVersion = 1;
  EXPECT_EQ(em::ReadWriteSpecialFlash(h, true, eRest, nullptr), 0);
}

TEST_F(SpecialFlash, FailuresAreNoSuccessAndReleaseTheirReservations) {
  Open();
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  Bytes bytes(100, 1);
  ASSERT_EQ(em::WriteSpecialFlash(h, eSF, bytes.data(), 100), 0);
  // A chunk refused without sense data did not come.
  Store().FailNext(0xA1, 2, 0);
  Bytes back(100);
  EXPECT_NE(em::ReadSpecialFlash(h, eSF, back.data(), 100), 0);
  // Data-set writes that fail release what they reserved.
  Store().FailNext(0xA1, 2, 0x2C00);
  EXPECT_NE(em::WriteSpecialFlash(h, eRest, "x"), 0);
  Store().FailNext(0xA0, 1000, 0x2C00);
  EXPECT_NE(em::Convert_SFVersion2_To_SFVersion3(h), 0);
  // A count of 0 ends the planned failures, so the steps after this one meet a working scanner
  // again.
  Store().FailNext(0xA0, 0, 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), 2);
  EXPECT_EQ(em::ReservationCount(h), 0u);
  EXPECT_EQ(Fw().Reserves(), Fw().Releases());
  // No interface: nothing moves, no reservation stays.
  g_ScannerInfo[h].iSpecialFlashInterface = -1;
  const std::size_t from = fake.Commands().size();
  EXPECT_EQ(em::WriteSpecialFlash(h, eSF, bytes.data(), 100), 0);
  EXPECT_EQ(em::ReadSpecialFlash(h, eSF, back.data(), 100), 0);
  EXPECT_TRUE(FlashCommands(from).empty());
  EXPECT_EQ(em::ReservationCount(h), 0u);
  EXPECT_EQ(Fw().Reserves(), Fw().Releases());
}

// Freeing the RAM after a failed read sends one more command, and that one succeeds. The code of
// the read must survive it, both as the result and as the last ASC.
TEST_F(SpecialFlash, AFailedReadThroughRamKeepsItsOwnSenseAfterTheRamIsFreed) {
  Open();
  Bytes bytes(100, 1);
  ASSERT_EQ(em::WriteSpecialFlash(h, eSF, bytes.data(), 100), 0);
  Store().FailNext(0xA1, 1, 0x4400);
  const std::size_t from = fake.Commands().size();
  Bytes back(100);
  EXPECT_EQ(em::ReadSpecialFlashTryOnce(h, eSF, back.data(), 100), 0x4400);
  // The RAM was freed after the failure, by a command that succeeded.
  ASSERT_FALSE(FlashCommands(from).empty());
  EXPECT_EQ(FlashCommands(from).back(), Bytes{4});
  EXPECT_EQ(scanGetLastAsc(h), 0x4400);
}

TEST_F(SpecialFlash, DirectWritesThatStayBusyOrFailAreNoSuccess) {
  Open(0, true);
  // The case with 1000 busy answers is polled until the wait gives up; the fake clock keeps that
  // from taking real time.
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  Bytes bytes(10, 3);
  ASSERT_EQ(em::WriteSpecialFlash(h, eSF, bytes.data(), 10), 0);
  // Each case gives the number of busy answers, the status that follows and the expected result.
  // Two busy answers and then 1 succeed, 1000 are too many, and a final 2 is a failure, while 7 is
  // not.
  struct Case {
    int busy;
    std::uint8_t final;
    int result;
  } cases[] = {{2, 1, 0}, {1000, 1, -115}, {0, 2, -115}, {0, 7, 0}};
  for (const Case& k : cases) {
    Store().SetSubmitStatus(k.busy, k.final);
    EXPECT_EQ(em::SubmitSFWrites(h), k.result);
  }
  EXPECT_EQ(Store().Get(2), bytes);
}

// A write that cannot be kept must fail at once and not after a full round of polling. The fake
// clock measures this, as waiting would move its time forward.
TEST_F(SpecialFlash, ASimulatedScannerThatCannotKeepAWriteRefusesItAtOnce) {
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  ASSERT_EQ(simulateOpenLib(), 0);
  int sim = -1;
  ASSERT_EQ(simulateOpenScanner(&sim, 28), 0);
  const std::int64_t before = clock.NowMs();
  EXPECT_EQ(em::SubmitSFWrites(sim), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_NE(em::WriteSpecialFlash(sim, eRest, "x"), 0);
  // No minute of polls of a status that stays busy.
  EXPECT_LT(clock.NowMs() - before, 1000);
  EXPECT_EQ(simulateCloseScanner(sim), 0);
  EXPECT_EQ(simulateCloseLib(), 0);
}

// Runs without the fixture, since that sets a lock folder of its own. An empty name selects the
// default folder, which must be accessible to its owner alone.
TEST(SpecialFlashLockFolder, EachTestProcessTakesTheLockInAFolderOfItsOwn) {
  em::SetSpecialFlashLockFolder("");
  const std::string folder = em::SpecialFlashLockFolder();
  EXPECT_NE(folder.find("/qx-test-"), std::string::npos) << folder;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SpecialFlash, EraseOfOneTypeAndOfASelection) {
  Open();
  ASSERT_EQ(em::WriteSpecialFlash(h, eAll, "5/5-2026 05:05:05"), 0);
  ASSERT_EQ(em::EraseLockedSpecialFlash(h, eSF), 0);
  EXPECT_FALSE(Store().Has(2));
  std::int32_t checksum = 0;
  EXPECT_EQ(Header(eSF, &checksum).Size, 0);
  EXPECT_EQ(checksum, -1);
  EXPECT_EQ(static_cast<unsigned char>(GetLastCalibrationTime(h, eSF)[0]), 0xFF);
  // Indexed by type value, hence 16 places: the header area is type 15. InitSFDT sets all of them
  // to false before two are selected.
  bool selection[16];
  em::InitSFDT(selection, false);
  selection[eLPF] = selection[eRest] = true;
  const std::size_t from = fake.Commands().size();
  ASSERT_EQ(em::EraseLockedListOfSpecialFlash(h, selection), 0);
  // Both selected types, 0 and 1, go out in a single erase command; erasing them one after the
  // other would send a different first command.
  EXPECT_EQ(FlashCommands(from).front(), (Bytes{6, 2, 0, 1}));
  EXPECT_FALSE(Store().Has(0));
  EXPECT_FALSE(Store().Has(1));
  EXPECT_EQ(Header(eLPF, &checksum).Size, 0);
  EXPECT_EQ(Store().Refusals(), 0);
}

// ---- Refresh -----------------------------------------------------------------------------------

TEST_F(SpecialFlash, AVersionZeroStoreIsConvertedAtTheFirstOpen) {
  // The fake's store starts empty, so this open runs the whole chain of conversions from version 0
  // to version 3.
  Open();
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), 3);
  std::int32_t checksum = 0;
  // eLPF keeps the firmware's stamp without checksum; eSF gets a new stamp with one, and
  // so do eRest and eFSLP, which the conversions to versions 2 and 3 rewrite.
  EXPECT_STREQ(Header(eLPF, &checksum).TimeStamp, "1/1-2026 00:00:00");
  EXPECT_EQ(checksum, -1);
  for (const eDataType type : {eSF, eRest, eFSLP}) {
    SCOPED_TRACE(type);
    const em::tSFHeader header = Header(type, &checksum);
    EXPECT_STRNE(header.TimeStamp, "1/1-2026 00:00:00");
    EXPECT_NE(checksum, -1);
    EXPECT_EQ(header.Size, static_cast<int>(Store().Get(type).size()));
  }
  EXPECT_EQ(Store().Refusals(), 0);
  EXPECT_EQ(Fw().Reserves(), Fw().Releases());
}

TEST_F(SpecialFlash, LaterRefreshesReadOnlyWhatChanged) {
  Open();
  // Gives eLPF the same stamp the firmware reports. Header, firmware and remembered stamp then
  // agree, and the refresh has nothing to read.
  ASSERT_EQ(em::WriteSpecialFlash(h, eLPF, "1/1-2026 00:00:00"), 0);
  std::size_t from = fake.Commands().size();
  ASSERT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(DataSetReads(from), 0);

  // An empty stamp reads nothing and is remembered as empty.
  em::tSFHeader header{};
  // The size is kept and the stamp left empty, so the missing stamp alone decides that eSF is not
  // read.
  header.Size = static_cast<int>(Store().Get(eSF).size());
  ASSERT_EQ(em::WriteSFHeader(h, eSF, header, -1), 0);
  from = fake.Commands().size();
  ASSERT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(DataSetReads(from), 0);
  EXPECT_STREQ(GetLastCalibrationTime(h, eSF), "");

  // A newer firmware stamp of eLPF rewrites its header and reads eLPF again.
  Fw().SetFirmwareTimeStamp("2/2-2026 22:22:22");
  from = fake.Commands().size();
  ASSERT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(DataSetReads(from), 1);
  std::int32_t checksum = 0;
  EXPECT_STREQ(Header(eLPF, &checksum).TimeStamp, "2/2-2026 22:22:22");
  EXPECT_STREQ(GetLastCalibrationTime(h, eLPF), "2/2-2026 22:22:22");
}

TEST_F(SpecialFlash, UnreadableAndInconsistentHeadersAtTheOpen) {
  Open();
  // The scanner does not answer the header size: the open fails.
  Store().FailNext(0xA0, 1000, 0x4400);
  EXPECT_FALSE(em::ReadSpecialFlashIfRequired(h, false));
  Store().FailNext(0xA0, 0, 0);
  // An inconsistent area opens without calibration and says so.
  Bytes wrong(145, 0);
  wrong[0] = 3;
  Store().Set(15, wrong);
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), -1);
  EXPECT_TRUE(EngineLogged("header area inconsistent"));
  // So does a header size above any area's, which is never allocated.
  Store().SetReportedSize(15, 100000);
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), -1);
  Store().SetReportedSize(15, 0);
  // A service erase of the area repairs it.
  ASSERT_EQ(em::EraseLockedSpecialFlash(h, eHeaders), 0);
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(h, false));
  EXPECT_EQ(Value(g_ScannerInfo[h].iSpecialFlashVersion), 3);
  // A lying size above the model's bound is never allocated.
  Store().SetReportedSize(eLPF, 0x7FFFFFF0u);
  int size = 0;
  EXPECT_EQ(em::ReadCurrentlyStoredSizeSpecialFlash(h, eLPF, &size), -115);
  EXPECT_EQ(size, -1);
}

// ---- File mirror -------------------------------------------------------------------------------

constexpr const char* kDumpParser = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
at = 0
out = []
while at < len(b):
    (n,) = struct.unpack('<i', b[at:at + 4])
    at += 4 + max(n, 0)
    out.append(str(n))
print(' '.join(out), at == len(b))
)";

TEST_F(SpecialFlash, DumpAndRestoreOfEverything) {
  Open();
  const std::string path = File("flash.bin");
  // The length includes the terminating NUL, without which the path would be refused.
  ASSERT_EQ(em::WriteSpecialFlashToFile(h, eAll, path.c_str(), static_cast<std::uint32_t>(path.size() + 1)), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string expected;
  for (const int type : {0, 1, 2, 3, 15}) expected += std::to_string(Store().Get(type).size()) + " ";
  expected.back() = ' ';
  EXPECT_EQ(Python(kDumpParser, path), expected + "True\n");

  std::vector<Bytes> before;
  for (const int type : {0, 1, 2, 3, 15}) before.push_back(Store().Get(type));
  // With the store emptied, whatever is found in it after the restore must have come from the
  // file.
  Store().Clear();
  ASSERT_EQ(em::ReadFromFileToSpecialFlash(h, eAll, path.c_str(), static_cast<std::uint32_t>(path.size() + 1)), 0);
  int i = 0;
  for (const int type : {0, 1, 2, 3, 15}) EXPECT_EQ(Store().Get(type), before[static_cast<std::size_t>(i++)]);
  EXPECT_EQ(Store().Writes().back(), 15);

  // One record of size 0 is a scanner without that data set: the one it holds is erased
  // with its header entry, and nothing else is written.
  std::vector<int> writes = Store().Writes();
  writes.push_back(15);
  // Four zero bytes are one record with the size 0 and no data.
  const std::string empty = WriteFile("empty.bin", Bytes{0, 0, 0, 0});
  EXPECT_EQ(em::ReadFromFileToSpecialFlash(h, eSF, empty.c_str(), 200), 0);
  EXPECT_FALSE(Store().Has(eSF));
  std::int32_t checksum = 0;
  EXPECT_EQ(Header(eSF, &checksum).Size, 0);
  EXPECT_EQ(Store().Writes(), writes);
  for (const int type : {0, 1, 3}) EXPECT_EQ(Store().Get(type), before[static_cast<std::size_t>(type)]);
}

// A data set the scanner did not hold when the dump was taken and stored since (as a
// calibration run stores its data sets before it is cancelled) is gone again after the
// restore: the flash is byte for byte the dumped one, through either flash interface.
class SpecialFlashRestore : public SpecialFlash, public ::testing::WithParamInterface<bool> {
 protected:
  // "type:size " for each data set, for a readable failure.
  static std::string Sizes(const std::map<int, Bytes>& sets) {
    std::string text;
    for (const auto& [type, bytes] : sets) text += std::to_string(type) + ":" + std::to_string(bytes.size()) + " ";
    return text;
  }
};

// Dumps a flash with some data sets missing, stores all of them, restores, and expects the dumped
// state byte for byte. It runs once for each interface, because direct writes stay pending until
// they are submitted.
TEST_P(SpecialFlashRestore, ErasesTheDataSetsTheDumpDidNotHold) {
  Open(0, GetParam());
  const std::string path = File("flash.bin");
  const auto length = static_cast<std::uint32_t>(path.size() + 1);
  // The data sets the scanner holds, by type; one of no bytes (this family's patch
  // distances) answers the stored size 0 of one it does not hold.
  const auto held = [&] {
    std::map<int, Bytes> sets;
    for (const int type : {eLPF, eRest, eSF, eFSLP, eHeaders})
      if (!Store().Get(type).empty()) sets[type] = Store().Get(type);
    return sets;
  };
  const auto store = [&](const char* stamp) {
    for (const eDataType type : {eLPF, eRest, eSF, eFSLP}) ASSERT_EQ(em::WriteLockedToSpecialFlash(h, type, stamp), 0);
  };
  struct Case {
    const char* name;
    std::vector<eDataType> absent;  // erased before the dump; every type is stored after it
    bool emptyFlash;                // the dump of a flash without even a header area
  } cases[] = {
      {"light profiles", {eLPF}, false},
      {"patch distances and scaling factors", {eSF, eFSLP}, false},
      {"every data set, the header area kept", {eLPF, eRest, eSF, eFSLP}, false},
      {"nothing at all", {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Filling all data sets first makes each case start from the same state, whatever the case
    // before it erased.
    store("1/1-2026 01:01:01");
    for (const eDataType type : k.absent) ASSERT_EQ(em::EraseLockedSpecialFlash(h, type), 0);
    // The dump of a cleared store is five records of size 0, 20 bytes in all. Restoring it must
    // erase the header area too, which the erases of the data sets have just rewritten.
    if (k.emptyFlash) Store().Clear();
    ASSERT_EQ(em::WriteSpecialFlashToFile(h, eAll, path.c_str(), length), 0);
    const std::map<int, Bytes> dumped = held();
    // The run changes the engine's values and stores every data set.
    D().SetYScalCalib(D().GetYScalCalib() + 100);
    store("2/2-2026 02:02:02");
    ASSERT_EQ(em::ReadFromFileToSpecialFlash(h, eAll, path.c_str(), length), 0) << EngineLog();
    const std::map<int, Bytes> restored = held();
    // The sizes are compared first because their text shows which data set is wrong; the
    // comparison of the maps then covers the bytes.
    EXPECT_EQ(Sizes(restored), Sizes(dumped));
    EXPECT_TRUE(restored == dumped);
    EXPECT_EQ(Store().Refusals(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SpecialFlashRestore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Direct" : "Ram"; });

// A load from a file is what the engine holds from then on: its next save of a data set
// (a settings write-back saves eSF) writes the loaded values, not those it held before.
TEST_F(SpecialFlash, ALoadFromAFileIsWhatTheEngineSavesNext) {
  Open();
  const std::string path = File("flash.bin");
  const auto length = static_cast<std::uint32_t>(path.size() + 1);
  ASSERT_EQ(em::WriteSpecialFlashToFile(h, eAll, path.c_str(), length), 0);
  const Bytes dumped = Store().Get(eSF);
  const auto y = D().GetYScalCalib();
  // Changes the engine and saves eSF, so that flash and engine both differ from the dump. The
  // check before the restore makes sure the save really altered the stored bytes.
  D().SetYScalCalib(y + 100);
  ASSERT_EQ(em::WriteLockedToSpecialFlash(h, eSF, nullptr), 0);
  ASSERT_NE(Store().Get(eSF), dumped);
  ASSERT_EQ(em::ReadFromFileToSpecialFlash(h, eAll, path.c_str(), length), 0);
  EXPECT_EQ(Store().Get(eSF), dumped);
  EXPECT_EQ(D().GetYScalCalib(), y);
  // Saves without any change to the engine. Had the restore filled the flash but not the engine,
  // this would write the value raised by 100 back over it.
  ASSERT_EQ(em::WriteLockedToSpecialFlash(h, eSF, nullptr), 0);
  EXPECT_EQ(Store().Get(eSF), dumped);
}

TEST_F(SpecialFlash, RestoresRefuseFilesAndPathsThatDoNotHold) {
  Open();
  const std::string good = File("good.bin");
  ASSERT_EQ(em::WriteSpecialFlashToFile(h, eAll, good.c_str(), 300), 0);
  std::ifstream in(good, std::ios::binary);
  const Bytes dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes changed = dump;
  // Bytes 0 to 3 hold the size of the first record, so byte 4 is the first one covered by the
  // checksum.
  changed[4] ^= 1;  // the first byte of eLPF: its checksum no longer holds
  Bytes truncated(dump.begin(), dump.end() - 1);
  // Little-endian 0x7FFFFFFF, a record size far above any bound with no bytes behind it; it must
  // be refused before memory is taken for it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F};
  const std::string link = File("link.bin");
  ::symlink(good.c_str(), link.c_str());
  // A pipe nobody writes to: refused at once, not waited on.
  const std::string pipe = File("pipe.bin");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<Bytes> before = {Store().Get(0), Store().Get(15)};
  const std::size_t writes = Store().Writes().size();
  struct Case {
    std::string path;
    eDataType type;
    std::uint32_t length;
  } cases[] = {
      {WriteFile("changed.bin", changed), eAll, 300}, {WriteFile("short.bin", truncated), eAll, 300},
      {WriteFile("huge.bin", huge), eLPF, 300},       {link, eAll, 300},
      {good, eAll, static_cast<std::uint32_t>(good.size())},  // no NUL within the length
      {good, eAll, 0},
      {pipe, eAll, 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.length));
    // Guards against an open that waits for a writer on the pipe, which would otherwise hang the
    // whole test run.
    qx::testing::CWatchdog watchdog("the restore from " + k.path + " to return");
    EXPECT_EQ(em::ReadFromFileToSpecialFlash(h, k.type, k.path.c_str(), k.length), -115);
  }
  // Neither the number of writes nor the first data set may have changed: each of these files must
  // be refused before the flash is touched.
  EXPECT_EQ(Store().Writes().size(), writes);
  EXPECT_EQ(Store().Get(0), before[0]);
  // A dump never writes through a link, nor outside its length, and a failed read
  // leaves no file.
  EXPECT_EQ(em::WriteSpecialFlashToFile(h, eAll, link.c_str(), 300), -115);
  const std::string broken = File("broken.bin");
  Store().FailNext(0xA1, 1000, 0x2C00);
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  EXPECT_NE(em::WriteSpecialFlashToFile(h, eAll, broken.c_str(), 300), 0);
  EXPECT_FALSE(std::filesystem::exists(broken));
}

// ---- Raw scan files ----------------------------------------------------------------------------

Bytes g_header;
void Allocate(unsigned char** buffer) {
  // Offers 4 MiB (4 << 20 = 4194304 bytes), more than the header needs; Commit then cuts the
  // buffer to the length actually written.
  g_header.assign(4u << 20, 0);
  *buffer = g_header.data();
}
void Commit(unsigned char*, unsigned int length) { g_header.resize(length); }
std::size_t g_at = 0;
unsigned int ReadHeader(unsigned char* destination, unsigned int n) {
  // Returns fewer bytes than asked for at the end of the data, as a file would. g_at carries the
  // position between calls, so a test must set it to 0 before each new read.
  const std::size_t k = std::min<std::size_t>(n, g_header.size() - g_at);
  std::memcpy(destination, g_header.data() + g_at, k);
  g_at += k;
  return static_cast<unsigned int>(k);
}

TEST_F(SpecialFlash, RawFileHeadersCarryTheCalibration) {
  Open();
  D().ApplyModeByIndex(1);
  D().SetBoundaryLiveAlignment(1, 3.25);
  tScanSettings settings{};
  ASSERT_EQ(writeRawFileHeader(h, &settings, Allocate, Commit), 0);
  int total = 0;
  for (const eDataType type : {eLPF, eRest, eSF, eFSLP}) total += Size(type);
  // Two fixed parts of 16 and 88 bytes come before the calibration, which takes exactly the sizes
  // the counting pass gives for the four data sets.
  EXPECT_EQ(g_header.size(), 16u + 88u + static_cast<std::size_t>(total));
  D().ApplyModeByIndex(1);
  // Resets the alignment and confirms 0.0, so the 3.25 found after reading can have come from the
  // header alone.
  D().ResetLiveAlignment();
  ASSERT_EQ(D().GetBoundaryLiveAlignment(1), 0.0);
  g_at = 0;
  ASSERT_EQ(readRawFileHeader(h, &settings, ReadHeader), 0) << EngineLog();
  D().ApplyModeByIndex(1);
  EXPECT_EQ(D().GetBoundaryLiveAlignment(1), 3.25);
  // A header whose calibration block is cut short is refused.
  g_header.resize(g_header.size() - 1);
  std::uint32_t length = 0;
  // The length field at byte 8 is lowered along with the buffer. The header then agrees with
  // itself, and the refusal must come from the calibration block that is one byte short.
  std::memcpy(&length, g_header.data() + 8, 4);
  length -= 1;
  std::memcpy(g_header.data() + 8, &length, 4);
  g_at = 0;
  EXPECT_EQ(readRawFileHeader(h, &settings, ReadHeader), -115);
}

}  // namespace

namespace {

TEST_F(SpecialFlash, RewritesAfterARestoreOfTheFirmwareSaveTheirDataSets) {
  Open();
  D().SetYScalCalib(1900);
  // Read back from the model, so the test compares with the value it really keeps. For 1900, which
  // is 0x76C, the command must begin with 0x00, 0x00, 0x07, 0x6C, most significant byte first.
  const auto y32 = static_cast<std::uint32_t>(D().GetYScalCalib());
  const std::size_t writes = Store().Writes().size();
  ASSERT_EQ(em::RewriteScaling(h), 0);
  EXPECT_EQ(Store().Writes().at(writes), eSF);
  Bytes y;
  // The whole log is searched and the last match kept, so the value sent by RewriteScaling
  // replaces any sent during the open.
  for (const auto& c : fake.Commands()) {
    if (c.cdb[0] == 0x3B && c.cdb[2] == 0x00) y = c.data;
  }
  ASSERT_GE(y.size(), 4u);
  EXPECT_EQ(Bytes(y.begin(), y.begin() + 4),
            (Bytes{static_cast<std::uint8_t>(y32 >> 24), static_cast<std::uint8_t>(y32 >> 16),
                   static_cast<std::uint8_t>(y32 >> 8), static_cast<std::uint8_t>(y32)}));
  ASSERT_EQ(em::RewriteCCDAndKPLateStopStart(h), 0);
  const std::vector<int> all = Store().Writes();
  // Both searches begin at the remembered count, so writes made by the conversions at the open
  // cannot satisfy them.
  EXPECT_NE(std::find(all.begin() + static_cast<std::ptrdiff_t>(writes), all.end(), eRest), all.end());
  EXPECT_NE(std::find(all.begin() + static_cast<std::ptrdiff_t>(writes), all.end(), eFSLP), all.end());
}

}  // namespace
