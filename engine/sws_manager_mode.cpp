// Which optical mode the scanner runs in and which of the 24 calculation stages run in
// the engine for the next scan: the stages the engine has, those the calibration data can
// serve, the application's long-lived and per-scan enable lists, and then the fixed rules
// for output type, bit depth, memory mode and braille scanning.

#include <cstring>

#include "access/models/conf_mgr.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"
#include "pipeline/calculation.h"

namespace {

// Matched against the configuration manager's simulation type: a braille scan on it keeps eLGO and
// gets a BrailleGainFactor of 0.
constexpr int kDellumSimType = 18;

// Gives the scan record's text a copy of `path`; an empty path empties a text it holds.
void SetScanText(char** text, const char* path) {
  // At most 400 characters are read, so a longer path is cut there. The old text must be null or
  // come from new[], since it is released with delete[].
  const std::size_t n = strnlen(path, 400);
  if (n == 0) {
    if (*text != nullptr) (*text)[0] = '\0';
    return;
  }
  // The copy is complete before the old text is released, so path may even point into that text.
  char* copy = new char[n + 1];
  std::memcpy(copy, path, n);
  copy[n] = '\0';
  delete[] *text;
  *text = copy;
}

}  // namespace

// ---- Enable lists ----

void CSWS_Manager::SetPermanent(const eEnableCalc* list) {
  // The list needs NR_CALCULATIONS entries. Entries are stored one by one, so those before an
  // unexpected value keep their new setting when the error is raised.
  if (g_iLogLevel > 1) {
    CLog::GetLog() << "CSWS_Manager::SetPermanent:" << "\n";
    LogEnableList(list);
  }
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    switch (list[i]) {
      case eLV:
        break;
      case eFE:
      case eFD:
        m_CalcPermanentEnableList[i] = m_CalcAdded[i] ? list[i] : eFD;
        break;
      default:
        RAISE_ENGINE_ERROR("Unexpected value for SetPermanent(eEnableCalc EnableList[eNrCalcs])");
    }
  }
}

void CSWS_Manager::GetPermanent(eEnableCalc* list) const {
  std::memcpy(list, m_CalcPermanentEnableList, sizeof m_CalcPermanentEnableList);
}

// eCP is stored as it is and resolved only in CreateActiveCalcList, so a SetPermanent call made in
// between still counts. eFE or eCP for a stage that is not added is stored as eFD.
void CSWS_Manager::SetVolatile(const eEnableCalc* list) {
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "CSWS_Manager::SetVolatile:" << "\n";
    LogEnableList(list);
  }
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    switch (list[i]) {
      case eKS:
        break;
      case eFE:
      case eFD:
      case eCP:
        m_CalcVolatileEnableList[i] = m_CalcAdded[i] ? list[i] : eFD;
        break;
      default:
        RAISE_ENGINE_ERROR("Unexpected value for SetVolatile(eEnableCalc EnableList[eNrCalcs])");
    }
  }
}

// Tells whether a stage has anything to work with, apart from whether it is wanted.
// CreateActiveCalcList runs it first, because a stage that fails here is switched off before the
// lists are read.
void CSWS_Manager::CheckForFunctionality() {
  for (int i = eCD; i <= eDNS; ++i) m_CalcFunctional[i] = m_CalcAdded[i];
  m_CalcFunctional[eLGO] = m_CalcAdded[eLGO] && m_pScannerData->BasicPatchesCalibrated();
  m_CalcFunctional[eSSTC] =
      m_CalcAdded[eSSTC] && (m_pScannerData->HasMissingGapPixels() || m_pScannerData->IsEHAApplied());
  const int space = ScanPar::ColorSpace(m_ScanParameters);
  const int saturation = ScanPar::SaturationLevel(m_ScanParameters);
  const bool colour = ScanPar::ColorsPerPixel(m_ScanParameters) == eThreeColors;
  // A scan without a colour space (255) has no matrix to apply: it counts as unity.
  const bool unity =
      space != eNTSC && space != esRGB ? true : m_pScannerData->HasUnityMatrix(static_cast<eColorSpace>(space));
  // With a unity matrix only a colour scan whose saturation is neither 0 nor 100 needs the stage:
  // 50 turns it on, 100 does not. Any other matrix needs it, whatever the saturation.
  m_CalcFunctional[eCSC] = m_CalcAdded[eCSC] && (!unity || (colour && saturation != 0 && saturation != 100));
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "CSWS_Manager::CheckForFunctionality:" << "\n";
    LogCalcList(m_CalcFunctional);
  }
}

// ---- Modes ----

bool CSWS_Manager::ApplyModeByIndex(int index) {
  // The line mask is asked only after the scanner data has taken the mode. Unlike ApplyMode, this
  // sends no eMode notification.
  if (!GetScannerRef()->ApplyModeByIndex(index) || !m_pLineMask->ApplyModeByIndex(index)) {
    ENGINE_LOG(0) << "  Mode could not be applied: " << index << "\n";
    return false;
  }
  return true;
}

bool CSWS_Manager::ApplyMode(int dpi) {
  bool ok = GetScannerRef()->ApplyMode(dpi);
  if (ok) ok = m_pLineMask->ApplyMode(dpi);
  Notify(eMode);
  return ok;
}

// The check comes before the store, so a refused resolution leaves m_ModeToUse as it was. An
// accepted one holds for later scans too, through ChooseMode.
void CSWS_Manager::SetUseMode(int dpi) {
  if (!m_pScannerData->HasMode(dpi)) {
    ENGINE_LOG(2) << "  SetUseMode: " << dpi << "\n";
    RAISE_ENGINE_ERROR("Mode not supported by scanner");
  }
  if (dpi == m_ModeToUse) {
    ENGINE_LOG(2) << "  SetUseMode: " << dpi << ", no value changed" << "\n";
    return;
  }
  m_ModeToUse = dpi;
  ENGINE_LOG(2) << "  SetUseMode: " << dpi << "\n";
  if (ApplyMode(dpi)) Notify(eMode);
}

// A single mode beats a forced one, and a forced one beats the search. With all real pixels
// requested and no forced mode, the applied mode stays.
void CSWS_Manager::ChooseMode(int dpi) {
  const int nrModes = m_pScannerData->GetNrModes();
  if (nrModes == 1) {
    // The one mode the scanner has stays.
  } else if (m_ModeToUse >= 0) {
    // A forced mode may run a lower resolution but not a higher one: 600 serves a 300 dpi scan,
    // while 300 raises for 600 and also for a dpi of 0.
    if (m_ModeToUse < dpi || dpi <= 0) {
      ENGINE_LOG(0) << "dpix: " << dpi << ", m_ModeToUse: " << m_ModeToUse << "\n";
      RAISE_ENGINE_ERROR("Making a scan with dpix higher than chosen mode");
    }
    if (ApplyMode(m_ModeToUse)) Notify(eMode);
  } else if (!m_bAllRealPixelsRequested) {
    // The smallest mode at or above the scan's resolution; the lowest index among equals.
    const int dpiX = ScanPar::DpiX(m_ScanParameters);
    // For modes 150, 300 and 600 and a 200 dpi scan the differences are -50, 100 and 400, so index
    // 1 wins. The strict comparison below keeps the first of equal modes.
    int best = 100000;
    int index = -1;
    for (int i = 0; i < nrModes; ++i) {
      const int difference = m_pScannerData->GetModeByIndex(i) - dpiX;
      if (difference >= 0 && difference < best) {
        best = difference;
        index = i;
      }
    }
    if (index < 0) RAISE_ENGINE_ERROR("No mode found. Big error.");
    // On such a model a two-byte scan takes the last mode of the list, by position and not by
    // size, in place of the one just found.
    if (m_pConfMgr != nullptr && m_pConfMgr->Get600dpiIsAlways8bits() && ScanPar::BytesPerSample(m_ScanParameters) == 2) {
      index = nrModes - 1;
    }
    ApplyModeByIndex(index);
  }
  ENGINE_LOG(2) << "--- CHECK FOR DPI VS. BINNING MODE: " << dpi << " dpi will be run in "
                << m_pScannerData->GetAppliedMode() << " dpi binning mode ---" << "\n";
}

// ---- Scan set-up ----

int CSWS_Manager::SetupForScan(int maxNrLines, eOddEvenPixels oddEven) {
  // The order matters: the output type feeds the active list, the list goes into Reinit, and the
  // line mask supplies the pixel counts that the engine's own set-up receives.
  ENGINE_LOG(1) << "CSWS_Manager::SetupForScan" << "\n";
  if (m_pEngine == nullptr) RAISE_ENGINE_ERROR("sws not yet inited");
  InitAddList(m_ActiveCalcs, false);

  int& outputType = ScanPar::OutputType(m_ScanParameters);
  // A request for all real pixels wins over a stitched one; m_bShowNonImagePixels has no say in
  // the output type without it.
  if (m_bAllRealPixelsRequested) {
    outputType = m_bShowNonImagePixels ? eTotalPixels : eRealPixels;
  } else {
    outputType = m_bStitchedImageRequested ? eStitched : eUnstitched;
  }

  if (!CheckScanParametersWithScanner()) RAISE_ENGINE_ERROR("incorrect scan parameters w.r.t. scanner");
  ChooseMode(ScanPar::DpiX(m_ScanParameters));
  m_pScannerData->SetColorsPerPixel(static_cast<eColorsPerPixel>(ScanPar::ColorsPerPixel(m_ScanParameters)));
  CreateActiveCalcList(oddEven);

  m_bInput16Bit = ScanPar::BytesPerSample(m_ScanParameters) == 2;
  m_pEngine->Reinit(m_bInput16Bit, m_bCalc16Bit, m_CalcMode, m_ActiveCalcs, m_MemoryMode);

  CalculateLineMask();
  if (!m_bShowNonImagePixels) {
    for (int cam = 0; cam < m_NrCam; ++cam) {
      m_ScanParameters.SetPixelsPerCamera(cam, m_pLineMask->GetNrActivePixels(cam));
    }
  }

  const int result = m_pEngine->SetupForScan(&m_ScanParameters, m_pLineMask);
  m_pEngine->SetMaxNrLines(maxNrLines);

  tCalcPars pars{};
  pars.BrailleGainFactor = m_bBrailleBottomTurnOfTop ? 1 : (m_bBrailleTopTurnOfBottom ? 1 : 0);
  if (m_pConfMgr != nullptr && m_pConfMgr->SIM_GetSimType() == kDellumSimType) pars.BrailleGainFactor = 0;
  pars.LightOff = m_LightOff;
  m_pEngine->SetCalcPars(&pars);

  // The braille flags hold for one scan. They are cleared only here because the active list and
  // the gain factor above both read them.
  m_bBrailleBottomTurnOfTop = false;
  m_bBrailleTopTurnOfBottom = false;
  return result;
}

void CSWS_Manager::CheckLGM() {
  const int output = ScanPar::OutputType(m_ScanParameters);
  // Stitched output allows matching when the stitch stage is active or the engine has none. With
  // the stage added but off, eGM and eCM go off too.
  const bool outputAllows =
      output == eUnstitched || (output == eStitched && (!m_CalcAdded[eST] || m_ActiveCalcs[eST]));
  for (eCalc c : {eGM, eCM}) m_ActiveCalcs[c] = m_ActiveCalcs[c] && m_CalcAdded[c] && outputAllows;
}

// The lists give a first answer, which the fixed rules then overwrite in order. Several rules read
// results of earlier ones, so moving a block can change which stages run.
void CSWS_Manager::CreateActiveCalcList(eOddEvenPixels oddEven) {
  bool* active = m_ActiveCalcs;
  CheckForFunctionality();

  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    if (!m_CalcFunctional[i]) {
      active[i] = false;
      continue;
    }
    // The volatile entry decides; the permanent one is read here only for eCP. eLV and eKS leave
    // the value already in m_ActiveCalcs.
    switch (m_CalcVolatileEnableList[i]) {
      case eFE:
        active[i] = true;
        break;
      case eFD:
      case eNA:
        active[i] = false;
        break;
      case eLV:
      case eKS:
        break;
      case eCP:
        switch (m_CalcPermanentEnableList[i]) {
          case eFE:
            active[i] = true;
            break;
          case eFD:
            active[i] = false;
            break;
          case eLV:
            break;
          default:
            RAISE_ENGINE_ERROR("Unexpected value for m_CalcPermanentEnableList");
        }
        break;
      default:
        RAISE_ENGINE_ERROR("Unexpected value for m_CalcVolatileEnableList");
    }
  }

  active[eOE] = oddEven == eOE_PerCamera || oddEven == eOE_PerSegment;
  const int output = ScanPar::OutputType(m_ScanParameters);
  const bool stitchedOrNot = output == eStitched || output == eUnstitched;
  active[eIPOE] = m_CalcAdded[eIPOE] && oddEven == eOE_PerCamera && stitchedOrNot;

  if (output == eTotalPixels) {
    if (active[ePGO]) ENGINE_LOG(2) << "CSWS_Manager: disabling ePGO because: m_ScanParameters.outputType == eTotalPixels" << "\n";
    if (active[eLGO]) ENGINE_LOG(2) << "CSWS_Manager: disabling eLGO because: m_ScanParameters.outputType == eTotalPixels" << "\n";
    active[ePGO] = false;
    active[eLGO] = false;
  }

  // Blur is used only if the lists had already turned the stitch on. A stitch switched on below,
  // just because stitched output needs it, runs unblurred.
  bool blurred = false;
  if (output == eStitched) {
    if (m_NrCam <= 1) {
      active[eST] = false;
    } else if (active[eST]) {
      blurred = true;
    } else if (m_CalcAdded[eST]) {
      active[eST] = true;
    }
  } else {
    if (active[eST]) ENGINE_LOG(2) << "CSWS_Manager: disabling eST because: m_ScanParameters.outputType != eStitched" << "\n";
    active[eST] = false;
  }

  // Has to follow the eST decision above, which CheckLGM reads through m_ActiveCalcs.
  CheckLGM();

  switch (m_MemoryMode) {
    case eLight:
      active[eLA] = false;
      m_CalcFunctional[eLA] = false;
      break;
    case eRegular:
    case eZero:
      m_CalcFunctional[eLA] = m_CalcAdded[eLA];
      // Replaces what the lists said about eLA. active[eOVLP] is still the answer from the lists
      // here; its final value is set further down and depends on eLA in turn.
      active[eLA] = m_CalcAdded[eLA] &&
                    (output == eUnstitched || (output == eStitched && (active[eST] || active[eOVLP])));
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled memory mode");
  }
  if (m_CalcPermanentEnableList[eLA] == eFD) active[eLA] = false;

  // The matching, alignment and stitching stages work on corrected data only.
  if (!active[eLGO] && !active[ePGO]) {
    static constexpr struct {
      eCalc calc;
      const char* text;
    } kNeedCorrection[] = {{eST, "CSWS_Manager: disabling eST because it can not run 8 bit"},
                           {eLA, "CSWS_Manager: disabling eLA because it can not run 8 bit"},
                           {eGM, "CSWS_Manager: disabling eGM because it can not run 8 bit"},
                           {eCM, "CSWS_Manager: disabling eCM because it can not run 8 bit"}};
    for (const auto& entry : kNeedCorrection) {
      if (active[entry.calc]) ENGINE_LOG(2) << entry.text << "\n";
      active[entry.calc] = false;
    }
  }

  // The overlap stage stands in when output is stitched without eST, and only if a matching or
  // alignment stage survived the checks above.
  active[eOVLP] = !active[eST] && (active[eGM] || active[eCM] || active[eLA]) && m_CalcAdded[eOVLP] &&
                  output == eStitched;
  active[eDNS] = m_CalcAdded[eDNS] && active[ePGO] && stitchedOrNot;
  // Equal resolutions leave nothing to scale down; if they differ, the choice from the lists
  // stands.
  if (ScanPar::DpiY(m_ScanParameters) == ScanPar::RequestedDpiY(m_ScanParameters)) active[eDWNS] = false;

  active[eTiff] = m_FilePath48BitTiff[0] != '\0';
  SetScanText(&ScanPar::FilePath(m_ScanParameters), m_FilePath48BitTiff);
  SetScanText(&ScanPar::IccPath(m_ScanParameters), m_FilePath48BitTiff_ICC);
  ScanPar::BigTiff(m_ScanParameters) = m_FilePath48BitTiff_UseBigTiff;

  if ((active[eSCA1] || active[eSCA2]) && HasCalcThatNeedsOverlap()) {
    ENGINE_LOG(0) << "Warning - scaling is active and there are overlap data that may be scaled up wrongly" << "\n";
  }

  if (!m_CalcAdded[eLIN]) {
    active[eLIN] = false;
  } else if (active[eLIN] && m_pScannerData->DisableGrayPatches()) {
    active[eLIN] = !m_bHasNeutralBWPoints;
  }

  if (m_bBrailleBottomTurnOfTop || m_bBrailleTopTurnOfBottom) {
    if (m_pConfMgr != nullptr && m_pConfMgr->SIM_GetSimType() == kDellumSimType) {
      ENGINE_LOG(2) << "NOT disabling eLGO because of braille scanning on Dellum" << "\n";
    } else {
      if (active[eLGO]) ENGINE_LOG(2) << "Disabling eLGO because of braille scanning (top or bottom)" << "\n";
      active[eLGO] = false;
    }
  }

  // Follows the final eLGO, so it has to come after the braille rule.
  active[eBCO] = m_CalcAdded[eBCO] && active[eLGO];

  // The list can be built without an engine; it then stays in m_ActiveCalcs only.
  if (m_pEngine != nullptr) {
    m_pEngine->EnableCalculations(active);
    if (active[eST]) m_pEngine->DoBlur(blurred);
  }
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "List of activated calculations for this scan:" << "\n";
    LogCalcList(active);
  }
}
