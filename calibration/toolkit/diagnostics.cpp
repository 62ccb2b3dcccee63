/*
 * Builds each scanner command as a short byte page, sends it through Send, and unpacks answers by
 * fixed byte positions. Commands and test-result reads hand the scanner's return code back to the
 * caller. ReceiveDiagnosticErrors instead logs a failed read and returns a list: it reads the
 * header for the length, then reads header and records together for ParseErrorList to split.
 */
#include "calibration/toolkit/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "runtime/byte_order.h"

namespace {

void LogReceiveFailure(int result) {
  char line[128];
  std::snprintf(line, sizeof line,
                "CDiagnostics::ReceiveDiagnosticErrors. ScanReceiveDiagnostic = 0x%X (%i)",
                static_cast<unsigned>(result), result);
  Log_Msg(line, true);
}

}  // namespace

int CDiagnostics::Send(const std::vector<unsigned char>& page) {
  return m_scanner.ScanSendDiagnostic(page.data(), static_cast<unsigned short>(page.size()));
}

int CDiagnostics::SendDiagnostic(DiagnosticsType type) {
  // The type goes high byte first, followed by a zero parameter length, so 0x15 is sent as 00 15
  // 00 00.
  return Send({static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0});
}

int CDiagnostics::EnterTestMode() {
  Log_Msg("CScanner::EnterTestMode", true);
  return SendDiagnostic(1);
}

// Page code 0 with one parameter byte: 0 here, 1 in ExitTestMode, which WarmReboot also uses.
int CDiagnostics::ExitTest() { return Send({0, 0, 0, 1, 0}); }

int CDiagnostics::ExitTestMode() {
  Log_Msg("CScanner::ExitTestMode", true);
  return Send({0, 0, 0, 1, 1});
}

int CDiagnostics::EnterMotorTest(bool on) {
  return Send({0x00, 0x14, 0x00, 0x04, static_cast<unsigned char>(on ? 2 : 0), 0x00, 0xFF, 0xFF});
}

int CDiagnostics::EnterLifeTest(unsigned short a, unsigned short b, unsigned char c,
                                unsigned char d, LifeTestMode mode) {
  // The length 7 counts the mode, two bytes each for a and b, then c and d, so it must change
  // along with the parameters.
  return Send({0x00, 0x81, 0x00, 0x07, mode, static_cast<unsigned char>(a >> 8),
               static_cast<unsigned char>(a), static_cast<unsigned char>(b >> 8),
               static_cast<unsigned char>(b), c, d});
}

int CDiagnostics::EnterAutoGuideCurrentTest(unsigned char x, unsigned char y) {
  return Send({0x00, 0x1F, 0x00, 0x02, x, y});
}

int CDiagnostics::EnterLampTest(bool on) {
  return Send({0x00, 0x13, 0x00, 0x03, static_cast<unsigned char>(on ? 1 : 0), 0x00, 0x00});
}

int CDiagnostics::ReceiveTestResult(unsigned char* buffer, unsigned short length) {
  return m_scanner.ScanReceiveDiagnostic(buffer, length);
}

int CDiagnostics::ReceiveAutoGuideCurrentTestResult(AutoGuideCurrentTestResult& result) {
  unsigned char answer[12] = {};
  const int rc = m_scanner.ScanReceiveDiagnostic(answer, sizeof answer);
  std::copy_n(answer + 5, 7, result.value);
  result.flag4 = (answer[4] & 0x10) != 0;
  result.flag5 = (answer[4] & 0x20) != 0;
  result.flag6 = (answer[4] & 0x40) != 0;
  return rc;
}

int CDiagnostics::ReceiveLampTestResult(bool& ok, int& value) {
  unsigned char answer[7] = {};
  const int rc = m_scanner.ScanReceiveDiagnostic(answer, sizeof answer);
  value = answer[5];
  ok = answer[6] == 1;
  return rc;
}

std::vector<CDiagnostics::Result> CDiagnostics::ParseErrorList(const unsigned char* list,
                                                               std::size_t size) {
  std::vector<Result> results;
  // Without this check the unsigned subtraction below would wrap for a list shorter than its
  // header.
  if (size < kHeaderSize) return results;
  const std::size_t length = QX::GetBe16(list + 2);
  // The smaller of the claimed and the held length counts, and a partial record is dropped: a
  // claim of 200 in a 204-byte list gives 200 / 64 = 3 records.
  const std::size_t records =
      std::min(length, size - kHeaderSize) / kRecordSize;
  for (std::size_t i = 0; i < records; ++i) {
    const unsigned char* record = list + kHeaderSize + i * kRecordSize;
    Result r;
    r.code = QX::GetBe16(record);
    r.result = CScannerInterface::ScanDiagnosticsErrorCode2OrmResult(static_cast<int>(r.code));
    // The record's last byte is taken as the terminator: at most 61 characters.
    const char* text = reinterpret_cast<const char*>(record + 2);
    r.text.assign(text, strnlen(text, kRecordSize - 3));
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<CDiagnostics::Result> CDiagnostics::ReceiveDiagnosticErrors() {
  unsigned char header[kHeaderSize] = {};
  int rc = m_scanner.ScanReceiveDiagnostic(header, sizeof header);
  if (rc != 0) LogReceiveFailure(rc);
  // The command carries its length in 16 bits, so a list is never longer than that,
  // whatever its header claims.
  const std::size_t length =
      std::min<std::size_t>(QX::GetBe16(header + 2), 0xFFFF - kHeaderSize);
  // A header left all zero also ends here, since its length is 0.
  if (length < kRecordSize) return {};
  std::vector<unsigned char> list(length + kHeaderSize, 0);
  rc = m_scanner.ScanReceiveDiagnostic(list.data(), static_cast<unsigned short>(list.size()));
  if (rc != 0) LogReceiveFailure(rc);
  // The second read can bring a different length in its header, so the one that sized the buffer
  // is put back before parsing.
  QX::PutBe16(list.data() + 2, static_cast<std::uint16_t>(length));
  return ParseErrorList(list.data(), list.size());
}

std::string CDiagnostics::CombineText(const std::vector<Result>& results) {
  std::string text;
  // The last text gets a newline too; no results give an empty string.
  for (const Result& r : results) text += r.text + "\n";
  return text;
}
