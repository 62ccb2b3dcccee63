// Named scanner attributes read from a scanner's inquiry pages: numerical and string values,
// each with a name, an attribute id and two resource ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace nsTAVI {

using AttributeIdType = std::int32_t;

class CScannerAttributes {
 public:
  CScannerAttributes() = default;
  CScannerAttributes(const CScannerAttributes&) = delete;
  CScannerAttributes& operator=(const CScannerAttributes&) = delete;
  ~CScannerAttributes() { Reset(); }

  void AddAttribute(const std::string& name, int value, AttributeIdType id,
                    std::uint32_t resourceA, std::uint32_t resourceB);
  void AddAttribute(const std::string& name, const std::string& value, AttributeIdType id,
                    std::uint32_t resourceA, std::uint32_t resourceB);

  bool GetValue(const std::string& name, int& out) const;
  bool GetValue(const std::string& name, std::string& out) const;
  bool GetValue(AttributeIdType id, int& out) const;
  bool GetValue(AttributeIdType id, std::string& out) const;

  bool GetAttributeId(const std::string& name, AttributeIdType& out) const;
  bool GetResourceIDs(const std::string& name, std::uint32_t* a, std::uint32_t* b) const;
  bool GetResourceIDs(AttributeIdType id, std::uint32_t* a, std::uint32_t* b) const;
  bool SetResourceIDs(const std::string& name, std::uint32_t a, std::uint32_t b);
  bool SetResourceIDs(AttributeIdType id, std::uint32_t a, std::uint32_t b);

  // One step of a name walk: null starts at the first name; returns null at the end or when
  // `previous` is not in the store. The pointer lives until the attribute is replaced or reset.
  const char* IterateNumericalAttributeNames(const char* previous) const;
  const char* IterateStringAttributeNames(const char* previous) const;

  void Reset();

 private:
  template <typename V>
  struct Record {
    std::string name;
    V value;
    AttributeIdType id;
    std::uint32_t resourceA;
    std::uint32_t resourceB;
  };
  using Numerical = Record<std::int64_t>;
  using String = Record<std::string>;

  template <typename R>
  static const char* Iterate(const std::map<std::string, std::unique_ptr<R>>& map,
                             const char* previous, char kind);
  bool NameOf(AttributeIdType id, std::string& name) const;
  template <typename F>
  bool WithRecord(const std::string& name, F&& f) const;

  std::map<std::string, std::unique_ptr<Numerical>> m_numerical;
  std::map<std::string, std::unique_ptr<String>> m_string;
  std::map<AttributeIdType, std::string> m_names;
};

}  // namespace nsTAVI
