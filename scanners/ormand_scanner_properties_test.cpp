// The main-brand driver's properties against the fake network scanner.

#include <any>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "scanners/ormand_fake_scanner_test_support.h"

namespace QX {
namespace {

using qx::testing::Bytes;
using qx::testing::FakeScannerConfig;

// Tables below give the bare component number, as in 74, and this adds whatever the component puts
// around it, so expected and returned codes compare as whole values.
int Code(int number) { return nsTAVI::ScannerComponentErrorCode(number); }

// Prints a value together with a hint of its stored type. The pointer form of any_cast gives null
// on a mismatch instead of throwing, and it matches the exact type only, so an int never passes
// for a byte or a double. An empty value becomes "-".
std::string AnyText(const std::any& v) {
  char t[64];
  if (!v.has_value()) return "-";
  if (const int* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (const double* d = std::any_cast<double>(&v)) {
    // %g keeps six significant digits, so the speed in the golden list is rounded to 3.25059e+07
    // and smaller differences do not show.
    std::snprintf(t, sizeof t, "%g", *d);
    return t;
  }
  if (const bool* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  // The prefix tells a byte from an int: propSpeedControl prints as u8:0, where an int would print
  // as 0. The write test relies on the same difference.
  if (const std::uint8_t* u = std::any_cast<std::uint8_t>(&v)) return "u8:" + std::to_string(*u);
  // Going through c_str() stops at the first zero byte, so text that carries padding prints only
  // up to its terminator.
  if (const std::string* s = std::any_cast<std::string>(&v)) return "'" + std::string(s->c_str()) + "'";
  if (const auto* vi = std::any_cast<std::vector<int>>(&v)) {
    std::string all = "[";
    for (int x : *vi) all += std::to_string(x) + ",";
    return all + "]";
  }
  // Matrix entries are left out of the text, so the golden list checks only that the value is a
  // vector of floats.
  if (std::any_cast<std::vector<float>>(&v) != nullptr) return "floats";
  return "other";
}

// One line per driver property: id, key, kind, rights, value and range.
std::string Golden(const CPropertyList& list) {
  std::string all;
  for (const Property& p : list.m_Properties) {
    // Attribute ids are small, such as 0x12 or 0xA0, while the driver's own properties start above
    // 0x10000.
    if (p.m_iId < 0x10000) continue;  // the attributes are listed by their own test
    char head[64];
    std::snprintf(head, sizeof head, "%05X ", p.m_iId);
    // The kind indexes the string "VIE", which needs value, interval and enumeration to be 0, 1
    // and 2 in that order. Wrapping the name in std::string makes the plus signs join text instead
    // of adding pointers. Example: an interval that can be read but not written prints as "Ir-".
    all += head + std::string(p.m_szName) + " " + "VIE"[p.m_eType] + (p.m_bReadable ? "r" : "-") +
           (p.m_bWritable ? "w" : "-") + " " + AnyText(p.m_Value);
    // Only intervals carry a range, printed as min..max/step. The load mode shows 0..2/2, so 0 and
    // 2 are its valid values and 1 falls between the steps.
    if (p.m_eType == ePropertyInterval) {
      all += " " + AnyText(p.m_Min) + ".." + AnyText(p.m_Max) + "/" + AnyText(p.m_Increment);
    }
    // The value before the names is the current one, so "100 100 300 600" means 100 selected out
    // of three choices.
    if (p.m_eType == ePropertyEnumeration) {
      for (const std::string& n : p.m_EnumNames) all += " " + n;
    }
    all += "\n";
  }
  return all;
}

class OrmandPropertiesTest : public qx::testing::OrmandFakeScannerTest {};

// Pins ids, order, rights and defaults at once. The list follows the order of definition and not
// of ids: 10025 stands between 1001D and 1001E. A property that is added, moved or given another
// type changes this text.
TEST_F(OrmandPropertiesTest, GoldenListOfAThreeCameraScanner) {
  Open();
  EXPECT_EQ(Golden(list),
            "10002 ormScannerProp_propScannerErrorNumbers Er- 0\n"
            "10003 ormScannerProp_propScannerErrors Er- ''\n"
            "10005 ormScannerProp_propScanSpeedAbs Ir- 3.25059e+07 0..6.71089e+07/65536\n"
            "10006 ormScannerProp_propAccountingScanInfo V-w ''\n"
            "10007 ormScannerProp_propAccountingPrintInfo V-w ''\n"
            "10008 ormScannerProp_propVertAdjFactor Ir- 0 -1..1/0.1\n"
            "1000A ormScannerProp_propMediaOffsetLeft I-- 0 -600..600/1\n"
            "1000B ormScannerProp_propMediaOffsetTop I-- 0 -600..600/1\n"
            "1000C ormScannerProp_propMediaOffsetBottom I-- 0 -600..600/1\n"
            "1000D ormScannerProp_propMediaLoadMode Irw 2 0..2/2\n"
            "1000E ormScannerProp_propMediaLoadTimeout Irw 5 0..100/1\n"
            "1000F ormScannerProp_propFastLoad Vrw false\n"
            "10010 ormScannerProp_propSoftLoad Vrw false\n"
            "10011 ormScannerProp_propIsPaperGuideExtended Vr- false\n"
            "10012 ormScannerProp_propStitchOffsetCameraAB Ir- 5 -28..22/1\n"
            "10013 ormScannerProp_propStitchOffsetCameraBC Ir- -4 -27..23/1\n"
            "1001A ormScannerProp_propSupportsMultipleColorSpaces Vr- true\n"
            "1001B ormScannerProp_propSoftwareOptionText Vr- ''\n"
            "1001C ormScannerProp_propNumberOfLoads Vr- 0\n"
            "1001D ormScannerProp_propFixedResolutions Er- 100 100 300 600\n"
            "10025 ormScannerProp_propDPI I-- 0 100..2400/1\n"
            "1001E ormScannerProp_propScannerMode Vr- 0\n"
            "1001F ormScannerProp_propOriginalStatus Vr- 0\n"
            "10020 ormScannerProp_propColorSpaceMatrix_sRGB Vr- floats\n"
            "10021 ormScannerProp_propPaperSensorInfo Vr- [0,0,0,0,]\n"
            "10022 ormScannerProp_propScanCount Vr- 0\n"
            "10023 ormScannerProp_propSupportsOffsetLoad Vr- false\n"
            "10024 ormScannerProp_propMaxSpeedResolution Vr- 200\n"
            "10026 ormScannerProp_propIccSRGB Vr- 'FakeIcc sRGB normal.icm'\n"
            "10027 ormScannerProp_propIccDeviceRGB Vr- 'FakeIcc Device RGB.icm'\n"
            "10028 ormScannerProp_propIccRaw Vr- 'FakeIcc Raw RGB.icm'\n"
            "10029 ormScannerProp_ReadyLedOn V-w false\n"
            "1002A ormScannerProp_CurrentLoadPosition Vr- 0\n"
            "1002B ormScannerProp_propPhysicalDpis Vr- [200,400,600,]\n"
            "1002C ormScannerProp_propSpeedControl Vrw u8:0\n");
  // Every attribute is a read-only property with its own id.
  const Property* cameras = list.Find("ormScannerProp_naNumberOfCameras");
  ASSERT_NE(cameras, nullptr);
  EXPECT_EQ(cameras->m_iId, 0x12);
  EXPECT_EQ(std::any_cast<int>(cameras->m_Value), 3);
  EXPECT_FALSE(cameras->m_bWritable);
  const Property* serial = list.Find("ormScannerProp_saSerialNumber");
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->m_iId, 0xA0);
  // The tenth character of this default serial is 5, yet the golden list shows
  // propSupportsOffsetLoad as false, so here it is the family that rules it out.
  EXPECT_EQ(std::any_cast<std::string>(serial->m_Value), "SN12345675X1");
}

// With the switch at 0 the offset is missing from the list altogether, not listed with a value of
// 0. Callers therefore have to test for its presence before they use it.
TEST_F(OrmandPropertiesTest, OneCameraOrNoCustomStitchingGivesNoStitchOffsets) {
  FakeScannerConfig config;
  config.customStitching = 0;
  Open(config);
  EXPECT_FALSE(list.Contains("ormScannerProp_propStitchOffsetCameraAB"));
}

TEST_F(OrmandPropertiesTest, OffsetLoadNeedsFamily5AndADigitAbove4AtTheTenthPlace) {
  struct Case {
    std::uint8_t family;
    const char* serial;
    bool offsetLoad;
  };
  // Counting from 1, the tenth character is 5 in the first serial and 4 in the second, which is
  // just too low. The third serial has nine characters, so there is no tenth place to read and the
  // answer must still be false. The last row repeats the good serial with family 7.
  for (const Case& c : {Case{5, "SN12345675X1", true}, Case{5, "SN12345674X1", false}, Case{5, "SN1234567", false},
                        Case{7, "SN12345675X1", false}}) {
    SCOPED_TRACE(c.serial);
    FakeScannerConfig config;
    config.family = c.family;
    config.serial = c.serial;
    // The list belongs to the fixture and outlives each driver, so it is emptied before the next
    // Open defines the properties again.
    list.Clear();
    Open(config);
    EXPECT_EQ(std::any_cast<bool>(list.Find("ormScannerProp_propSupportsOffsetLoad")->m_Value), c.offsetLoad);
    driver.reset();
  }
}

// Each write: the value, the code, and the commands it sends.
TEST_F(OrmandPropertiesTest, WritesBecomeCommandsOrCodes) {
  struct Case {
    const char* key;
    std::any value;
    std::uint8_t paperHandling;  // the attribute
    int code;
    const char* commands;
    // 0 looks the property up by its key. Any other number is put into a bare record, and the key
    // then serves only as the trace text.
    int id = 0;
  };
  const int notWritable = PropertyErrorCode(ePropertyNotWritable);
  // Refused values still cost one 3c command, because the current setting is read before the value
  // is judged; a 3b command follows only when the accepted value differs from it. Setting mode 2
  // again thus sends the read alone. Wrong types and read-only properties are turned away before
  // any command. In the attribute, 0x51 lacks bit 1 of 0x53 and refuses fast load, while 0x43
  // lacks bit 4 and refuses soft load.
  const Case cases[] = {
      {"ormScannerProp_propMediaLoadMode", 1, 0x53, Code(74), "3c/02"},
      {"ormScannerProp_propMediaLoadMode", 2, 0x53, 0, "3c/02"},
      {"ormScannerProp_propMediaLoadMode", 0, 0x53, 0, "3c/02 3b/02"},
      {"ormScannerProp_propMediaLoadTimeout", 101, 0x53, Code(75), "3c/02"},
      {"ormScannerProp_propMediaLoadTimeout", -1, 0x53, Code(75), "3c/02"},
      {"ormScannerProp_propFastLoad", true, 0x51, Code(72), "3c/09", 0x1000F},
      {"ormScannerProp_propFastLoad", false, 0x53, 0, "3c/09"},
      {"ormScannerProp_propFastLoad", true, 0x53, 0, "3c/09 3b/09"},
      {"ormScannerProp_propSoftLoad", true, 0x53, 0, "3c/09 3b/09 3b/0b"},
      {"ormScannerProp_propSoftLoad", true, 0x43, Code(73), "3c/09", 0x10010},
      {"ormScannerProp_naBufferSize", 5, 0x53, notWritable, ""},
      {"ormScannerProp_propScanCount", 5, 0x53, notWritable, ""},
      {"ormScannerProp_propMediaLoadMode", std::string("2"), 0x53, notWritable, ""},
      {"ormScannerProp_propSpeedControl", 3, 0x53, notWritable, ""},
      {"ormScannerProp_propSpeedControl", std::uint8_t{3}, 0x53, 0, "2a/85.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.commands);
    FakeScannerConfig config;
    config.paperHandling = c.paperHandling;
    list.Clear();
    COrmandScanner& d = Open(config);
    // A property the scanner does not offer is written through its id alone.
    Property record;
    record.m_iId = c.id;
    const Property* p = c.id != 0 ? &record : list.Find(c.key);
    ASSERT_NE(p, nullptr);
    nsTAVI::CScannerSharedState::Forget();  // the paper load method is read anew
    // Taken after Open, so the commands of opening do not count towards the row.
    const std::size_t mark = CommandCount();
    EXPECT_EQ(d.SetPropertyValue(*p, c.value), c.code);
    EXPECT_EQ(NamesSince(mark), c.commands);
    driver.reset();
  }
  // Soft load sets bit 4 and, with bit 0 of the attribute, bit 0 too, then speed 5.
  list.Clear();
  COrmandScanner& d = Open();
  const std::size_t mark = CommandCount();
  ASSERT_EQ(d.SetPropertyValue(*list.Find("ormScannerProp_propSoftLoad"), true), 0);
  const auto sent = CommandsFrom(mark);
  // An assertion and not an expectation, since the lines below index into the vector. The first
  // entry is the read of the current setting.
  ASSERT_EQ(sent.size(), 3u);
  // 0x11 is bit 4 (0x10) together with bit 0 (0x01).
  EXPECT_EQ(sent[1].data, Bytes{0x11});
  // 6000 is 0x1770, sent as four bytes with the highest first.
  EXPECT_EQ(sent[2].data, (Bytes{0, 0, 0x17, 0x70}));  // 5 x 1200
  Property unknown;
  std::snprintf(unknown.m_szName, sizeof unknown.m_szName, "ormScannerProp_propNoSuchThing");
  // A name the driver does not know has its own code, apart from the "not writable" one that known
  // read-only properties give.
  EXPECT_EQ(d.SetPropertyValue(unknown, 1), PropertyErrorCode(ePropertyNotFound));
}

TEST_F(OrmandPropertiesTest, LiveReads) {
  COrmandScanner& d = Open();
  // Works on a copy, so the list keeps the values it was defined with. That is why the results
  // differ from the golden list: the scanner mode reads 4 here against 0 there, and the speed
  // control 3 against 0.
  auto read = [&](const char* key) {
    Property p = *list.Find(key);
    EXPECT_EQ(d.GetPropertyValue(p), 0) << key;
    return p.m_Value;
  };
  EXPECT_EQ(std::any_cast<double>(read("ormScannerProp_propScanSpeedAbs")), 0.0);
  EXPECT_EQ(std::any_cast<int>(read("ormScannerProp_propMediaLoadTimeout")), 5);
  EXPECT_EQ(std::any_cast<int>(read("ormScannerProp_propScannerMode")), 4);
  EXPECT_EQ(std::any_cast<int>(read("ormScannerProp_propOriginalStatus")), 0x30);
  EXPECT_EQ(std::any_cast<int>(read("ormScannerProp_propStitchOffsetCameraBC")), -4);
  EXPECT_EQ(std::any_cast<bool>(read("ormScannerProp_propSoftLoad")), false);
  EXPECT_EQ(std::any_cast<std::uint8_t>(read("ormScannerProp_propSpeedControl")), 3);
  // An unreadable status reads as 0xFF and still succeeds.
  nsTAVI::CScannerSharedState::Forget();
  // With the shared state forgotten, the driver has to ask the scanner again and so meets this
  // queued failure. The check inside read still demands code 0.
  fake.Queue({qx::testing::Send(qx::testing::StatusBlock(2, 5, 0x2400))});
  EXPECT_EQ(std::any_cast<int>(read("ormScannerProp_propOriginalStatus")), 0xFF);
}

// Builds the block the fake scanner returns: a 4-byte header, then one 64-byte record per error
// with the code in its first two bytes and the text after it. Two errors give 132 bytes, and the
// length field at offset 2 holds 128, which leaves out the header. No errors give the bare header
// with length 0.
Bytes Diagnostics(const std::vector<std::pair<std::uint16_t, std::string>>& errors) {
  Bytes b(4 + 64 * errors.size(), 0);
  QX::PutBe16(&b[2], static_cast<std::uint16_t>(64 * errors.size()));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    QX::PutBe16(&b[4 + 64 * i], static_cast<std::uint16_t>(errors[i].first));
    // The record is already zero, so a text of at most 61 characters ends in a zero byte; a longer
    // one would run into the end of its record.
    std::memcpy(&b[6 + 64 * i], errors[i].second.c_str(), errors[i].second.size());
  }
  return b;
}

TEST_F(OrmandPropertiesTest, TheDiagnosticsPairIsRedefinedWithTheErrorsOfTheMoment) {
  COrmandScanner& d = Open();
  EXPECT_EQ(std::any_cast<int>(list.Find("ormScannerProp_propScannerErrorNumbers")->m_Value), 0);
  // Codes the error tables have no row for, so the scanner's own texts are shown.
  fake.SetDiagnostics(Diagnostics({{0x1236, "Lamp failure"}, {0x1235, "Cover open"}}));
  // What the front-end does before each read of either.
  list.Remove("ormScannerProp_propScannerErrorNumbers");
  list.Remove("ormScannerProp_propScannerErrors");
  // Both properties must be gone by now, because this call defines the pair again under the same
  // names and ids.
  d.DefineDiagnosticsProperties();
  const Property* texts = list.Find("ormScannerProp_propScannerErrors");
  ASSERT_NE(texts, nullptr);
  // In the order the command object lists them; the value is the first.
  EXPECT_THAT(texts->m_EnumNames, ::testing::UnorderedElementsAre("Cover open", "Lamp failure"));
  ASSERT_EQ(texts->m_EnumNames.size(), 2u);
  // The order of the two texts is left open above, so the value is compared with whichever came
  // first.
  EXPECT_EQ(std::any_cast<std::string>(texts->m_Value), texts->m_EnumNames.front());
  const Property* numbers = list.Find("ormScannerProp_propScannerErrorNumbers");
  ASSERT_EQ(numbers->m_EnumValues.size(), 2u);
  EXPECT_EQ(std::any_cast<int>(numbers->m_Value), std::any_cast<int>(numbers->m_EnumValues[0]));
  // Names and properties are kept in two containers. Removing and defining again must change both
  // alike, and a stale or doubled entry in one would show as a difference in size.
  EXPECT_EQ(list.m_Names.size(), list.m_Properties.size());
}

}  // namespace
}  // namespace QX
