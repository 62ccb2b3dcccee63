/*
 * Sends commands to one scanner: through the flat interface when the handle is nonzero, to the
 * simulated scanner when it is 0. Most commands first pass PreCommandCheck, which opens the
 * scanner and reads its attributes on first use, then Command, which makes the call and fetches
 * its sense under one lock. The outcome is a composite code, 0 for success. m_ScannerMutex guards
 * the open state, the reservation and the attributes, and is recursive because these steps nest;
 * m_CommandMutex covers a single command with its sense. Diagnostics are received in two steps and
 * turned into a list of errors.
 */
#include "command/basic_scanner.h"

#include <cstring>

#include "access/scan_api.h"
#include "command/demo_scanner.h"
#include "command/flat_open_calls.h"
#include "runtime/byte_order.h"
#include "runtime/result_codes.h"

namespace nsTAVI {

namespace {

// The simulated scanner reports the end of a page as kDemoSenseEndOfMedium; the drivers
// expect the scanner's "Read past end of medium" row for it.
constexpr int kReadPastEndOfMedium = ormErrorNS::MakeOrmResult(
    ormErrorNS::eCategoryUserCorrectable, ormErrorNS::eFacilityScanner, 1010);
// Pins the composed value at compile time: 1010 is 0x3F2, the code's low digits. The cast is
// needed because the top bit makes the int negative.
static_assert(static_cast<unsigned>(kReadPastEndOfMedium) == 0x806403F2u);

// The flat interface's message functions write at most this many bytes.
constexpr int kMessageSize = 1024;

// The first two bytes of a record hold its code; the rest is text.
constexpr std::size_t kDiagnosticsTextSize = kDiagnosticsRecordSize - 2;

// The composite code of what CheckCondition made of a command's return value: the access
// library's mapping of a sense or of its own return code, else the value itself.
int OrmResultOf(int handle, int condition) {
  if (condition == 0) return 0;
  // Tested for the simulated scanner alone; the same number from a real scanner goes through the
  // library's mapping.
  if (handle == 0 && condition == kDemoSenseEndOfMedium) return kReadPastEndOfMedium;
  const int mapped = scanAscAscq2OrmResult(condition);
  // A mapping of 0 would read as success, so a condition the library does not map is returned as
  // it is.
  return mapped != 0 ? mapped : condition;
}

}  // namespace

// Nothing is opened here; the first command does that through PreCommandCheck.
CBasicScanner::CBasicScanner(int handle, std::string name, bool fullAttributes)
    : m_hScanner(handle), m_sScannerName(std::move(name)), m_bFullAttributes(fullAttributes) {}

CBasicScanner::~CBasicScanner() {
  // A failure cannot be reported from here; the handle is given up either way.
  try {
    // The release comes before the close: it is a command itself, and on a closed scanner its
    // PreCommandCheck would open the scanner again.
    if (m_bUnitReserved.load()) (void)ReleaseUnit();
    if (m_bOpened.load()) (void)CloseScanner();
  } catch (...) {
    // The attribute reading of a reopen may throw; nothing is left to undo.
  }
}

// ---- Life ------------------------------------------------------------------------------------

int CBasicScanner::OpenScanner() {
  if (m_bOpened.load()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  // Asked again under the lock, as another thread may have opened the scanner since the first
  // look.
  if (m_bOpened.load()) return 0;
  if (m_hScanner != 0) {
    const int result = GetOrmResult(GetFlatOpenCalls().scanOpenScanner(m_hScanner));
    if (result != 0) return result;
  }
  // Set before the attributes are read: commands sent during that reading then pass
  // PreCommandCheck at once instead of starting it anew. A failed open returns above with the flag
  // unset, so the next command tries again.
  m_bOpened.store(true);
  return 0;
}

int CBasicScanner::CloseScanner() {
  if (!m_bOpened.load()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  if (!m_bOpened.load()) return 0;
  if (m_hScanner != 0) {
    const int result = GetOrmResult(GetFlatOpenCalls().scanCloseScanner(m_hScanner));
    // The flag stays set, so a scanner that failed to close still counts as open.
    if (result != 0) return result;
  }
  // Emptied under the lock that GetResolutions copies the list under.
  m_Resolutions.clear();
  m_bOpened.store(false);
  return 0;
}

// Makes the scanner ready at the first command and returns 0 at once while it is open. A nonzero
// result means that the command must not be sent; callers hand it on or answer with their own
// failure value.
int CBasicScanner::PreCommandCheck() {
  if (m_bOpened.load()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  if (m_bOpened.load()) return 0;
  if (const int result = OpenScanner(); result != 0) return result;
  // The simulated scanner needs its properties before the inquiries below reach it.
  if (m_hScanner == 0) g_DemoScanner.defineScannerProperties();
  int result = 0;
  try {
    result = ReadAttributes();
  } catch (...) {
    // A page that needs an attribute no earlier page gave ends the reading: the scanner is
    // not left open with half its attributes, so the next command reads them again.
    (void)CloseScanner();
    // The exception goes on to whoever sent the command that started the reading.
    throw;
  }
  if (result != 0) {
    (void)CloseScanner();
    // The reading's error is reported; the result of the close is dropped so that it cannot hide
    // it.
    return result;
  }
  return 0;
}

int CBasicScanner::ReadAttributes() {
  const CInquiry inquiry(this);
  // The choice between the full and the basic set was fixed in the constructor.
  return GetOrmResult(m_bFullAttributes ? inquiry.GetAttributes() : inquiry.GetBasicAttributes());
}

// ---- Result mapping --------------------------------------------------------------------------

int CBasicScanner::CheckCondition(int code) {
  if (m_hScanner == 0) {
    // The simulated scanner leaves the reason of a failure as its pending sense. A failure
    // without one (a result injected alone, an unknown data type) is judged as the flat
    // interface's results are, so it is not taken for a success.
    const int sense = g_DemoScanner.scanGetLastAsc();
    // A pending sense wins over the return value, even over a return value of 0.
    if (sense != 0) return sense;
  } else if (code == SCAN_RESULT_CHECK_CONDITION) {
    // On a real scanner the sense is fetched for a check condition alone; other codes already
    // carry their own reason.
    const int sense = scanGetLastAsc(m_hScanner);
    if (sense != 0) return sense;
  }
  // A check condition whose sense is 0 gets a code of its own, so the missing reason is visible to
  // the caller.
  if (code == SCAN_RESULT_CHECK_CONDITION) return ScannerComponentErrorCode(eCheckConditionWithoutSense);
  return code;
}

// For results obtained outside Command. It takes no lock, so a call whose sense must not be mixed
// up with another thread's belongs in Command.
int CBasicScanner::GetOrmResult(int code) { return OrmResultOf(m_hScanner, CheckCondition(code)); }

// Runs one flat call, given as a lambda, and returns its composite code. PreCommandCheck has to
// come before it and not inside the lambda: m_CommandMutex is not recursive, and the check can
// send commands of its own, which would block on it.
template <typename Call>
int CBasicScanner::Command(Call&& call) {
  int condition = 0;
  {
    // The sense belongs to the handle, not to the command: another thread's command must
    // not come between this one and the reading of its sense.
    std::lock_guard<std::mutex> lock(m_CommandMutex);
    condition = CheckCondition(call());
  }
  // Works on the local copy, so the lock is no longer needed for the mapping.
  return OrmResultOf(m_hScanner, condition);
}

// ---- Primitives ------------------------------------------------------------------------------

int CBasicScanner::Inquiry(std::uint8_t* buffer, std::uint8_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanInquiry(buffer, length)
                           : scanInquiry(m_hScanner, buffer, length);
  });
}

int CBasicScanner::InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanInquiryPage(buffer, length, pageCode)
                           : scanInquiryPage(m_hScanner, buffer, length, pageCode);
  });
}

int CBasicScanner::Scan() {
  if (const int r = PreCommandCheck(); r != 0) return r;
  std::uint8_t windowId = 0;  // one window, id 0
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanScan(&windowId, 1) : scanScan(m_hScanner, &windowId, 1);
  });
}

int CBasicScanner::SetWindow(std::uint8_t* buffer, std::uint16_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanSetWindow(buffer, length)
                           : scanSetWindow(m_hScanner, buffer, length);
  });
}

int CBasicScanner::ReadOnce(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode,
                            std::uint16_t qualifier, int& count, bool& reserved) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    if (m_hScanner == 0) return g_DemoScanner.scanRead(buffer, length, dataTypeCode, qualifier, &count);
    const int code = scanRead(m_hScanner, buffer, length, dataTypeCode, qualifier, &count);
    // Noted here because the composite code returned by Command no longer shows the library's own
    // value. It stays as the caller set it for the simulated scanner or when the check fails.
    reserved = code == SCAN_RESULT_LIB_RESERVED;
    return code;
  });
}

int CBasicScanner::Read(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode,
                        std::uint16_t qualifier, int& count, bool retry) {
  count = 0;
  bool reserved = false;
  const int result = ReadOnce(buffer, length, dataTypeCode, qualifier, count, reserved);
  // Other failures are not tried again, and neither is this one when the caller asked for no
  // retry.
  if (!reserved || !retry) return result;
  // The library was taken by another process: start again on a reopened scanner, once.
  (void)CloseScanner();
  // The first attempt may have written a count, which must not survive a second attempt that fails
  // early.
  count = 0;
  // The PreCommandCheck in here reopens the scanner and reads its attributes again. The flag is
  // not looked at a second time, so a library that is still taken is reported to the caller.
  return ReadOnce(buffer, length, dataTypeCode, qualifier, count, reserved);
}

int CBasicScanner::Send(std::uint8_t* buffer, int length, std::uint8_t dataTypeCode,
                        std::uint16_t qualifier) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanSend(buffer, length, dataTypeCode, qualifier)
                           : scanSend(m_hScanner, buffer, length, dataTypeCode, qualifier);
  });
}

int CBasicScanner::ReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                              std::uint32_t offset, std::uint32_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanReadBuffer(buffer, mode, bufferId, offset, length)
                           : scanReadBuffer(m_hScanner, buffer, mode, bufferId, offset, length);
  });
}

int CBasicScanner::WriteBuffer(const std::uint8_t* buffer, std::uint8_t mode,
                               std::uint8_t bufferId, std::uint32_t offset, std::uint32_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    // The flat interface only sends the data; its parameter is not const for C callers.
    return m_hScanner == 0
               ? g_DemoScanner.scanWriteBuffer(buffer, mode, bufferId, offset, length)
               : scanWriteBuffer(m_hScanner, const_cast<std::uint8_t*>(buffer), mode, bufferId,
                                 offset, length);
  });
}

int CBasicScanner::ObjectPosition(int positionType, int count) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  // The flat interface takes unsigned values, hence the casts; the simulated scanner gets the two
  // ints unchanged.
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanObjectPosition(positionType, count)
                           : scanObjectPosition(m_hScanner, static_cast<unsigned char>(positionType),
                                                static_cast<unsigned int>(count));
  });
}

int CBasicScanner::ReceiveDiagnostics(std::uint8_t* buffer, std::uint16_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] {
    return m_hScanner == 0 ? g_DemoScanner.scanReceiveDiagnostic(buffer, length)
                           : scanReceiveDiagnostic(m_hScanner, buffer, length);
  });
}

int CBasicScanner::SendDiagnostics(std::uint8_t* buffer, std::uint16_t length) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  // The simulated scanner is not asked (it has no SEND DIAGNOSTIC): there is no answer
  // to judge, so only a sense it still holds from an earlier answer makes the command fail.
  return Command([&] { return m_hScanner == 0 ? 0 : scanSendDiagnostic(m_hScanner, buffer, length); });
}

int CBasicScanner::GetBufferStatus(std::uint8_t* buffer, std::uint16_t length) {
  // The simulated scanner answers success without being opened and leaves the buffer as the caller
  // passed it.
  if (m_hScanner == 0) return 0;
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] { return scanGetBufferStatus(m_hScanner, buffer, length); });
}

int CBasicScanner::GetScsiInfo(int& info1, int& info2) {
  // Answered before PreCommandCheck, so asking the simulated scanner opens nothing.
  if (m_hScanner == 0) {
    info1 = 0;
    info2 = 0;
    return 0;
  }
  if (const int r = PreCommandCheck(); r != 0) return r;
  return Command([&] { return scanGetScsiInfo(m_hScanner, &info1, &info2); });
}

// Brings the reservation to the wanted state: a second reserve, or a release without a
// reservation, sends nothing. Locks are taken in the order m_ScannerMutex, then m_CommandMutex
// inside Command; code that takes them the other way round could deadlock with this method.
int CBasicScanner::ChangeReservation(bool reserve) {
  if (m_bUnitReserved.load() == reserve) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  if (m_bUnitReserved.load() == reserve) return 0;
  if (const int r = PreCommandCheck(); r != 0) return r;
  if (m_hScanner != 0) {
    const int result = Command([&] {
      return reserve ? scanReserveUnit(m_hScanner) : scanReleaseUnit(m_hScanner);
    });
    if (result != 0) return result;
  }
  // Stored after the command succeeded: a failed reserve can be repeated, and after a failed
  // release the unit still counts as reserved, so the destructor tries again.
  m_bUnitReserved.store(reserve);
  return 0;
}

int CBasicScanner::ReserveUnit() { return ChangeReservation(true); }
int CBasicScanner::ReleaseUnit() { return ChangeReservation(false); }

// ---- Connection ------------------------------------------------------------------------------

int CBasicScanner::GetHardwareType() {
  // The answer is a type, not a result code; 0 also stands for a scanner that could not be made
  // ready.
  if (PreCommandCheck() != 0) return 0;
  if (m_hScanner == 0) return 1;
  return GetFlatOpenCalls().scanGetHardwareType(m_hScanner);
}

int CBasicScanner::ScanGetHostIp(char* buffer, std::uint8_t length) {
  // No PreCommandCheck comes first, so this neither opens the scanner nor reads attributes, and
  // handle 0 is passed on like the others.
  return GetOrmResult(GetFlatOpenCalls().scanGetHostIp(m_hScanner, buffer, length));
}

int CBasicScanner::ScanGetHostName(char* buffer, std::uint8_t length) {
  return GetOrmResult(GetFlatOpenCalls().scanGetHostName(m_hScanner, buffer, length));
}

int CBasicScanner::ApplyAccountingScanInfo(const char* text) {
  // Not simply 0: a sense the simulated scanner still holds is reported here too.
  if (m_hScanner == 0) return GetOrmResult(0);
  return GetOrmResult(scanApplicationAccountInfo(m_hScanner, text));
}

std::vector<int> CBasicScanner::GetResolutions() {
  (void)PreCommandCheck();
  // The copy is made under the lock, so a close on another thread cannot clear the list meanwhile.
  // The check's result is dropped, and the caller gets the list as it stands.
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Resolutions;
}

// ---- Attributes ------------------------------------------------------------------------------

bool CBasicScanner::GetAttrValue(const std::string& name, int& value) {
  // False means either that the scanner could not be made ready or that the attribute has no such
  // value; the caller cannot tell which.
  if (PreCommandCheck() != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.GetValue(name, value);
}

bool CBasicScanner::GetAttrValue(const std::string& name, std::string& value) {
  if (PreCommandCheck() != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.GetValue(name, value);
}

bool CBasicScanner::GetAttrValue(AttributeIdType id, int& value) {
  if (PreCommandCheck() != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.GetValue(id, value);
}

bool CBasicScanner::GetAttrValue(AttributeIdType id, std::string& value) {
  if (PreCommandCheck() != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.GetValue(id, value);
}

bool CBasicScanner::GetAttributeId(const std::string& name, AttributeIdType& id) {
  if (PreCommandCheck() != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.GetAttributeId(name, id);
}

const char* CBasicScanner::IterateNumericalAttributeNames(const char* previous) {
  if (PreCommandCheck() != 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.IterateNumericalAttributeNames(previous);
}

const char* CBasicScanner::IterateStringAttributeNames(const char* previous) {
  if (PreCommandCheck() != 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  return m_Attributes.IterateStringAttributeNames(previous);
}

int CBasicScanner::GetNumericalAttribute(AttributeIdType id) {
  if (PreCommandCheck() != 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  int value = 0;
  // An unknown id throws, while a scanner that is not ready gives 0 above. Thrown during the
  // attribute reading, it makes PreCommandCheck close the scanner and pass the exception on.
  if (!m_Attributes.GetValue(id, value)) throw kBadAttributeId;
  return value;
}

// Needs no ready scanner. As the lock is recursive, attributes can be stored while PreCommandCheck
// holds it on the same thread.
void CBasicScanner::SetNumericalAttribute(AttributeIdType id, int value, const std::string& name,
                                          std::uint32_t resourceA, std::uint32_t resourceB) {
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  m_Attributes.AddAttribute(name, value, id, resourceA, resourceB);
}

void CBasicScanner::SetStringAttribute(AttributeIdType id, const char* text, int length,
                                       const std::string& name, std::uint32_t resourceA,
                                       std::uint32_t resourceB) {
  std::string value;
  // The length bounds the copy, so the text needs no terminator. A null text or a length below 1
  // stores an empty value.
  if (text != nullptr && length > 0) value.assign(text, static_cast<std::size_t>(length));
  std::lock_guard<std::recursive_mutex> lock(m_ScannerMutex);
  m_Attributes.AddAttribute(name, value, id, resourceA, resourceB);
}

// ---- Messages --------------------------------------------------------------------------------

int CBasicScanner::DiagnosticsErrorCode2OrmResult(int code) {
  return scanDiagnosticsErrorCode2OrmResult(code);
}

int CBasicScanner::GetDiagnosticsErrorMessage(int code, std::string* text) {
  if (const int r = PreCommandCheck(); r != 0) return r;
  char message[kMessageSize] = {};
  const int result = GetOrmResult(scanGetDiagnosticsErrorMessage(code, message, kMessageSize));
  // strnlen keeps the copy inside the buffer even when the message fills it without a terminator.
  // On failure the text is left alone, and the nonzero result lets AppendDiagnosticsErrors fall
  // back to the record's own text.
  if (result == 0 && text != nullptr) text->assign(message, strnlen(message, kMessageSize));
  return result;
}

bool CBasicScanner::GetErrorMessage(int code, std::string& text, bool flag) {
  // The facility within the code decides who knows its text. Scanner and Kestrel codes share one
  // source, the sole one that uses the flag.
  switch (ormErrorNS::GetOrmResultFacility(code)) {
    case ormErrorNS::eFacilityCommandLayer:
      return GetScannerCompErrorMessage(code, text);
    case ormErrorNS::eFacilityScanner:
    case ormErrorNS::eFacilityKestrel:
      return GetKestrelErrorMessage(code, text, flag);
    default:
      return GetSystemErrorMessage(code, text);
  }
}

bool CBasicScanner::GetScannerCompErrorMessage(int code, std::string& text) {
  // The qualified name is needed: unqualified, the method would call itself without end.
  return nsTAVI::GetScannerCompErrorMessage(code, text);
}

bool CBasicScanner::GetKestrelErrorMessage(int code, std::string& text, bool flag) {
  char message[kMessageSize] = {};
  if (scanGetErrorMessageFromOrmResult(code, message, kMessageSize, flag ? 1 : 0) != 0) return false;
  text.assign(message, strnlen(message, kMessageSize));
  return true;
}

// Codes of the remaining facilities have no text here; the caller gets false and its string
// unchanged.
bool CBasicScanner::GetSystemErrorMessage(int /*code*/, std::string& /*text*/) { return false; }

// ---- Diagnostics list ------------------------------------------------------------------------

int DiagnosticsRecordCount(const std::uint8_t* header) {
  const std::uint16_t w0 = QX::GetBe16(header);
  const std::uint16_t w1 = QX::GetBe16(header + 2);
  // The first word must be 0 and the second is the length of the records in bytes. The length of
  // three records gives 3, one byte more gives -1, and 0 is a valid empty list.
  if (w0 != 0 || (w1 % kDiagnosticsRecordSize) != 0) return -1;
  return w1 / kDiagnosticsRecordSize;
}

// Adds one error per record behind those already in the list. The message source is passed in, so
// this works without a scanner object.
void AppendDiagnosticsErrors(const std::uint8_t* records, int count, bool fromColon,
                             const std::function<int(int code, std::string* text)>& message,
                             DiagnosticsErrorList& errors) {
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* record = records + static_cast<std::size_t>(i) * kDiagnosticsRecordSize;
    const int code = QX::GetBe16(record);
    std::string text;
    if (message(code, &text) != 0) {
      const char* own = reinterpret_cast<const char*>(record + 2);
      // Without a known message the record's own text is taken, up to its first zero byte or the
      // record's end. It is not cut at a colon.
      text.assign(own, strnlen(own, kDiagnosticsTextSize));
    } else if (fromColon) {
      // The colon itself stays: "E12: Lamp" becomes ": Lamp". A text without a colon is kept
      // whole.
      if (const auto colon = text.find(':'); colon != std::string::npos) text.erase(0, colon);
    }
    errors.push_back(std::make_unique<CDiagnosticsError>(std::move(text), code));
  }
}

int CBasicScanner::ReceiveDiagnostics(DiagnosticsErrorList& errors, bool fromColon) {
  // Emptied first, so a failure leaves no errors from an earlier call.
  errors.clear();
  std::uint8_t header[kDiagnosticsHeaderSize] = {};
  // Reads the header alone to learn how many records there are; the full answer is then requested
  // with the header in front again.
  if (const int r = ReceiveDiagnostics(header, kDiagnosticsHeaderSize); r != 0) return r;
  const int records = DiagnosticsRecordCount(header);
  if (records < 0) return ScannerComponentErrorCode(eInvalidDiagnosticsHeader);
  if (records == 0) return 0;
  const int size = records * kDiagnosticsRecordSize + kDiagnosticsHeaderSize;
  // Zero-filled, so a record the second answer does not fill reads as code 0 with an empty text.
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(size), 0);
  if (const int r = ReceiveDiagnostics(answer.data(), static_cast<std::uint16_t>(size)); r != 0) {
    return r;
  }
  // The count comes from the first answer, and the records start behind the repeated header. No
  // command lock is held by now, so the message lookup can run its own PreCommandCheck.
  AppendDiagnosticsErrors(answer.data() + kDiagnosticsHeaderSize, records, fromColon,
                          [this](int code, std::string* text) { return GetDiagnosticsErrorMessage(code, text); },
                          errors);
  return 0;
}

}  // namespace nsTAVI
