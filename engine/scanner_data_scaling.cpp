// CScannerData: the X and Y scaling of the scanner (a calibrated value and one set from
// the user interface, in 1/1000 percent, combined into one result), the stitch values
// given for the whole scanner and rescaled into every mode, the stitch-set choice and the
// scanner-wide switches.

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"

namespace {

int Clamp(int value, int limit) { return std::clamp(value, -limit, limit); }

// Factor of a scaling in 1/1000 percent.
double Factor(int value) { return 1.0 + value / 1000.0 / 100.0; }

}  // namespace

void CScannerData::CalcAndSetXScal() {
  m_XScalCalibOrg = Clamp(m_XScalCalibOrg, 1000);
  m_XScalGUIOrg = Clamp(m_XScalGUIOrg, 1000);
  m_XScal = Factor(m_XScalGUIOrg) * Factor(m_XScalCalibOrg);
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "m_XScalCalibOrg: " << m_XScalCalibOrg << "\n";
    CLog::GetLog() << "m_XScalGUIOrg  : " << m_XScalGUIOrg << "\n";
    CLog::GetLog() << "m_XScal        : " << m_XScal << "\n";
  }
  for (int i = 0; i < m_NrModes; ++i) m_pModes[static_cast<std::size_t>(i)].SetXScal(m_XScal);
}

void CScannerData::SetXScalCalib(int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetGlobalXScalCalibFactor", [&] {
    m_XScalCalibOrg = value;
    CalcAndSetXScal();
  });
}

void CScannerData::SetXScalGUI(int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetXScalGUI", [&] {
    m_XScalGUIOrg = value;
    CalcAndSetXScal();
  });
}

// One pass of the Y scaling: the clamps, then the result rounded half away from zero.
void CScannerData::StepYScal() {
  m_YScalCalibOrg = Clamp(m_YScalCalibOrg, 1900);
  m_YScalGUIOrg = Clamp(m_YScalGUIOrg, 1000);
  m_YScal = RoundDouble((Factor(m_YScalGUIOrg) * Factor(m_YScalCalibOrg) - 1.0) * 100.0 * 1000.0);
}

// The user-interface value steps toward the allowed range one unit at a time. It can take
// only 2001 values, so a range that the stepping has not reached within as many passes
// (beyond the limits, narrower than one step, or a minimum above the maximum) is never
// reached: it is refused and the values are left as they were.
void CScannerData::CalcYScal() {
  const int calib = m_YScalCalibOrg, gui = m_YScalGUIOrg, result = m_YScal;
  for (int pass = 0; pass <= 2002; ++pass) {
    StepYScal();
    if (m_YScal > m_YScalMax) {
      --m_YScalGUIOrg;
    } else if (m_YScal < m_YScalMin) {
      ++m_YScalGUIOrg;
    } else {
      if (g_iLogLevel > 2) {
        CLog::GetLog() << "m_YScalCalibOrg: " << m_YScalCalibOrg << "\n";
        CLog::GetLog() << "m_YScalGUIOrg  : " << m_YScalGUIOrg << "\n";
        CLog::GetLog() << "m_YScal        : " << m_YScal << "\n";
      }
      return;
    }
  }
  m_YScalCalibOrg = calib;
  m_YScalGUIOrg = gui;
  m_YScal = result;
  RAISE_ENGINE_ERROR("Y scaling range cannot be reached");
}

void CScannerData::SetYScalCalib(int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetGlobalYScalCalibFactor", [&] {
    const int old = m_YScalCalibOrg;
    m_YScalCalibOrg = value;
    try {
      CalcYScal();
    } catch (...) {
      m_YScalCalibOrg = old;
      throw;
    }
    ENGINE_LOG(2) << "SetYScalCalib: " << m_YScalCalibOrg << "\n";
  });
}

void CScannerData::SetYScalGUI(int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetYScalGUI", [&] {
    const int old = m_YScalGUIOrg;
    m_YScalGUIOrg = value;
    try {
      CalcYScal();
    } catch (...) {
      m_YScalGUIOrg = old;
      throw;
    }
    ENGINE_LOG(2) << "SetYScalGUI: " << m_YScalGUIOrg << "\n";
  });
}

void CScannerData::SetAllowedYScalRange(int min, int max) {
  // The range comes from the design data.
  if (min > max) RAISE_ENGINE_ERROR("Y scaling range cannot be reached");
  const int oldMin = m_YScalMin, oldMax = m_YScalMax;
  m_YScalMin = min;
  m_YScalMax = max;
  try {
    CalcYScal();
  } catch (...) {
    m_YScalMin = oldMin;
    m_YScalMax = oldMax;
    throw;
  }
  ENGINE_LOG(2) << "SetYScalingRange: " << min << ".." << max << "\n";
}

void CScannerData::SetDpiModeYScalCalib(int dpiMode, int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetGlobalYScalCalibFactor", [&] {
    if (dpiMode < 0 || dpiMode > 2) RAISE_ENGINE_ERROR("invalid dpi mode");
    m_DpiModeYScalCalib[dpiMode] = value;
  });
}

int CScannerData::GetDpiModeYScalCalib(int dpiMode) const {
  if (dpiMode < 0 || dpiMode > 2) RAISE_ENGINE_ERROR("invalid dpi mode");
  return m_DpiModeYScalCalib[dpiMode];
}

void CScannerData::SetDpiModeDependentYScalingSupport(bool b) {
  WithCaughtError("Caught ERROR in CScannerData::SetDpiModeDependentYScalingSupport", [&] {
    m_DpiModeDependentYScalingSupport = b;
    ENGINE_LOG(2) << "m_DpiModeDependentYScalingSupport: " << b << "\n";
  });
}

// ---- Stitch values ----------------------------------------------------------------------------------

void CScannerData::SetCameraBoundaryStitchValue(int set, int boundary, int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetCameraBoundaryStitchValue", [&] {
    if (set == 0) {
      Applied().SetCameraBoundaryStitchValue(0, boundary, value);
      return;
    }
    // Given at the highest optical resolution; every mode stores it at its own. Checked
    // here first, so that no mode takes it when another would refuse it.
    if (value < -kMaxCameraPixels || value > kMaxCameraPixels) RAISE_ENGINE_ERROR("Invalid stitch value");
    const double highest = GetRealOpticalResolution();
    if (highest <= 0) RAISE_ENGINE_ERROR("No mode added yet");
    for (int i = 0; i < m_NrModes; ++i) {
      CModeData& mode = m_pModes[static_cast<std::size_t>(i)];
      mode.SetCameraBoundaryStitchValue(set, boundary, RoundDouble(mode.GetOpticalResolution() / highest * value));
    }
  });
}

void CScannerData::SetCameraBoundaryHiddenStitchValue(int set, int boundary, int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetCameraBoundaryHiddenStitchValue", [&] {
    if (set == 0) RAISE_ENGINE_ERROR("SetCameraBoundaryHiddenStitchValue not for stitch set nr 0");
    if (value < -kMaxCameraPixels || value > kMaxCameraPixels) RAISE_ENGINE_ERROR("Invalid stitch value");
    const double highest = GetRealOpticalResolution();
    if (highest <= 0) RAISE_ENGINE_ERROR("No mode added yet");
    for (int i = 0; i < m_NrModes; ++i) {
      CModeData& mode = m_pModes[static_cast<std::size_t>(i)];
      mode.SetCameraBoundaryHiddenStitchValue(set, boundary,
                                              RoundDouble(mode.GetOpticalResolution() / highest * value));
    }
  });
}

void CScannerData::GetCameraBoundaryStitchValue(int set, int boundary, int* value) {
  WithCaughtError("Caught ERROR in CScannerData::GetCameraBoundaryStitchValue", [&] {
    if (set == 0) {
      Applied().GetCameraBoundaryStitchValue(0, boundary, value);
      return;
    }
    const int highest = GetRealOpticalResolution();
    for (int i = 0; i < m_NrModes; ++i) {
      CModeData& mode = m_pModes[static_cast<std::size_t>(i)];
      if (mode.GetOpticalResolution() == highest) {
        mode.GetCameraBoundaryStitchValue(set, boundary, value);
        return;
      }
    }
  });
}

int CScannerData::UseStitchSet(int set) {
  ENGINE_LOG(0) << "---CScannerData::UseStitchSet--- : " << set << "\n";
  for (int i = 0; i < m_NrModes; ++i) {
    const int r = m_pModes[static_cast<std::size_t>(i)].UseStitchSet(set);
    if (r != 0) return r;
  }
  return 0;
}

int CScannerData::ActivateCurrentStitchValues() {
  ENGINE_LOG(0) << "---CScannerData::ActivateCurrentStitchValues--- : " << "\n";
  for (int i = 0; i < m_NrModes; ++i) {
    const int r = m_pModes[static_cast<std::size_t>(i)].ActivateCurrentStitchValues();
    if (r != 0) return r;
  }
  return 0;
}

bool CScannerData::ExtThicknessSupport(bool b) {
  m_bExtThicknessSupport = b;
  ENGINE_LOG(2) << "ExtThicknessSupport: " << b << "\n";
  return m_bExtThicknessSupport;
}
