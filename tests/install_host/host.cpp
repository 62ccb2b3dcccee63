// A minimal host: installs its own memory hooks, as a host that accounts for the
// library's memory would, and proves that the installed headers and library link.
#include <qx_sdk/log_hooks.h>
#include <qx_sdk/memory_hooks.h>
#include <qx_sdk/orm_win_errors.h>
#include <qx_sdk/scan_api.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  // The error registry, as a host keeps texts of its own (facility 51 of the flat interface).
  {
    COrmWinErrors errors;
    const int code = static_cast<int>(0x80000000u | (51u << 16) | 7u);
    char* message = nullptr;
    if (!errors.AddError(code, "host text") || !errors.GetErrorMessage(code, &message, false) ||
        message == nullptr || std::string(message) != "host text") {
      std::puts("the error registry is not usable from the installed headers");
      return 1;
    }
  }
  if (scanCloseLib() != SCAN_RESULT_NOT_SUPPORTED) {
    std::puts("a closed library did not answer -115");
    return 1;
  }
  std::puts("host linked against the installed library");
  return 0;
}
