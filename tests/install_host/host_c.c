/* A C99 host of the flat interface: installs its memory hooks and callbacks (logging
   off, a private trace folder), opens and closes the library, and turns results into
   texts as a host shows them to its user. Built only from the installed tree. */
#define _POSIX_C_SOURCE 200809L
#include <qx_sdk/log_hooks.h>
#include <qx_sdk/memory_hooks.h>
#include <qx_sdk/scan_api.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* HostAlloc(tMemoryType type, unsigned int size) {
  (void)type;
  return malloc(size);
}
static void* HostRealloc(tMemoryType type, void* block, unsigned int size) {
  (void)type;
  return realloc(block, size);
}
static void HostFree(tMemoryType type, void* block) {
  (void)type;
  free(block);
}

/* Every value a host meets first has a text: the library's own results and the sense
   "medium not present". */
static int CheckTexts(void) {
  static const int kValues[] = {SCAN_RESULT_NOT_SUPPORTED, SCAN_RESULT_NOT_REACHABLE,
                                SCAN_RESULT_NOT_OPEN, SCAN_RESULT_ILLEGAL_HANDLE, 0x3A00};
  char text[256];
  size_t i;
  for (i = 0; i < sizeof kValues / sizeof kValues[0]; ++i) {
    const int result = scanGetErrorMessage(kValues[i], text, (int)sizeof text);
    if (result != 0 || text[0] == '\0') {
      printf("no text for %d (0x%X): %d\n", kValues[i], (unsigned)kValues[i], result);
      return 1;
    }
    printf("%d: %s\n", kValues[i], text);
  }
  if (scanGetErrorMessageFromOrmResult(0, text, (int)sizeof text, 1) != -1) return 1;
  return 0;
}

int main(void) {
  char folder[] = "/tmp/qx_host_XXXXXX";
  tCallbacks callbacks;
  int result;
  if (g_fpAlloc != NULL || g_fpRealloc != NULL || g_fpFree != NULL) {
    puts("memory hooks are not null at load");
    return 1;
  }
  g_fpAlloc = HostAlloc;
  g_fpRealloc = HostRealloc;
  g_fpFree = HostFree;
  if (mkdtemp(folder) == NULL) return 1;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.psTraceFolderPath = folder;
  callbacks.psTmpFolderPath = folder;
  if (sizeof callbacks != 88) {
    puts("tCallbacks is not laid out as the library's");
    return 1;
  }
  if (RKLogCorvane == NULL || vFileLogW == NULL) {
    puts("log hooks are null at load");
    return 1;
  }
  if (setCallBacks(callbacks) != SCAN_RESULT_SUCCESS) return 1;
  result = scanOpenLib();
  if (result != SCAN_RESULT_SUCCESS) {
    printf("scanOpenLib: %d\n", result);
    return 1;
  }
  if (CheckTexts() != 0) return 1;
  result = scanCloseLib();
  if (result != SCAN_RESULT_SUCCESS || scanCloseLib() != SCAN_RESULT_NOT_SUPPORTED) {
    printf("scanCloseLib: %d\n", result);
    return 1;
  }
  /* Without an open library a handle cannot be opened. */
  if (scanOpenScanner(2) != SCAN_RESULT_NOT_SUPPORTED) return 1;
  rmdir(folder);
  puts("C host opened and closed the library from the installed tree");
  return 0;
}
