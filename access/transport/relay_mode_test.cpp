#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/transport/linux_scanner.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"
#include "testing/temp_dir.h"

// Relay mode against the fake scanner connecting in: the "KCLOUD" tag, the inquiry,
// special-flash and status caches, the special-flash cache file and the invalidations.

namespace {

using qx::testing::Bytes;
using qx::testing::FakeClock;
using qx::testing::FakeNetworkScanner;
using qx::testing::NetworkCallbacks;
using qx::testing::PatternBytes;
using qx::testing::PushSupportPage;
using qx::testing::ReceivedCommand;
using qx::testing::ScopedTransportClock;
using qx::testing::Send;
using qx::testing::Stall;
using qx::testing::TempDir;

constexpr char kSerial[] = "SN0123456789";      // 12 characters at byte 129 of page 0xC0
constexpr char kModel[] = "MODEL-WIDE-44-2026";  // 18 characters at byte 100 of page 0xC7

// Copies at most 12 characters, so a full serial ends at the page's last byte (129 + 12 = 141). A
// shorter one leaves zero bytes behind it.
Bytes PageC0(const char* serial) {
  Bytes page(141, 0);
  page[1] = 0xC0;
  std::memcpy(page.data() + 129, serial, std::min<std::size_t>(12, std::strlen(serial)));
  return page;
}

// Bytes 52 to 83 hold 32 rising values that start at the stamp, so the stamps 0x10 and 0x20 differ
// at each position. The cache file is expected to carry this range.
Bytes PageC6(std::uint8_t stamp) {
  Bytes page(255, 0);
  page[1] = 0xC6;
  for (int i = 0; i < 32; ++i) page[52 + i] = static_cast<std::uint8_t>(stamp + i);
  return page;
}

// Bytes 0, 1 and 68 are set over the pattern, so size must be at least 69. With byte 0 at 2
// instead of 4, a later test expects the status to be read from the device each time.
Bytes GoodStatus(std::size_t size = 120) {
  Bytes status = PatternBytes(size, 40);
  status[0] = 4;
  status[1] = 0x31;
  status[68] = 1;
  return status;
}

// File k is 10 + 3k bytes long, from 10 up to 55, so the lengths all differ and a mix-up of files
// shows in the length table.
std::vector<Bytes> FlashFiles() {
  std::vector<Bytes> files;
  for (int k = 0; k < 16; ++k) files.push_back(PatternBytes(10 + 3 * k, static_cast<std::uint8_t>(k)));
  return files;
}

// Another host on the network: a connection from 127.0.0.2 to the host's port on
// 127.0.0.1, tried until the host listens there (within 10 s); -1 when it never did.
int ConnectFromAnotherHost(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, since a socket whose connect failed cannot be relied on for
    // another try.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding first fixes the source address that the host sees; the zero port in `from` lets the
    // kernel choose one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      return fd;
    }
    ::close(fd);
    // The pause is short so that this peer gets in soon after the host starts to listen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Ties one scanner to one fake on the same port. SetUp leaves the scanner closed, and each test
// calls Open itself once the fake holds the data it needs.
class RelayModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pair is needed because images arrive on port + 1, next to the command port.
    port = FakeNetworkScanner::FreePortPair();
    ASSERT_NE(port, 0);
    LinuxScanner::SetRelayListenAddress("127.0.0.1");
    LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), port, "CLOUD"));
    scanner = std::make_unique<LinuxScanner>();
    // The inquiry data: standard inquiry, page 0x00 listing 0x00, 0xC0, 0xC1, then
    // those pages' blocks.
    inquiry = Bytes(5120, 0);
    // The buffer is made of 256-byte blocks: block 0 is the standard inquiry, block 1 the page
    // list, and list entry i has its data at 256 * (i + 1). So 0xC0, entry 1, lies at 512 and
    // 0xC1, entry 2, at 768.
    const Bytes standard = PatternBytes(256, 3);
    std::copy(standard.begin(), standard.end(), inquiry.begin());
    inquiry[256 + 3] = 3;
    inquiry[256 + 4] = 0x00;
    inquiry[256 + 5] = 0xC0;
    inquiry[256 + 6] = 0xC1;
    const Bytes c0 = PageC0(kSerial);
    std::copy(c0.begin(), c0.end(), inquiry.begin() + 512);
    const Bytes c1 = PushSupportPage(false);
    std::copy(c1.begin(), c1.end(), inquiry.begin() + 768);
    inquiry[768 + 50] = 0x5A;  // marks the cached block
    fake = std::make_unique<FakeNetworkScanner>(port);
    fake->SetReadBufferData(0x11, inquiry);
    fake->SetInquiryPage(0xC0, c0);
    // Set without the mark at byte 50, unlike the copy in the inquiry buffer.
    fake->SetInquiryPage(0xC1, PushSupportPage(false));
    fake->SetInquiryPage(0xC5, PatternBytes(60, 0xC5));
    fake->SetInquiryPage(0xC6, PageC6(0x10));
    // The model fills the page to its end (100 + 18 = 118), with no terminating zero after it.
    Bytes c7(118, 0);
    std::memcpy(c7.data() + 100, kModel, 18);
    fake->SetInquiryPage(0xC7, c7);
    fake->SetSpecialFlash(FlashFiles());
    fake->SetReadData(0x80, 0, GoodStatus());
  }
  void TearDown() override {
    // A test may have closed the handle already or failed to open one; -1 means there is nothing
    // to close.
    if (LinuxScanner::CurrentHandle() != -1) {
      scanner->scanCloseScanner(LinuxScanner::CurrentHandle());
    }
    // The scanner goes first, so its destructor runs while the fake, if the test still has one, is
    // there.
    scanner.reset();
    fake.reset();
    // The address is static and would otherwise carry over to whatever runs next in this process.
    LinuxScanner::SetRelayListenAddress("0.0.0.0");
  }
  // A failed ASSERT returns from this helper only; the test body that called it goes on.
  void Open() { ASSERT_EQ(scanner->scanOpenScanner(2), 0); }
  void Reopen() {
    ASSERT_EQ(scanner->scanCloseScanner(2), 0);
    Open();
  }
  // Counts over all that the current fake has recorded, the commands of the open included. With
  // byte at -1 only the opcode is compared; Count(0x28, 2, 0xB0) counts the READ commands with
  // 0xB0 in byte 2.
  std::size_t Count(std::uint8_t opcode, int byte = -1, std::uint8_t value = 0) {
    std::size_t n = 0;
    for (const ReceivedCommand& c : fake->Commands()) {
      if (c.cdb[0] == opcode && (byte < 0 || c.cdb[static_cast<std::size_t>(byte)] == value)) ++n;
    }
    return n;
  }
  // The serial comes from page 0xC0 and the model from page 0xC7, so a change to either gives
  // another file.
  std::string FlashFile() const {
    return dir.File(std::string(kSerial) + "-" + kModel + ".spcflsh");
  }

  // Declared first and so destroyed last: the folder outlives the scanner that writes into it.
  TempDir dir;
  std::uint16_t port = 0;
  // Tests patch this copy, hand it to the fake again, and also use it as the expected bytes.
  Bytes inquiry;
  // Resetting this pointer in the middle of a test is how the relay's connection is dropped.
  std::unique_ptr<FakeNetworkScanner> fake;
  std::unique_ptr<LinuxScanner> scanner;
};

TEST_F(RelayModeTest, AcceptsTheRelayAndTagsEveryBlock) {
  Open();
  EXPECT_TRUE(LinuxScanner::RelayMode());
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  const auto commands = fake->Commands();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(commands.empty());
  for (const ReceivedCommand& c : commands) {
    // The tag takes bytes 10 to 15, the last six of the 16-byte command block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.cdb.data()) + 10, 6), "KCLOUD");
  }
  EXPECT_EQ(Count(0x3C, 2, 0x11), 1u);  // the inquiry data, once
}

TEST_F(RelayModeTest, AnswersListedPagesFromTheCacheAndAsksForOthers) {
  Open();
  // Page 0xC1 of the open came from block 3.
  EXPECT_EQ(Count(0x12, 2, 0xC1), 0u);
  Bytes page(94);
  // The comparison includes the 0x5A at byte 50, so the bytes must match the cached block, and the
  // count of 0xC1 inquiries stays at 0.
  ASSERT_EQ(scanner->scanInquiryPage(2, page.data(), 94, 0xC1), 0);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), inquiry.begin() + 768));
  EXPECT_EQ(Count(0x12, 2, 0xC1), 0u);
  Bytes other(60);
  ASSERT_EQ(scanner->scanInquiryPage(2, other.data(), 60, 0xC5), 0);
  EXPECT_EQ(other, PatternBytes(60, 0xC5));
  EXPECT_EQ(Count(0x12, 2, 0xC5), 1u);
  Bytes standard(36);
  // Comparing the total shows that no command of any kind was sent, not just no INQUIRY.
  const std::size_t before = fake->Commands().size();
  ASSERT_EQ(scanner->scanInquiry(2, standard.data(), 36), 0);
  EXPECT_TRUE(std::equal(standard.begin(), standard.end(), inquiry.begin()));
  EXPECT_EQ(fake->Commands().size(), before);
}

TEST_F(RelayModeTest, APageListedPastTheCacheIsAskedFromTheScanner) {
  // Entry 22 maps to offset 256 * 23 = 5888, while the 5120 bytes end with block 19. Being listed
  // is not enough; the block must also fit.
  inquiry[256 + 3] = 25;
  for (int i = 0; i < 25; ++i) inquiry[256 + 4 + i] = static_cast<std::uint8_t>(0x80 + i);
  inquiry[256 + 4 + 22] = 0xC1;  // block 23 would lie past the 5120 bytes
  fake->SetReadBufferData(0x11, inquiry);
  Open();
  EXPECT_EQ(Count(0x12, 2, 0xC1), 1u);
}

TEST_F(RelayModeTest, WritesTheSpecialFlashFileAndReusesItByTimeStamp) {
  Open();
  EXPECT_EQ(Count(0x28, 2, 0xB0), 1u);
  struct stat info {};
  // lstat looks at the entry itself, so a link at this name would not pass for its target.
  ASSERT_EQ(::lstat(FlashFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = TempDir::Read(FlashFile());
  // Expected layout: 16 little-endian lengths (64 bytes), the 32 stamp bytes, then each file
  // behind its own length again. The files add up to 520 bytes, so the whole is 64 + 32 + 16 * 4 +
  // 520 = 680.
  Bytes expected;
  const auto files = FlashFiles();
  for (const Bytes& f : files) {
    const auto n = static_cast<std::uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  const Bytes stamp = PageC6(0x10);
  expected.insert(expected.end(), stamp.begin() + 52, stamp.begin() + 84);
  for (const Bytes& f : files) {
    const auto n = static_cast<std::uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(Bytes(content.begin(), content.end()), expected);

  Reopen();  // same time stamp: the file serves
  EXPECT_EQ(Count(0x28, 2, 0xB0), 1u);
  Bytes data(5);
  // The low digit of 0xB2 picks file 2; the last two arguments are the offset, 3, and the length,
  // 5.
  ASSERT_EQ(scanner->scanReadBuffer(2, data.data(), 1, 0xB2, 3, 5), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), files[2].begin() + 3));

  // Serial and model stay the same, and with them the file name, so only the differing stamp can
  // cause the second read.
  fake->SetInquiryPage(0xC6, PageC6(0x20));  // another scanner's special flash
  Reopen();
  EXPECT_EQ(Count(0x28, 2, 0xB0), 2u);
}

TEST_F(RelayModeTest, FileNameFromInquiryBytesStaysInTheTraceFolder) {
  // Exactly 12 characters, so the page holds it whole. Each slash is expected to become an
  // underscore while the dots stay, which leaves a single name without folders.
  const Bytes hostile = PageC0("../../x/evil");
  std::copy(hostile.begin(), hostile.end(), inquiry.begin() + 512);
  fake->SetReadBufferData(0x11, inquiry);
  Open();
  EXPECT_TRUE(std::filesystem::exists(dir.File(std::string(".._.._x_evil-") + kModel + ".spcflsh")));
  // Two levels up and then "x" is where the unchanged serial would have led.
  EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path().parent_path() / "x"));
}

TEST_F(RelayModeTest, ARelayAnnouncingANewSerialAtEachOpenKeepsAtMostEightFiles) {
  std::string newest;
  for (int i = 0; i < 12; ++i) {
    // "SERIAL" and six digits make 12 characters, so the changing last digits still fit in the
    // page.
    const std::string serial = "SERIAL" + std::to_string(100000 + i);
    const Bytes c0 = PageC0(serial.c_str());
    std::copy(c0.begin(), c0.end(), inquiry.begin() + 512);
    fake->SetReadBufferData(0x11, inquiry);
    if (i == 0) {
      Open();
    } else {
      Reopen();
    }
    newest = dir.File(serial + "-" + kModel + ".spcflsh");
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    // Filtered by extension, so other files in the folder do not count towards the eight.
    if (entry.path().extension() == ".spcflsh") ++files;
  }
  EXPECT_EQ(files, 8u);
  EXPECT_TRUE(std::filesystem::exists(newest));
  EXPECT_EQ(Count(0x28, 2, 0xB0), 12u);  // every open read its scanner's special flash
}

TEST_F(RelayModeTest, TheImagePortTakesOnlyTheRelaysOwnAddress) {
  // Only the cached copy gets the bit; the page set with SetInquiryPage still lacks it, so push
  // support must come from the cache.
  inquiry[768 + 93] = 0x04;  // page 0xC1 of the cache: the scanner pushes its image
  fake->SetReadBufferData(0x11, inquiry);
  const Bytes image = PatternBytes(3000, 9);
  fake->SetImage(image, {}, qx::testing::ImageTrailer());
  fake->SetReadData(0xFF, 2, Bytes{0x01, 0xF4, 0x01, 0xF4});  // 1000-byte lines
  // Holds back the fake's image connection until the other host has made its offer.
  fake->HoldImageConnection(true);
  Open();
  ASSERT_TRUE(LinuxScanner::PushSupport());
  // Another host on the network reaches the image port first and offers an image.
  std::atomic<bool> intruderClosed{false};
  std::thread intruder([&] {
    const int fd = ConnectFromAnotherHost(static_cast<std::uint16_t>(port + 1));
    // The hold has to be released on this path as well, or the relay's image would stay held back.
    // The flag stays false, so the test fails.
    if (fd < 0) {
      fake->HoldImageConnection(false);
      return;
    }
    // Made with another pattern argument than the real image, so that bytes taken from here would
    // show in the final comparison.
    Bytes offered = PatternBytes(3000, 200);
    const Bytes trailer = qx::testing::ImageTrailer();
    offered.insert(offered.end(), trailer.begin(), trailer.end());
    ::send(fd, offered.data(), offered.size(), MSG_NOSIGNAL);
    fake->HoldImageConnection(false);
    // Turned away: the connection ends without a byte (the start command) for it.
    pollfd p{fd, POLLIN, 0};
    std::uint8_t byte = 0;
    // An end of stream or an error counts as turned away; a received byte or ten silent seconds
    // leaves the flag false.
    if (::poll(&p, 1, 10000) > 0 && ::recv(fd, &byte, 1, 0) <= 0) intruderClosed = true;
    ::close(fd);
  });
  std::uint8_t wid = 0;
  const int scanned = scanner->scanScan(2, &wid, 1);
  // Joined before the ASSERT, because a failed one returns at once and destroying a joinable
  // std::thread ends the process.
  intruder.join();
  ASSERT_EQ(scanned, 0);
  EXPECT_TRUE(intruderClosed.load());
  Bytes delivered;
  Bytes buffer(4000);
  while (!scanner->EndOfImage()) {
    std::uint32_t received = 0;
    ASSERT_EQ(scanner->scanRead(2, buffer.data(), 4000, 0, 0, &received), 0);
    // Only the received bytes are valid; the rest of the 4000-byte buffer is left over.
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + received);
  }
  EXPECT_EQ(delivered, image);
}

// A peer from another host that answers every command block with `status` until the host
// closes the connection; the number of blocks it got.
int AnswerFromAnotherHost(std::uint16_t port, const Bytes& status) {
  const int fd = ConnectFromAnotherHost(port);
  if (fd < 0) return 0;
  int blocks = 0;
  std::uint8_t block[16];
  pollfd p{fd, POLLIN, 0};
  // MSG_WAITALL makes a partial block fail the size test, so only whole 16-byte blocks count. The
  // poll limits each wait to 10 seconds.
  while (::poll(&p, 1, 10000) > 0 && ::recv(fd, block, sizeof block, MSG_WAITALL) == sizeof block) {
    ++blocks;
    if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) <= 0) break;
  }
  ::close(fd);
  return blocks;
}

TEST_F(RelayModeTest, AfterTheRelayDropsOnlyItsAddressTakesTheCommandConnection) {
  Open();
  fake.reset();  // the relay's connection drops
  // The handle stays open after the loss, and this first command reports it with -117.
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  // The next command listens again. Another host reaches the port first and would answer
  // TEST UNIT READY with "not ready"; the relay comes back only after it.
  std::atomic<int> intruderBlocks{-1};
  // One thread does both steps, which fixes the order: the new fake is created only after the
  // other host's connection has ended.
  std::thread intruder([&] {
    intruderBlocks = AnswerFromAnotherHost(port, qx::testing::StatusBlock(2, 2, 0x0401));
    fake = std::make_unique<FakeNetworkScanner>(port);
  });
  const int ready = scanner->scanTestUnitReady(2);
  // The thread assigns the fixture's fake pointer, so it must be finished before that is used
  // below.
  intruder.join();
  EXPECT_EQ(intruderBlocks.load(), 0) << "the other host got the open handle's command";
  // The relay's own answer (ready) is the result, and it got the command.
  EXPECT_EQ(ready, 0);
  // The new fake's record starts empty, so a single entry means that reconnecting sent no inquiry
  // or other command ahead of this one.
  ASSERT_EQ(fake->Commands().size(), 1u);
  EXPECT_EQ(fake->Commands()[0].cdb[0], 0x00);
}

TEST_F(RelayModeTest, ANewOpenTakesARelayFromAnotherAddress) {
  Open();
  fake.reset();
  ASSERT_EQ(scanner->scanCloseScanner(2), 0);
  std::atomic<int> blocks{0};
  // This relay refuses every command, so the open fails once it has asked for page 0xC1.
  std::thread elsewhere([&] { blocks = AnswerFromAnotherHost(port, qx::testing::StatusBlock(2, 5, 0x2000)); });
  EXPECT_EQ(scanner->scanOpenScanner(2), -117);
  elsewhere.join();
  EXPECT_GT(blocks.load(), 0) << "the open did not take the relay at its new address";
}

TEST_F(RelayModeTest, ALinkAtTheFileNameIsNotFollowed) {
  const std::string target = dir.Write("target", "keep");
  // Placed before the open, at the very name the scanner would use for its cache file.
  std::filesystem::create_symlink(target, FlashFile());
  Open();
  EXPECT_EQ(TempDir::Read(target), "keep");
}

TEST_F(RelayModeTest, ReadBufferServesTheSpecialFlashFromTheCache) {
  Open();
  const auto files = FlashFiles();
  const std::size_t before = fake->Commands().size();
  Bytes data(7);
  // File 5 is 25 bytes long, so offset 2 with 7 bytes lies well inside it.
  ASSERT_EQ(scanner->scanReadBuffer(2, data.data(), 1, 0xB5, 2, 7), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), files[5].begin() + 2));
  Bytes length(4);
  // Returns the length of file 3, 10 + 3 * 3 = 19, with the most significant byte first, while the
  // cache file stores lengths the other way round.
  ASSERT_EQ(scanner->scanReadBuffer(2, length.data(), 1, 0xA0, 16 + 3, 4), 0);
  EXPECT_EQ(length, (Bytes{0, 0, 0, static_cast<std::uint8_t>(files[3].size())}));
  EXPECT_EQ(fake->Commands().size(), before);
  // Past the cached data: the scanner is asked.
  Bytes far(8);
  // File 15 has 55 bytes and 50 + 8 = 58, so the request as a whole goes to the scanner, though
  // its first 5 bytes are cached.
  EXPECT_EQ(scanner->scanReadBuffer(2, far.data(), 1, 0xBF, 50, 8), 0);
  EXPECT_EQ(fake->Commands().size(), before + 1);
}

TEST_F(RelayModeTest, DeviceLengthsThatRunPastTheCacheAreNotFollowed) {
  // Lengths are little-endian, so F0 FF FF FF reads as 0xFFFFFFF0. Added up in 32 bits it would
  // wrap, as in 0xFFFFFFF0 + 0x20 = 0x10, and seem to lie inside the 200 bytes.
  Bytes flash(200, 0x33);
  flash[0] = 0xF0;  // file 0 claims 0xFFFFFFF0 bytes
  flash[1] = flash[2] = flash[3] = 0xFF;
  fake->SetReadData(0xB0, 0, flash);
  fake->SetReadBufferData(0xB3, PatternBytes(16, 0xB3));
  Open();
  Bytes data(4);
  ASSERT_EQ(scanner->scanReadBuffer(2, data.data(), 1, 0xB3, 0, 4), 0);
  EXPECT_EQ(data, PatternBytes(4, 0xB3));
  EXPECT_EQ(Count(0x3C, 2, 0xB3), 1u);
}

TEST_F(RelayModeTest, WriteBufferOfTheSpecialFlashForcesAReload) {
  Open();
  Bytes data(4);
  ASSERT_EQ(scanner->scanReadBuffer(2, data.data(), 1, 0xB1, 0, 4), 0);
  EXPECT_EQ(Count(0x28, 2, 0xB0), 1u);
  Bytes payload(4, 1);
  ASSERT_EQ(scanner->scanWriteBuffer(2, payload.data(), 1, 0xA5, 0, 4), 0);
  ASSERT_EQ(scanner->scanReadBuffer(2, data.data(), 1, 0xB1, 0, 4), 0);
  // The time stamp has not changed, so a second READ means that the file on disk was passed over
  // as well as the data in memory.
  EXPECT_EQ(Count(0x28, 2, 0xB0), 2u);
  // The inquiry data is read again too.
  Bytes page(94);
  ASSERT_EQ(scanner->scanInquiryPage(2, page.data(), 94, 0xC1), 0);
  EXPECT_EQ(Count(0x3C, 2, 0x11), 2u);
}

TEST_F(RelayModeTest, SendOfInquiryDataInvalidatesTheInquiryCache) {
  Open();
  Bytes payload(8, 0);
  ASSERT_EQ(scanner->scanSend(2, payload.data(), 8, 0x8B, 0), 0);
  Bytes standard(36);
  ASSERT_EQ(scanner->scanInquiry(2, standard.data(), 36), 0);
  // One read belongs to the open and one to the inquiry after the send; without the send, the
  // inquiry would have cost no command.
  EXPECT_EQ(Count(0x3C, 2, 0x11), 2u);
}

TEST_F(RelayModeTest, FreshStatusIsServedFromTheCacheWithinASecond) {
  Open();
  // With a fake clock the age of the status does not depend on how fast the test runs. It is
  // declared before the scope object, so it outlives its use there.
  FakeClock clock;
  ScopedTransportClock scoped(&clock);
  Bytes status(100);
  std::uint32_t received = 0;
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 100u);
  EXPECT_TRUE(std::equal(status.begin(), status.end(), GoodStatus().begin()));
  EXPECT_EQ(Count(0x28, 2, 0x80), 1u);
  // One millisecond past the second for which a status may be reused.
  clock.Advance(1001);
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  EXPECT_EQ(Count(0x28, 2, 0x80), 2u);
  // Diagnostics of a ready scanner are answered as all clear.
  Bytes diagnostic(16, 0xEE);
  // The buffer starts as 0xEE, so the zeros must have been written by the call, and no 0x1C
  // command is sent for them.
  ASSERT_EQ(scanner->scanReceiveDiagnostic(2, diagnostic.data(), 16), 0);
  EXPECT_EQ(diagnostic, Bytes(16, 0));
  EXPECT_EQ(Count(0x1C), 0u);
  // OBJECT POSITION makes the status stale.
  ASSERT_EQ(scanner->scanObjectPosition(2, 1, 0), 0);
  // The clock has not been advanced since the last read, so only the position command can explain
  // a third one.
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  EXPECT_EQ(Count(0x28, 2, 0x80), 3u);
}

TEST_F(RelayModeTest, StatusThatDoesNotShowAReadyScannerIsAlwaysRead) {
  Bytes busy = GoodStatus();
  busy[0] = 2;
  fake->SetReadData(0x80, 0, busy);
  Open();
  Bytes status(100);
  std::uint32_t received = 0;
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  ASSERT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 0);
  EXPECT_EQ(Count(0x28, 2, 0x80), 2u);
}

TEST_F(RelayModeTest, StatusLongerThanTheCacheGoesToTheScanner) {
  fake->SetReadData(0x80, 0, GoodStatus(400));
  Open();
  Bytes status(300);
  std::uint32_t received = 0;
  ASSERT_EQ(scanner->scanRead(2, status.data(), 300, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 300u);
  EXPECT_TRUE(std::equal(status.begin(), status.end(), GoodStatus(400).begin()));
  // A long request for type 0x92 refreshes at most 256 bytes.
  fake->SetReadData(0x92, 0, Bytes(300, 9));
  ASSERT_EQ(scanner->scanRead(2, status.data(), 300, 0x92, 0, &received), 0);
  for (const ReceivedCommand& c : fake->Commands()) {
    if (c.cdb[0] == 0x28 && c.cdb[2] == 0x80) {
      // Bytes 6 to 8 hold the length with the most significant first: 00 01 2C is 300.
      const std::uint32_t asked = c.cdb[6] << 16 | c.cdb[7] << 8 | c.cdb[8];
      EXPECT_TRUE(asked == 300 || asked <= 256) << asked;
    }
  }
}

TEST_F(RelayModeTest, AFailedStatusRefreshIsNotAnsweredFromTheCache) {
  fake->SetReadData(0x80, 0, Bytes{});
  Open();
  // Queued after the open, so that the status read takes this reply and not one of the open's
  // commands.
  fake->Queue({Send(qx::testing::StatusBlock(2, 5, 0x2400))});
  Bytes status(100, 0xEE);
  std::uint32_t received = 0;
  // The result is the 2 from the queued block, and no bytes are reported as received.
  EXPECT_EQ(scanner->scanRead(2, status.data(), 100, 0x80, 0, &received), 2);
  EXPECT_EQ(received, 0u);
}

TEST_F(RelayModeTest, RepliesMayTakeFiveMinutesThroughTheRelay) {
  Open();
  FakeClock clock;
  ScopedTransportClock scoped(&clock);
  fake->Queue({Stall()});
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  // 30000 waits of 10 ms make 300000 ms, five minutes, and 1 ms comes on top. They pass on the
  // fake clock, not in real time.
  EXPECT_EQ(clock.SleptMs(), 1 + 30000 * 10);
}

TEST(RelayModeAddress, OnlyTheExactRelayNameSelectsRelayMode) {
  TempDir dir;
  // "CLOUDX" starts with the relay name, so a prefix comparison would wrongly select relay mode.
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 40000, "CLOUDX"));
  LinuxScanner scanner;
  EXPECT_EQ(scanner.scanOpenScanner(2), -117);
  EXPECT_FALSE(LinuxScanner::RelayMode());
  scanner.scanCloseScanner(2);
}

}  // namespace
