#include "runtime/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

bool Write(CWholeFile& file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file.Stream()) == text.size();
}

TEST(WholeFile, TheTargetChangesOnlyWhenTheFileIsCommitted) {
  TempDir dir;
  const std::string path = dir.Write("doc.tif", "old");
  CWholeFile file;
  ASSERT_TRUE(file.Create(path));
  ASSERT_TRUE(Write(file, "new content"));
  std::fflush(file.Stream());
  EXPECT_EQ(TempDir::Read(path), "old");
  // The temporary lies beside the target, hidden, and holds what was written.
  const std::vector<std::string> names = dir.Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".doc.tif.", 0), 0u) << names[0];
  EXPECT_EQ(file.TemporaryPath(), dir.File(names[0]));
  EXPECT_EQ(TempDir::Read(file.TemporaryPath()), "new content");
  // Read back through the same stream (the coders patch their headers so).
  ASSERT_EQ(std::fseek(file.Stream(), 4, SEEK_SET), 0);
  char word[8] = {};
  ASSERT_EQ(std::fread(word, 1, 7, file.Stream()), 7u);
  EXPECT_STREQ(word, "content");
  EXPECT_TRUE(file.Commit(true));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(TempDir::Read(path), "new content");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"doc.tif"});
}

TEST(WholeFile, DiscardOrDestructionLeavesTheTargetAsItWas) {
  TempDir dir;
  const std::string path = dir.Write("doc.pdf", "old");
  {
    CWholeFile file;
    ASSERT_TRUE(file.Create(path));
    ASSERT_TRUE(Write(file, "partial"));
    file.Discard();
    EXPECT_FALSE(file.Commit(false));  // nothing left to commit
    ASSERT_TRUE(file.Create(path));
    ASSERT_TRUE(Write(file, "partial"));
  }
  EXPECT_EQ(TempDir::Read(path), "old");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"doc.pdf"});
}

TEST(WholeFile, AFullDiskFailsTheCommitAndKeepsTheTarget) {
  TempDir dir;
  const std::string path = dir.Write("doc.png", "old");
  CWholeFile file;
  ASSERT_TRUE(file.Create(path));
  ASSERT_TRUE(Write(file, std::string(3000, 'x')));  // still in the stream's buffer
  {
    qx::testing::ScopedFileSizeLimit full(1000);
    EXPECT_FALSE(file.Commit(false));
  }
  EXPECT_EQ(TempDir::Read(path), "old");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"doc.png"});
}

TEST(WholeFile, CutToShortensOnlyALongerFile) {
  TempDir dir;
  const std::string path = dir.File("cut.bin");
  CWholeFile file;
  ASSERT_TRUE(file.Create(path));
  ASSERT_TRUE(Write(file, "0123456789"));
  EXPECT_TRUE(file.CutTo(20));
  EXPECT_TRUE(file.CutTo(4));
  ASSERT_TRUE(file.Commit(false));
  EXPECT_EQ(TempDir::Read(path), "0123");
}

// The new file's mode is what the umask leaves of 0666, as for any file the process
// creates; the temporary is never readable by more.
TEST(WholeFile, TheModeComesFromTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    const mode_t saved = ::umask(mask);
    CWholeFile file;
    const bool created = file.Create(dir.File("m.jpg"));
    ::umask(saved);
    ASSERT_TRUE(created);
    ASSERT_TRUE(file.Commit(false));
    struct stat info {};
    ASSERT_EQ(::stat(dir.File("m.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

// A link planted at the target in a shared folder (sticky, writable by all) is replaced,
// never written through.
TEST(WholeFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const std::filesystem::path shared = dir.Path() / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.Write("victim", "someone else's");
  const std::string path = (shared / "scan.tif").string();
  std::filesystem::create_symlink(victim, path);
  CWholeFile file;
  ASSERT_TRUE(file.Create(path));
  ASSERT_TRUE(Write(file, "ours"));
  ASSERT_TRUE(file.Commit(false));
  EXPECT_EQ(TempDir::Read(victim), "someone else's");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(TempDir::Read(path), "ours");
}

TEST(WholeFile, CommitNewNeverReplacesAndKeepsTheFileForAnotherName) {
  TempDir dir;
  const std::string taken = dir.Write("x (1).tif", "theirs");
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("x (2).tif"));
  CWholeFile file;
  ASSERT_TRUE(file.Create(dir.File("x (1).tif")));
  ASSERT_TRUE(Write(file, "ours"));
  bool isTaken = false;
  EXPECT_FALSE(file.CommitNew(taken, false, isTaken));
  EXPECT_TRUE(isTaken);
  EXPECT_FALSE(file.CommitNew(dir.File("x (2).tif"), false, isTaken));  // a dangling link is a name too
  EXPECT_TRUE(isTaken);
  EXPECT_TRUE(file.CommitNew(dir.File("x (3).tif"), true, isTaken));
  EXPECT_FALSE(isTaken);
  EXPECT_EQ(file.Path(), dir.File("x (3).tif"));
  EXPECT_EQ(TempDir::Read(taken), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
  EXPECT_EQ(TempDir::Read(dir.File("x (3).tif")), "ours");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"x (1).tif", "x (2).tif", "x (3).tif"}));
}

TEST(WholeFile, CreateFailsWhereNoFileCanBe) {
  TempDir dir;
  CWholeFile file;
  EXPECT_FALSE(file.Create(dir.File("missing/x.bmp")));
  EXPECT_FALSE(file.Create(""));
  EXPECT_FALSE(file.Create(dir.Path().string() + "/"));
  // Neither a device nor a folder is replaced by a plain file.
  EXPECT_FALSE(file.Create("/dev/null"));
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(file.Create(dir.File("folder")));
  EXPECT_FALSE(file.IsOpen());
  // A name of 255 bytes still gets a temporary whose name fits the folder.
  const std::string longName(255, 'n');
  ASSERT_TRUE(file.Create(dir.File(longName)));
  EXPECT_TRUE(file.Commit(false));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder", longName}));
}

// The measurement switch writes the target itself (what the benchmarks set beside the
// temporary), still never through a link, and switched off the next file is saved whole
// again.
TEST(WholeFile, WriteInPlaceForMeasurementWritesTheTargetItself) {
  TempDir dir;
  const std::string path = dir.Write("doc.tif", "old content");
  const std::string other = dir.Write("other", "theirs");
  std::filesystem::create_symlink(other, dir.File("link.tif"));
  CWholeFile file;
  CWholeFile::SetWriteInPlaceForMeasurement(true);
  const bool created = file.Create(path);
  const bool linkRefused = !CWholeFile().Create(dir.File("link.tif"));
  CWholeFile::SetWriteInPlaceForMeasurement(false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(linkRefused);
  EXPECT_EQ(file.TemporaryPath(), path);
  ASSERT_TRUE(Write(file, "new"));
  std::fflush(file.Stream());
  EXPECT_EQ(TempDir::Read(path), "new");  // truncated at Create, written in place
  EXPECT_TRUE(file.Commit(false));
  EXPECT_EQ(TempDir::Read(path), "new");
  EXPECT_EQ(TempDir::Read(other), "theirs");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"doc.tif", "link.tif", "other"}));

  ASSERT_TRUE(file.Create(path));
  EXPECT_NE(file.TemporaryPath(), path);
  ASSERT_TRUE(Write(file, "partial"));
  file.Discard();
  EXPECT_EQ(TempDir::Read(path), "new");
}

}  // namespace
