/* A C99 host that drives a simulated scanner of every model through the exported flat
   interface alone, built only from the installed tree. Each model is opened, its vendor
   inquiry page 0xC1 and its status are read, its image lines are asked for, and it is
   closed. Every model opens with its engine, or (without host-side processing) none does
   and every open answers -115 without taking a handle. The emulated image READ is not
   served yet: it answers -115, and this host says so when that changes. */
#define _POSIX_C_SOURCE 200809L
#include <qx_sdk/scan_api.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const int kModels[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 23, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35, 37, 38};
static const int kNotSimulated[] = {0, 36, 19, 20, 31, 32, 39, -1};

static int Fail(const char* what, int model, int result) {
  printf("%s (model %d): %d\n", what, model, result);
  return 1;
}

/* Reads from an open simulated handle and closes it. */
static int Drive(int handle, int model) {
  unsigned char page[255];
  unsigned char status[32];
  unsigned char lines[3 * 1000];
  int bytes = 0;
  int result;
  memset(page, 0xEE, sizeof page);
  result = scanInquiryPage(handle, page, (unsigned char)sizeof page, 0xC1);
  if (result != SCAN_RESULT_SUCCESS || page[1] != 0xC1) return Fail("scanInquiryPage", model, result);
  result = scanRead(handle, status, (int)sizeof status, 0x80, 0, &bytes);
  if (result != SCAN_RESULT_SUCCESS || bytes != (int)sizeof status) return Fail("status", model, result);
  result = scanRead(handle, lines, (int)sizeof lines, 0x00, 0, &bytes);
  /* No scan was started: the emulated READ reports the end of the medium at once. */
  if (result != SCAN_RESULT_CHECK_CONDITION || bytes != 0) return Fail("lines without a scan", model, result);
  result = simulateCloseScanner(handle);
  if (result != SCAN_RESULT_SUCCESS) return Fail("simulateCloseScanner", model, result);
  if (simulateCloseScanner(handle) != SCAN_RESULT_NOT_OPEN) return Fail("second close", model, 0);
  return 0;
}

int main(void) {
  char folder[] = "/tmp/qx_simulate_host_XXXXXX";
  tCallbacks callbacks;
  int opened = 0;
  int refused = 0;
  size_t i;
  if (mkdtemp(folder) == NULL) return 1;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.psTraceFolderPath = folder;
  callbacks.psTmpFolderPath = folder;
  if (setCallBacks(callbacks) != SCAN_RESULT_SUCCESS) return 1;
  if (simulateOpenLib() != SCAN_RESULT_SUCCESS) return Fail("simulateOpenLib", 0, -1);

  for (i = 0; i < sizeof kModels / sizeof kModels[0]; ++i) {
    int handle = 77;
    const int result = simulateOpenScanner(&handle, kModels[i]);
    if (result == SCAN_RESULT_SUCCESS) {
      if (handle != 1) return Fail("first free handle", kModels[i], handle);
      if (Drive(handle, kModels[i]) != 0) return 1;
      ++opened;
    } else if (result == SCAN_RESULT_NOT_SUPPORTED && handle == -1) {
      ++refused;
    } else {
      return Fail("simulateOpenScanner", kModels[i], result);
    }
  }
  /* All models or none: only the host-side processing decides. */
  if (opened != 0 && refused != 0) return Fail("models answered differently", 0, refused);

  for (i = 0; i < sizeof kNotSimulated / sizeof kNotSimulated[0]; ++i) {
    int handle = 77;
    const int result = simulateOpenScanner(&handle, kNotSimulated[i]);
    if (result != SCAN_RESULT_NOT_SUPPORTED || handle != -1) {
      return Fail("a model that is not simulated", kNotSimulated[i], result);
    }
  }
  if (simulateOpenScanner(NULL, 13) != SCAN_RESULT_NOT_SUPPORTED) return Fail("null handle", 13, 0);
  if (simulateCloseScanner(1) != SCAN_RESULT_NOT_OPEN) return Fail("close of a free handle", 0, 0);

  /* The scan's data path of a handle: raw and conversion scans need their callbacks. */
  if (scanInitRaw(3, NULL, NULL, NULL) != SCAN_RESULT_NOT_SUPPORTED ||
      scanInitConvert(3, NULL, NULL, NULL) != SCAN_RESULT_NOT_SUPPORTED ||
      scanInitCombined(3) != SCAN_RESULT_SUCCESS ||
      scanInitCombined(SCAN_MAX_HANDLES) != SCAN_RESULT_ILLEGAL_HANDLE) {
    return Fail("scanInit*", 0, 0);
  }

  if (simulateCloseLib() != SCAN_RESULT_SUCCESS) return Fail("simulateCloseLib", 0, -1);
  rmdir(folder);
  printf("C host drove the simulated scanners from the installed tree: %d opened, %d refused\n",
         opened, refused);
  return 0;
}
