/*
 * Holds the three constant message tables to what code that looks rows up depends on: row counts,
 * id numbering, texts that are present, table order and the first-match rule for a repeated id.
 * Some tests walk whole tables, while others go through FindErrorRow or MakeOrmResultFromTable and
 * compare the outcome with literal values. The tests only read the constant tables and pass
 * nothing to each other, so their order does not matter. A deliberate change to a table's length,
 * ids or quoted texts has to be repeated in the literals here.
 */
#include "runtime/message_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using ormErrorNS::FindErrorRow;
using ormErrorNS::ScannerErrorTable;
using ormErrorNS::TransportErrorTable;

TEST(MessageTables, HaveTheirRowCountsAndIds) {
  std::set<unsigned short> scannerIds;
  for (const auto& row : ScannerErrorTable) scannerIds.insert(row.m_usId);
  EXPECT_EQ(std::size(ScannerErrorTable), 470u);
  // One id fewer than there are rows means exactly one row repeats an earlier id; the table order
  // test below shows that it is id 1000.
  EXPECT_EQ(scannerIds.size(), 469u);

  // The task engine's rows: ids 4000 on, each of severity 2 and priority 2000, only the
  // message filled.
  for (std::size_t i = 0; i < std::size(ormErrorNS::TaskErrorTable); ++i) {
    const auto& row = ormErrorNS::TaskErrorTable[i];
    // The last row, at index 17, must therefore have id 4017.
    EXPECT_EQ(row.m_usId, 4000 + i);
    EXPECT_EQ(row.m_uiSeverity, 2u);
    EXPECT_EQ(row.m_usPriority, 2000);
    EXPECT_STREQ(row.m_szSequence, "");
    EXPECT_STREQ(row.m_szShortText, "");
  }
  EXPECT_EQ(std::size(ormErrorNS::TaskErrorTable), 18u);

  ASSERT_EQ(std::size(TransportErrorTable), 36u);
  for (std::size_t i = 0; i < std::size(TransportErrorTable); ++i) {
    const auto& row = TransportErrorTable[i];
    // The id is the index plus one, so ids run from 1 to 36 without a gap, and 0 and 37 are the
    // nearest ids that a lookup must miss.
    EXPECT_EQ(row.m_usId, i + 1);
    EXPECT_EQ(row.m_usPriority, 2000);
    EXPECT_STREQ(row.m_szSequence, "");
    EXPECT_STREQ(row.m_szShortText, "");
  }
}

TEST(MessageTables, RowsAreCompleteAndWithinRange) {
  using Table = std::span<const ormErrorNS::ormErrorStruct>;
  // Viewing each array as a span gives tables of different lengths one type, so a single loop can
  // check them all.
  for (Table table : {Table(TransportErrorTable), Table(ScannerErrorTable), Table(ormErrorNS::TaskErrorTable)}) {
    for (const auto& row : table) {
      SCOPED_TRACE(row.m_usId);
      // Stricter than the row type, which allows 3: no row may have the severity that leaves bit
      // 31 of the composite code clear.
      EXPECT_LE(row.m_uiSeverity, 2u);
      ASSERT_NE(row.m_szSequence, nullptr);
      // This has to be a fatal check, because building a std::string from a null pointer further
      // down would be undefined behaviour.
      ASSERT_NE(row.m_szMessage, nullptr);
      ASSERT_NE(row.m_szShortText, nullptr);
      EXPECT_NE(std::string(row.m_szMessage), "");
    }
  }
}

TEST(MessageTables, LookupFindsTheFirstRowWithTheId) {
  struct Case {
    std::span<const ormErrorNS::ormErrorStruct> table;
    unsigned int id;
    unsigned int severity;
    unsigned short priority;
    const char* sequence;
    const char* message;
    const char* shortText;
  } cases[] = {
      {TransportErrorTable, 1, 0, 2000, "", "Incorrect scanner status. Please check the paper path and reload the media.", ""},
      {TransportErrorTable, 16, 2, 2000, "", "An internal ORM_xxx driver error occured", ""},
      {TransportErrorTable, 36, 0, 2000, "",
       "Black reference failed. Please reboot the scanner. If this doesn't help, please call your service provider.", ""},
      {ScannerErrorTable, 40035, 1, 600, "CBx;SUx;Cable", "CBx, Camera A not found", ""},
      {ScannerErrorTable, 1000, 2, 1000, "", "No sense information", ""},
      {ScannerErrorTable, 20087, 0, 500, "User;Electro;MDx;SUx",
       "Unable to adjust the insertion slot for thick media with Slotra. Please turn scanner off and on.", "Slotra error"},
      {ScannerErrorTable, 20088, 1, 500, "Mech;SUx;Cable;Motor", "Motor system error; motor movement not detected.",
       "MSx error"},
      {ScannerErrorTable, 50218, 2, 500, "Firmware", "Data never arrives in the Image Buffer.",
       "Data never arrives in the Image Buffer."},
      {ScannerErrorTable, 50706, 1, 100, "", "Unknown scanner model - serial number not set", "Please set serial number"},
      {ScannerErrorTable, 4010, 0, 1000, "User",
       "No supported printer found.  Make sure printer is online and restart the scanner.", ""},
      {ScannerErrorTable, 3038, 2, 1000, "", "Error programming multiplier FLASH", ""},
      {ScannerErrorTable, 5014, 0, 1000, "User",
       "Missing scanner power. Please inspect scanner power cable. If this doesn't help, please call your service provider.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ormErrorNS::ormErrorStruct* row = FindErrorRow(c.table, c.id);
    // Stops the test at a missed lookup, since the checks below dereference the row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->m_uiSeverity, c.severity);
    EXPECT_EQ(row->m_usPriority, c.priority);
    EXPECT_STREQ(row->m_szSequence, c.sequence);
    EXPECT_STREQ(row->m_szMessage, c.message);
    EXPECT_STREQ(row->m_szShortText, c.shortText);
  }
}

TEST(MessageTables, KeepTableOrderAndTheSecondRowOfADuplicateId) {
  // The first and last positions are pinned, so a table sorted by id would fail: 40035 comes first
  // and the smaller 5014 last.
  EXPECT_EQ(ScannerErrorTable[0].m_usId, 40035);
  EXPECT_EQ(ScannerErrorTable[469].m_usId, 5014);
  int seen = 0;
  for (const auto& row : ScannerErrorTable) {
    if (row.m_usId != 1000) continue;
    // Only the second row is compared here; the first one's text is covered by the lookup test.
    if (++seen == 2) {
      EXPECT_STREQ(row.m_szMessage, "Illegal request");
      EXPECT_STREQ(row.m_szSequence, "External");
    }
  }
  // Without this count, a missing second row would skip the text checks above and the test would
  // still pass.
  EXPECT_EQ(seen, 2);
}

TEST(MessageTables, LookupMissesUnknownAndOversizedIds) {
  EXPECT_EQ(FindErrorRow(TransportErrorTable, 0), nullptr);
  EXPECT_EQ(FindErrorRow(TransportErrorTable, 37), nullptr);
  // This id is 105571, whose low 16 bits are 40035, a real id. A lookup that narrowed the id to
  // the width of m_usId would wrongly find that row.
  EXPECT_EQ(FindErrorRow(ScannerErrorTable, 0x10000 + 40035), nullptr);
  EXPECT_EQ(FindErrorRow({}, 1), nullptr);
  EXPECT_EQ(ormErrorNS::MakeOrmResultFromTable(TransportErrorTable, 51, 37), 0);
  // Severity 2 in bits 25-26 gives 0x04000000, facility 100 gives 0x00640000 and id 1000 gives
  // 0x3E8; with bit 31 set they add up to 0x846403E8.
  EXPECT_EQ(static_cast<unsigned int>(ormErrorNS::MakeOrmResultFromTable(ScannerErrorTable, 100, 1000)), 0x846403E8u);
}

}  // namespace
