// Arbitrary replies to the patch-value buffer (READ BUFFER 0x97): any camera count (also
// none or more than eight), any mode index (also past the result record's slots and the
// object's rows), colour or gray, any reply length. Nothing may be read outside the reply
// or written outside the result record and the start/stop record.
//
// Input: camera count, mode index (modulo 8), switches (bit 0 colour), reply length
// (2 bytes, big-endian), then the reply.

#include <cstdint>
#include <cstring>
#include <memory>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/sensor/cis_start_stop_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  CPCAidedBasicCalibration object(nullptr, ePROGRAM_Default);
  CResults_BasicCalibration results;
  object.m_pResults = &results;
  object.m_iModeIndex = data[1] % 8;
  CCISStartStop record;
  object.m_pStartStopCalibration = std::make_unique<CCISStartStopCalibration>();
  object.m_pStartStopCalibration->m_pCISStartStop = &record;
  std::uint8_t reply[CPCAidedBasicCalibration::kPatchBufferMax] = {};
  std::memcpy(reply, data + 5, std::min<std::size_t>(size - 5, sizeof reply));
  const int length = data[3] << 8 | data[4];
  object.ApplyPatchValues(reply, length, data[0], (data[2] & 1) != 0);
  object.m_pStartStopCalibration->m_pCISStartStop = nullptr;
  return 0;
}
