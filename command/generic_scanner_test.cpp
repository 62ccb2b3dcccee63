/*
 * Drives CGenericScanner against a fake network scanner and checks the exact command blocks it
 * sends, the data that goes with them and the results it returns. A typical test calls Open, which
 * describes the fake through its inquiry pages and builds a command object on it, then loads
 * canned answers, notes the command count and compares what was sent after that mark. Time comes
 * from a fake clock, so caching, pauses and waits are measured without real delays. Some state
 * lives outside the command object in CScannerSharedState, so the fixture and several loops call
 * Forget to keep one case from affecting the next.
 */
#include "command/generic_scanner.h"

#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/flat_open_calls.h"
#include "command/scanner_shared_state.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"

namespace nsTAVI {
namespace {

using qx::testing::Bytes;
using qx::testing::FakeNetworkScanner;

// The library opened the network scanner's handle itself (the fixture does), so the
// command object's open and close only have to succeed.
int OpenOk(int) { return 0; }
int NetworkHardware(int) { return 4; }
int NoHost(int, char*, unsigned char) { return -115; }
// The fixture passes this table by address, so it has static lifetime and outlives each test.
const FlatOpenCalls kOpenCalls{OpenOk, OpenOk, NetworkHardware, NoHost, NoHost};

// Most significant byte first: 300 becomes 00 00 01 2C.
Bytes Be32(std::uint32_t v) {
  Bytes b(4);
  QX::PutBe32(b.data(), v);
  return b;
}

// The scanner the tests talk to: 3 cameras, a 1 MiB buffer, an 83-byte window block,
// lens correction, fast batch mode, a hardware scanner of family 7, 256-entry gamma
// tables.
struct Config {
  std::uint32_t cameras = 3;
  std::uint8_t windowSize = 83;
  std::uint8_t software = 0;
  std::uint8_t family = 7;
  std::uint32_t gammaSize = 256;
};

// Has to run before PreCommandCheck, which takes the attributes from these answers. Bytes not set
// here stay zero.
void DescribeScanner(FakeNetworkScanner& fake, const Config& c) {
  Bytes inquiry(255, 0);
  inquiry[4] = 0x1F;
  fake.SetInquiry(inquiry);
  Bytes list(255, 0);
  list[1] = 0x00;
  list[3] = 2;
  list[5] = 0xC1;
  list[6] = 0xC4;
  fake.SetInquiryPage(0x00, list);
  Bytes config(255, 0);
  // Byte 1 repeats the page code and byte 3 gives the length after the four-byte header. With 160
  // there, the page runs to byte 163, so the family at offset 128 lies inside it.
  config[1] = 0xC1;
  config[3] = 160;
  QX::PutBe32(&config[16], c.cameras);
  QX::PutBe32(&config[24], 0x100000);
  config[66] = c.windowSize;
  config[86] = 1;     // lens correction
  config[123] = 1;    // fast batch mode
  config[124] = c.software;
  config[128] = c.family;
  fake.SetInquiryPage(0xC1, config);
  Bytes colour(255, 0);
  colour[1] = 0xC4;
  colour[3] = 75;
  QX::PutBe32(&colour[36], c.gammaSize);
  fake.SetInquiryPage(0xC4, colour);
}

// A status answer with the media status in byte 1.
Bytes StatusWith(std::uint8_t media) {
  // 255 is the length the tests expect in a status READ, even where the caller asks GetStatus for
  // just 60 bytes.
  Bytes s(255, 0);
  s[1] = media;
  return s;
}

// The first ten bytes of a command block.
Bytes Cdb(const qx::testing::ReceivedCommand& c) { return Bytes(c.cdb.begin(), c.cdb.begin() + 10); }

// The qualifier goes in bytes 4 and 5 and a 24-bit length in bytes 6 to 8. ReadCdb(0xFF, 2, 6)
// gives 28 00 FF 00 00 02 00 00 06 00.
Bytes ReadCdb(std::uint8_t type, std::uint16_t q, std::uint32_t n) {
  return {0x28, 0, type, 0, static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n), 0};
}
// Byte 6 is fixed at zero, so n has to stay below 65536. The longest transfer expected here is
// 3072 bytes, 0C 00 in bytes 7 and 8.
Bytes SendCdb(std::uint8_t type, std::uint16_t q, std::uint32_t n) {
  return {0x2A, 0, type, 0, static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q), 0,
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0};
}
// READ BUFFER and WRITE BUFFER share this layout: mode 1, the buffer id, then offset and length as
// 24-bit big-endian numbers.
Bytes BufferCdb(std::uint8_t op, std::uint8_t id, std::uint32_t offset, std::uint32_t n) {
  return {op, 1, id, static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0};
}
// The offset comes last because most reads start at 0. The exception is a single colour matrix:
// matrix 1 is expected at offset 18 with length 18, as each matrix holds nine 16-bit coefficients.
Bytes ReadBufferCdb(std::uint8_t id, std::uint32_t n, std::uint32_t offset = 0) {
  return BufferCdb(0x3C, id, offset, n);
}
Bytes WriteBufferCdb(std::uint8_t id, std::uint32_t n) { return BufferCdb(0x3B, id, 0, n); }
// The count fills bytes 2 to 4, so 0xFFFFFF is the largest that fits; 900 becomes 00 03 84.
Bytes PositionCdb(std::uint8_t type, std::uint32_t count) {
  return {0x31, type, static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count), 0, 0, 0, 0, 0};
}
// The length here is that of the whole window block, header included: 83 goes out as 00 53.
Bytes SetWindowCdb(std::uint16_t n) {
  return {0x24, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0};
}
// The access library reads the scanner's error log header after a release or a move.
const Bytes kErrorLogCdb = {0x1C, 0, 0, 0, 4, 0, 0, 0, 0, 0};

// Used both for what was received and for what is expected. A command that brings data in has
// empty data here, because just the bytes travelling to the scanner are recorded.
struct Sent {
  Bytes cdb;   // first ten bytes
  Bytes data;  // the data phase the scanner received
};

// Comparing as text makes a failed expectation show both byte strings in hex. The int conversion
// keeps a byte from being printed as a character, and the width has to be set again for each byte
// because a stream drops it after one output.
std::string Hex(const Bytes& b) {
  std::ostringstream s;
  for (std::uint8_t x : b) s << std::hex << std::setw(2) << std::setfill('0') << int{x} << ' ';
  return s.str();
}

// Fixture holding the command object under test and the clock it runs on. A test normally gets the
// object from Open rather than building it, so that the fake is described first.
class GenericScannerTest : public qx::testing::FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    // The shared state is static and survives a command object, the motor reservation being one
    // example, so leftovers from an earlier test are dropped before anything is opened.
    CScannerSharedState::Forget();
    SetFlatOpenCalls(&kOpenCalls);
    OpenLibraryAndScanner();
  }
  void TearDown() override {
    // The command object goes first, so its destructor runs while the open calls and the fake are
    // still in place.
    scanner.reset();
    SetFlatOpenCalls(nullptr);
    CScannerSharedState::Forget();
    FlatInterfaceTest::TearDown();
  }

  // A command object on the fake, opened, its attributes read.
  CGenericScanner& Open(const Config& config = {}) {
    DescribeScanner(fake, config);
    // When a test calls Open twice, the new object is built before the assignment destroys the old
    // one, so two objects exist on the same handle for a moment.
    scanner = std::make_unique<CGenericScanner>(kHandle, "fake", clock);
    // Checking here puts the commands that read the attributes ahead of the mark a test takes
    // afterwards, so they do not appear in its comparison.
    EXPECT_EQ(scanner->PreCommandCheck(), 0);
    return *scanner;
  }
  void SetAttribute(AttributeIdType id, int value) {
    scanner->SetNumericalAttribute(id, value, "test", 0, 0);
  }
  // The mark is an earlier CommandCount. Command blocks are cut to ten bytes so that they compare
  // directly with those the helpers build.
  std::vector<Sent> SentSince(std::size_t mark) const {
    std::vector<Sent> out;
    for (const auto& c : CommandsFrom(mark)) out.push_back({Cdb(c), c.data});
    return out;
  }
  // A wrong number of commands ends this helper before the loop, which indexes both lists by the
  // same i. It returns to the test, which carries on with its next case.
  static void ExpectSent(const std::vector<Sent>& got, const std::vector<Sent>& want,
                         const std::string& what) {
    // The whole exchange is written out first, so a count mismatch shows which command was missing
    // or extra.
    std::string all;
    for (const Sent& g : got) all += Hex(g.cdb) + "| " + Hex(g.data) + "\n";
    ASSERT_EQ(got.size(), want.size()) << what << "\n" << all;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Hex(got[i].cdb), Hex(want[i].cdb)) << what << " command " << i;
      EXPECT_EQ(Hex(got[i].data), Hex(want[i].data)) << what << " command " << i;
    }
  }

  qx::testing::FakeClock clock;
  std::unique_ptr<CGenericScanner> scanner;
};

// Each row names an operation, the answers the fake needs, the call, and the full list of commands
// it may send. An empty list is a check too: the operation must send nothing.
TEST_F(GenericScannerTest, OneTableDrivesEveryVendorOperationToItsExactCommands) {
  // Three identity curves of 256 entries, one per channel, which is what ApplyGammaCurve is
  // expected to send when no curve has been set.
  Bytes linear(768);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i) linear[256 * c + i] = static_cast<std::uint8_t>(i);
  }
  Bytes bwPoint(24, 0);
  // 304 is 0x0130, stored low byte first as 30 01 at offsets 0, 4 and 8, unlike the big-endian
  // numbers elsewhere. The remaining bytes of the 24 stay zero.
  for (int i = 0; i < 3; ++i) bwPoint[4 * i] = 304 & 0xFF, bwPoint[4 * i + 1] = 304 >> 8;
  Bytes stitch(17, 0);
  // The bytes run from 0x40 to 0x50 with no value repeated, so a byte that is moved or overwritten
  // shows up in the comparison.
  for (int i = 0; i < 17; ++i) stitch[i] = static_cast<std::uint8_t>(0x40 + i);
  // What must be written back after setting {-1, 2, 99}: three cameras have two seams, so -1 (FF)
  // and 2 go into the first two bytes, 99 is ignored and the other fifteen bytes return as they
  // were read.
  Bytes stitchWritten = stitch;
  stitchWritten[0] = 0xFF;
  stitchWritten[1] = 0x02;
  // Three matrices of nine 16-bit coefficients, 3 * 9 * 2 = 54 bytes.
  Bytes matrices(54);
  for (int i = 0; i < 54; ++i) matrices[i] = static_cast<std::uint8_t>(i);
  // The batch bit is bit 0 of the first byte. The other three bytes carry recognisable values
  // because the register is read, changed and written back, and they must come through unchanged.
  Bytes batchRegister = {0x00, 0x11, 0x22, 0x33};
  Bytes batchSet = {0x01, 0x11, 0x22, 0x33};
  // Formatted by the same class the scanner uses, with the 1 MiB buffer size DescribeScanner
  // reports. The bytes are copied out before the local object and its buffer disappear.
  Bytes defaultWindow = [] {
    CSetWindowParms w(83);
    w.SetParm(kWinBufferSize, 0x100000);
    w.FormatBuffer();
    return Bytes(w.GetWindowBuffer(), w.GetWindowBuffer() + 83);
  }();

  struct Case {
    const char* name;
    // Runs after Open and before the mark, so it can replace answers without adding to the
    // compared commands.
    std::function<void(FakeNetworkScanner&)> setup;
    std::function<int(CGenericScanner&)> run;
    std::vector<Sent> sent;
    // False asks for any nonzero result; the exact code is not compared. The commands are checked
    // in both cases.
    bool succeeds = true;
  };
  auto none = [](FakeNetworkScanner&) {};
  // Targets for the getters, captured by reference in the rows below. Their contents are not
  // examined in this test; just the commands and the result are.
  std::uint8_t buffer[256];
  int a = 0, b = 0;
  bool flag = false;
  std::uint8_t byte = 0;
  std::vector<std::int8_t> offsets;
  std::int16_t coefficients[9];
  SCANNER_STATISTICS statistics{};

  // Several rows pin a conversion. A paper load value of 150 is held to 100 and -5 to 0, with the
  // value sent ahead of the method. Move speed 2 goes out as 2 * 1200 = 2400. The texts for
  // Setup16BitDuplicateFile are sent with a length that counts the closing zero, so "ab" has
  // length 3 and the whole block is 7 + 6 + 3 = 16 bytes.
  const Case cases[] = {
      {"StopScanning", none, [](auto& s) { return s.StopScanning(); },
       {{SendCdb(0x80, 1, 1), {0}}}},
      {"PowerDown", none, [](auto& s) { return s.PowerDown(); }, {{SendCdb(0x81, 3, 1), {0}}}},
      {"ConditionalSleep", none, [](auto& s) { return s.ConditionalSleep(); },
       {{SendCdb(0x81, 6, 1), {0}}}},
      {"GetImageData", [](auto& f) { f.SetReadData(0x00, 0, Bytes(16, 7)); },
       [&](auto& s) { return s.GetImageData(buffer, 16, a); }, {{ReadCdb(0x00, 0, 16), {}}}},
      {"GetStatus", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x10)); },
       [&](auto& s) { return s.GetStatus(buffer, 60); }, {{ReadCdb(0x80, 0, 255), {}}}},
      {"GetStatistics", [](auto& f) { f.SetReadData(0x82, 0, Bytes(121, 1)); },
       [&](auto& s) { return s.GetStatistics(statistics); }, {{ReadCdb(0x82, 0, 121), {}}}},
      {"GetBytesPerLine", [](auto& f) { f.SetReadData(0xFF, 2, Bytes(6, 1)); },
       [&](auto& s) { return s.GetBytesPerLine(a); }, {{ReadCdb(0xFF, 2, 6), {}}}},
      {"GetStitchLimits", [](auto& f) { f.SetReadData(0xFF, 1, Bytes(8, 1)); },
       [&](auto& s) { return s.GetStitchLimits(a, b); }, {{ReadCdb(0xFF, 1, 8), {}}}},
      {"SetBatchMode on", none, [](auto& s) { return s.SetBatchMode(true); }, {}},
      {"SetBatchMode off", [&](auto& f) { f.SetReadData(0x84, 0, batchSet); },
       [](auto& s) { return s.SetBatchMode(false); },
       {{ReadCdb(0x84, 0, 4), {}}, {SendCdb(0x84, 0, 4), batchRegister}}},
      {"IncrementScanCount in batch mode", [&](auto& f) { f.SetReadData(0x84, 0, batchRegister); },
       [](auto& s) {
         // Switching batch mode on sends nothing by itself. The READ and SEND of the register both
         // belong to IncrementScanCount, which outside batch mode sends nothing either.
         s.SetBatchMode(true);
         return s.IncrementScanCount();
       },
       {{ReadCdb(0x84, 0, 4), {}}, {SendCdb(0x84, 0, 4), batchSet}}},
      {"IncrementScanCount", none, [](auto& s) { return s.IncrementScanCount(); }, {}},
      {"GetResolutionFunction", [](auto& f) { f.SetReadData(0x83, 0, {1, 0, 0, 0}); },
       [&](auto& s) { return s.GetResolutionFunction(a); }, {{ReadCdb(0x83, 0, 4), {}}}},
      {"SetResolutionFunction", [](auto& f) { f.SetReadData(0x83, 0, {0x10, 2, 3, 4}); },
       [](auto& s) { return s.SetResolutionFunction(1); },
       {{ReadCdb(0x83, 0, 4), {}}, {SendCdb(0x83, 0, 4), {0x11, 2, 3, 4}}}},
      {"SetResolutionFunction unchanged", [](auto& f) { f.SetReadData(0x83, 0, {0x11, 2, 3, 4}); },
       [](auto& s) { return s.SetResolutionFunction(1); }, {{ReadCdb(0x83, 0, 4), {}}}},
      {"SetQualityLevel", none, [](auto& s) { return s.SetQualityLevel(true); },
       {{SendCdb(0x86, 0, 4), {1, 0, 0, 0}}}},
      {"HighQualitySet", [](auto& f) { f.SetReadData(0x86, 0, {1, 0, 0, 0}); },
       [&](auto& s) { return s.HighQualitySet(flag); }, {{ReadCdb(0x86, 0, 4), {}}}},
      // The access library takes SEND 0x85 with qualifier 7 or 8 for the reservation key,
      // which this platform never holds: it answers "not supported" and sends nothing.
      {"SetReadyLED on",
       none,
       [](auto& s) {
         // 0x4000 is the mask bit that makes SetReadyLED attempt its SEND. Without it the call
         // would succeed at once, as in the last of the three LED rows.
         s.SetNumericalAttribute(kAttrDisplayLedMask, 0x4000, "mask", 0, 0);
         return s.SetReadyLED(true);
       },
       {},
       false},
      {"SetReadyLED off",
       none,
       [](auto& s) {
         s.SetNumericalAttribute(kAttrDisplayLedMask, 0x4000, "mask", 0, 0);
         return s.SetReadyLED(false);
       },
       {},
       false},
      {"SetReadyLED without the LED",
       none,
       [](auto& s) {
         // 0x3FFF has each bit below 0x4000 set but not that one. No command is sent here either,
         // so the zero result is what tells this row from the two before it.
         s.SetNumericalAttribute(kAttrDisplayLedMask, 0x3FFF, "mask", 0, 0);
         return s.SetReadyLED(true);
       },
       {}},
      {"GetSpeedControl", [](auto& f) { f.SetReadData(0x85, 0x0A, {3}); },
       [&](auto& s) { return s.GetSpeedControl(byte); }, {{ReadCdb(0x85, 0x0A, 1), {}}}},
      {"SetSpeedControl", none, [](auto& s) { return s.SetSpeedControl(5); },
       {{SendCdb(0x85, 0x0A, 1), {5}}}},
      {"SetCustomStitchOffsets", none, [](auto& s) { return s.SetCustomStitchOffsets(true, false); },
       {{SendCdb(0x06, 3, 2), {1, 0}}}},
      {"GetCustomStitchOffsets", [](auto& f) { f.SetReadData(0x06, 3, {0, 9}); },
       [&](auto& s) { return s.GetCustomStitchOffsets(flag, flag); }, {{ReadCdb(0x06, 3, 2), {}}}},
      {"MoveOriginal", none, [](auto& s) { return s.MoveOriginal("go home"); },
       {{SendCdb(0xF0, 0x10, 7), {'g', 'o', ' ', 'h', 'o', 'm', 'e'}}}},
      {"MoveOriginal go stop", none, [](auto& s) { return s.MoveOriginal("go stop"); },
       {{SendCdb(0xF0, 0x10, 7), {'g', 'o', ' ', 's', 't', 'o', 'p'}}, {kErrorLogCdb, {}}}},
      {"ApplyBWPoint", none, [](auto& s) { return s.ApplyBWPoint(); },
       {{SendCdb(0xFA, 2, 24), bwPoint}}},
      {"ApplyGammaCurve", none, [](auto& s) { return s.ApplyGammaCurve(); },
       {{SendCdb(0x03, 0, 768), linear}}},
      {"SetVerticalAdjustment", none, [](auto& s) { return s.SetVerticalAdjustment(-2); },
       {{WriteBufferCdb(0x00, 4), {0xFF, 0xFF, 0xFF, 0xFE}}}},
      {"GetVerticalAdjustment", [](auto& f) { f.SetReadBufferData(0x00, Be32(5)); },
       [&](auto& s) { return s.GetVerticalAdjustment(a); }, {{ReadBufferCdb(0x00, 4), {}}}},
      {"SetHorizontalAdjustment", none, [](auto& s) { return s.SetHorizontalAdjustment(300); },
       {{WriteBufferCdb(0x03, 4), {0, 0, 0x01, 0x2C}}}},
      {"GetHorizontalAdjustment", [](auto& f) { f.SetReadBufferData(0x03, Be32(5)); },
       [&](auto& s) { return s.GetHorizontalAdjustment(a); }, {{ReadBufferCdb(0x03, 4), {}}}},
      {"SetPaperLoadMethod", none, [](auto& s) { return s.SetPaperLoadMethod(1, 150); },
       {{WriteBufferCdb(0x02, 2), {100, 1}}}},
      {"SetPaperLoadMethod below 0", none, [](auto& s) { return s.SetPaperLoadMethod(2, -5); },
       {{WriteBufferCdb(0x02, 2), {0, 2}}}},
      {"GetPaperLoadMethod", [](auto& f) { f.SetReadBufferData(0x02, {50, 2}); },
       [&](auto& s) { return s.GetPaperLoadMethod(a, b); }, {{ReadBufferCdb(0x02, 2), {}}}},
      {"SetPaperHandlingMethod", none, [](auto& s) { return s.SetPaperHandlingMethod(3); },
       {{WriteBufferCdb(0x09, 1), {3}}}},
      {"GetPaperHandlingMethod", [](auto& f) { f.SetReadBufferData(0x09, {3}); },
       [&](auto& s) { return s.GetPaperHandlingMethod(a); }, {{ReadBufferCdb(0x09, 1), {}}}},
      {"SetMaxOriginalMoveSpeed", none, [](auto& s) { return s.SetMaxOriginalMoveSpeed(2); },
       {{WriteBufferCdb(0x0B, 4), Be32(2400)}}},
      {"GetMaxOriginalMoveSpeed", [](auto& f) { f.SetReadBufferData(0x0B, Be32(3599)); },
       [&](auto& s) { return s.GetMaxOriginalMoveSpeed(a); }, {{ReadBufferCdb(0x0B, 4), {}}}},
      {"SetMediaOffsetsNoFlash", none, [](auto& s) { return s.SetMediaOffsetsNoFlash(1, 2, 3); },
       {{WriteBufferCdb(0x48, 6), {0, 1, 0, 2, 0, 3}}}},
      {"SetMediaOffsetsNoFlash on a software scanner", none,
       [](auto& s) {
         // A software scanner gets eight bytes instead of six, with the third offset repeated: -3
         // is FF FD and appears twice.
         s.SetNumericalAttribute(kAttrSoftwareScanner, 1, "software", 0, 0);
         return s.SetMediaOffsetsNoFlash(1, 2, -3);
       },
       {{WriteBufferCdb(0x48, 8), {0, 1, 0, 2, 0xFF, 0xFD, 0xFF, 0xFD}}}},
      {"GetStitchOffsets", [&](auto& f) { f.SetReadBufferData(0x01, stitch); },
       [&](auto& s) { return s.GetStitchOffsets(offsets, true); }, {{ReadBufferCdb(0x01, 17), {}}}},
      {"SetStitchOffsets", [&](auto& f) { f.SetReadBufferData(0x01, stitch); },
       [](auto& s) { return s.SetStitchOffsets({-1, 2, 99}, true); },
       {{ReadBufferCdb(0x01, 17), {}}, {WriteBufferCdb(0x01, 17), stitchWritten}}},
      {"GetColorSpaceMatrix", [&](auto& f) { f.SetReadBufferData(0x04, matrices); },
       [&](auto& s) { return s.GetColorSpaceMatrix(1, coefficients); },
       {{ReadBufferCdb(0x04, 18, 18), {}}}},
      {"ResetColorSpaceMatrix", [&](auto& f) { f.SetReadBufferData(0x04, matrices); },
       [](auto& s) { return s.ResetColorSpaceMatrix(); },
       {{ReadBufferCdb(0x04, 54), {}}, {WriteBufferCdb(0x07, 54), matrices}}},
      {"SetUse16BitFromScannerToSws on", none,
       [](auto& s) { return s.SetUse16BitFromScannerToSws(true); },
       {{WriteBufferCdb(0xEA, 6), {0, 0, 0x30, 0, 0x01, 0x10}}}},
      {"SetUse16BitFromScannerToSws off", none,
       [](auto& s) { return s.SetUse16BitFromScannerToSws(false); },
       {{WriteBufferCdb(0xEA, 6), {0, 0, 0x18, 0, 0x01, 0x08}}}},
      {"SetLightSource 1", none, [](auto& s) { return s.SetLightSource(1); },
       {{WriteBufferCdb(0xEB, 2), {0, 0x1A}}}},
      {"SetLightSource 2", none, [](auto& s) { return s.SetLightSource(2); },
       {{WriteBufferCdb(0xEB, 2), {0, 0x1B}}}},
      {"SetLightSource 3", none, [](auto& s) { return s.SetLightSource(3); },
       {{WriteBufferCdb(0xEB, 2), {0, 0x1A}}, {WriteBufferCdb(0xEB, 2), {0, 0x1B}}}},
      {"SetLightSource 4", none, [](auto& s) { return s.SetLightSource(4); }, {}},
      {"Setup16BitDuplicateFile", none,
       [](auto& s) { return s.Setup16BitDuplicateFile("ab", "c", true); },
       {{WriteBufferCdb(0xEB, 16),
         {0, 0x12, 0, 3, 'a', 'b', 0, 0, 0x19, 0, 2, 'c', 0, 0, 0x1E, 1}}}},
      {"LoadObject", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x10)); },
       [](auto& s) { return s.LoadObject(); },
       {{ReadCdb(0x80, 0, 255), {}}, {PositionCdb(1, 0), {}}, {kErrorLogCdb, {}}}},
      {"LoadObject while loading", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x21)); },
       [](auto& s) { return s.LoadObject(); }, {{ReadCdb(0x80, 0, 255), {}}}},
      {"UnloadObject", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x30)); },
       [](auto& s) { return s.UnloadObject(); },
       {{ReadCdb(0x80, 0, 255), {}}, {PositionCdb(0, 0), {}}, {kErrorLogCdb, {}}}},
      {"EjectObject", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x30)); },
       [](auto& s) { return s.EjectObject(0xFFFFFE); },
       {{ReadCdb(0x80, 0, 255), {}}, {PositionCdb(0, 0xFFFFFE), {}}, {kErrorLogCdb, {}}}},
      {"SetReadyMode", none, [](auto& s) { return s.SetReadyMode(); }, {{PositionCdb(4, 0), {}}, {kErrorLogCdb, {}}}},
      {"MoveToLine", none,
       [](auto& s) {
         // The line number is converted to a count at 1200 per inch: 300 * 1200 / 400 = 900.
         s.SetWindowParm(kWinResolutionY, 400);
         return s.MoveToLine(300);
       },
       {{PositionCdb(2, 900), {}}, {kErrorLogCdb, {}}}},
      {"SetAccountingPrintInfo", none, [](auto& s) { return s.SetAccountingPrintInfo("job"); }, {}},
      {"SetScanWindow", none,
       [](auto& s) {
         // The same buffer size that defaultWindow was built with, so the two blocks can match
         // byte for byte.
         s.SetWindowParm(kWinBufferSize, 0x100000);
         return s.SetScanWindow();
       },
       {{SetWindowCdb(83), defaultWindow}}},
      {"ApplySetWindowAndStartScan",
       [&](auto& f) {
         // Starting a scan reads the matrices and, at the end, the bytes per line, so both need an
         // answer. The expected order is matrices, window, black and white point, gamma, then the
         // start command, with the bytes per line read after the start.
         f.SetReadBufferData(0x04, matrices);
         f.SetReadData(0xFF, 2, Bytes(16, 0));
       },
       [](auto& s) { return s.ApplySetWindowAndStartScan(false); },
       {{ReadBufferCdb(0x04, 54), {}},
        {WriteBufferCdb(0x07, 54), matrices},
        {SetWindowCdb(83), defaultWindow},
        {SendCdb(0xFA, 2, 24), bwPoint},
        {SendCdb(0x03, 0, 768), linear},
        {{0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0}},
        {ReadCdb(0xFF, 2, 16), {}}}},
      {"DoAutoMove by command", [](auto& f) { f.SetReadData(0x80, 0, StatusWith(0x30)); },
       [](auto& s) {
         // Family 8 does not move the original by itself, so DoAutoMove has to read the status and
         // send the eject command, here with the largest count.
         s.SetNumericalAttribute(kAttrScannerFamily, 8, "family", 0, 0);
         s.SetAutoMove(kAutoMoveEject);
         return s.DoAutoMove();
       },
       {{ReadCdb(0x80, 0, 255), {}}, {PositionCdb(0, 0xFFFFFF), {}}, {kErrorLogCdb, {}}}},
      {"DoAutoMove by the scanner", none,
       [](auto& s) {
         // With family 7 and an 83-byte window the scanner makes the move itself from the window
         // parameter, so DoAutoMove has nothing to send.
         s.SetAutoMove(kAutoMoveEject);
         return s.DoAutoMove();
       },
       {}},
  };

  for (const Case& c : cases) {
    // No statement in this loop advances the clock, yet several rows expect a status READ of their
    // own. Fresh shared state and a fresh object keep a status cached in an earlier row from
    // answering instead.
    CScannerSharedState::Forget();
    Open();
    // The fake is the same object for all rows, so a row sets the answers it depends on itself.
    c.setup(fake);
    const std::size_t mark = CommandCount();
    const int result = c.run(*scanner);
    if (c.succeeds) {
      EXPECT_EQ(result, 0) << c.name;
    } else {
      EXPECT_NE(result, 0) << c.name;
    }
    ExpectSent(SentSince(mark), c.sent, c.name);
    // Destroying the object now means that whatever its destructor leaves in the shared state is
    // cleared by the next Forget.
    scanner.reset();
  }
}

// A status READ answered with these bytes, or refused with a CHECK CONDITION.
qx::testing::FakeReply DataReply(Bytes data) {
  return qx::testing::DataInReply(qx::testing::StatusBlock(), std::move(data));
}
qx::testing::FakeReply StatusReply(std::uint8_t media) { return DataReply(StatusWith(media)); }
qx::testing::FakeReply Refused() {
  // In SCSI terms sense key 5 is an illegal request and 24h with qualifier 0 an invalid field in
  // the command block: the scanner answered and declined, as opposed to a lost connection.
  return {qx::testing::Send(qx::testing::StatusBlock(2, 5, 0x2400))};
}

// Matches the operation code in byte 0 and the data type in byte 2. For a SET WINDOW block byte 2
// is zero, so those are counted with type 0.
std::size_t Count(const std::vector<Sent>& sent, std::uint8_t op, std::uint8_t type) {
  std::size_t n = 0;
  for (const Sent& s : sent) n += s.cdb[0] == op && s.cdb[2] == type ? 1 : 0;
  return n;
}

// The record, the predicates and the single-field getters share one cached status. The two marks
// in time, 99 ms and then 1 ms more, pin the limit exactly: at 99 the cached copy answers, at 100
// a new READ goes out.
TEST_F(GenericScannerTest, StatusIsReadOncePer100MillisecondsAndItsRecordTurnedToHostOrder) {
  Open();
  Bytes status = StatusWith(0x30);
  QX::PutBe32(&status[2], 0x01020304);
  QX::PutBe32(&status[56], 0xA0B0C0D0);
  status[96] = 7;
  fake.SetReadData(0x80, 0, status);
  const std::size_t mark = CommandCount();
  SCANNER_STATUS record{};
  ASSERT_EQ(scanner->GetStatus(record), 0);
  // The braces make a copy of the field, so EXPECT_EQ binds its reference to that copy and not to
  // a member of the record.
  EXPECT_EQ(std::uint32_t{record.PositionOfOriginal}, 0x01020304u);
  EXPECT_EQ(std::uint32_t{record.Value56}, 0xA0B0C0D0u);
  EXPECT_TRUE(scanner->IsOriginalPresent());
  EXPECT_EQ(scanner->GetCurrentLoadPosition(), 7);
  clock.Advance(99);
  std::uint32_t dword = 0;
  EXPECT_EQ(scanner->GetDwordInStatusField(2, dword), 0);
  EXPECT_EQ(dword, 0x01020304u);
  EXPECT_EQ(Count(SentSince(mark), 0x28, 0x80), 1u);
  clock.Advance(1);
  EXPECT_TRUE(scanner->IsReadyToEjectOrLoad());
  EXPECT_EQ(Count(SentSince(mark), 0x28, 0x80), 2u);
}

TEST_F(GenericScannerTest, MediaStatusPredicates) {
  struct Case {
    int media;  // -1: the READ fails
    bool present, loading, ejecting, ready;
  };
  // 0x23 counts as loading and ejecting at once, while 0x21 counts as neither, although
  // WaitForLoadToFinish keeps waiting on it. Just 0x10 and 0x30 are ready. A failed READ answers
  // false to all four questions.
  const Case cases[] = {
      {0x00, false, false, false, false}, {0x10, true, false, false, true},
      {0x11, true, false, false, false},  {0x20, true, true, false, false},
      {0x21, true, false, false, false},  {0x23, true, true, true, false},
      {0x30, true, false, false, true},   {-1, false, false, false, false},
  };
  Open();
  for (const Case& c : cases) {
    CScannerSharedState::Forget();
    // One reply for each of the four predicates. The clock moves 100 ms before each call so that
    // each does its own READ; a cached answer would leave a reply queued for the next case.
    for (int i = 0; i < 4; ++i) fake.Queue(c.media < 0 ? Refused() : StatusReply(c.media));
    clock.Advance(100);
    EXPECT_EQ(scanner->IsOriginalPresent(), c.present) << c.media;
    clock.Advance(100);
    EXPECT_EQ(scanner->IsLoading(), c.loading) << c.media;
    clock.Advance(100);
    EXPECT_EQ(scanner->IsEjecting(), c.ejecting) << c.media;
    clock.Advance(100);
    EXPECT_EQ(scanner->IsReadyToEjectOrLoad(), c.ready) << c.media;
  }
}

// The start values differ from the failure values, so the test can tell a cleared output from one
// left alone: the byte becomes 0 and the flag false, but the media status keeps its 0x77.
TEST_F(GenericScannerTest, FailedStatusGettersAnswerTheirFailureValues) {
  Open();  // no status set: every status READ is refused
  std::uint8_t byte = 9;
  bool extended = true;
  MediaStatusType media = 0x77;
  EXPECT_NE(scanner->GetByteInStatusField(7, byte), 0);
  EXPECT_EQ(byte, 0);
  EXPECT_NE(scanner->IsPaperGuideInExtThicknessPosition(extended), 0);
  EXPECT_FALSE(extended);
  EXPECT_NE(scanner->GetMediaStatus(media), 0);
  EXPECT_EQ(media, 0x77);
  EXPECT_EQ(scanner->GetCurrentLoadPosition(), -1);
  EXPECT_EQ(scanner->GetPaperSensorInfo(), (std::vector<int>{0, 0, 0, 0}));
  // An offset beyond the status block throws, whereas a refused READ is reported through the
  // return value.
  EXPECT_THROW(scanner->GetByteInStatusField(256, byte), std::out_of_range);
}

TEST_F(GenericScannerTest, PaperSensorsComeFromTheFourWordsOrElseFromTheTwoOlderFields) {
  struct Case {
    std::uint32_t words[4];
    std::vector<int> want;
  };
  // One nonzero word is enough to choose the four words, so {0, 0, 0, 5} is returned with its
  // zeros. The older fields are used when all four are zero.
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
      {{0, 0, 0, 5}, {0, 0, 0, 5}},
      // No sensor words: the value at 70 and the value at 51 each keep an element.
      {{0, 0, 0, 0}, {0, 0, 700, 510}},
  };
  Open();
  for (const Case& c : cases) {
    // Without this step the status cached in the previous case would still be served and the new
    // bytes not read.
    clock.Advance(100);
    Bytes status = StatusWith(0x30);
    // Both older fields are filled in each case, so the first two also show that they are ignored
    // while the words hold a value.
    QX::PutBe32(&status[51], 510);
    QX::PutBe32(&status[70], 700);
    for (int i = 0; i < 4; ++i) QX::PutBe32(&status[80 + 4 * i], c.words[i]);
    // Bit 3 of byte 6 is what IsPaperGuideInExtThicknessPosition reports.
    status[6] = 0x08;
    fake.SetReadData(0x80, 0, status);
    EXPECT_EQ(scanner->GetPaperSensorInfo(), c.want);
    bool extended = false;
    EXPECT_EQ(scanner->IsPaperGuideInExtThicknessPosition(extended), 0);
    EXPECT_TRUE(extended);
  }
}

TEST_F(GenericScannerTest, StatisticsBytesPerLineAndLimitsAreReadBigEndian) {
  Open();
  Bytes statistics(121, 0);
  statistics[0] = 121;
  QX::PutBe32(&statistics[1], 4242);
  statistics[37] = 0x01;
  statistics[38] = 0x02;
  fake.SetReadData(0x82, 0, statistics);
  // One 16-bit number per camera, added up: 256 + 512 + 16 = 784 for the three cameras.
  fake.SetReadData(0xFF, 2, {0x01, 0x00, 0x02, 0x00, 0x00, 0x10});
  // Signed 32-bit limits, the lower one first; -20 travels as FF FF FF EC and has to come back
  // negative.
  Bytes limits = Be32(static_cast<std::uint32_t>(-20));
  const Bytes max = Be32(30);
  limits.insert(limits.end(), max.begin(), max.end());
  fake.SetReadData(0xFF, 1, limits);
  SCANNER_STATISTICS s{};
  ASSERT_EQ(scanner->GetStatistics(s), 0);
  EXPECT_EQ(std::uint32_t{s.NumberOfScans}, 4242u);
  EXPECT_EQ(std::uint16_t{s.NumberOfFlashWrites}, 0x0102);
  int bytes = 0, low = 0, high = 0;
  ASSERT_EQ(scanner->GetBytesPerLine(bytes), 0);
  EXPECT_EQ(bytes, 0x100 + 0x200 + 0x10);
  ASSERT_EQ(scanner->GetStitchLimits(low, high), 0);
  EXPECT_EQ(low, -20);
  EXPECT_EQ(high, 30);
}

// The camera count decides how many offsets and how many bytes per line there are, so a count of
// 0, -1 or 256 must throw before a transfer is set up. The unchanged command count shows that
// nothing reached the scanner.
TEST_F(GenericScannerTest, ABadCameraCountStopsTheStitchOperationsBeforeAnyCommand) {
  for (int cameras : {0, -1, 256}) {
    Open();
    scanner->SetNumericalAttribute(kAttrNumberOfCameras, cameras, "cameras", 0, 0);
    const std::size_t mark = CommandCount();
    std::vector<std::int8_t> offsets;
    int bytes = 0;
    EXPECT_THROW(scanner->GetStitchOffsets(offsets, true), std::length_error) << cameras;
    EXPECT_THROW(scanner->SetStitchOffsets({1, 2}, true), std::length_error) << cameras;
    EXPECT_THROW(scanner->GetBytesPerLine(bytes), std::length_error) << cameras;
    EXPECT_EQ(CommandCount(), mark);
  }
  Open();  // 3 cameras: two seams
  EXPECT_THROW(scanner->SetStitchOffsets({1}, true), std::length_error);
}

// The second set sits at bytes 15 and 16 of the 17-byte block, while the first starts at byte 0.
// Setting one set reads the whole block and writes it back, so the other bytes have to survive; -3
// and -4 become FD and FC.
TEST_F(GenericScannerTest, StitchOffsetsOfSetBKeepTheRestAndAFailedReadWritesNothing) {
  Open();
  Bytes stitch(17);
  for (int i = 0; i < 17; ++i) stitch[i] = static_cast<std::uint8_t>(i);
  fake.SetReadBufferData(0x01, stitch);
  std::vector<std::int8_t> offsets;
  ASSERT_EQ(scanner->GetStitchOffsets(offsets, false), 0);
  EXPECT_EQ(offsets, (std::vector<std::int8_t>{15, 16}));
  std::size_t mark = CommandCount();
  ASSERT_EQ(scanner->SetStitchOffsets({-3, -4}, false), 0);
  Bytes written = stitch;
  written[15] = 0xFD;
  written[16] = 0xFC;
  ExpectSent(SentSince(mark), {{ReadBufferCdb(0x01, 17), {}}, {WriteBufferCdb(0x01, 17), written}},
             "set B");
  mark = CommandCount();
  // The queued refusal is served ahead of the stored buffer answer and hits the READ. Exactly one
  // more command means no WRITE BUFFER followed, so the scanner's offsets are not overwritten with
  // unread data.
  fake.Queue(Refused());
  EXPECT_NE(scanner->SetStitchOffsets({-3, -4}, true), 0);
  EXPECT_EQ(CommandCount(), mark + 1);
}

// On failure these getters set their outputs to zero, apart from GetPaperLoadMethod, which leaves
// both of its outputs as the caller had them.
TEST_F(GenericScannerTest, FailedBufferGettersWriteTheirDocumentedOutputs) {
  Open();  // no buffer data: every READ BUFFER is refused
  int value = 5, method = 5, speed = 5, pm = 7, pv = 8;
  std::int16_t coefficients[9];
  // Filled with a nonzero value so that checking the last coefficient shows the clearing reached
  // the end of the array.
  std::fill(std::begin(coefficients), std::end(coefficients), 3);
  EXPECT_NE(scanner->GetVerticalAdjustment(value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_NE(scanner->GetPaperHandlingMethod(method), 0);
  EXPECT_EQ(method, 0);
  EXPECT_NE(scanner->GetMaxOriginalMoveSpeed(speed), 0);
  EXPECT_EQ(speed, 0);
  EXPECT_NE(scanner->GetColorSpaceMatrix(2, coefficients), 0);
  EXPECT_EQ(coefficients[8], 0);
  EXPECT_NE(scanner->GetPaperLoadMethod(pm, pv), 0);
  EXPECT_EQ(pm, 7);
  EXPECT_EQ(pv, 8);
  fake.SetReadBufferData(0x0B, Be32(3599));
  // The value comes first and the method second. The getter hands on 150 as it is; the limit of
  // 100 applies when setting.
  fake.SetReadBufferData(0x02, {150, 2});
  EXPECT_EQ(scanner->GetMaxOriginalMoveSpeed(speed), 0);
  // 3599 / 1200 is cut to 2, not rounded to 3.
  EXPECT_EQ(speed, 2);
  // The refused call earlier must not have filled the cache: the first call after this mark still
  // has to ask the scanner.
  const std::size_t mark = CommandCount();
  EXPECT_EQ(scanner->GetPaperLoadMethod(pm, pv), 0);
  EXPECT_EQ(scanner->GetPaperLoadMethod(pm, pv), 0);
  EXPECT_EQ(pm, 2);
  EXPECT_EQ(pv, 150);
  EXPECT_EQ(CommandCount(), mark + 1);  // the second answer came from the cache
}

// Follows the batch state through a whole batch: 1 once batch mode is on but no scan has been
// counted, 2 after the first scan has set the batch bit, 0 when switched off. In state 2 the
// settings are held back, and leaving batch mode makes them go out again.
TEST_F(GenericScannerTest, BatchModeSendsTheSettingsOnlyWithTheFirstScan) {
  Open();
  fake.SetReadBufferData(0x04, Bytes(54, 0));
  // IncrementScanCount reads this register before setting the batch bit, so it needs an answer.
  fake.SetReadData(0x84, 0, {0, 0, 0, 0});
  ASSERT_EQ(scanner->SetBatchMode(true), 0);
  EXPECT_EQ(scanner->GetBatchState(), 1);
  ASSERT_EQ(scanner->ApplyAllScanParms(), 0);
  ASSERT_EQ(scanner->IncrementScanCount(), 0);
  EXPECT_EQ(scanner->GetBatchState(), 2);
  std::size_t mark = CommandCount();
  ASSERT_EQ(scanner->ApplyAllScanParms(), 0);
  ASSERT_EQ(scanner->IncrementScanCount(), 0);
  EXPECT_EQ(CommandCount(), mark);  // the second scan sends no window, point, matrix or gamma
  EXPECT_EQ(scanner->GetScanCount(), 2);
  // The register now shows the batch bit set, as it would after the first scan, so that switching
  // off has a bit to clear.
  fake.SetReadData(0x84, 0, {1, 0, 0, 0});
  ASSERT_EQ(scanner->SetBatchMode(false), 0);
  EXPECT_EQ(scanner->GetBatchState(), 0);
  mark = CommandCount();
  ASSERT_EQ(scanner->ApplyAllScanParms(), 0);
  EXPECT_EQ(Count(SentSince(mark), 0x24, 0), 1u);
}

// The state must move to 2 after the scanner has accepted the bit, not before. Had it moved on the
// refused SEND, the window would be held back although the scanner is not in batch mode.
TEST_F(GenericScannerTest, ABatchBitTheScannerRefusedLeavesTheSettingsToBeSent) {
  Open();
  fake.SetReadData(0x84, 0, {0, 0, 0, 0});
  ASSERT_EQ(scanner->SetBatchMode(true), 0);
  // Queued replies are used in order and before stored answers, so these two meet the READ and the
  // SEND of a single IncrementScanCount call.
  fake.Queue(DataReply({0, 0, 0, 0}));  // the READ of the register
  fake.Queue(Refused());                // the SEND of the batch bit
  EXPECT_NE(scanner->IncrementScanCount(), 0);
  EXPECT_EQ(scanner->GetBatchState(), 1);
  const std::size_t mark = CommandCount();
  ASSERT_EQ(scanner->SetScanWindow(), 0);
  EXPECT_EQ(Count(SentSince(mark), 0x24, 0), 1u);
  ASSERT_EQ(scanner->IncrementScanCount(), 0);  // tried again with the next scan
  EXPECT_EQ(scanner->GetBatchState(), 2);
}

// A refused READ of the register throws, unlike the refused SEND in the previous test, which
// returns an error code.
TEST_F(GenericScannerTest, AnUnreadableBatchRegisterThrowsAndBatchModeNeedsTheAttribute) {
  Open();
  ASSERT_EQ(scanner->SetBatchMode(true), 0);
  fake.Queue(Refused());
  // What is thrown is a plain C string and not a std::exception, so it has to be caught by that
  // type to compare its text.
  try {
    scanner->IncrementScanCount();
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Failed to set Batch mode");
  }
  Open();
  // Without the attribute the request still returns 0 but the state stays 0, so a caller cannot
  // tell from the result whether batch mode is on.
  scanner->SetNumericalAttribute(kAttrFastBatchMode, 0, "batch", 0, 0);
  EXPECT_EQ(scanner->SetBatchMode(true), 0);
  EXPECT_EQ(scanner->GetBatchState(), 0);
}

TEST_F(GenericScannerTest, ScanModeSetsTheWindowParametersAndKeepsTheColourComposition) {
  Open();
  scanner->SetScanMode(kScanModeGray8);
  EXPECT_EQ(scanner->GetWindowParm(kWinImageComposition), 2);
  EXPECT_EQ(scanner->GetWindowParm(kWinBitsPerPixel), 8);
  scanner->SetScanMode(kScanModeColor24);
  EXPECT_EQ(scanner->GetWindowParm(kWinColourComposition), 4);
  EXPECT_EQ(scanner->GetWindowParm(kWinBitsPerPixel), 24);
  // Going back to gray leaves the colour composition at 4, the value set by the colour mode.
  scanner->SetScanMode(kScanModeGray8);
  EXPECT_EQ(scanner->GetWindowParm(kWinColourComposition), 4);
  // A mode without window settings of its own is stored and reported back, while the window keeps
  // the values of the gray mode before it.
  scanner->SetScanMode(0x200);
  EXPECT_EQ(scanner->GetScanMode(), 0x200);
  EXPECT_EQ(scanner->GetWindowParm(kWinImageComposition), 2);
}

TEST_F(GenericScannerTest, BlackAndWhitePointPausesOnlyAHardwareScanner) {
  for (int software : {0, 1}) {
    Config config;
    config.software = static_cast<std::uint8_t>(software);
    Open(config);
    // The fake clock adds up sleeps over the whole test, so each pass measures the difference.
    const std::int64_t before = clock.SleptMs();
    ASSERT_EQ(scanner->ApplyBWPoint(), 0);
    EXPECT_EQ(clock.SleptMs() - before, software ? 0 : 100);
  }
}

// The three tables go out in one SEND in the order red, green, blue. Only green was set, so red
// and blue must both equal the default linear curve stretched to 1024 entries, and 3 * 1024 = 3072
// bytes are sent.
TEST_F(GenericScannerTest, GammaCurvesAreExpandedToTheScannersSizeAndSentTogether) {
  Config config;
  config.gammaSize = 1024;
  Open(config);
  std::uint8_t curve[256];
  // A falling curve differs from the rising default, so a table in the wrong place would be
  // noticed.
  for (int i = 0; i < 256; ++i) curve[i] = static_cast<std::uint8_t>(255 - i);
  scanner->SetGammaCurve(curve, 'g', 256);
  scanner->SetGammaCurve(curve, 'x', 256);  // no such channel: nothing
  const std::size_t mark = CommandCount();
  ASSERT_EQ(scanner->ApplyGammaCurve(), 0);
  const auto sent = SentSince(mark);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0].cdb), Hex(SendCdb(0x03, 0, 3072)));
  ASSERT_EQ(sent[0].data.size(), 3072u);
  CGammaTable linear;
  std::vector<std::uint8_t> red(1024), green(1024);
  linear.GetGammaTable(red.data(), 1024);
  CGammaTable::RescaleGammaTable(curve, 256, green.data(), 1024);
  EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 1024), red);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 1024, sent[0].data.begin() + 2048), green);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 2048, sent[0].data.end()), red);

  // Three tables of 65536 entries make 196608 bytes, more than the 16-bit length in the SEND block
  // can state, so the call must throw.
  scanner->SetNumericalAttribute(kAttrSizeOfGammaTable, 0x10000, "gamma", 0, 0);
  EXPECT_THROW(scanner->ApplyGammaCurve(), std::length_error);
}

TEST_F(GenericScannerTest, MotorCommandsHoldTheReservationUntilGoStop) {
  Open();
  ASSERT_EQ(scanner->MoveOriginal("go forward"), 0);
  EXPECT_TRUE(scanner->IsUnitReserved());
  EXPECT_TRUE(CScannerSharedState::MotorReserved(kHandle));
  EXPECT_FALSE(CScannerSharedState::MotorReserved(3));  // another scanner is not reserved
  // A stop the scanner refused may have left the motor running, so the reservation has to stay
  // until a later stop succeeds.
  fake.Queue(Refused());
  EXPECT_NE(scanner->MoveOriginal("go stop"), 0);
  EXPECT_TRUE(CScannerSharedState::MotorReserved(kHandle));
  ASSERT_EQ(scanner->MoveOriginal("go stop"), 0);
  EXPECT_FALSE(CScannerSharedState::MotorReserved(kHandle));
  EXPECT_FALSE(scanner->IsUnitReserved());
}

TEST_F(GenericScannerTest, AutomaticMoveIsTheScannersOwnOnlyWithAFullWindowBlock) {
  struct Case {
    std::uint8_t windowSize;
    std::uint8_t family;
    bool supported;
  };
  // Both conditions are needed: 82 bytes is one short of a full block, and families 8 and 9 fail
  // even with all 83.
  const Case cases[] = {{83, 7, true}, {82, 7, false}, {83, 8, false}, {83, 9, false}};
  for (const Case& c : cases) {
    Config config;
    config.windowSize = c.windowSize;
    config.family = c.family;
    Open(config);
    EXPECT_EQ(scanner->SupportsAutoMove(), c.supported) << int{c.windowSize} << int{c.family};
    scanner->SetAutoMove(kAutoMoveLoad);
    if (c.supported) {
      EXPECT_EQ(scanner->GetWindowParm(kWinAutoMove), kAutoMoveLoad);
    }
  }
  // The named initialiser leaves the other settings at their defaults. An 80-byte window rules out
  // the scanner's own move, so DoAutoMove has to act on the value 7 itself and refuses it.
  Open(Config{.windowSize = 80});
  scanner->SetAutoMove(7);
  // The code has its top bit set and is negative as an int, hence the comparison as unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>(scanner->DoAutoMove()), 0x843B0045u);
}

// The resolution is the divisor when a line is turned into a position, so zero has to be refused
// before the calculation and before a command is sent.
TEST_F(GenericScannerTest, MoveToLineWithoutAResolutionIsRefused) {
  Open();
  scanner->SetWindowParm(kWinResolutionY, 0);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(static_cast<std::uint32_t>(scanner->MoveToLine(10)), 0x843B004Cu);
  EXPECT_EQ(CommandCount(), mark);
}

// ---------------------------------------------------------------- waits

enum class Wait { kMove, kEject, kLoad, kUnload };

// Lets the table and the stop test choose a wait by value. The return after the switch covers a
// value outside the four enumerators.
bool RunWait(CGenericScanner& s, Wait w) {
  switch (w) {
    case Wait::kMove: return s.WaitForMoveToFinish();
    case Wait::kEject: return s.WaitForEjectToFinish();
    case Wait::kLoad: return s.WaitForLoadToFinish();
    case Wait::kUnload: return s.WaitForUnloadToFinish();
  }
  return false;
}

TEST_F(GenericScannerTest, WaitsFollowTheMediaStatusUntilTheMovementEnds) {
  constexpr int kFail = -1;
  struct Case {
    Wait wait;
    std::vector<int> statuses;  // one per status READ; the last one stays
    bool result;
    // An exact count: one READ too few or too many means the wait ended at the wrong status.
    std::size_t reads;
  };
  // The waits differ in how they take a failed READ. After movement was seen, WaitForMoveToFinish
  // counts it as finished, while WaitForUnloadToFinish reports failure; a failure on the very
  // first pass of a move is passed over once. In the longest row 0x12, 0x21 and 0xFF each keep the
  // move wait going and 0x30 ends it with true on the fourth READ.
  const Case cases[] = {
      {Wait::kMove, {0x00}, false, 1},
      {Wait::kMove, {0x13}, false, 1},
      {Wait::kMove, {0x12, 0x21, 0xFF, 0x30}, true, 4},
      {Wait::kMove, {0x12, kFail}, true, 2},
      {Wait::kMove, {kFail, 0x11}, true, 2},
      {Wait::kEject, {0x20}, false, 1},
      {Wait::kEject, {0x23, 0x22, 0x10}, true, 3},
      {Wait::kEject, {0x23, 0x11}, false, 2},  // an unknown status after the first pass
      {Wait::kEject, {0x11, 0x30}, true, 2},   // an unknown status on the first pass: once more
      {Wait::kEject, {0x11, 0x11}, false, 2},
      {Wait::kEject, {kFail, kFail}, false, 2},
      {Wait::kLoad, {0x23}, false, 1},
      {Wait::kLoad, {0x20, 0x21, 0x30}, true, 3},
      {Wait::kLoad, {0x10, 0x10}, false, 2},
      {Wait::kUnload, {0x20}, false, 1},
      {Wait::kUnload, {0x21, 0x22, 0x10}, true, 3},
      {Wait::kUnload, {0x21, kFail}, false, 2},
  };
  int index = 0;
  for (const Case& c : cases) {
    Open();
    for (int st : c.statuses) fake.Queue(st == kFail ? Refused() : StatusReply(static_cast<std::uint8_t>(st)));
    const int last = c.statuses.back();
    // Storing the last status as the standing answer means a wait that reads too often gets the
    // same status again, and the read count then shows it. Each row expects as many READs as it
    // queues, so no reply is left for the next one.
    if (last != kFail) fake.SetReadData(0x80, 0, StatusWith(static_cast<std::uint8_t>(last)));
    const std::size_t mark = CommandCount();
    EXPECT_EQ(RunWait(*scanner, c.wait), c.result) << "case " << index;
    EXPECT_EQ(Count(SentSince(mark), 0x28, 0x80), c.reads) << "case " << index;
    // Moves past the 100 ms life of a cached status, since this loop does not call Forget between
    // cases.
    clock.Advance(1000);
    ++index;
  }
}

// The status stays at loading, so the limit is the one thing that can end this wait. It must
// return false within 10 ms of the 2000 set.
TEST_F(GenericScannerTest, AWaitEndsAtItsLimit) {
  Open();
  fake.SetReadData(0x80, 0, StatusWith(0x21));  // loading for ever
  scanner->SetWaitLimitMs(2000);
  const std::int64_t start = clock.NowMs();
  EXPECT_FALSE(scanner->WaitForLoadToFinish());
  EXPECT_GE(clock.NowMs() - start, 1990);
  EXPECT_LE(clock.NowMs() - start, 2010);
}

// A clock that asks the scanner to stop on its n-th sleep.
class StoppingClock final : public QX::IClock {
 public:
  StoppingClock(qx::testing::FakeClock& time, int stopAt) : m_time(time), m_stopAt(stopAt) {}
  std::int64_t NowMs() override { return m_time.NowMs(); }
  // The request is made before the time passes, so the wait finds it when it wakes from that
  // sleep. The count is compared for equality, so the stop is requested once.
  void SleepMs(std::int64_t ms) override {
    if (++m_sleeps == m_stopAt && m_scanner != nullptr) m_scanner->RequestStop();
    m_time.SleepMs(ms);
  }
  // Not owned, and set after construction: the scanner needs the clock in its constructor, so the
  // clock has to exist first. Until it is set, sleeps just pass through.
  CGenericScanner* m_scanner = nullptr;

 private:
  // The fixture's clock, shared so that the test can measure the elapsed time on it.
  qx::testing::FakeClock& m_time;
  int m_stopAt;
  int m_sleeps = 0;
};

TEST_F(GenericScannerTest, AStopRequestEndsEveryWait) {
  DescribeScanner(fake, Config{});
  fake.SetReadData(0x80, 0, StatusWith(0x22));  // moving for ever
  for (Wait w : {Wait::kMove, Wait::kEject, Wait::kLoad, Wait::kUnload}) {
    CScannerSharedState::Forget();
    // Built here rather than through Open because the object has to run on this clock. It is
    // declared before the scanner, so it is destroyed after it.
    StoppingClock stopping(clock, 5);
    CGenericScanner s(kHandle, "fake", stopping);
    stopping.m_scanner = &s;
    const std::int64_t start = clock.NowMs();
    EXPECT_FALSE(RunWait(s, w));
    // The stop comes on the fifth sleep, and 60 ms leaves room for just a few short sleeps, so a
    // wait that ran on to its time limit would fail here.
    EXPECT_LE(clock.NowMs() - start, 60);
    s.ClearStopRequest();
  }
}

}  // namespace
}  // namespace nsTAVI
