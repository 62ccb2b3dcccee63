#pragma once

// Routes the calibration log into a private file for the life of the object, so a test
// can read what a calibration step logged.

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "testing/temp_dir.h"

namespace qx::testing {

class CalibrationLogCapture {
 public:
  CalibrationLogCapture() : m_path(m_dir.File("calibration.log")) { SetLogFile(m_path); }
  ~CalibrationLogCapture() { SetLogFile(""); }
  CalibrationLogCapture(const CalibrationLogCapture&) = delete;
  CalibrationLogCapture& operator=(const CalibrationLogCapture&) = delete;

  std::string Text() const { return TempDir::Read(m_path); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // True when a line is the text, or ends with a tab and the text (a time-stamped line).
  bool Has(const std::string& text) const {
    for (const std::string& l : Lines())
      if (l == text || (l.size() > text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                        l[l.size() - text.size() - 1] == '\t'))
        return true;
    return false;
  }

 private:
  TempDir m_dir;
  std::string m_path;
};

}  // namespace qx::testing
