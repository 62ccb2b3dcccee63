#pragma once

// One line of the result database: an ordered list of named, typed fields whose values
// are kept as texts, appended to a comma-separated file. A host derives the record and
// builds its field list; tasks fill the values by name or position.

#include <string>
#include <vector>

#include "runtime/clock.h"

// Field names are the host's; the record itself knows only the serial number.
enum ResultDbFieldName : int { eResultDbSerialNumber = 2 };

enum ResultDbFieldType : int { eResultDbText = 0, eResultDbFloat = 2, eResultDbInt = 3 };

struct ResultDbField {
  int m_iUnused;  // carried for the host, never read by the record
  ResultDbFieldName m_eName;
  ResultDbFieldType m_eType;
};

class CResultDbDataStructure {
 public:
  CResultDbDataStructure() = default;
  virtual ~CResultDbDataStructure() = default;

  // One empty value per field; the first field is a placeholder that gets "NOT USED"
  // and is never written. Call once, after the field list is built.
  void InitializeData();
  // The first position at or after `start` with the name; -1 when none.
  int FindFieldName(ResultDbFieldName name, int start) const;
  bool ChangeLastFieldName(ResultDbFieldName oldName, ResultDbFieldName newName);

  // By name: the fields of that name in order while they have the setter's type; the
  // walk stops at the first field of that name with another type.
  void SetString(ResultDbFieldName name, const char* text);
  void SetString(int occurrence, ResultDbFieldName name, const char* text);
  void SetInt(ResultDbFieldName name, int value);
  // occurrence -1: every float field of the walk.
  void SetFloat(ResultDbFieldName name, double value, int occurrence);
  // By position, whatever the field's type; positions outside the list are ignored.
  void SetInt(int position, int value);
  void SetFloat(int position, double value);

  // False for a position outside the list or an empty value; a value that is no
  // number reads as 0.
  bool GetFloat(int position, double& value) const;
  // The first field of the name when it is a text field; otherwise "??".
  std::string GetString(ResultDbFieldName name) const;
  bool HasSerialNumber() const;

  // Appends the line (values from position 1, each followed by a comma; a value that is
  // one line feed breaks the line and the value after it is skipped) and a line feed.
  // Four attempts to open the file, a pause of 500 ms on `clock` after each failure.
  // The empty text on success; the unwritten line when it could not be written.
  std::string SaveFile(const char* path, QX::IClock& clock = QX::SystemClock());

  const std::vector<std::string>& Values() const { return m_values; }

 protected:
  // Builds the field list (AddField in output order).
  virtual void CreateFieldList() = 0;
  void AddField(ResultDbFieldName name, ResultDbFieldType type, int unused = 0) {
    m_fields.push_back({unused, name, type});
  }

 private:
  std::vector<ResultDbField> m_fields;
  std::vector<std::string> m_values;
};
