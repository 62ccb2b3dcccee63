/*
 * Checks where tables are stored, who may access them and what the files contain, using real files
 * in a temporary folder. The fixture points the storage root there before each test and restores
 * the default afterwards, so the user's settings are not touched. The tests go from folder names
 * and permissions through saving and reading to the text dumps.
 */
#include "matching/lut_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

using namespace qx::matching;
using qx::testing::TempDir;
namespace fs = std::filesystem;

// Uses lstat so that a symbolic link is reported itself, not its target; the mask leaves only the
// permission bits.
unsigned Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class LutStorage : public ::testing::Test {
 protected:
  // The root is a subfolder that does not exist yet, so the code under test has to create it.
  LutStorage() { SetLutStorageRoot(Root().c_str()); }
  ~LutStorage() override { SetLutStorageRoot(nullptr); }
  std::string Root() const { return m_dir.File("qx_sdk"); }
  TempDir m_dir;
};

TEST_F(LutStorage, ScannerFolderNamesKeepOnlySafeCharacters) {
  struct tCase {
    const char* serial;
    std::size_t size;
    const char* name;
  };
  // The last serial has 16 letters and is cut at the 13 bytes of the field.
  const tCase cases[] = {
      {"A1-b_2", 13, "A1-b_2"},          {"../../etc", 13, "______etc"}, {"", 13, "unknown"},
      {nullptr, 13, "unknown"},          {"a/b c.d", 13, "a_b_c_d"},     {"ABCDEFGHIJKLMNOP", 13, "ABCDEFGHIJKLM"},
      {"..", 13, "__"},
  };
  for (const tCase& c : cases) EXPECT_EQ(ScannerFolderName(c.serial, c.size), c.name) << (c.serial ? c.serial : "null");
}

TEST_F(LutStorage, FolderIsMadePrivateInsideTheRoot) {
  const std::string folder = FindOrCreateLutFolder("SN1");
  EXPECT_EQ(folder, Root() + "/SN1/");
  EXPECT_EQ(Mode(Root()), 0700u);
  EXPECT_EQ(Mode(Root() + "/SN1"), 0700u);
  EXPECT_EQ(FindOrCreateLutFolder("SN1"), folder);  // found again
}

TEST_F(LutStorage, FolderOthersCouldChangeIsNotUsed) {
  fs::create_directories(Root());
  // A scanner folder that is a symbolic link, one others may write to, and a root others
  // may write to.
  fs::create_directories(m_dir.File("elsewhere"));
  // The target is an ordinary folder, so the link itself is the reason for the refusal.
  fs::create_directory_symlink(m_dir.File("elsewhere"), Root() + "/LINKED");
  EXPECT_EQ(FindOrCreateLutFolder("LINKED"), "");
  // The mode is set by a separate chmod because the umask can remove bits when a folder is
  // created.
  fs::create_directories(Root() + "/OPEN");
  ::chmod((Root() + "/OPEN").c_str(), 0777);
  EXPECT_EQ(FindOrCreateLutFolder("OPEN"), "");
  ::chmod(Root().c_str(), 0777);
  // SN1 does not exist yet; the root alone causes the refusal.
  EXPECT_EQ(FindOrCreateLutFolder("SN1"), "");
  ::chmod(Root().c_str(), 0700);
  // No root at all.
  SetLutStorageRoot("");
  // An empty root is a setting of its own and does not fall back to HOME.
  EXPECT_EQ(FindOrCreateLutFolder("SN1"), "");
}

TEST_F(LutStorage, SavedFileIsPrivateWholeAndLeavesNoTemporary) {
  const std::string folder = FindOrCreateLutFolder("SN1");
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(SaveLutFile(folder + kGrayLutFile, bytes));
  EXPECT_EQ(TempDir::ReadBytes(folder + kGrayLutFile), bytes);
  EXPECT_EQ(Mode(folder + kGrayLutFile), 0600u);
  // Shorter than the first save, so bytes left over from the old five would show.
  const std::vector<std::uint8_t> next = {9, 8};
  ASSERT_TRUE(SaveLutFile(folder + kGrayLutFile, next));
  EXPECT_EQ(TempDir::ReadBytes(folder + kGrayLutFile), next);
  int files = 0;
  // A temporary left behind would count as a second regular file.
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
  // Saving does not create the parent folder.
  EXPECT_FALSE(SaveLutFile(m_dir.File("missing/x.bin"), bytes));
}

TEST_F(LutStorage, ReadingTakesAtMostTheWantedBytesAndTellsALongerFile) {
  const std::string path = m_dir.Write("luts.bin", std::string(10, 'x'));
  struct tCase {
    std::size_t wanted, got;
    bool longer;
  };
  // The file has 10 bytes: wanting exactly 10 must not report more, wanting 12 returns what is
  // there, and wanting 0 still detects that bytes follow.
  for (const tCase& c : {tCase{4, 4, true}, tCase{10, 10, false}, tCase{12, 10, false}, tCase{0, 0, true}}) {
    std::vector<std::uint8_t> bytes;
    bool longer = false;
    ASSERT_TRUE(ReadLutFile(path, c.wanted, bytes, longer));
    EXPECT_EQ(bytes.size(), c.got) << c.wanted;
    EXPECT_EQ(longer, c.longer) << c.wanted;
  }
  std::vector<std::uint8_t> bytes;
  // Starts as true, and bytes may hold old data in real use, so a failed open has to reset both
  // outputs.
  bool longer = true;
  EXPECT_FALSE(ReadLutFile(m_dir.File("none.bin"), 4, bytes, longer));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(longer);
  // The target can be read, as shown above, so only the link makes the open fail.
  fs::create_symlink(path, m_dir.File("link.bin"));
  EXPECT_FALSE(ReadLutFile(m_dir.File("link.bin"), 4, bytes, longer));
}

TEST_F(LutStorage, DumpsListNodesWithACountInEightBitLevels) {
  std::vector<tColorNode> colour(kColorNodes);
  EXPECT_TRUE(IsEmpty(colour.data()));
  EXPECT_EQ(ColorDumpText(colour.data()), "");
  // Index 83 has coordinates 1, 2 and 3. The difference -1 is less than a level but rounds down to
  // a whole one, so 48 becomes 47.
  colour[(1 * 8 + 2) * 8 + 3] = tColorNode{{-1, 256, 0}, 5};
  colour[7] = tColorNode{{512, 0, 0}, 0};  // no count: no line
  EXPECT_FALSE(IsEmpty(colour.data()));
  EXPECT_EQ(ColorDumpText(colour.data()), "Line\t48\t80\t112\t47\t81\t112\t5\n");

  std::vector<tGrayNode> gray(kGrayNodes);
  EXPECT_TRUE(IsEmpty(gray.data()));
  // -300 / 256 rounds down to -2, which moves the last centre from 240 to 238.
  gray[7] = tGrayNode{-300, 65535};
  EXPECT_EQ(GrayDumpText(gray.data()), "Line\t240\t240\t240\t238\t238\t238\t65535\n");
}

}  // namespace
