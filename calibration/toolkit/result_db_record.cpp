/*
 * Keeps one record as two parallel lists, m_fields with names and types and m_values with the
 * texts at the same positions. Setters by name let WalkFields pick the positions, setters by
 * position index the texts directly, and SaveFile joins the texts into a line and appends it.
 * InitializeData has to come between building the field list and setting values, because a
 * position without a text is skipped silently.
 */
#include "calibration/toolkit/result_db_record.h"

#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

#include "calibration/toolkit/toolkit_files.h"

namespace {

constexpr int kOpenAttempts = 4;
constexpr int kRetryPauseMs = 500;

std::string IntText(int value) { return std::to_string(value); }

// The classic locale keeps the decimal point a dot. A comma from another locale would split the
// number into two columns of the file. 2.75 becomes "2.750000".
std::string FloatText(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6) << value;
  return text.str();
}

}  // namespace

void CResultDbDataStructure::InitializeData() {
  m_values.insert(m_values.end(), m_fields.size(), std::string());
  if (!m_values.empty()) m_values[0] = "NOT USED";
}

int CResultDbDataStructure::FindFieldName(ResultDbFieldName name, int start) const {
  // A negative start would turn into a huge number in the cast below and the search would find
  // nothing.
  if (start < 0) start = 0;
  for (std::size_t i = static_cast<std::size_t>(start); i < m_fields.size(); ++i) {
    if (m_fields[i].m_eName == name) return static_cast<int>(i);
  }
  return -1;
}

bool CResultDbDataStructure::ChangeLastFieldName(ResultDbFieldName oldName, ResultDbFieldName newName) {
  // The test comes before the decrement, so the body sees the last index down to 0, and an empty
  // list is not entered.
  for (std::size_t i = m_fields.size(); i-- > 0;) {
    if (m_fields[i].m_eName == oldName) {
      m_fields[i].m_eName = newName;
      break;
    }
  }
  // True even when no field had the old name, so the result does not tell whether anything was
  // renamed.
  return true;
}

namespace {

// Calls set(position) for the fields of `name` while they have `type`, counting them
// from 0; only the `occurrence`-th one, or each for -1.
template <typename Set>
void WalkFields(const std::vector<ResultDbField>& fields, std::size_t values, ResultDbFieldName name,
                ResultDbFieldType type, int occurrence, Set set) {
  int count = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].m_eName != name) continue;
    // Ends the walk instead of skipping the field. With float, float, int under one name, a float
    // walk reaches occurrences 0 and 1, and occurrence 2 sets nothing.
    if (fields[i].m_eType != type) return;
    if ((occurrence == -1 || occurrence == count) && i < values) set(i);
    ++count;
  }
}

}  // namespace

void CResultDbDataStructure::SetString(ResultDbFieldName name, const char* text) {
  const std::string value = text != nullptr ? text : "";
  WalkFields(m_fields, m_values.size(), name, eResultDbText, -1, [&](std::size_t i) { m_values[i] = value; });
}

void CResultDbDataStructure::SetString(int occurrence, ResultDbFieldName name, const char* text) {
  // WalkFields takes -1 as every field, but this overload is meant for a single one.
  if (occurrence < 0) return;
  const std::string value = text != nullptr ? text : "";
  WalkFields(m_fields, m_values.size(), name, eResultDbText, occurrence, [&](std::size_t i) { m_values[i] = value; });
}

void CResultDbDataStructure::SetInt(ResultDbFieldName name, int value) {
  WalkFields(m_fields, m_values.size(), name, eResultDbInt, -1, [&](std::size_t i) { m_values[i] = IntText(value); });
}

void CResultDbDataStructure::SetFloat(ResultDbFieldName name, double value, int occurrence) {
  if (occurrence < -1) return;
  WalkFields(m_fields, m_values.size(), name, eResultDbFloat, occurrence,
             [&](std::size_t i) { m_values[i] = FloatText(value); });
}

void CResultDbDataStructure::SetInt(int position, int value) {
  if (position >= 0 && static_cast<std::size_t>(position) < m_values.size()) m_values[position] = IntText(value);
}

void CResultDbDataStructure::SetFloat(int position, double value) {
  if (position >= 0 && static_cast<std::size_t>(position) < m_values.size()) m_values[position] = FloatText(value);
}

bool CResultDbDataStructure::GetFloat(int position, double& value) const {
  if (position < 0 || static_cast<std::size_t>(position) >= m_values.size() || m_values[position].empty()) return false;
  std::istringstream text(m_values[position]);
  text.imbue(std::locale::classic());
  double read = 0.0;
  text >> read;
  value = text.fail() ? 0.0 : read;
  return true;
}

std::string CResultDbDataStructure::GetString(ResultDbFieldName name) const {
  const int position = FindFieldName(name, 0);
  // Only the first field of the name counts: if it is no text field, a later text field of that
  // name is not tried.
  if (position < 0 || m_fields[position].m_eType != eResultDbText ||
      static_cast<std::size_t>(position) >= m_values.size()) {
    return "??";
  }
  return m_values[position];
}

bool CResultDbDataStructure::HasSerialNumber() const {
  const int position = FindFieldName(eResultDbSerialNumber, 0);
  return position >= 0 && static_cast<std::size_t>(position) < m_values.size() && !m_values[position].empty();
}

std::string CResultDbDataStructure::SaveFile(const char* path, QX::IClock& clock) {
  std::string line;
  for (std::size_t i = 1; i < m_values.size(); ++i) {
    if (m_values[i] == "\n") {
      line += '\n';
      // Together with the loop's own step this passes over the next value: "red", "\n", "blue",
      // "grey" gives "red,", a line feed and "grey,".
      ++i;
      continue;
    }
    line += m_values[i];
    line += ',';
  }
  const std::string name = path != nullptr ? path : "";
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    std::FILE* file = qx::calibration::OpenFileForAppend(name);
    if (file == nullptr) {
      // The pause also follows the last failure, so a file that never opens costs 4 * 500 = 2,000
      // ms.
      clock.SleepMs(kRetryPauseMs);
      continue;
    }
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fputc('\n', file) != EOF;
    // Closed whether or not the write worked. Buffered bytes may reach the disk only here, so a
    // failing close counts as a lost line too.
    const bool closed = std::fclose(file) == 0;
    // A line lost on a full disk is handed back like one that found no file.
    return written && closed ? std::string() : line;
  }
  return line;
}
