#pragma once

// The contact-image-sensor side of the calibration scanner model: which families image
// through CIS boards, how their inquiry page says so and how their analogue front end takes
// the gain/offset words. Used by calibration_scanner_model.cpp only.

#include "testing/calibration_optics_model.h"

namespace qx::testing {

// The scanner type the family's inquiry page 0xC1 carries at byte 4: 7 for a sheet-fed
// CIS scanner, 8 for a CIS flat-bed; 0 for the CCD families, whose page stays as it is.
int ModelCisScannerType(int family);

// The CIS front end: one record (red) drives all three colours of a colour scan, as the
// light-current calibration writes it; offset code o gives a level (o - 86) / 2, so the
// search's start code 120 puts the dark level (with the truth's few levels) above the
// search's floor of 18, and the estimating calibration's steps of a few codes move the
// dark level by more than its measurement's rounding; gain code g a factor 0.5 + g / 128.
// A Miravo's front end takes each colour's gains from the colour's own record: its
// gain/offset calibration searches every colour's gain apart (the other CIS families'
// write their colour pass into the red record alone).
CalibrationOpticsModel::FrontEndWords ModelCisFrontEndWords(int family);

}  // namespace qx::testing
