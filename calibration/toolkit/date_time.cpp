#include "calibration/toolkit/date_time.h"

#include <atomic>
#include <iomanip>
#include <locale>
#include <sstream>

#include "runtime/wall_clock.h"
#include "runtime/port_functions.h"

// The library's one wall clock: a test's clock stamps the calibration's files and the
// transport's log alike.
void SetCalibrationWallClock(CalibrationWallClock clock) { QX::SetWallClock(clock); }

std::time_t CalibrationNow() { return QX::WallNow(); }

CDateTime::CDateTime() : CDateTime(CalibrationNow()) {}

CDateTime::CDateTime(std::time_t seconds) : m_seconds(seconds) { localtime_s(&m_local, &m_seconds); }

std::string CDateTime::Format(const char* format) const {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::put_time(&m_local, format);
  return text.str();
}

std::string CDateTime::DateString() const { return Format("%F"); }

std::string CDateTime::TimeString() const { return Format("%T"); }
