/*
 * Looks up message table rows and makes composite codes from them, keeps a registry of codes with
 * plain and localised texts, and writes error records, an error log and an error list. The
 * registry takes a code only if its facility is in the module table, and a localised text only for
 * a code that already has a plain one, so plain texts go in first. Troubleshooting steps come from
 * the scanner table, not from the registry. A written log entry is followed by a size check that
 * cuts the file to its newest entries once it reaches the limit.
 */
#include "runtime/error_registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string_view>

#include "runtime/log_file.h"
#include "runtime/message_tables.h"
#include "runtime/port_functions.h"

namespace ormErrorNS {

const ormErrorStruct* FindErrorRow(std::span<const ormErrorStruct> table, unsigned int id) {
  if (id > kIdMask) return nullptr;
  for (const ormErrorStruct& row : table) {
    if (row.m_usId == id) return &row;
  }
  return nullptr;
}

int MakeOrmResultFromTable(std::span<const ormErrorStruct> table, unsigned int facility, unsigned int id) {
  const ormErrorStruct* row = FindErrorRow(table, id);
  if (row == nullptr) return 0;
  return MakeOrmResult(row->m_uiSeverity, facility, id);
}

int MakeOrmResultFromNumber(std::span<const ormErrorStruct> table, unsigned int facility, int number) {
  if (number < 0 || number > static_cast<int>(kIdMask)) return 0;
  return MakeOrmResultFromTable(table, facility, static_cast<unsigned int>(number));
}

// Hands out the table's own pointer, so the text lives as long as the table. Null stands for a
// number out of range, a missing row or a row without a text.
const char* FindErrorMessage(std::span<const ormErrorStruct> table, int number) {
  if (number < 0 || number > static_cast<int>(kIdMask)) return nullptr;
  const ormErrorStruct* row = FindErrorRow(table, static_cast<unsigned int>(number));
  return row != nullptr ? row->m_szMessage : nullptr;
}

}  // namespace ormErrorNS

namespace {

struct tModule {
  int m_iId;
  const char* m_szName;
};

// The modules that composite codes may name (facility ids 50 and above).
constexpr tModule kModules[] = {
    {100, "Scanner"},
    {51, "Scanner API (orm_kestrel)"},
    {52, "Image Format Library (ifl)"},
    {53, "Copy Engine (Orm_KV)"},
    {54, "Closed Loop Calibration (clc)"},
    {55, "Test Software (OrmTest)"},
    {56, "Quillon Container (QN)"},
    {57, "Brenwick (JW)"},
    {58, "Scanner Validation (SV)"},
    {59, "COM Scanner API"},
    {60, "Tandor Client"},
    {61, "Task Engine"},
    {62, "Filters"},
    {63, "Filter manager"},
    {64, "Highlevel Business logic"},
    {65, "Halvern container"},
    {66, "Pressel container"},
    {67, "Halvern setup panel"},
    {68, "Twain output"},
    {69, "Vsr Reader/Writer"},
    {70, "Lumiro"},
    {71, "ImageLibrary"},
    {72, "FilterLibrary"},
    {73, "ImageComponent"},
    {75, "Printer"},
    {76, "MemoryLibrary"},
};

struct tStep {
  const char* m_szKey;
  const char* m_szText;
};

// Troubleshooting steps in search order: a token takes the first step whose key is a
// prefix of it, so "CISx" must stay before "CIS".
constexpr tStep kSteps[] = {
    {"SUx", "Main controller board (SUx)."},
    {"CBx", "Camera board (CBx)."},
    {"CISx", "CIS Module (CISx)."},
    {"CIS", "CIS Unit (CIS)."},
    {"IMx", "Interface board (IMx)."},
    {"LMx", "Lamp and Motor driver board (LMx)"},
    {"SKx", "Operator Panel board (SKx)."},
    {"CRx", "Smart Card Reader board (CRx)."},
    {"MDx", "Slotra controller board (MDx)."},
    {"MS", "Motor system (MS)."},
    {"CSF", "Color Scanner Front-end (CSF)"},
    {"SMPS", "Switch Mode Power Supply (SMPS)"},
    {"Cable", "Related cabling."},
    {"Mech", "Related mechanical parts."},
    {"Software", "PC driver/software."},
    {"Firmware", "Firmware."},
    {"Reboot", "Reboot scanner."},
    {"External", "PC (cable, PC hardware/software etc.)"},
    {"User", "User interaction."},
    {"Kestrel", "Kestrel driver"},
};

// Both arrays are indexed by the category of a code, so their order is fixed and must stay the
// same in both: 0 is user correctable, 3 a warning.
constexpr const char* kCategoryNames[] = {"User Correctable", "Support Correctable", "R&D Correctable", "Warnings"};
constexpr const char* kCategoryTags[] = {"(U)", "(S)", "(R)", "(W)"};

// The sequence is read from a bounded copy, as the record has always done.
constexpr std::size_t kMaxSequence = 1023;
// Characters of a message that the error list cleans of line breaks and tabs.
constexpr std::size_t kMaxListMessage = 1024;
// An error log entry's text before its separator.
constexpr std::size_t kMaxLogEntry = 2047;
// TruncateErrorLog depends on this length: with probes 50 bytes apart, a run needs at least 54
// dashes to be sure that one probe finds five in a row.
constexpr int kSeparatorLength = 80;

// Null for a facility that the table lacks. AddError and SetLocalisedError refuse a code on that
// result, while GetModuleName falls back to a general name.
const tModule* FindModule(unsigned int facility) {
  for (const tModule& module : kModules) {
    if (static_cast<unsigned int>(module.m_iId) == facility) return &module;
  }
  return nullptr;
}

const char* FindStep(std::string_view token) {
  for (const tStep& step : kSteps) {
    const std::string_view key(step.m_szKey);
    // A token shorter than the key cannot match, as substr stops at the token's end: "CIS" passes
    // over "CISx" and takes the next row. Text after the key is ignored.
    if (token.substr(0, key.size()) == key) return step.m_szText;
  }
  return nullptr;
}

// The troubleshooting sequence of a scanner code (facility 100), or "" for any other
// code or a row without one.
std::string_view ScannerSequence(int code) {
  if (ormErrorNS::GetOrmResultFacility(code) != ormErrorNS::eFacilityScanner) return {};
  const ormErrorNS::ormErrorStruct* row =
      ormErrorNS::FindErrorRow(ormErrorNS::ScannerErrorTable, ormErrorNS::GetOrmResultId(code));
  if (row == nullptr || row->m_szSequence == nullptr) return {};
  const std::string_view sequence(row->m_szSequence);
  // The view points into the row's own text, and a longer sequence simply ends after 1023
  // characters.
  return sequence.substr(0, kMaxSequence);
}

// Calls `write(number, text)` for each token of the sequence that names a step,
// numbering from 1. Tokens are separated by ";"; empty tokens and tokens that name no
// step are skipped without using a number.
template <typename Write>
void ForEachStep(std::string_view sequence, Write write) {
  int number = 1;
  while (!sequence.empty()) {
    const std::size_t end = sequence.find(';');
    const std::string_view token = sequence.substr(0, end);
    // The last token has no ";" after it. npos + 1 would wrap to 0 and hand back the same rest for
    // ever, so the sequence is emptied instead.
    sequence = end == std::string_view::npos ? std::string_view{} : sequence.substr(end + 1);
    if (token.empty()) continue;
    // The number moves on only when a step is found: "CBx;Electro;;SUx" gives 1 for the camera
    // board and 2 for the main controller board.
    if (const char* text = FindStep(token)) write(number++, text);
  }
}

// The local time as the asctime text, which ends in a line end.
std::string LocalAscTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char text[64] = {};
  // Even on failure the caller gets the line end it counts on, so the layout of the log and the
  // list stays the same.
  if (asctime_s(text, sizeof(text), &local) != 0) return "\n";
  return text;
}

// Building a std::string from a null pointer, or streaming one, is undefined, so a null text
// becomes an empty one first.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The place of GetNextError in the map order, shared by all registries of the process. One
// enumeration has to end before another begins, or the two move each other on.
std::atomic<int> g_iNextErrorPosition{0};

}  // namespace

COrmWinErrors::COrmWinErrors() = default;

COrmWinErrors::~COrmWinErrors() { Clear(); }

bool COrmWinErrors::AddError(int code, const char* message) {
  if (FindModule(ormErrorNS::GetOrmResultFacility(code)) == nullptr) return false;
  // emplace leaves an existing entry alone: the first text of a key stays, and adding the key
  // again still returns true.
  m_messages.emplace(code, OrEmpty(message));
  return true;
}

bool COrmWinErrors::AddError(int facility, const ormErrorNS::ormErrorStruct& row) {
  return AddError(ormErrorNS::MakeOrmResult(row.m_uiSeverity, static_cast<unsigned int>(facility), row.m_usId),
                  row.m_szMessage);
}

bool COrmWinErrors::SetLocalisedError(int code, const char* message) {
  if (FindModule(ormErrorNS::GetOrmResultFacility(code)) == nullptr) return false;
  // Looks only in the plain map, so a code must go through AddError before it can get a localised
  // text.
  if (m_messages.find(code) == m_messages.end()) return false;
  m_localisedMessages.emplace(code, OrEmpty(message));
  return true;
}

bool COrmWinErrors::AddErrors(int facility, const ormErrorNS::ormErrorStruct* rows, int count,
                              const std::map<unsigned int, char*>& localised) {
  // A null pointer or a count of 0 or less becomes an empty table; nothing is then added and the
  // call still returns true.
  const std::span<const ormErrorNS::ormErrorStruct> table(rows, rows != nullptr && count > 0 ? count : 0);
  for (const ormErrorNS::ormErrorStruct& row : table) {
    // The row is added inside the macro's argument, so ATLASSERT has to evaluate it in every
    // build. All rows share one facility, so an unknown one already fails on the first row.
    ATLASSERT(AddError(facility, row));
  }
  for (const auto& [key, text] : localised) {
    for (const ormErrorNS::ormErrorStruct& row : table) {
      // A key that no row carries is passed over silently. If several rows carry it, the first one
      // sets the text and the later calls change nothing.
      if (row.m_usId != key) continue;
      const int code = ormErrorNS::MakeOrmResult(row.m_uiSeverity, static_cast<unsigned int>(facility), row.m_usId);
      ATLASSERT(SetLocalisedError(code, text));
    }
  }
  return true;
}

bool COrmWinErrors::FindErrorMsgInMap(int code, char** message, const ErrorMap& messages) {
  const auto it = messages.find(code);
  // On a miss the caller's pointer is left as it was. On a hit it points into the map's own
  // string, so it must not be used after that map is cleared or the registry destroyed.
  if (it == messages.end()) return false;
  // The registry owns the text; the interface hands it out writable for old callers.
  if (message != nullptr) *message = const_cast<char*>(it->second.c_str());
  return true;
}

bool COrmWinErrors::GetErrorMessage(int code, char** message, bool localised) const {
  // A code without a localised text falls through to its plain one.
  if (localised && FindErrorMsgInMap(code, message, m_localisedMessages)) return true;
  return FindErrorMsgInMap(code, message, m_messages);
}

int COrmWinErrors::GetNextError(char** message, bool first, bool localised) const {
  if (first) g_iNextErrorPosition.store(0);
  const int position = g_iNextErrorPosition.load();
  // The position is not moved at the end, so further calls keep returning 0 until one passes
  // first. 0 can mark the end because facility 0 is not in the module table and no such code gets
  // registered.
  if (position < 0 || static_cast<std::size_t>(position) >= m_messages.size()) return 0;
  // The position is a count, not an iterator, so each call walks from the start of the map.
  const int code = std::next(m_messages.begin(), position)->first;
  GetErrorMessage(code, message, localised);
  g_iNextErrorPosition.store(position + 1);
  return code;
}

void COrmWinErrors::Clear() {
  m_localisedMessages.clear();
  m_messages.clear();
}

// Localised texts stay and can still be looked up, but the enumeration and the list run over the
// plain map and find nothing.
void COrmWinErrors::ClearStaticList() { m_messages.clear(); }

const char* COrmWinErrors::GetModuleName(int code) {
  const unsigned int facility = ormErrorNS::GetOrmResultFacility(code);
  // Facilities below the limit have no row in the module table, so they are named before the
  // search. Facility 49 gives the Windows name; 50 is past the limit, has no row and gives
  // "Unknown module".
  if (facility < static_cast<unsigned int>(ormErrorNS::eFacilityOperatingSystemLimit)) return "Windows Operating System";
  const tModule* module = FindModule(facility);
  return module != nullptr ? module->m_szName : "Unknown module";
}

bool COrmWinErrors::MakeErrorRecord(int code, const char* message, const char* secondMessage, std::ostream& out) {
  const unsigned int facility = ormErrorNS::GetOrmResultFacility(code);
  out << "Error       : " << facility << "-" << ormErrorNS::GetOrmResultId(code) << std::endl;
  out << "Module name : " << GetModuleName(code) << std::endl;
  // Codes of a Windows facility get no category line.
  if (facility >= static_cast<unsigned int>(ormErrorNS::eFacilityOperatingSystemLimit)) {
    out << "Category    : " << kCategoryNames[ormErrorNS::GetOrmResultCategory(code)] << std::endl;
  }
  out << "Message     : " << OrEmpty(message) << std::endl;
  // Null leaves the line out; an empty text still prints its label.
  if (secondMessage != nullptr) out << "Message     : " << secondMessage << std::endl;
  const std::string_view sequence = ScannerSequence(code);
  if (!sequence.empty()) {
    out << "              Troubleshooting sequence:" << std::endl;
    ForEachStep(sequence, [&out](int number, const char* text) {
      out << "              " << number << ". " << text << std::endl;
    });
  }
  return true;
}

bool COrmWinErrors::MakeErrorRecord(int code, const char* message, std::ostream& out) {
  return MakeErrorRecord(code, message, nullptr, out);
}

int COrmWinErrors::LogErrorRecord(int code, const char* a, const char* b, const char* c, const char* message,
                                  const char* secondMessage, const char* path) {
  FILE* file = QX::OpenLogFile(path, "a");
  if (file == nullptr) return 1;
  std::ostringstream entry;
  // The time text brings its own line end, so this one adds a blank line.
  entry << LocalAscTime() << "\n";
  entry << "Application : " << OrEmpty(a) << " " << OrEmpty(b) << ", " << OrEmpty(c) << ".\n";
  MakeErrorRecord(code, message, secondMessage, entry);
  std::string text = entry.str();
  // Cut before the separator is added, so that even a shortened entry ends in the full run of
  // dashes that TruncateErrorLog looks for. An entry thus takes at most 2047 + 81 = 2128 bytes.
  if (text.size() > kMaxLogEntry) text.resize(kMaxLogEntry);
  text.append(kSeparatorLength, '-');
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  // Runs after fclose, so that the new entry is on file and counts towards the size. Its result
  // does not change what this call returns.
  TruncateErrorLog(path);
  return 0;
}

int COrmWinErrors::LogErrorRecord(int code, const char* a, const char* b, const char* c, const char* message,
                                  const char* path) {
  return LogErrorRecord(code, a, b, c, message, nullptr, path);
}

// Returns 0 when the log is below the limit or was cut, 10 when it cannot be opened or measured,
// 11 when nothing could be read, 12 when it cannot be reopened for writing, and 13 when writing or
// closing fails.
int COrmWinErrors::TruncateErrorLog(const char* path) {
  if (path == nullptr) return 10;
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return 10;
  long size = -1;
  if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
  if (size < 0) {
    std::fclose(in);
    return 10;
  }
  // A log of exactly the limit is already cut.
  if (size < kErrorLogLimit) {
    std::fclose(in);
    return 0;
  }
  // Only the last 512 KiB can be kept, so only they are read: the size of a log found
  // on disk never decides how much memory is taken.
  const long start = size - kErrorLogKeep;
  std::string tail(static_cast<std::size_t>(kErrorLogKeep) + 1, '\0');
  std::size_t got = 0;
  if (std::fseek(in, start, SEEK_SET) == 0) got = std::fread(tail.data(), 1, static_cast<std::size_t>(kErrorLogKeep), in);
  std::fclose(in);
  if (got == 0) return 11;
  tail.resize(got);

  // Entries end in a separator of 80 "-"; probing every 50 bytes for five of them in a
  // row hits every separator, and the kept part starts with the entry after the first.
  std::size_t keep = 0;
  const std::size_t probeEnd = static_cast<std::size_t>(kErrorLogKeep - 4);
  // The second bound matters after a short read, when the tail holds less than was asked for.
  for (std::size_t pos = 0; pos < probeEnd && pos + 5 <= tail.size(); pos += 50) {
    if (tail.compare(pos, 5, "-----") != 0) continue;
    // Skips the rest of the dashes and the line end. With dashes at 120 to 199, the probes at 0,
    // 50 and 100 miss, 150 hits, and the kept part starts at 201.
    const std::size_t next = tail.find_first_not_of("-\r\n", pos);
    // Nothing follows when the separator found is the last thing in the tail; then the whole tail
    // is kept.
    keep = next == std::string::npos ? 0 : next;
    break;
  }
  // Written as text: the kept part ends at its first zero byte.
  const std::size_t end = std::min(tail.find('\0', keep), tail.size());

  // Opening with "w" empties the log, so the tail must be in memory and the reading handle closed
  // by now.
  FILE* out = QX::OpenLogFile(path, "w");
  if (out == nullptr) return 12;
  const std::size_t length = end - keep;
  const bool written = std::fwrite(tail.data() + keep, 1, length, out) == length;
  const bool closed = std::fclose(out) == 0;
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up there after
  // fwrite has succeeded.
  return written && closed ? 0 : 13;
}

bool COrmWinErrors::GenerateErrorsListHeader(FILE* file, const char* a, const char* b, const char* c) {
  if (file == nullptr) return true;
  std::fprintf(file, "Error List\n");
  std::fprintf(file, "%s %s, %s.\n", OrEmpty(a), OrEmpty(b), OrEmpty(c));
  std::fprintf(file, "%s\n", LocalAscTime().c_str());
  std::fprintf(file, "Legend\n");
  std::fprintf(file, "(U) = User Correctable\n");
  std::fprintf(file, "(S) = Support Correctable\n");
  std::fprintf(file, "(R) = R&D Correctable\n");
  std::fprintf(file, "(W) = Warnings\n");
  std::fprintf(file, "\n");
  return true;
}

bool COrmWinErrors::GenerateErrorsList(FILE* file, bool localised) const {
  if (file == nullptr) return true;
  // No registered code has facility 0, so the first entry always prints its module name. The map
  // keeps a facility's codes together, so each name appears once.
  unsigned int previousFacility = 0;
  for (const auto& [code, plain] : m_messages) {
    const unsigned int facility = ormErrorNS::GetOrmResultFacility(code);
    if (facility != previousFacility) std::fprintf(file, "%s\n", GetModuleName(code));
    previousFacility = facility;

    // A copy, because the cleaning below works in place and the registry's text must stay as it
    // is.
    std::string message = plain;
    if (localised) {
      const auto it = m_localisedMessages.find(code);
      if (it != m_localisedMessages.end()) message = it->second;
    }
    const std::size_t clean = std::min(message.size(), kMaxListMessage);
    // Each character is replaced by one space, so "\r\n" becomes two. Text past the first 1024
    // characters is printed as it stands.
    std::replace_if(
        message.begin(), message.begin() + static_cast<std::ptrdiff_t>(clean),
        [](char ch) { return ch == '\n' || ch == '\r' || ch == '\t'; }, ' ');
    // The widths line up the tags: facility 51 with id 2 prints as "  51-2     (R)", and ids of up
    // to five digits keep the column.
    std::fprintf(file, " %3d-%-5d %s %s\n", static_cast<int>(facility), static_cast<int>(ormErrorNS::GetOrmResultId(code)),
                 kCategoryTags[ormErrorNS::GetOrmResultCategory(code)], message.c_str());

    const std::string_view sequence = ScannerSequence(code);
    if (!sequence.empty()) {
      std::fprintf(file, "               Troubleshooting sequence:\n");
      ForEachStep(sequence, [file](int number, const char* text) { std::fprintf(file, "               %d. %s\n", number, text); });
    }
  }
  return true;
}
