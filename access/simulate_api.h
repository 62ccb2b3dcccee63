#pragma once

// Simulated scanners of the flat interface: handles whose low-level object is the
// simulated scanner (CSimulateScanner) and whose model configuration is chosen by the
// host (an eSimulateScanner value).

#include "access/scan_api.h"

// Records the simulated model of h. A record without a model configuration gets the
// model's configuration (none for 0 and 36); a model that is not simulated is traced
// ("Unhandled scanner to simulate: ") and answers -115. A record with an engine and a
// configuration writes the family into the engine log. 0 otherwise.
int SetSimulateScanner(int h, eSimulateScanner model);

// Whether simulateOpenScanner opened h and no simulateCloseScanner closed it since.
bool IsOpenSimulatedHandle(int h);
