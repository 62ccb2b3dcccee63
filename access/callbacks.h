#pragma once

// The host's callback record. It is defined once, in the public header of the flat
// interface, because hosts lay it out themselves (packed on two-byte boundaries).

#include "access/scan_api.h"
