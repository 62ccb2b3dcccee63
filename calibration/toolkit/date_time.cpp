#include "calibration/toolkit/date_time.h"

#include <atomic>
#include <iomanip>
#include <locale>
#include <sstream>

#include "runtime/port_functions.h"

namespace {

std::atomic<CalibrationWallClock> g_wallClock{nullptr};

}  // namespace

void SetCalibrationWallClock(CalibrationWallClock clock) { g_wallClock.store(clock); }

std::time_t CalibrationNow() {
  const CalibrationWallClock clock = g_wallClock.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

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
