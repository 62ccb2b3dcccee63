#pragma once

// Where the flat interface reads time and sleeps: the keep-alive interval and its stop,
// and the waits of the stop requests. Tests hand in a fake clock.

#include "runtime/clock.h"

QX::IClock& AccessClock();
// Null: the system clock again. The caller keeps ownership.
void SetAccessClock(QX::IClock* clock);
