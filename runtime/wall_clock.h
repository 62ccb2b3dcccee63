#pragma once

#include <ctime>

namespace QX {

// Where the library reads the wall-clock time (whole seconds since 1970) for the stamps of
// its logs and files; unlike IClock it follows the system's date. Tests hand in their
// own; null restores the system's.
using WallClock = std::time_t (*)();
void SetWallClock(WallClock clock);
std::time_t WallNow();

}  // namespace QX
