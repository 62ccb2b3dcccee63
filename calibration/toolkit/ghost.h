#pragma once

// Ghost keys and ghost sensors of the scanner's panel (data type 0x85): a procedure
// presses keys and masks sensors without a person at the scanner.

#include "calibration/toolkit/scanner_interface.h"

class CGhost {
 public:
  enum BoolCommandType : unsigned short {};
  enum MaskCommandType : unsigned short {};
  using KeyType = unsigned int;     // a mask, passed to the scanner unchanged
  using SensorType = unsigned int;  // likewise

  explicit CGhost(CScannerInterface& scanner) : m_scanner(scanner) {}

  int SendCommand(BoolCommandType cmd, bool on);
  int EnableGhostSensors(bool on) { return SendCommand(BoolCommandType{4}, on); }
  int EnableGhostKeysOnly(bool on) { return SendCommand(BoolCommandType{5}, on); }
  int EnableGhostSensorsOnly(bool on) { return SendCommand(BoolCommandType{6}, on); }
  int SendCommand(MaskCommandType cmd, unsigned int mask);
  int SetKey(KeyType key, bool on) { return SendCommand(MaskCommandType(on ? 0 : 1), key); }
  int SetSensor(SensorType sensor, bool on) { return SendCommand(MaskCommandType(on ? 2 : 3), sensor); }
  // All ones when the read fails.
  int GetRealSensors(unsigned int& sensors);

 private:
  CScannerInterface& m_scanner;
};
