#include "emulation/calibration_flash_lock.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace em = qx::emulation;

namespace {

class SpecialFlashLock : public ::testing::Test {
 protected:
  void SetUp() override { em::SetSpecialFlashLockFolder(dir.File("")); }
  void TearDown() override {
    SetAccessClock(nullptr);
    em::SetSpecialFlashLockFolder("");
  }
  qx::testing::TempDir dir;
};

TEST_F(SpecialFlashLock, ReentrantOnItsThreadAndExclusiveForOthers) {
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  em::CSpecialFlashLock outer("SFLock", 1000);
  ASSERT_TRUE(outer.Lock());
  em::CSpecialFlashLock inner("SFLock", 1000);
  ASSERT_TRUE(inner.Lock());
  inner.Unlock();
  bool other = true;
  std::thread([&] {
    em::CSpecialFlashLock lock("SFLock", 1000);
    other = lock.Lock();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_GE(clock.SleptMs(), 1000);
  outer.Unlock();
  std::thread([&] {
    em::CSpecialFlashLock lock("SFLock", 0);
    other = lock.Lock();
  }).join();
  EXPECT_TRUE(other);
  // A name that is no plain file name and a folder that is not private are refused.
  em::CSpecialFlashLock bad("../x", 0);
  EXPECT_FALSE(bad.Lock());
}

int Wait(pid_t pid) {
  int status = 0;
  // Bounded: the child's own wait ends after at most 10 s.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a byte waits in the pipe now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The other process's steps are told through pipes, not guessed from time: a child that
// a loaded machine starts late would otherwise begin to wait after the release (and got
// the lock "too soon"), or a holder would die before the parent's try.
TEST_F(SpecialFlashLock, AnotherProcessWaitsUntilTheHolderReleasesOrDies) {
  {
    em::CSpecialFlashLock lock("SFLock", 0);
    ASSERT_TRUE(lock.Lock());
    int steps[2];
    ASSERT_EQ(::pipe(steps), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // "w" as it begins to wait (up to 10 s), "y" once it has the lock.
      (void)!::write(steps[1], "w", 1);
      em::CSpecialFlashLock waiting("SFLock", 10000);
      if (!waiting.Lock()) ::_exit(1);
      (void)!::write(steps[1], "y", 1);
      ::_exit(0);
    }
    char step = 0;
    ASSERT_EQ(::read(steps[0], &step, 1), 1);
    ASSERT_EQ(step, 'w');
    // The child's wait, while the lock is held, gets nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(Readable(steps[0])) << "the child got the lock while it was held";
    lock.Unlock();
    EXPECT_EQ(Wait(child), 0) << "the child did not get the lock after the release";
    EXPECT_EQ(::read(steps[0], &step, 1), 1);
    EXPECT_EQ(step, 'y');
    ::close(steps[0]);
    ::close(steps[1]);
  }
  {
    // The holder is a process that dies holding it, once the parent has tried.
    int ready[2];
    int die[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(die), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(die[1]);  // a parent that ends early ends the wait below
      em::CSpecialFlashLock lock("SFLock", 0);
      const char ok = lock.Lock() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char go = 0;
      (void)!::read(die[0], &go, 1);
      ::_exit(0);  // no unlock
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    em::CSpecialFlashLock lock("SFLock", 0);
    EXPECT_FALSE(lock.Lock()) << "held by the other process";
    ASSERT_EQ(::write(die[1], "d", 1), 1);
    em::CSpecialFlashLock waiting("SFLock", 10000);
    EXPECT_TRUE(waiting.Lock());
    EXPECT_EQ(Wait(holder), 0);
    for (int fd : {ready[0], ready[1], die[0], die[1]}) ::close(fd);
  }
}

// A folder of the lock's fixed name made first by someone else, or one others may write
// to, is not used: a private folder of the process stands in, and the lock is taken.
TEST(SpecialFlashLockFolder, AFolderPlantedAtTheFixedNameIsNotUsedAndTheLockIsStillTaken) {
  qx::testing::TempDir base;
  const std::string planted = base.File("qx_sdk-" + std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  struct tSavedEnvironment {
    std::string runtime, tmp;
    bool hadRuntime, hadTmp;
  } saved{};
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = {v, saved.tmp, true, saved.hadTmp};
  if (const char* v = std::getenv("TMPDIR")) {
    saved.tmp = v;
    saved.hadTmp = true;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", base.Path().c_str(), 1);
  const std::string folder = em::SpecialFlashLockFolder();
  bool locked = false;
  {
    em::CSpecialFlashLock lock("SFLock", 0);
    locked = lock.Lock();
  }
  if (saved.hadRuntime) ::setenv("XDG_RUNTIME_DIR", saved.runtime.c_str(), 1);
  if (saved.hadTmp) {
    ::setenv("TMPDIR", saved.tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(folder.empty());
  EXPECT_NE(folder, planted);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getuid());
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_TRUE(locked);
  // Nothing went into the planted folder.
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

}  // namespace
