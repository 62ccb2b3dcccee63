#pragma once

// The host's callback record, handed to the library by value. It is packed on two-byte
// boundaries (the port follows the two switch bytes directly), as hosts lay it out.

#include <cstdint>

#include "runtime/memory_hooks.h"
#include "runtime/port_thread.h"
#include "runtime/zx_log.h"

#pragma pack(push, 2)
struct tCallbacks {
  tCreateThreadCallback fpCreateThread;
  tLogFunction fpLog;
  tAllocFunction fpAlloc;
  tReallocFunction fpRealloc;
  tFreeFunction fpFree;
  const char* psTraceFolderPath;   // logs of the access library, the transport and the engine
  const char* psTmpFolderPath;     // temporary files
  void (*fpRemoveFile)(const char* path);  // result not used
  std::uint8_t bLogging;
  std::uint8_t bVerbose;
  std::uint32_t dwTcpPort;         // of the network scanner; 0 means 58170
  char szScannerAddress[16];       // IPv4 text, "CLOUD" for relay mode, empty for USB
};
#pragma pack(pop)
