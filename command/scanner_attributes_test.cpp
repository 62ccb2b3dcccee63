// The attribute store: typed lookups by name and id, replacement, resource ids and the
// filtered name walks.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/scanner_attributes.h"

namespace {

using nsTAVI::CScannerAttributes;

std::vector<std::string> Numerical(const CScannerAttributes& s) {
  std::vector<std::string> names;
  for (const char* n = s.IterateNumericalAttributeNames(nullptr); n != nullptr;
       n = s.IterateNumericalAttributeNames(n))
    names.emplace_back(n);
  return names;
}

// Names come back in key order, so nPlain precedes the prefixed names and naAlpha precedes naZeta
// although it was added later.
TEST(ScannerAttributes, NameWalkFiltersOnTheTypeLetter) {
  CScannerAttributes s;
  s.AddAttribute("ormScannerProp_naZeta", 1, 1, 0, 0);
  s.AddAttribute("ormScannerProp_naAlpha", 2, 2, 0, 0);
  s.AddAttribute("xValue", 3, 3, 0, 0);
  s.AddAttribute("ormScannerProp_saName", std::string("abc"), 4, 0, 0);
  s.AddAttribute("nPlain", 5, 5, 0, 0);
  // The string walk does not find this name because it runs over the string map alone, and the
  // numerical walk drops it for its letter.
  s.AddAttribute("ormScannerProp_sX", 6, 6, 0, 0);  // numerical kind, string-letter name
  EXPECT_EQ(Numerical(s), (std::vector<std::string>{"nPlain", "ormScannerProp_naAlpha",
                                                    "ormScannerProp_naZeta"}));
  EXPECT_STREQ(s.IterateStringAttributeNames(nullptr), "ormScannerProp_saName");
  EXPECT_EQ(s.IterateStringAttributeNames("ormScannerProp_saName"), nullptr);
  EXPECT_EQ(s.IterateNumericalAttributeNames("missing"), nullptr);
  int v = 0;
  EXPECT_TRUE(s.GetValue(std::string("xValue"), v));  // hidden from the walk, still readable
  EXPECT_EQ(v, 3);
}

TEST(ScannerAttributes, TypedLookupsByNameAndId) {
  CScannerAttributes s;
  s.AddAttribute("ormScannerProp_naMinus", -1, 0x19, 0, 0);
  // The explicit length of 8 keeps the zero byte and what follows; without it the text would end
  // after VEND.
  s.AddAttribute("ormScannerProp_saVendorId", std::string("VEND\0 X ", 8), 0x92, 0, 0);
  int v = 7;
  std::string t;
  EXPECT_TRUE(s.GetValue(0x19, v));
  EXPECT_EQ(v, -1);
  // The id resolves to a name, but that name has no entry in the string map.
  EXPECT_FALSE(s.GetValue(0x19, t));  // wrong kind
  EXPECT_TRUE(s.GetValue(0x92, t));
  EXPECT_EQ(t, std::string("VEND\0 X ", 8));
  v = 7;
  EXPECT_FALSE(s.GetValue(0x92, v));
  EXPECT_FALSE(s.GetValue(0x50, v));
  // Both failed lookups, one of the wrong kind and one with an unknown id, leave the output at 7.
  EXPECT_EQ(v, 7);
  nsTAVI::AttributeIdType id = 0;
  EXPECT_TRUE(s.GetAttributeId("ormScannerProp_saVendorId", id));
  EXPECT_EQ(id, 0x92);
  EXPECT_FALSE(s.GetAttributeId("nope", id));
}

TEST(ScannerAttributes, ReplacementAndSharedIds) {
  CScannerAttributes s;
  s.AddAttribute("ormScannerProp_naA", 1, 10, 1, 2);
  s.AddAttribute("ormScannerProp_naA", 2, 11, 3, 4);
  int v = 0;
  // Id 10 leads to the name, and the name leads to the second record, hence the value 2.
  EXPECT_TRUE(s.GetValue(10, v));  // the old id still names the same attribute
  EXPECT_EQ(v, 2);
  nsTAVI::AttributeIdType id = 0;
  s.GetAttributeId("ormScannerProp_naA", id);
  EXPECT_EQ(id, 11);
  // Id 11 now moves to naB, so looking it up yields 5, while the record of naA still carries 11 as
  // its own id.
  s.AddAttribute("ormScannerProp_naB", 5, 11, 0, 0);
  EXPECT_TRUE(s.GetValue(11, v));
  EXPECT_EQ(v, 5);
  s.Reset();
  EXPECT_FALSE(s.GetValue(10, v));
  EXPECT_EQ(s.IterateNumericalAttributeNames(nullptr), nullptr);
}

TEST(ScannerAttributes, ResourceIds) {
  CScannerAttributes s;
  s.AddAttribute("ormScannerProp_naA", 1, 10, 5, 0);
  std::uint32_t a = 9, b = 9;
  // One zero id is enough for false, yet both outputs are overwritten.
  EXPECT_FALSE(s.GetResourceIDs("ormScannerProp_naA", &a, &b));
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 0u);
  EXPECT_TRUE(s.SetResourceIDs(10, 6, 7));
  // Both stored ids count for the result even if one is not asked for.
  EXPECT_TRUE(s.GetResourceIDs(10, nullptr, &b));
  EXPECT_EQ(b, 7u);
  EXPECT_FALSE(s.SetResourceIDs("missing", 1, 1));
  EXPECT_FALSE(s.GetResourceIDs(99, &a, &b));
}

}  // namespace
