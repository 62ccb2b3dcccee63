#pragma once

// Diagnostics, test modes and reboots of the scanner, as SEND DIAGNOSTIC pages (a
// big-endian page code and parameter length, then the parameters), and the scanner's
// diagnostic error list as RECEIVE DIAGNOSTIC answers it.

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/toolkit/scanner_interface.h"

class CDiagnostics {
 public:
  using DiagnosticsType = std::uint16_t;
  using LifeTestMode = std::uint8_t;  // passed to the scanner unchanged

  struct Result {
    std::uint32_t code = 0;  // the scanner's diagnostic error code
    int result = 0;          // its composite result code
    std::string text;
  };
  struct AutoGuideCurrentTestResult {
    std::uint8_t value[7] = {};  // bytes 5 to 11 of the answer, in order
    bool flag4 = false, flag5 = false, flag6 = false;  // bits 4, 5 and 6 of byte 4
  };

  // One error record of the list: a big-endian code, then text up to its last byte.
  static constexpr int kRecordSize = 64;
  static constexpr int kHeaderSize = 4;

  explicit CDiagnostics(CScannerInterface& scanner) : m_scanner(scanner) {}

  int SendDiagnostic(DiagnosticsType type);
  int EnterTestMode();
  int ColdReboot() { return SendDiagnostic(3); }
  int ReconnectUSB() { return SendDiagnostic(5); }
  int EnterOriginalGuideSensorTest() { return SendDiagnostic(0x15); }
  int EnterCalibrateSlotraTest() { return SendDiagnostic(0x20); }
  int ExitTest();
  int ExitTestMode();
  int WarmReboot() { return ExitTestMode(); }
  int EnterMotorTest(bool on);
  int EnterLifeTest(unsigned short a, unsigned short b, unsigned char c, unsigned char d,
                    LifeTestMode mode);
  int EnterAutoGuideCurrentTest(unsigned char x, unsigned char y);
  int EnterLampTest(bool on);
  int ReceiveTestResult(unsigned char* buffer, unsigned short length);
  int ReceiveAutoGuideCurrentTestResult(AutoGuideCurrentTestResult& result);
  int ReceiveLampTestResult(bool& ok, int& value);
  // The list in the scanner's order; empty when it cannot be read or holds no record.
  std::vector<Result> ReceiveDiagnosticErrors();
  static std::string CombineText(const std::vector<Result>& results);

  // The records of a list as the scanner sent it (header and records); at most the
  // records that lie wholly inside `size` bytes.
  static std::vector<Result> ParseErrorList(const unsigned char* list, std::size_t size);

 private:
  int Send(const std::vector<unsigned char>& page);
  CScannerInterface& m_scanner;
};
