#pragma once

// String-keyed properties of a scanner: a record per property (a plain value, an
// interval or an enumeration, each held as std::any), the list a scanner front-end owns
// and its drivers fill, and the interface of anything that has properties.

#include <any>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <vector>

namespace QX {

// Result codes of the property list (facility 61).
enum PropertyErrorNumber : int {
  ePropertyNotFound = 3000,     // "Property not found."
  ePropertyNotWritable = 3001,  // "Property not writable."
};
inline constexpr int kFacilityPropertyList = 61;
std::int32_t PropertyErrorCode(int number);
// The message of a number of the property table, or null.
const char* PropertyErrorMessage(int number);

enum PropertyType : std::int32_t {
  ePropertyValue = 0,
  ePropertyInterval = 1,
  ePropertyEnumeration = 2,
};

// A value of a property read as a type it does not hold. Callers at a boundary turn it
// into ePropertyNotWritable (a write) or a failed read; it never escapes as a bad cast.
class PropertyTypeError : public std::runtime_error {
 public:
  PropertyTypeError() : std::runtime_error("property value of another type") {}
};

// The value held in `value` as T; PropertyTypeError when it holds another type.
template <typename T>
const T& PropertyValueAs(const std::any& value) {
  const T* held = std::any_cast<T>(&value);
  if (held == nullptr) throw PropertyTypeError();
  return *held;
}

struct Property {
  // Longest key or description kept; a longer text is stored empty.
  static constexpr std::size_t kMaxText = 255;

  std::int32_t m_iId = 0;
  char m_szName[256] = {};
  char m_szDescription[256] = {};
  PropertyType m_eType = ePropertyValue;
  bool m_bReadable = false;
  bool m_bWritable = false;
  std::any m_Min;
  std::any m_Max;
  std::any m_Increment;
  std::any m_Default;
  std::any m_Value;
  std::vector<std::any> m_EnumValues;
  std::vector<std::string> m_EnumNames;
};

class CPropertyList {
 public:
  CPropertyList() = default;
  virtual ~CPropertyList() = default;
  CPropertyList(const CPropertyList&) = default;
  CPropertyList& operator=(const CPropertyList&) = default;

  // Each appends one record; an existing key is not looked for (lookups find the first).
  void AddPropertyValue(int id, const std::string& name, const std::string& description,
                        const std::any& value, bool readable, bool writable);
  void AddPropertyInterval(int id, const std::string& name, const std::string& description,
                           const std::any& value, const std::any& min, const std::any& max,
                           const std::any& increment, bool readable, bool writable);
  void AddPropertyEnumeration(int id, const std::string& name, const std::string& description,
                              const std::any& value, const std::vector<std::any>& values,
                              const std::vector<std::string>& valueNames, bool readable,
                              bool writable);

  // The first record with the key, or null.
  Property* Find(const std::string& name);
  const Property* Find(const std::string& name) const;
  bool Contains(const std::string& name) const { return Find(name) != nullptr; }
  // Removes every record with the key; the two vectors stay in step.
  void Remove(const std::string& name);
  // Removes every record with an id from `first` to `last`, keys with them.
  void RemoveIds(std::int32_t first, std::int32_t last);
  void Clear();

  // Keys in the order of definition; entry i is the key of m_Properties[i].
  std::vector<std::string> m_Names;
  std::vector<Property> m_Properties;

 private:
  void Append(Property record);
  template <class Match>
  void RemoveWhere(Match match);
};

class IPropertyList {
 public:
  virtual ~IPropertyList() = default;

  virtual std::vector<std::string> GetPropertyNames() const;
  virtual int GetPropertyCount() const;
  virtual bool IsPropertySupported(const std::string& name) const;
  // 0 and a copy of the record, or 3000 with `out` unchanged.
  virtual int GetProperty(const std::string& name, Property& out);
  // 0 after storing a copy of `value` (its type is not checked), 3000 or 3001.
  virtual int SetPropertyValue(const std::string& name, const std::any& value);

  CPropertyList m_PropertyList;
};

}  // namespace QX
