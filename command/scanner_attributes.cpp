/*
 * Keeps attributes in two maps by name, one for numbers and one for strings, beside a third map
 * from id to name. Adding an attribute fills its typed map and the id map. Lookups by id resolve
 * the name first and then take the same path as lookups by name. The name walks go through one
 * typed map in key order and skip names whose type letter does not fit.
 */
#include "command/scanner_attributes.h"

#include <cstring>

namespace nsTAVI {

namespace {

constexpr char kPropertyPrefix[] = "ormScannerProp_";
constexpr std::size_t kPrefixLength = sizeof kPropertyPrefix - 1;  // 15

// The type letter stands either first, as in nPlain, or at index 15 behind the prefix, as in
// ormScannerProp_naAlpha. The size test keeps that index inside the name, so the bare prefix does
// not pass as 'n' or 's'.
bool PassesFilter(const std::string& name, char kind) {
  if (name.empty()) return false;
  if (name[0] == kind) return true;
  return name[0] == kPropertyPrefix[0] && name.size() > kPrefixLength &&
         name[kPrefixLength] == kind;
}

}  // namespace

void CScannerAttributes::AddAttribute(const std::string& name, int value, AttributeIdType id,
                                      std::uint32_t resourceA, std::uint32_t resourceB) {
  // Replacing a record frees the name text that an earlier walk step may have returned. A string
  // attribute of the same name stays untouched in its own map.
  m_numerical[name] = std::make_unique<Numerical>(Numerical{name, value, id, resourceA, resourceB});
  // The latest name wins for an id, while older ids of this name keep leading to it.
  m_names[id] = name;
}

void CScannerAttributes::AddAttribute(const std::string& name, const std::string& value,
                                      AttributeIdType id, std::uint32_t resourceA,
                                      std::uint32_t resourceB) {
  m_string[name] = std::make_unique<String>(String{name, value, id, resourceA, resourceB});
  m_names[id] = name;
}

bool CScannerAttributes::GetValue(const std::string& name, int& out) const {
  auto it = m_numerical.find(name);
  if (it == m_numerical.end()) return false;
  out = static_cast<int>(it->second->value);
  return true;
}

bool CScannerAttributes::GetValue(const std::string& name, std::string& out) const {
  auto it = m_string.find(name);
  if (it == m_string.end()) return false;
  out = it->second->value;
  return true;
}

bool CScannerAttributes::NameOf(AttributeIdType id, std::string& name) const {
  auto it = m_names.find(id);
  if (it == m_names.end()) return false;
  name = it->second;
  return true;
}

bool CScannerAttributes::GetValue(AttributeIdType id, int& out) const {
  // Copying the name can throw when memory runs out; the caller then gets false, as for an unknown
  // id.
  try {
    std::string name;
    return NameOf(id, name) && GetValue(name, out);
  } catch (...) {
    return false;
  }
}

bool CScannerAttributes::GetValue(AttributeIdType id, std::string& out) const {
  try {
    std::string name;
    return NameOf(id, name) && GetValue(name, out);
  } catch (...) {
    return false;
  }
}

// Calls f on the string record of the name, else on its numerical record.
template <typename F>
bool CScannerAttributes::WithRecord(const std::string& name, F&& f) const {
  // If both maps hold the name, the string record hides the numerical one, for reading and for
  // setting alike.
  if (auto s = m_string.find(name); s != m_string.end()) {
    f(s->second->id, s->second->resourceA, s->second->resourceB);
    return true;
  }
  if (auto n = m_numerical.find(name); n != m_numerical.end()) {
    f(n->second->id, n->second->resourceA, n->second->resourceB);
    return true;
  }
  return false;
}

bool CScannerAttributes::GetAttributeId(const std::string& name, AttributeIdType& out) const {
  return WithRecord(name, [&](AttributeIdType& id, std::uint32_t&, std::uint32_t&) { out = id; });
}

bool CScannerAttributes::GetResourceIDs(const std::string& name, std::uint32_t* a,
                                        std::uint32_t* b) const {
  bool both = false;
  const bool found =
      WithRecord(name, [&](AttributeIdType&, std::uint32_t& ra, std::uint32_t& rb) {
        // Outputs are written even when the result is false: stored ids 5 and 0 are both
        // delivered, but the zero makes the call fail. A null pointer skips just its own write.
        if (a != nullptr) *a = ra;
        if (b != nullptr) *b = rb;
        both = ra != 0 && rb != 0;
      });
  return found && both;
}

bool CScannerAttributes::GetResourceIDs(AttributeIdType id, std::uint32_t* a,
                                        std::uint32_t* b) const {
  std::string name;
  return NameOf(id, name) && GetResourceIDs(name, a, b);
}

bool CScannerAttributes::SetResourceIDs(const std::string& name, std::uint32_t a,
                                        std::uint32_t b) {
  return WithRecord(name, [&](AttributeIdType&, std::uint32_t& ra, std::uint32_t& rb) {
    ra = a;
    rb = b;
  });
}

bool CScannerAttributes::SetResourceIDs(AttributeIdType id, std::uint32_t a, std::uint32_t b) {
  std::string name;
  return NameOf(id, name) && SetResourceIDs(name, a, b);
}

template <typename R>
const char* CScannerAttributes::Iterate(const std::map<std::string, std::unique_ptr<R>>& map,
                                        const char* previous, char kind) {
  auto it = map.begin();
  if (previous != nullptr) {
    // No position is kept between steps; each one finds the previous name again and moves one past
    // it.
    it = map.find(previous);
    if (it == map.end()) return nullptr;
    ++it;
  }
  for (; it != map.end(); ++it)
    if (PassesFilter(it->first, kind)) return it->second->name.c_str();
  return nullptr;
}

const char* CScannerAttributes::IterateNumericalAttributeNames(const char* previous) const {
  return Iterate(m_numerical, previous, 'n');
}

const char* CScannerAttributes::IterateStringAttributeNames(const char* previous) const {
  return Iterate(m_string, previous, 's');
}

void CScannerAttributes::Reset() {
  m_numerical.clear();
  m_string.clear();
  m_names.clear();
}

}  // namespace nsTAVI
