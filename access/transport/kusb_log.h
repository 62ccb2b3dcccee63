#pragma once

#include "access/transport/transport_log.h"

// Writes a message of the USB layer into the transport log at `level`.
#define KUSB_LOG(level, ...)                   \
  do {                                         \
    if (LnxDrvLogLevel >= (level)) {           \
      lnxdrv_log("kusb", __VA_ARGS__);         \
    }                                          \
  } while (0)
