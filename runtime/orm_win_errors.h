#pragma once

// The registry of composite result codes and their texts, as a host may use it (C++).
// A composite result code: bit 31 set unless the severity is 3, the severity in bits
// 25-26, the facility in bits 16-24 and the record number in bits 0-15.

#include <cstdio>
#include <iosfwd>
#include <map>
#include <string>

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

namespace ormErrorNS {

// One row of a message table. Every table is a constant array of these rows; texts
// that a row leaves empty are "" (never null).
struct ormErrorStruct {
  unsigned short m_usId;          // record number: bits 0-15 of the composite code
  unsigned int m_uiSeverity;      // 0 to 3: the category of the composite code
  unsigned short m_usPriority;    // higher means more important to show
  const char* m_szSequence;       // troubleshooting step keys separated by ";"
  const char* m_szMessage;        // the message
  const char* m_szShortText;      // text for small displays
};

}  // namespace ormErrorNS

// A registry of composite result codes and their texts, in a plain and a localised
// version, plus the writers that turn a code into readable text (error record, error
// log, error list). Codes are keys on bits 0-24 only, so two codes that differ only in
// their category or failure bit are the same entry.
// Its operations are exported for hosts one by one (not the class as a whole), so that
// the library's own instantiations of the standard containers stay private.
class COrmWinErrors {
 public:
  // Codes are keys on bits 0-24.
  static constexpr unsigned int kKeyMask = 0x01FFFFFF;
  struct ORMRESULTless {
    bool operator()(int a, int b) const {
      return (static_cast<unsigned int>(a) & kKeyMask) < (static_cast<unsigned int>(b) & kKeyMask);
    }
  };
  using ErrorMap = std::map<int, std::string, ORMRESULTless>;

  QX_EXPORT COrmWinErrors();
  QX_EXPORT virtual ~COrmWinErrors();
  COrmWinErrors(const COrmWinErrors&) = delete;
  COrmWinErrors& operator=(const COrmWinErrors&) = delete;

  // Registers a message. False when the code's facility is not a known module. A code
  // that is already registered (bits 0-24) keeps its first text; the result is true.
  QX_EXPORT bool AddError(int code, const char* message);
  // Registers a row of a facility's table under the code composed from the row.
  QX_EXPORT bool AddError(int facility, const ormErrorNS::ormErrorStruct& row);
  // Registers a localised text for a code that AddError registered before.
  QX_EXPORT bool SetLocalisedError(int code, const char* message);
  // Registers `count` rows, then the localised texts keyed by row id. A row that cannot
  // be registered throws "statement not true".
  QX_EXPORT bool AddErrors(int facility, const ormErrorNS::ormErrorStruct* rows, int count,
                           const std::map<unsigned int, char*>& localised);

  // The text of a code (the localised one first when asked). A text handed out points
  // into the registry and stays valid until the entry is removed; callers must not
  // write through it. False, with the message untouched, when neither map holds it.
  QX_EXPORT bool GetErrorMessage(int code, char** message, bool localised) const;
  // Enumerates the registered codes in ascending order of bits 0-24, then returns 0.
  // The position is shared by all registries: `first` restarts it for all.
  QX_EXPORT int GetNextError(char** message, bool first, bool localised) const;
  // Writes the list of all registered errors (the body; see GenerateErrorsListHeader).
  QX_EXPORT bool GenerateErrorsList(FILE* file, bool localised) const;

  QX_EXPORT void Clear();            // empties both maps
  QX_EXPORT void ClearStaticList();  // empties the plain messages only

  // The module name of the code's facility: "Windows Operating System" below 50,
  // "Unknown module" for a facility not in the module table.
  QX_EXPORT static const char* GetModuleName(int code);
  // Writes the error record of a code (module, category, message, troubleshooting
  // steps of a scanner error), flushing after every line. Always true.
  QX_EXPORT static bool MakeErrorRecord(int code, const char* message, const char* secondMessage, std::ostream& out);
  QX_EXPORT static bool MakeErrorRecord(int code, const char* message, std::ostream& out);
  // Appends an entry for the code to the error log at `path`, then cuts the log back
  // when it has grown to its limit. 0, or 1 when the log cannot be opened.
  QX_EXPORT static int LogErrorRecord(int code, const char* a, const char* b, const char* c, const char* message,
                                      const char* secondMessage, const char* path);
  QX_EXPORT static int LogErrorRecord(int code, const char* a, const char* b, const char* c, const char* message,
                                      const char* path);
  // Once the error log has reached 1 MiB, keeps only its last 512 KiB, starting at an
  // entry boundary. 0 done (or nothing to do), 10 cannot read, 11 nothing read,
  // 12 cannot rewrite, 13 write failed.
  QX_EXPORT static int TruncateErrorLog(const char* path);
  // Writes the head of the error list with the three application texts. Always true.
  QX_EXPORT static bool GenerateErrorsListHeader(FILE* file, const char* a, const char* b, const char* c);
  // Whether the map holds the code (bits 0-24); when it does, sets the message.
  QX_EXPORT static bool FindErrorMsgInMap(int code, char** message, const ErrorMap& messages);

  // Size at which the error log is cut back, and the tail it keeps.
  static constexpr long kErrorLogLimit = 1048576;
  static constexpr long kErrorLogKeep = 524288;

 private:
  ErrorMap m_localisedMessages;
  ErrorMap m_messages;
};
