// A minimal host: installs its own memory hooks, as a host that accounts for the
// library's memory would, and proves that the installed headers and library link.
#include <qx_sdk/memory_hooks.h>

#include <cstdio>
#include <cstdlib>

namespace {
void* HostAlloc(tMemoryType, unsigned int size) { return std::malloc(size); }
void* HostRealloc(tMemoryType, void* block, unsigned int size) { return std::realloc(block, size); }
void HostFree(tMemoryType, void* block) { std::free(block); }
}  // namespace

int main() {
  if (g_fpAlloc != nullptr || g_fpRealloc != nullptr || g_fpFree != nullptr) {
    std::puts("memory hooks are not null at load");
    return 1;
  }
  g_fpAlloc = HostAlloc;
  g_fpRealloc = HostRealloc;
  g_fpFree = HostFree;
  std::puts("host linked against the installed library");
  return 0;
}
