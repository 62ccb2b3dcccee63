// What the first open of a handle and the display name read out of scanner replies: the
// status of the initialisation wait, the vendor inquiry pages that identify the model
// (gigabit properties, active interfaces, the software-scanner marks), the boot-mode
// status, the product name of page 0xC7 or of the standard inquiry and the network
// name. The scanner is a low-level object that answers each command from the input.
//
// Input: byte 0 is the display name's size; then, per command, a result byte (0 success,
// else a failure), a byte count (16 bits, little-endian) and that many reply bytes. Once
// the input is used up every command fails, so no input makes the open wait long.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "access/access_clock.h"
#include "access/open_close.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "fuzz/reply_scanner.h"

using qx::fuzz::Input;
using qx::fuzz::NoWaitClock;
using qx::fuzz::ReplyScanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoWaitClock clock;
  SetAccessClock(&clock);
  Input input{data, size};
  const unsigned char nameSize = input.U8();
  constexpr int h = 2;
  {
    CKestrelLock lock;
    InitConnectedScannerInfo();
    for (int& count : g_n) count = 0;
    g_pScanner = new CScannerWrapper(new ReplyScanner(&input));
  }
  scanOpenScanner(h);
  char name[256];
  std::memset(name, 'x', sizeof name);
  g_GigabitscannerProperties[h] = input.U8() & 1;
  scanGetScannerNameToDisplay(h, name, nameSize);
  scanCloseScanner(h);
  {
    CKestrelLock lock;
    ClearConnectedScannerInfo();
    delete g_pScanner;
    g_pScanner = nullptr;
  }
  return 0;
}
