/*
 * Checks the composite result codes from bit layout to message text. Literal inputs go through the
 * three mappings, and the resulting or directly composed codes then go to the priority and message
 * lookups, so a wrong map run or table row shows up as a wrong literal here. The last system error
 * is process-wide state shared by the tests, so those that depend on it set it first and the one
 * that fills it puts it back to 0. The final test walks the map data itself instead of sampling
 * it.
 */
#include "runtime/result_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "runtime/error_registry.h"
#include "runtime/message_tables.h"
#include "runtime/result_maps.h"

namespace {

using namespace OrmResultKestrelNS;

// Traced for category 1, facility 100, id 40035: the failure bit gives 0x80000000, 1 << 25 gives
// 0x02000000, 100 << 16 gives 0x00640000 and the id is 0x9C63, together 0x82649C63.
TEST(CompositeResultCode, ComposesAndSplitsTheLayout) {
  struct Case {
    unsigned int category, facility, id;
    std::uint32_t code;
  } cases[] = {
      {2, 51, 16, 0x84330010u},      // failure bit, category 2, facility 0x33
      {0, 51, 18, 0x80330012u},      // category 0 still fails
      {1, 100, 40035, 0x82649C63u},  //
      {3, 0x48, 7, 0x06480007u},     // warnings carry no failure bit
      {2, 0x47, 1, 0x84470001u},     //
      {0, 0x48, 1089, 0x80480441u},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const int code = ormErrorNS::MakeOrmResult(c.category, c.facility, c.id);
    // Failure codes have bit 31 set and so are negative as int; the cast lets them be compared
    // with the unsigned literals of the table.
    EXPECT_EQ(static_cast<std::uint32_t>(code), c.code);
    EXPECT_EQ(ormErrorNS::GetOrmResultCategory(code), c.category);
    EXPECT_EQ(ormErrorNS::GetOrmResultFacility(code), c.facility);
    EXPECT_EQ(ormErrorNS::GetOrmResultId(code), c.id);
    EXPECT_EQ(ormErrorNS::IsOrmResultFailure(code), c.category != 3);
  }
}

// The worked values of the access library's mappings, keys absent from the maps
// included.
TEST(OrmResultKestrel, MapsReturnCodesSenseValuesAndDiagnostics) {
  // A leftover system error would be returned for an absent key equal to its low 16 bits. With 0
  // stored, key 0 still matches that fallback, but the value returned is 0, which also lets sense
  // value 0 go on to the scanner map.
  SetSystemError(0);
  struct Case {
    const char* what;
    // The three mappings share one signature, so a single table can drive them all.
    int (*map)(int);
    int value;
    std::uint32_t code;
  } cases[] = {
      {"library -115", ErrorReturnCode2OrmResult, -115, 0x84330010u},
      {"library -117", ErrorReturnCode2OrmResult, -117, 0x80330012u},
      {"library -1005", ErrorReturnCode2OrmResult, -1005, 0x80330000u | 29},
      {"library 57348", ErrorReturnCode2OrmResult, 57348, 0x82330000u | 35},
      {"library key absent", ErrorReturnCode2OrmResult, 57353, 0},
      {"library 0 absent", ErrorReturnCode2OrmResult, 0, 0},
      {"library -121 absent", ErrorReturnCode2OrmResult, -121, 0},
      {"sense 0", AscAscq2OrmResult, 0x0000, 0x846403E8u},
      {"sense 2C00 is a library code first", AscAscq2OrmResult, 0x2C00, 0x80330001u},
      {"sense 0008 is a library code first", AscAscq2OrmResult, 0x0008, 0x8433000Du},
      {"sense E000 is a library code first", AscAscq2OrmResult, 0xE000, 0x84330021u},
      {"sense E009", AscAscq2OrmResult, 0xE009, 0x80640000u | 5012},
      {"sense 2601 inside a run", AscAscq2OrmResult, 0x2601, 0x84640000u | 4007},
      {"sense 9142 end of a run", AscAscq2OrmResult, 0x9142, 0x80640000u | 3037},
      {"sense E004 is a library code first", AscAscq2OrmResult, 0xE004, 0x82330000u | 35},
      {"sense E00B absent", AscAscq2OrmResult, 0xE00B, 0},
      {"sense FFFF absent", AscAscq2OrmResult, 0xFFFF, 0},
      {"diagnostics 35", DiagnosticsErrorCode2OrmResult, 35, 0x82649C63u},
      {"diagnostics 50302 is a table id", DiagnosticsErrorCode2OrmResult, 50302, 0x8064C47Eu},
      {"diagnostics 324", DiagnosticsErrorCode2OrmResult, 324, 0x82640000u | 50706},
      {"diagnostics 998", DiagnosticsErrorCode2OrmResult, 998, 0x80640000u | 50303},
      {"diagnostics 98 absent", DiagnosticsErrorCode2OrmResult, 98, 0},
      {"diagnostics 1000 is the first table row", DiagnosticsErrorCode2OrmResult, 1000, 0x846403E8u},
      {"diagnostics above 16 bits", DiagnosticsErrorCode2OrmResult, 0x10000 + 1000, 0},
      {"diagnostics negative", DiagnosticsErrorCode2OrmResult, -35, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of lookups decides several rows: sense 0xE004 is 57348, a key of the return-code
    // map, so it gives id 35 of facility 51 and the sense map is not consulted. The diagnostics
    // value 0x10000 + 1000 must give 0, which shows that the id is not cut to 16 bits, where it
    // would name row 1000.
    EXPECT_EQ(static_cast<std::uint32_t>(c.map(c.value)), c.code);
  }
}

TEST(OrmResultKestrel, ReturnsTheLastSystemErrorForItsLow16Bits) {
  // Facility 1, id 5. Return code 5 is in no run of the return-code map, so the comparison with
  // the low 16 bits succeeds and the whole stored code comes back, not just its id.
  SetSystemError(static_cast<int>(0x80010005u));
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorReturnCode2OrmResult(5)), 0x80010005u);
  // Sense values pass through the return-code mapping first, so the system error is also found
  // before the sense map is searched.
  EXPECT_EQ(static_cast<std::uint32_t>(AscAscq2OrmResult(5)), 0x80010005u);
  // A mapped return code wins over the system error.
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorReturnCode2OrmResult(-115)), 0x84330010u);
  // An id with bit 15 set: it must be compared as the positive number 57353, without sign
  // extension, to equal the return code 0xE009.
  SetSystemError(static_cast<int>(0x8001E009u));
  EXPECT_EQ(static_cast<std::uint32_t>(ErrorReturnCode2OrmResult(0xE009)), 0x8001E009u);
  // Later tests in the same process would otherwise see this code for sense or return code 0xE009.
  SetSystemError(0);
  EXPECT_EQ(ErrorReturnCode2OrmResult(5), 0);
}

TEST(OrmResultKestrel, GivesThePriorityOfTheCodesRow) {
  struct Case {
    int code;
    unsigned short priority;
  } cases[] = {
      {ormErrorNS::MakeOrmResult(1, 100, 40035), 600},
      {ormErrorNS::MakeOrmResult(1, 100, 50706), 100},
      {ormErrorNS::MakeOrmResult(2, 100, 1000), 1000},
      {ormErrorNS::MakeOrmResult(2, 51, 16), 2000},
      {ormErrorNS::MakeOrmResult(2, 61, 4017), 2000},
      {ormErrorNS::MakeOrmResult(2, 52, 16), 0},   // no table for the facility
      {ormErrorNS::MakeOrmResult(2, 51, 37), 0},   // no row
      {ormErrorNS::MakeOrmResult(2, 100, 1), 0},   // no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A priority of 0 is the answer for a missing row or a facility without a table, so the last
    // three rows differ in cause but not in result.
    EXPECT_EQ(GetPriority(c.code), c.priority);
  }
}

TEST(OrmResultKestrel, ACodeOfATableRowGivesThatRowsMessage) {
  struct Case {
    int code;
    const char* message;  // null: no message
  };
  // The entries that call a mapping are evaluated when the test runs, so they check the whole path
  // from a raw return code or sense value to its text.
  const Case cases[] = {
      {ErrorReturnCode2OrmResult(-115), "An internal ORM_xxx driver error occured"},
      {ErrorReturnCode2OrmResult(-153), "The calling program tried to open an unknown handle"},
      // The category bits do not matter, as for any registry key.
      {ormErrorNS::MakeOrmResult(3, 51, 16), "An internal ORM_xxx driver error occured"},
      {AscAscq2OrmResult(0x3A00), "Please insert media in the scanner."},
      {AscAscq2OrmResult(0), "No sense information"},  // the first of the two rows 1000
      {DiagnosticsErrorCode2OrmResult(35), "CBx, Camera A not found"},
      {ormErrorNS::MakeOrmResult(2, 61, 4000), "Invalid width."},
      {ormErrorNS::MakeOrmResult(2, 61, 4017), "Invalid auto width found."},
      {ormErrorNS::MakeOrmResult(2, 61, 3999), nullptr},  // no row
      {ormErrorNS::MakeOrmResult(2, 61, 4018), nullptr},  // no row
      {0, nullptr},
      {ormErrorNS::MakeOrmResult(2, 51, 37), nullptr},   // no row
      {ormErrorNS::MakeOrmResult(2, 100, 1), nullptr},   // no row
      {ormErrorNS::MakeOrmResult(2, 52, 16), nullptr},   // no table of this namespace
      {static_cast<int>(0x80010005u), nullptr},          // a system error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The flag must make no difference, as both forms come from the same row.
    for (const bool localised : {false, true}) {
      // Made anew for each call, so a pointer set by an earlier success cannot hide a failed
      // lookup that wrote to the output.
      char sentinel[] = "untouched";
      char* message = sentinel;
      EXPECT_EQ(GetErrorMessage(c.code, &message, localised), c.message != nullptr);
      EXPECT_STREQ(message, c.message != nullptr ? c.message : sentinel);
    }
  }
}

TEST(OrmResultKestrel, TheErrorListStaysEmpty) {
  char sentinel[] = "untouched";
  char* message = sentinel;
  // Starts the enumeration; the next call continues it, and the one after Clear starts again. All
  // must report nothing.
  EXPECT_EQ(GetNextErrorMessage(&message, true, false), 0);
  EXPECT_EQ(GetNextErrorMessage(&message, false, true), 0);
  Clear();
  EXPECT_EQ(GetNextErrorMessage(&message, true, false), 0);
  // Compares the pointer, not the text: none of the three calls may have assigned it.
  EXPECT_EQ(message, sentinel);
}

TEST(OrmResultKestrel, WritesTheErrorRecordWithoutSecondMessage) {
  std::ostringstream out;
  // The code splits into category 2, facility 51 and id 16, which appear as "R&D Correctable" and
  // "51-16". The message line shows the text passed in, not the one in the table row.
  EXPECT_TRUE(MakeErrorRecord(0x84330010, "Internal", out));
  EXPECT_EQ(out.str(),
            "Error       : 51-16\n"
            "Module name : Scanner API (orm_kestrel)\n"
            "Category    : R&D Correctable\n"
            "Message     : Internal\n");
}

// Every key of every map leads to a row of its table, and the maps hold exactly the
// keys they should.
TEST(OrmResultKestrel, EveryMapTargetHasARow) {
  struct Map {
    const char* name;
    std::span<const tResultMapRun> runs;
    std::span<const ormErrorNS::ormErrorStruct> table;
    // Counts single keys after the runs are expanded, not runs: the sense map holds 129 keys in 47
    // runs.
    std::size_t keys;
  } maps[] = {
      {"return codes", kReturnCodeMap, ormErrorNS::TransportErrorTable, 29},
      {"sense values", kAscAscqMap, ormErrorNS::ScannerErrorTable, 129},
      {"diagnostics", kDiagnosticsMap, ormErrorNS::ScannerErrorTable, 321},
  };
  for (const Map& map : maps) {
    SCOPED_TRACE(map.name);
    std::set<int> keys;
    for (const tResultMapRun& run : map.runs) {
      // A reversed run would give the loop below no keys and so pass unchecked.
      ASSERT_LE(run.m_iFirstKey, run.m_iLastKey);
      for (int key = run.m_iFirstKey; key <= run.m_iLastKey; ++key) {
        // The lookup returns the first run that contains a key, so with overlapping runs the later
        // target could never be reached.
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
        const std::optional<unsigned short> id = LookUpResultMap(map.runs, key);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(id.has_value());
        EXPECT_NE(ormErrorNS::FindErrorRow(map.table, *id), nullptr) << "key " << key << " -> id " << *id;
      }
    }
    // Catches a key dropped from or added to a run, which the checks on each key cannot notice.
    EXPECT_EQ(keys.size(), map.keys);
  }
}

}  // namespace
