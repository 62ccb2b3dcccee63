/*
 * Exercises the allocation wrappers over both routes, the system allocator and host hooks, and
 * their failure path. The counting hooks record what they receive in g_log and then use the system
 * allocator; the fixture clears the log before a test and the hook pointers after it.
 */
#include "runtime/port_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Free updates the type but not lastSize, since it is given no size.
struct HookLog {
  int allocs = 0;
  int reallocs = 0;
  int frees = 0;
  tMemoryType lastType = eMemoryTypeDefault;
  unsigned int lastSize = 0;
};
HookLog g_log;

void* CountingAlloc(tMemoryType type, unsigned int size) {
  ++g_log.allocs;
  g_log.lastType = type;
  g_log.lastSize = size;
  return std::malloc(size);
}
void* CountingRealloc(tMemoryType type, void* block, unsigned int size) {
  ++g_log.reallocs;
  g_log.lastType = type;
  g_log.lastSize = size;
  return std::realloc(block, size);
}
void CountingFree(tMemoryType type, void* block) {
  ++g_log.frees;
  g_log.lastType = type;
  std::free(block);
}
// These stand for a host that has run out of memory.
void* NullAlloc(tMemoryType, unsigned int) { return nullptr; }
void* NullRealloc(tMemoryType, void*, unsigned int) { return nullptr; }

// The hooks are process-wide: every test leaves them null again.
class PortMemory : public ::testing::Test {
 protected:
  void SetUp() override { g_log = HookLog{}; }
  void TearDown() override {
    g_fpAlloc = nullptr;
    g_fpRealloc = nullptr;
    g_fpFree = nullptr;
  }
};

TEST_F(PortMemory, HooksAreNullUntilAHostSetsThem) {
  EXPECT_EQ(g_fpAlloc, nullptr);
  EXPECT_EQ(g_fpRealloc, nullptr);
  EXPECT_EQ(g_fpFree, nullptr);
  // The system allocator serves meanwhile.
  char* block = static_cast<char*>(orm_malloc(eMemoryTypeDefault, 8));
  // Seven digits and the terminator fill the 8 bytes, so the comparison after growing to 4096
  // shows that the contents were carried over.
  std::memcpy(block, "1234567", 8);
  block = static_cast<char*>(orm_realloc(eMemoryTypeDefault, block, 4096));
  EXPECT_STREQ(block, "1234567");
  orm_free(eMemoryTypeDefault, block);
}

TEST_F(PortMemory, HostHooksServeEveryCallWithTypeAndSize) {
  g_fpAlloc = CountingAlloc;
  g_fpRealloc = CountingRealloc;
  g_fpFree = CountingFree;
  void* block = orm_malloc(eMemoryTypeDefault, 100);
  EXPECT_EQ(g_log.allocs, 1);
  EXPECT_EQ(g_log.lastSize, 100u);
  block = orm_realloc(eMemoryTypeDefault, block, 300);
  EXPECT_EQ(g_log.reallocs, 1);
  EXPECT_EQ(g_log.lastSize, 300u);
  orm_free(eMemoryTypeDefault, block);
  EXPECT_EQ(g_log.frees, 1);
  EXPECT_EQ(g_log.lastType, eMemoryTypeDefault);
}

TEST_F(PortMemory, NullBlockRaisesBadAlloc) {
  g_fpAlloc = NullAlloc;
  EXPECT_THROW(orm_malloc(eMemoryTypeDefault, 16), std::bad_alloc);

  g_fpRealloc = NullRealloc;
  // Taken from std::malloc directly: the failing allocation hook is still set, and orm_malloc
  // would throw here.
  void* block = std::malloc(16);
  EXPECT_THROW(orm_realloc(eMemoryTypeDefault, block, 32), std::bad_alloc);
  std::free(block);  // a failed reallocation leaves the block with its owner
}

}  // namespace
