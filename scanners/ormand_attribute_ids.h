#pragma once

// The scanner attributes the main-brand driver reads (ids of the inquiry parsing), beside
// those the command object names itself, and the command layer's codes as the driver
// raises them.

#include "command/generic_scanner.h"
#include "command/scanner_result_codes.h"

namespace QX::ormand {

enum : nsTAVI::AttributeIdType {
  kAttrSoftwareOption = 0x0C,
  kAttrMaxDataRate = 0x1B,
  kAttrMaxSetWindowParamSize = 0x1E,
  kAttrPaperHandling = 0x28,
  kAttrIsDataRateSupported = 0x2C,
  kAttrIsGranularitySupported = 0x2D,
  kAttrMaxInterfaceDataRate = 0x2E,
  kAttrDataRateGranularity = 0x2F,
  kAttrCustomStitchingSupported = 0x3A,
  kAttrHighQualitySupported = 0x3C,
  kAttrColorBitModes = 0x40,
  kAttrSupportsBraille = 0x49,
  kAttrSupportsSpeedControl = 0x4A,
  kAttrPaperOffsetSupported = 0x4B,
  kAttrMultipleColorSpaceSupport = 0x6B,
  kAttrSerialNumber = 0xA0,
};

// The composite code of a number of the command layer's table.
inline int Code(int number) { return nsTAVI::ScannerComponentErrorCode(number); }

}  // namespace QX::ormand
