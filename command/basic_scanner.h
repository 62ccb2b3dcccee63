// The command object of one main-brand scanner: each SCSI-style primitive becomes one call
// of the access library's flat interface (handle 0: of the simulated scanner), the scanner
// is opened and its attributes are read before the first command, and every outcome is
// mapped to a composite result code (0 = success).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/inquiry.h"
#include "command/scanner_attributes.h"
#include "command/scanner_result_codes.h"

namespace nsTAVI {

// One error the scanner reports in its diagnostics results.
class CDiagnosticsError {
 public:
  CDiagnosticsError(std::string message, std::int32_t errorCode)
      : m_sMessage(std::move(message)), m_iErrorCode(errorCode) {}
  virtual ~CDiagnosticsError() = default;

  const std::string& GetMessage() const { return m_sMessage; }
  std::int32_t GetErrorCode() const { return m_iErrorCode; }

 private:
  std::string m_sMessage;
  std::int32_t m_iErrorCode;
};

using DiagnosticsErrorList = std::vector<std::unique_ptr<CDiagnosticsError>>;

// Diagnostics results as the scanner sends them: a header of two big-endian words w0 and
// w1, then w1 / 64 error records of 64 bytes, each a big-endian error code and a
// zero-terminated text of at most 62 characters.
inline constexpr int kDiagnosticsHeaderSize = 4;
inline constexpr int kDiagnosticsRecordSize = 64;
// The number of records a header announces, or -1 when it is not well formed (w0 is not
// 0, or w1 is no multiple of the record size). At most 1023: a whole answer fits the
// 16-bit length of RECEIVE DIAGNOSTIC.
int DiagnosticsRecordCount(const std::uint8_t* header);
// Appends one error per record of `records` (`count` records). The text is what
// `message` gives for the code (0: delivered), cut from its first colon on with
// `fromColon`; else the record's own text.
void AppendDiagnosticsErrors(const std::uint8_t* records, int count, bool fromColon,
                             const std::function<int(int code, std::string* text)>& message,
                             DiagnosticsErrorList& errors);

// Safe to use from several threads at once (a read thread reads while a control thread
// issues other commands): opening, closing, the lazy check, the reservation and the
// attribute store are serialised by the scanner mutex, and each command with the sense
// that judges it by a command mutex, so a sense is never taken for another command's.
class CBasicScanner : public IInquiryTarget {
 public:
  CBasicScanner(int handle, std::string name, bool fullAttributes);
  ~CBasicScanner() override;
  CBasicScanner(const CBasicScanner&) = delete;
  CBasicScanner& operator=(const CBasicScanner&) = delete;

  // ---- Life ----------------------------------------------------------------------------
  int OpenScanner();
  int CloseScanner();
  // Opens the scanner and reads its attributes unless it is open; 0 or the failure.
  int PreCommandCheck();
  int ReadAttributes();

  // ---- Primitives: each checks (opens) first, then makes one call --------------------------
  int Inquiry(std::uint8_t* buffer, std::uint8_t length) override;
  int InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode) override;
  int Scan();
  int SetWindow(std::uint8_t* buffer, std::uint16_t length);
  // With `retry`, a READ refused because the library was reserved (-151) closes the
  // scanner and is tried once more on a reopened one.
  int Read(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode, std::uint16_t qualifier,
           int& count, bool retry);
  int Send(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode, std::uint16_t qualifier);
  int ReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                 std::uint32_t offset, std::uint32_t length);
  int WriteBuffer(const std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                  std::uint32_t offset, std::uint32_t length);
  // Position types: 0 unload or eject (count = eject parameter), 1 load, 2 move by count,
  // 4 ready mode.
  int ObjectPosition(int positionType, int count);
  int ReceiveDiagnostics(std::uint8_t* buffer, std::uint16_t length);
  int SendDiagnostics(std::uint8_t* buffer, std::uint16_t length);
  int GetBufferStatus(std::uint8_t* buffer, std::uint16_t length);
  int GetScsiInfo(int& info1, int& info2);
  int ReserveUnit();
  int ReleaseUnit();

  // ---- Connection --------------------------------------------------------------------------
  // 0 when the scanner cannot be opened; 1 for the simulated scanner; else the connection
  // type the access library reports (1 USB, 2 SCSI, 3 IEEE 1394, 4 network).
  int GetHardwareType() override;
  int ScanGetHostIp(char* buffer, std::uint8_t length);
  int ScanGetHostName(char* buffer, std::uint8_t length);
  int ApplyAccountingScanInfo(const char* text);
  std::vector<int> GetResolutions();

  // ---- Attributes (each after the check: false, a null name or 0 when it fails) -----------
  bool GetAttrValue(const std::string& name, int& value);
  bool GetAttrValue(const std::string& name, std::string& value);
  bool GetAttrValue(AttributeIdType id, int& value);
  bool GetAttrValue(AttributeIdType id, std::string& value);
  bool GetAttributeId(const std::string& name, AttributeIdType& id);
  // One step of a name walk (null starts it); null at the end. The name lives until the
  // attribute is replaced.
  const char* IterateNumericalAttributeNames(const char* previous);
  const char* IterateStringAttributeNames(const char* previous);
  // Throws kBadAttributeId (a plain text) when the scanner reported no such numerical
  // attribute.
  int GetNumericalAttribute(AttributeIdType id);
  // No check and no command: inquiry parsing stores what it read.
  void SetNumericalAttribute(AttributeIdType id, int value, const std::string& name,
                             std::uint32_t resourceA, std::uint32_t resourceB);
  void SetStringAttribute(AttributeIdType id, const char* text, int length,
                          const std::string& name, std::uint32_t resourceA,
                          std::uint32_t resourceB);

  // ---- Result codes and messages -----------------------------------------------------------
  // The sense behind a command's return value: CHECK CONDITION becomes the recorded sense
  // (ASC * 256 + ASCQ), or the facility-59 code 56 when none was recorded.
  int CheckCondition(int code);
  // The composite result code of a command's return value (0 stays 0).
  int GetOrmResult(int code);
  int DiagnosticsErrorCode2OrmResult(int code);
  int GetDiagnosticsErrorMessage(int code, std::string* text);
  bool GetErrorMessage(int code, std::string& text, bool flag);
  static bool GetScannerCompErrorMessage(int code, std::string& text);
  static bool GetKestrelErrorMessage(int code, std::string& text, bool flag);
  static bool GetSystemErrorMessage(int code, std::string& text);

  // Reads the scanner's diagnostics results into `errors` (emptied first): one entry per
  // 64-byte error record. With `fromColon`, a message that has a colon is cut to its tail
  // from the colon on.
  int ReceiveDiagnostics(DiagnosticsErrorList& errors, bool fromColon);

  // ---- What inquiry parsing needs ------------------------------------------------------------
  int GetHandle() const override { return m_hScanner; }
  const std::string& GetScannerName() const { return m_sScannerName; }
  bool IsOpened() const { return m_bOpened.load(); }
  bool IsUnitReserved() const { return m_bUnitReserved.load(); }
  CScannerAttributes& Attributes() override { return m_Attributes; }
  std::vector<std::int32_t>& FixedResolutions() override { return m_Resolutions; }

 private:
  // Runs one flat call and judges its return value with the sense recorded for it.
  template <typename Call>
  int Command(Call&& call);
  int ReadOnce(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode,
               std::uint16_t qualifier, int& count, bool& reserved);
  int ChangeReservation(bool reserve);

  const int m_hScanner;
  const std::string m_sScannerName;
  std::atomic<bool> m_bOpened{false};
  std::atomic<bool> m_bUnitReserved{false};
  const bool m_bFullAttributes;
  CScannerAttributes m_Attributes;
  std::recursive_mutex m_ScannerMutex;
  std::vector<std::int32_t> m_Resolutions;
  std::mutex m_CommandMutex;
};

}  // namespace nsTAVI
