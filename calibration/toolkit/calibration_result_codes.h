#pragma once

// The calibration layer's composite result codes (facility 0x37) and their texts.
// Codes are formed from the calibration error table as the runtime forms those of the
// library and scanner tables; the texts come from the same tables.

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/error_registry.h"

namespace ormErrorNS {

inline constexpr std::size_t kCalibrationErrorTableRows = 486;

// The calibration layer's own errors, in table order; ids 1100 and 1101 each occur
// twice and a text lookup takes the first of them.
extern const ormErrorStruct CalibrationErrorTable[kCalibrationErrorTableRows];

// The message of a code for the result file: "facility-id", a line feed and the text,
// or the flat interface's text of the code, or "Unknown error code : 0x... (...)".
// With `user` set the localised text is asked for, which the calibration table does
// not have.
std::string GetErrorMessage(int code, bool user);
// The messages of all codes, each followed by a line feed.
std::string GetErrorMessage(const std::vector<int>& codes);

void InitializeErrors(COrmWinErrors& registry);
void SetAllTestUserErrors(COrmWinErrors& registry);
// Clears the registry's plain messages; reads none of the other arguments. True.
bool SetUserErrors(const ormErrorStruct* table, int rows, int facility, COrmWinErrors& registry,
                   const std::map<unsigned int, unsigned int>& userErrors);
// The localised text of a code from an external message library, which this system
// does not have: always empty.
std::string ReadErrorFromMessageLibrary(int code);

}  // namespace ormErrorNS

// The code of a calibration error id, or 0 when no row has it (the id must equal the
// row's 16-bit id).
int MapOrmTestErrorIDToOrmResult(unsigned int id);
// A task's result as the host is told it: 0 and composite codes as they are; a flat
// interface return code, a sense value or a plain number as the access library's or the
// scanner's composite code, else calibration error 119 "Unknown Error.". The result
// file and the completion call both give this form.
int CompositeTaskResult(int result);
// The code of a scanner error id (facility 0x64), or 0.
int MapScannerErrorIDToOrmResult(unsigned int id);
// The constant text of a code. Facility 0x37: the first row's message, or null when no
// row has the id. Facilities 0x33 and 0x64: the row's message. Otherwise, or without a
// row there: logs "No text found to OrmResult <code> ( 0x<code>)" and returns
// "No text found to OrmResult".
const char* MapOrmResultToText(int code);
