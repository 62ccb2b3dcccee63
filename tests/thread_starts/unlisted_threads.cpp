// A test program on no list of threaded test files. One test starts a thread, one suite
// starts one in its set-up, one test starts none: the thread-start check has to fail the
// first two, naming this file, and let the third pass.

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(UnlistedThreads, StartsAThread) {
  std::thread([] {}).join();
}

TEST(UnlistedThreads, StartsNone) {
  SUCCEED();
}

class SuiteSetUpStartsAThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::thread([] {}).join(); }
};

TEST_F(SuiteSetUpStartsAThread, StartsNoneItself) {
  SUCCEED();
}

}  // namespace
