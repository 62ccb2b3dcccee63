/*
 * Plays a scanner from a script held in shared state. Initialize rebuilds the property list from
 * that state, and later reads and writes go to this list, except that status reads drain a queue
 * first and a new selection is checked against the attached names. Changing a scripted property
 * after Initialize therefore shows only after the next call.
 */
#include "testing/fake_session_scanner.h"

#include <stdexcept>

namespace qx::testing {

namespace {
constexpr const char* kScannerKey = "ormScannerProp_propScanner";
}

QxSdkImplementation::SessionScannerFactory FakeSessionScanner::Factory(std::shared_ptr<FakeSessionScannerState> state) {
  return [state] { return std::make_unique<FakeSessionScanner>(state); };
}

int FakeSessionScanner::Initialize() {
  ++m_state->initializeCalls;
  // Both failures leave before the list is touched, so properties from an earlier call survive;
  // the call is already counted.
  if (!m_state->initializeThrows.empty()) throw std::runtime_error(m_state->initializeThrows);
  if (m_state->initializeResult != 0) return m_state->initializeResult;
  // A refreshed list: the names as an enumeration, the first one selected.
  QX::CPropertyList& list = m_properties.m_PropertyList;
  list.Clear();
  std::vector<std::any> values(m_state->attached.begin(), m_state->attached.end());
  const std::any first = values.empty() ? std::any(std::string()) : values.front();
  list.AddPropertyEnumeration(1, kScannerKey, "scanner", first, values, m_state->attached, true, true);
  m_state->selected = m_state->attached.empty() ? "" : m_state->attached.front();
  // A missing key wins over a wrong type: the property is left out altogether. A wrong type swaps
  // in a text, so a cast to int fails.
  auto add = [&](int id, const char* key, std::any value) {
    if (m_state->missing.count(key) != 0) return;
    if (m_state->wrongType.count(key) != 0) value = std::string("not a number");
    list.AddPropertyValue(id, key, key, value, true, false);
  };
  add(2, "ormScannerProp_saFirmwareRelease", m_state->firmwareRelease);
  add(3, "ormScannerProp_saFirmwareRevision", m_state->firmwareRevision);
  add(4, "ormScannerProp_naScannerFamily", m_state->family);
  add(5, "ormScannerProp_naMinDpiX", m_state->minDpi);
  add(6, "ormScannerProp_naPhysicalDpiX", m_state->physicalDpi);
  add(7, "ormScannerProp_naMaxScanWidth", m_state->maxWidth);
  add(8, "ormScannerProp_naMaxScanLength", m_state->maxLength);
  int id = 100;
  for (const auto& [key, value] : m_state->extra) add(id++, key.c_str(), value);
  // Only the list entry goes; the selected name set above stays.
  if (m_state->missing.count(kScannerKey) != 0) list.Remove(kScannerKey);
  return 0;
}

int FakeSessionScanner::GetProperty(const std::string& key, QX::Property& property) {
  if (key == "ormScannerProp_propOriginalStatus") {
    // Reads are counted even when the queue is empty and the list answers.
    ++m_state->originalStatusReads;
    if (!m_state->originalStatuses.empty()) {
      property.m_Value = m_state->originalStatuses.front();
      m_state->originalStatuses.pop_front();
      return 0;
    }
  }
  return m_properties.GetProperty(key, property);
}

int FakeSessionScanner::SetPropertyValue(const std::string& key, const std::any& value) {
  if (key == kScannerKey) {
    // Only a scanner of the list can be selected.
    const std::string* name = std::any_cast<std::string>(&value);
    bool known = false;
    // A value that is not a std::string gives a null name and is refused.
    for (const std::string& attached : m_state->attached) known = known || (name != nullptr && *name == attached);
    if (!known) return QX::PropertyErrorCode(QX::ePropertyNotWritable);
    m_state->selected = *name;
  }
  return m_properties.SetPropertyValue(key, value);
}

}  // namespace qx::testing
