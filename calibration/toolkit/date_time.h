#pragma once

// One captured instant of local time, formatted for the calibration log, the file
// headers and the time stamps of the calibration files.

#include <ctime>
#include <string>

// Where the calibration layer reads the wall-clock time (whole seconds since 1970).
// Tests hand in their own; null restores the system's.
using CalibrationWallClock = std::time_t (*)();
void SetCalibrationWallClock(CalibrationWallClock clock);
std::time_t CalibrationNow();

class CDateTime {
 public:
  // The current time, read once: both texts describe this one second.
  CDateTime();
  explicit CDateTime(std::time_t seconds);
  static CDateTime Now() { return CDateTime(); }

  // "%F" (2024-03-05) and "%T" (14:07:09) of the captured local time.
  std::string DateString() const;
  std::string TimeString() const;
  const std::tm& Local() const { return m_local; }
  std::time_t Seconds() const { return m_seconds; }

 private:
  std::string Format(const char* format) const;

  std::time_t m_seconds;
  std::tm m_local{};
};
