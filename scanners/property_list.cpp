/*
 * Builds property records and keeps them in two parallel vectors, keys in one and records in the
 * other, where equal indexes belong together. The three Add methods fill a record through
 * MakeRecord and hand it to Append, and the removals go through RemoveWhere, so both vectors
 * change at the same place. Find searches the keys and uses the index on the records.
 * IPropertyList puts result codes on top of these lookups: 0 for success, or a code built from the
 * error table.
 */
#include "scanners/property_list.h"

#include <algorithm>
#include <cstring>

#include "runtime/error_registry.h"

namespace QX {

namespace {

// Codes and messages are both looked up here by number, so a new PropertyErrorNumber needs a row
// of its own.
const ormErrorNS::ormErrorStruct kPropertyErrorTable[] = {
    {ePropertyNotFound, 2, 2000, "", "Property not found.", ""},
    {ePropertyNotWritable, 2, 2000, "", "Property not writable.", ""},
};

// A text that fits is copied with its zero; a longer one leaves the field empty.
void CopyText(char (&field)[256], const std::string& text) {
  // Returning early leaves the field empty only because Property clears its arrays; the field must
  // not hold an earlier text. At 255 characters the copy below takes 256 bytes and fills the field
  // exactly.
  if (text.size() > Property::kMaxText) return;
  std::memcpy(field, text.c_str(), text.size() + 1);
}

Property MakeRecord(int id, const std::string& name, const std::string& description, PropertyType type,
                    const std::any& value, bool readable, bool writable) {
  Property p;
  p.m_iId = id;
  CopyText(p.m_szName, name);
  CopyText(p.m_szDescription, description);
  p.m_eType = type;
  p.m_bReadable = readable;
  p.m_bWritable = writable;
  // Default and current value start out equal. SetPropertyValue later replaces only m_Value, so
  // the default survives writes.
  p.m_Default = value;
  p.m_Value = value;
  return p;
}

}  // namespace

// Number 3000 becomes 0x843D0BB8, in which 0x3D is facility 61 and 0x0BB8 is 3000.
std::int32_t PropertyErrorCode(int number) {
  return ormErrorNS::MakeOrmResultFromNumber(kPropertyErrorTable, kFacilityPropertyList, number);
}

const char* PropertyErrorMessage(int number) {
  return ormErrorNS::FindErrorMessage(kPropertyErrorTable, number);
}

void CPropertyList::Append(Property record) {
  // The key is what the record stores, so an oversized name is listed as an empty key.
  m_Names.emplace_back(record.m_szName);
  // Moving hands over the lists and held values instead of copying them. The key goes in at the
  // same position, which Find depends on.
  m_Properties.push_back(std::move(record));
}

void CPropertyList::AddPropertyValue(int id, const std::string& name, const std::string& description,
                                     const std::any& value, bool readable, bool writable) {
  Append(MakeRecord(id, name, description, ePropertyValue, value, readable, writable));
}

void CPropertyList::AddPropertyInterval(int id, const std::string& name, const std::string& description,
                                        const std::any& value, const std::any& min, const std::any& max,
                                        const std::any& increment, bool readable, bool writable) {
  Property p = MakeRecord(id, name, description, ePropertyInterval, value, readable, writable);
  p.m_Min = min;
  p.m_Max = max;
  p.m_Increment = increment;
  Append(std::move(p));
}

void CPropertyList::AddPropertyEnumeration(int id, const std::string& name, const std::string& description,
                                           const std::any& value, const std::vector<std::any>& values,
                                           const std::vector<std::string>& valueNames, bool readable,
                                           bool writable) {
  Property p = MakeRecord(id, name, description, ePropertyEnumeration, value, readable, writable);
  p.m_EnumValues = values;
  p.m_EnumNames = valueNames;
  Append(std::move(p));
}

// A linear search from the front, so with keys a, b, a the name "a" gives record 0. The pointer
// leads into m_Properties and must not be kept across an addition or a removal, which can move the
// records.
Property* CPropertyList::Find(const std::string& name) {
  const auto at = std::find(m_Names.begin(), m_Names.end(), name);
  if (at == m_Names.end()) return nullptr;
  return &m_Properties[static_cast<std::size_t>(at - m_Names.begin())];
}

const Property* CPropertyList::Find(const std::string& name) const {
  // The cast is sound because the other overload only reads the list, and the result is const
  // again for the caller.
  return const_cast<CPropertyList*>(this)->Find(name);
}

template <class Match>
void CPropertyList::RemoveWhere(Match match) {
  // Walks from the back, so an erase shifts only entries already tested. The condition compares
  // before it decrements: a size of 3 visits 2, 1, 0, and an empty list visits nothing.
  for (std::size_t i = m_Names.size(); i-- > 0;) {
    if (match(i)) {
      m_Names.erase(m_Names.begin() + static_cast<std::ptrdiff_t>(i));
      m_Properties.erase(m_Properties.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void CPropertyList::Remove(const std::string& name) {
  // An empty name takes all records whose names were too long, as they share the empty key.
  RemoveWhere([&](std::size_t i) { return m_Names[i] == name; });
}

void CPropertyList::RemoveIds(std::int32_t first, std::int32_t last) {
  // Both ends are included, so first equal to last removes a single id and first above last
  // removes nothing.
  RemoveWhere([&](std::size_t i) { return m_Properties[i].m_iId >= first && m_Properties[i].m_iId <= last; });
}

void CPropertyList::Clear() {
  m_Names.clear();
  m_Properties.clear();
}

std::vector<std::string> IPropertyList::GetPropertyNames() const { return m_PropertyList.m_Names; }

// Duplicate keys count separately, in line with GetPropertyNames, which lists them as often as
// they were added.
int IPropertyList::GetPropertyCount() const { return static_cast<int>(m_PropertyList.m_Names.size()); }

bool IPropertyList::IsPropertySupported(const std::string& name) const {
  return m_PropertyList.Contains(name);
}

int IPropertyList::GetProperty(const std::string& name, Property& out) {
  const Property* p = m_PropertyList.Find(name);
  if (p == nullptr) return PropertyErrorCode(ePropertyNotFound);
  // Copies the whole record, lists included, so the caller's changes do not reach the list.
  // m_bReadable is not consulted here; the caller finds it in the copy.
  out = *p;
  return 0;
}

int IPropertyList::SetPropertyValue(const std::string& name, const std::any& value) {
  Property* p = m_PropertyList.Find(name);
  if (p == nullptr) return PropertyErrorCode(ePropertyNotFound);
  // Existence is tested first, so an unknown key gives 3000 and only a known one can give 3001.
  // With duplicates, the flag of the first record decides.
  if (!p->m_bWritable) return PropertyErrorCode(ePropertyNotWritable);
  p->m_Value = value;
  return 0;
}

}  // namespace QX
