/* A C99 host of the flat interface: installs its callbacks (logging off, a private trace
   folder), opens and closes the library, and asks for an error text. Built only from
   the installed tree. */
#define _POSIX_C_SOURCE 200809L
#include <qx_sdk/log_hooks.h>
#include <qx_sdk/scan_api.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char folder[] = "/tmp/qx_host_XXXXXX";
  tCallbacks callbacks;
  char text[64];
  int result;
  if (mkdtemp(folder) == NULL) return 1;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.psTraceFolderPath = folder;
  callbacks.psTmpFolderPath = folder;
  if (sizeof callbacks != 86) {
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
  if (scanGetErrorMessageFromOrmResult(0, text, (int)sizeof text, 1) != -1) return 1;
  result = scanCloseLib();
  if (result != SCAN_RESULT_SUCCESS || scanCloseLib() != SCAN_RESULT_NOT_SUPPORTED) {
    printf("scanCloseLib: %d\n", result);
    return 1;
  }
  rmdir(folder);
  puts("C host opened and closed the library from the installed tree");
  return 0;
}
