/*
 * Pins down the behaviour of the property list as a caller of IPropertyList sees it, along with
 * the error codes and the typed read of a std::any. Most of it is a table whose rows pair a step
 * that defines or changes properties with a step that checks the outcome. The loop at the end of
 * that test gives each row a new Holder, so rows do not depend on one another or on their order.
 * Results are read back through GetProperty, whose copy has to be fetched again after each write.
 */
#include "scanners/property_list.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/result_codes.h"

namespace QX {
namespace {

// Written out as literals rather than built with PropertyErrorCode, so a change in how codes are
// composed shows up. The low 16 bits hold the number: 0x0BB8 is 3000.
constexpr int kNotFound = static_cast<int>(0x843D0BB8u);     // level 2, facility 61, 3000
constexpr int kNotWritable = static_cast<int>(0x843D0BB9u);  // level 2, facility 61, 3001

// Overrides nothing, so the calls below run the implementations of IPropertyList itself.
class Holder : public IPropertyList {};

TEST(PropertyList, CodesAreFacility61WithTheirTexts) {
  EXPECT_EQ(PropertyErrorCode(ePropertyNotFound), kNotFound);
  EXPECT_EQ(PropertyErrorCode(ePropertyNotWritable), kNotWritable);
  EXPECT_STREQ(PropertyErrorMessage(ePropertyNotFound), "Property not found.");
  EXPECT_STREQ(PropertyErrorMessage(ePropertyNotWritable), "Property not writable.");
}

// One row per behaviour of the list: what is defined, what is then done, what a caller sees.
struct Case {
  const char* name;
  // Runs first and prepares the list; `check` then gets the same Holder.
  std::function<void(Holder&)> act;
  std::function<void(Holder&)> check;
};

TEST(PropertyList, SemanticsTable) {
  // One string exactly at Property::kMaxText and one beyond it. The row that uses them captures by
  // reference, which holds because the rows run inside this test.
  const std::string name255(255, 'k');
  const std::string name300(300, 'k');
  const std::vector<Case> cases = {
      {"an empty list has nothing",
       [](Holder&) {},
       [](Holder& h) {
         EXPECT_EQ(h.GetPropertyCount(), 0);
         EXPECT_TRUE(h.GetPropertyNames().empty());
         Property out;
         // A marker value: a failed GetProperty must leave the caller's record alone, so 7 has to
         // survive.
         out.m_iId = 7;
         EXPECT_EQ(h.GetProperty("a", out), kNotFound);
         EXPECT_EQ(out.m_iId, 7);  // left as it was
         EXPECT_EQ(h.SetPropertyValue("a", 1), kNotFound);
         EXPECT_FALSE(h.IsPropertySupported("a"));
       }},
      {"a duplicate key is appended and the first definition wins",
       [](Holder& h) {
         // The two records differ in id, description and write permission, so each check below can
         // tell which of them answered.
         h.m_PropertyList.AddPropertyValue(1, "a", "first", 10, true, false);
         h.m_PropertyList.AddPropertyValue(2, "a", "second", 20, true, true);
       },
       [](Holder& h) {
         // Both records stay listed although lookups reach only the first.
         EXPECT_EQ(h.GetPropertyCount(), 2);
         EXPECT_EQ(h.GetPropertyNames(), (std::vector<std::string>{"a", "a"}));
         Property out;
         ASSERT_EQ(h.GetProperty("a", out), 0);
         EXPECT_EQ(out.m_iId, 1);
         EXPECT_STREQ(out.m_szDescription, "first");
         // The second record is writable, but a write does not pass on to it: the code is 3001,
         // not 0.
         EXPECT_EQ(h.SetPropertyValue("a", 30), kNotWritable);  // the first is read-only
       }},
      {"a read-only property refuses a write and keeps its value",
       [](Holder& h) { h.m_PropertyList.AddPropertyValue(3, "ro", "", 5, true, false); },
       [](Holder& h) {
         EXPECT_EQ(h.SetPropertyValue("ro", 6), kNotWritable);
         Property out;
         ASSERT_EQ(h.GetProperty("ro", out), 0);
         EXPECT_EQ(std::any_cast<int>(out.m_Value), 5);
       }},
      {"a writable interval stores any value, of any type, and keeps its default",
       [](Holder& h) {
         // Value 2, from 0 to 10 in steps of 1. The literals become std::any holding int, so they
         // have to be read back as int.
         h.m_PropertyList.AddPropertyInterval(4, "iv", "", 2, 0, 10, 1, true, true);
       },
       [](Holder& h) {
         // The limits are information for the caller; SetPropertyValue does not compare 99 with
         // the maximum of 10.
         ASSERT_EQ(h.SetPropertyValue("iv", 99), 0);  // outside the interval
         Property out;
         ASSERT_EQ(h.GetProperty("iv", out), 0);
         EXPECT_EQ(out.m_eType, ePropertyInterval);
         EXPECT_EQ(std::any_cast<int>(out.m_Value), 99);
         // The default is a separate copy made at definition, so it is still 2 after the write of
         // 99.
         EXPECT_EQ(std::any_cast<int>(out.m_Default), 2);
         EXPECT_EQ(std::any_cast<int>(out.m_Max), 10);
         ASSERT_EQ(h.SetPropertyValue("iv", std::string("text")), 0);  // another type
         ASSERT_EQ(h.GetProperty("iv", out), 0);
         EXPECT_EQ(std::any_cast<std::string>(out.m_Value), "text");
       }},
      {"a name of 255 characters is kept, one of 300 is stored as an empty key",
       [&](Holder& h) {
         h.m_PropertyList.AddPropertyValue(5, name255, "", 1, true, false);
         // Name and description are both 300 characters long, and each is dropped whole rather
         // than cut to 255.
         h.m_PropertyList.AddPropertyValue(6, name300, std::string(300, 'd'), 1, true, false);
       },
       [&](Holder& h) {
         Property out;
         ASSERT_EQ(h.GetProperty(name255, out), 0);
         EXPECT_EQ(out.m_iId, 5);
         // The long name cannot find its own record, because the key is taken from the stored, now
         // empty, text.
         EXPECT_EQ(h.GetProperty(name300, out), kNotFound);
         // The empty string is an ordinary key to Find, which makes record 6 reachable through it.
         ASSERT_EQ(h.GetProperty("", out), 0);
         EXPECT_EQ(out.m_iId, 6);
         EXPECT_STREQ(out.m_szDescription, "");
       }},
      {"a copy holds its own values and lists",
       [](Holder& h) {
         h.m_PropertyList.AddPropertyEnumeration(7, "en", "", 300, {100, 300}, {"100", "300"}, true, true);
       },
       [](Holder& h) {
         Property copy;
         ASSERT_EQ(h.GetProperty("en", copy), 0);
         // Changes a list entry, a name and the value, since a shared vector or value would show
         // up in only one of them.
         copy.m_EnumValues[0] = 1;
         copy.m_EnumNames[0] = "changed";
         copy.m_Value = 2;
         Property again;
         ASSERT_EQ(h.GetProperty("en", again), 0);
         EXPECT_EQ(again.m_eType, ePropertyEnumeration);
         EXPECT_EQ(std::any_cast<int>(again.m_EnumValues[0]), 100);
         EXPECT_EQ(again.m_EnumNames[0], "100");
         EXPECT_EQ(std::any_cast<int>(again.m_Value), 300);
         // Copying the list copies both vectors, so writing to record 0 of the copy must leave the
         // original at 300.
         CPropertyList list = h.m_PropertyList;  // the whole list copies too
         list.m_Properties[0].m_Value = 5;
         ASSERT_EQ(h.GetProperty("en", again), 0);
         EXPECT_EQ(std::any_cast<int>(again.m_Value), 300);
       }},
      {"removing a key takes every record of it and keeps names and records in step",
       [](Holder& h) {
         // The two "a" records stand on either side of "b", so the removal has to go past a record
         // it keeps and the indexes shift.
         h.m_PropertyList.AddPropertyValue(1, "a", "", 1, true, false);
         h.m_PropertyList.AddPropertyValue(2, "b", "", 2, true, false);
         h.m_PropertyList.AddPropertyValue(3, "a", "", 3, true, false);
         h.m_PropertyList.Remove("a");
       },
       [](Holder& h) {
         // Names and records are checked separately: removing from only one vector would leave "b"
         // paired with the wrong record.
         EXPECT_EQ(h.GetPropertyNames(), std::vector<std::string>{"b"});
         ASSERT_EQ(h.m_PropertyList.m_Properties.size(), 1u);
         EXPECT_EQ(h.m_PropertyList.m_Properties[0].m_iId, 2);
       }},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the rows share the same few lines of calls.
    SCOPED_TRACE(c.name);
    Holder h;
    c.act(h);
    c.check(h);
  }
}

TEST(PropertyList, AValueReadAsAnotherTypeIsAPropertyTypeErrorNotABadCast) {
  const std::any value = 5;
  EXPECT_EQ(PropertyValueAs<int>(value), 5);
  // An int would convert to bool in plain C++, but std::any matches the exact type, so this read
  // is refused.
  EXPECT_THROW(PropertyValueAs<bool>(value), PropertyTypeError);
  // An empty std::any holds no type at all and ends in the same exception as a wrong one.
  EXPECT_THROW(PropertyValueAs<int>(std::any()), PropertyTypeError);
}

}  // namespace
}  // namespace QX
