// Building the engine's chain once: which stages exist (the list asks, the scanner needs
// it, its "Corvane.ini" [PROCESSOR] switch is 1), in which order (the first stage, the
// wanted ones by id, the last stage) and on which processor (all on processor 0, or one
// processor per stage), with the diagnostic writer taps in between.

#include <cstdio>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"

namespace {

// What a stage needs of the scanner before it is built.
enum class eNeed {
  kNothing,
  kCameraDelay,
  kLineDelay,
  kCameras,        // more than one camera
  kStitchPixels,   // random stitch pixels and more than one camera
  kKPlates,        // line gain/offset type 2
  kLineGainOffset  // line gain/offset type 1, 2 or 3
};

// One row holds all that AddStage needs to decide on, name and report a stage. The row number is
// the eCalc value, so a row moved or inserted shifts the switch, need and writer name of the rows
// after it.
struct tStageRow {
  const char* switchKey;     // [PROCESSOR] key; the stage is built only when it reads 1
  const char* className;     // as the build log names the stage
  const char* writerText;    // the stage's part of a writer name
  eNeed need;
  // Empty for the stitching stage as well, because AddStage writes its two possible reasons
  // itself.
  const char* missingText;   // logged when the need is not met (camera counts follow)
  const char* unavailable;   // the error when this build has no such stage
};

// Indexed by eCalc 0 to 23.
constexpr tStageRow kStages[NR_CALCULATIONS] = {
    {"CAMERADELAY", "CCalcCamDelay", "CD", eNeed::kCameraDelay, "  - Scanner has no camera delay",
     "Calculation not available: CCalcCamDelay"},
    {"ODDEVEN", "CCalcOddEven", "OE", eNeed::kNothing, "", "Calculation not available: CCalcOddEven"},
    {"BLACKCORRECTION", "CCalcBlackCorrection", "BCO", eNeed::kKPlates, "    No BCO calculation added",
     "Calculation not available: CCalcBlackCorrection"},
    {"LINEGAINOFFSET", "CCalcLineGainOffset", "LGO", eNeed::kLineGainOffset, "    No LGO calculation added",
     "Calculation not available: CCalcLineGainOffset"},
    {"PIXELGAINOFFSET", "CCalcPixelGainOffset", "PGO", eNeed::kNothing, "",
     "Calculation not available: CCalcPixelGainOffset"},
    {"COLORMATCH", "CCalcColorMatch", "CM", eNeed::kCameras, "  - No color matching required: NrCam = ",
     "Calculation not available: CCalcColorMatch"},
    {"DENOISE", "CCalcDenoise", "DNS", eNeed::kNothing, "", "Calculation not available: CCalcDenoise"},
    {"LINEDELAY", "CCalcLineDelay", "LD", eNeed::kLineDelay, "  - Scanner has no RGB Line Delay (eLD)",
     "Calculation not available: CCalcLineDelay"},
    {"INTERPOLATIONODDEVEN", "CCalcInterpolationOddEven", "IPOE", eNeed::kNothing, "",
     "Calculation not available: CCalcInterpolationOddEven"},
    {"DOWNSCALE", "CCalcDownScale", "DWNS", eNeed::kNothing, "", "Calculation not available: CCalcDownScale"},
    {"LINEARITY", "CCalcLinearity", "LIN", eNeed::kNothing, "", "Calculation not available: CCalcLinearity"},
    {"ADDPIXELS", "CCalcAddPixels", "SSTC", eNeed::kNothing, "", "Calculation not available: CCalcAddPixels"},
    {"GRAYMATCH", "CCalcGrayMatch", "GM", eNeed::kCameras, "  - No gray matching required: NrCam = ",
     "Calculation not available: CCalcGrayMatch"},
    {"CFC", "CCalcCFC", "CFC", eNeed::kNothing, "", "Calculation not available: CCalcCFC"},
    {"SCALE", "CCalcScale", "SCA1", eNeed::kNothing, "", "Calculation not available: CCalcScale"},
    {"TIFF", "CCalcWriterTiff", "TIFF", eNeed::kNothing, "", "Calculation not available: CCalcWriterTiff"},
    {"CSC", "CCalcCSC", "CSC", eNeed::kNothing, "", "Calculation not available: CCalcCSC"},
    {"C2G", "CCalcRGB2Gray", "C2G", eNeed::kNothing, "", "Calculation not available: CCalcRGB2Gray"},
    {"GAMMA", "CCalcGamma", "GAM", eNeed::kNothing, "", "Calculation not available: CCalcGamma"},
    {"LA", "CCalcLiveAlignment", "LA", eNeed::kCameras, "  - No auto alignment required: NrCam = ",
     "Calculation not available: CCalcLiveAlignment"},
    {"REMOVE_OVERLAP", "CCalcRemoveOverlap", "OVLP", eNeed::kNothing, "",
     "Calculation not available: CCalcRemoveOverlap"},
    {"BLURREDSTITCHING", "CCalcBlurredStitch", "ST", eNeed::kStitchPixels, "",
     "Calculation not available: CCalcBlurredStitch"},
    {"SCALE", "CCalcScale", "SCA2", eNeed::kNothing, "", "Calculation not available: CCalcScale"},
    {"PERF", "CCalcPerf", "Perf", eNeed::kNothing, "", "Calculation not available: CCalcPerf"},
};

// The switch-off lines name the stage's family ("CCalcStitch" for the stitching stage).
const char* SwitchOffName(eCalc calc) { return calc == eST ? "CCalcStitch" : kStages[calc].className; }

// The fallback of 1 keeps a stage on when its key is absent. Any other number turns it off, so 2
// works like 0.
bool SwitchOn(const char* key) { return ReadCorvaneIniFile("PROCESSOR", key, 1) == 1; }

void LogSwitchedOff(eCalc calc) {
  ENGINE_LOG(1) << "  - Inifile deactivates " << SwitchOffName(calc) << "\n";
}

// The class the line gain/offset type makes, null for a type without one.
const char* LineGainOffsetClass(eLGOType type) {
  // The null answer serves as the need test for the line gain/offset stage, so a type given a
  // class name here also becomes one that gets the stage built.
  switch (type) {
    case eLGO_DummyPatches:
      return "CCalcLGO_Patches";
    case eLGO_KPlates:
      return "CCalcLGO_KPlates";
    case eLGO_PatchPreLines:
      return "CCalcLGO_PatchPreLines";
    default:
      return nullptr;
  }
}

// The chroma filter's divisions of the line, each a stage (and a thread) of its own; the
// settings file may not ask for more than this.
constexpr int kMaxCfcDivisions = 16;

int CfcDivisions() {
  // Only the upper end is limited: 1000 becomes 16, while 0 or -3 is passed on and makes the
  // caller's loop run no times, so that no chroma filter stage is built.
  const int value = ReadCorvaneIniFile("PROCESSOR", "CFC_DIVISIONS", 3);
  if (value > kMaxCfcDivisions) {
    ENGINE_LOG(0) << "[PROCESSOR] CFC_DIVISIONS = " << value << " out of range, using " << kMaxCfcDivisions << "\n";
    return kMaxCfcDivisions;
  }
  return value;
}

constexpr int kPerfStages = 20;
constexpr int kPerfLoad = 100000;
constexpr int kPerfHeavyLoad = 500000;  // the sixth performance stage
constexpr int kPerfHeavyIndex = 5;

}  // namespace

// AddProcessor takes ownership and links the new processor at the end of the chain; the returned
// pointer is only borrowed for filling it with stages.
CProcessor* CSWS::InstantiateProcessor(int id) {
  auto* processor = new CProcessor(id);
  AddProcessor(processor);
  // The count belongs to the newest processor. At 0 it tells InstantiateProcessorIfNeeded that
  // this one can still take the next stage.
  m_NrStagesOnCurrent = 0;
  ENGINE_LOG(1) << "  Processor: " << id << "\n";
  return processor;
}

// Called before each wanted stage and before the closing ones. A planned number above 1 means one
// processor per stage, whatever the number, so 2 and 24 give the same chain. A processor whose
// stage was not built stays empty and is reused: when matching is dropped for a single camera, the
// next stage lands on the same id and no gap arises.
void CSWS::InstantiateProcessorIfNeeded(CProcessor** current, int& id, int nrProcessors) {
  if (*current == nullptr) {
    id = 0;
    *current = InstantiateProcessor(id);
  } else if (nrProcessors > 1 && m_NrStagesOnCurrent > 0) {
    *current = InstantiateProcessor(++id);
  }
}

void CSWS::AddProcessor(CProcessor* processor) {
  // Ownership is taken first, so the processor is freed if a later step here throws.
  std::unique_ptr<CProcessor> owned(processor);
  if (m_Processors.empty()) {
    processor->SetFirstProcessor();
  } else {
    // This replaces the output ring, which the previous last processor had as its successor until
    // now.
    m_Processors.back()->SetSuccessor(processor);
  }
  // Each new processor feeds the output ring until another is added behind it, so the chain is
  // fully linked after every call.
  processor->SetSuccessor(&m_BufferSystem);
  m_Processors.push_back(std::move(owned));
  m_pFirstProcessor = m_Processors.front().get();
}

// Both stages and writers come through here, so m_Placement lists them in the order in which they
// were appended, and a writer alone also makes a processor count as filled.
void CSWS::Append(CProcessor* processor, CCalculation* stage, eCalc calc, const std::string& name) {
  processor->AddCalculation(stage);
  ++m_NrStagesOnCurrent;
  m_Placement.push_back({processor->GetID(), calc, name});
}

CCalculation* CSWS::Make(const tStageRequest& request) {
  // The factory answers null for a stage it cannot make; this is turned into an error so that the
  // chain is not built with a gap.
  CCalculation* stage = m_pStageFactory->MakeStage(request);
  if (stage != nullptr) return stage;
  // The first and last stage have no row in kStages, so they must be handled before the table is
  // indexed with request.calc.
  if (request.calc == eML) RAISE_ENGINE_ERROR("Calculation not available: CCalcMakeLines");
  if (request.calc == eMB) RAISE_ENGINE_ERROR("Calculation not available: CCalcMakeBuffers");
  RAISE_ENGINE_ERROR(kStages[request.calc].unavailable);
}

// One stage of the table on the processor: the scanner's need and the switch decide
// whether it is built; its list entry tells the result.
bool CSWS::AddStage(CProcessor* processor, bool* list, eCalc calc, const tStageRequest& request) {
  const tStageRow& row = kStages[calc];
  const int nrCam = m_pScannerData->GetNrCam();
  const eLGOType lgoType = m_pScannerData->GetLGOType();
  bool built = false;
  // The gain/offset stages read their switch before the scanner's need.
  const bool switchFirst = row.need == eNeed::kKPlates || row.need == eNeed::kLineGainOffset;
  // When the switch is off here, the need is not examined and needMet stays true, so only the
  // switch-off line is logged and no missing-need line.
  bool switchedOff = switchFirst && !SwitchOn(row.switchKey);
  bool needMet = true;
  if (!switchedOff) {
    switch (row.need) {
      case eNeed::kNothing:
        break;
      case eNeed::kCameraDelay:
        needMet = m_pScannerData->HasCameraDelay();
        break;
      case eNeed::kLineDelay:
        needMet = m_pScannerData->HasLineDelay();
        break;
      case eNeed::kCameras:
        needMet = nrCam > 1;
        break;
      case eNeed::kStitchPixels: {
        const int stitchPixels = m_pScannerData->GetMaxNrRandomStitchPixels();
        needMet = stitchPixels != 0 && nrCam > 1;
        // Zero stitch pixels is reported ahead of the camera count, so a single-camera scanner
        // without stitch pixels logs only the pixel reason.
        if (stitchPixels == 0) {
          ENGINE_LOG(1) << "  - No stitching required: MaxNrRandomStitchPixels = " << stitchPixels << "\n";
        } else if (!needMet) {
          ENGINE_LOG(1) << "  - No stitching required: NrCam = " << nrCam << "\n";
        }
        break;
      }
      case eNeed::kKPlates:
        // Black correction goes with the K-plates type alone, whereas line gain/offset is built
        // for each type that LineGainOffsetClass knows.
        needMet = lgoType == eLGO_KPlates;
        break;
      case eNeed::kLineGainOffset:
        needMet = LineGainOffsetClass(lgoType) != nullptr;
        break;
    }
    if (!needMet && row.need == eNeed::kCameras) {
      ENGINE_LOG(1) << row.missingText << nrCam << "\n";
    } else if (!needMet && row.need != eNeed::kStitchPixels) {
      ENGINE_LOG(1) << row.missingText << "\n";
    }
    // For the other stages the switch is read only once the need is met, so a stage the scanner
    // cannot use logs that reason and never the switch-off line.
    if (needMet && !switchFirst) switchedOff = !SwitchOn(row.switchKey);
  }
  if (switchedOff) LogSwitchedOff(calc);
  if (needMet && !switchedOff) {
    // The copy gets the id and gain/offset type here; callers fill in only what is special to
    // their stage, such as division, load or camera delay.
    tStageRequest made = request;
    made.calc = calc;
    made.lgoType = lgoType;
    std::string name = row.className;
    if (calc == eLGO) {
      name = LineGainOffsetClass(lgoType);
    } else if (calc == eSCA1 || calc == eSCA2) {
      // Both scaling stages share one class name, so the id text is added to tell them apart in
      // the placement and the log.
      name = std::string("CCalcScale(") + ConvertCalcToString(calc) + ")";
    }
    CCalculation* stage = Make(made);
    Append(processor, stage, calc, name);
    built = true;
    ENGINE_LOG(1) << "    ::AddCalculation(new " << name << (calc == eSCA1 || calc == eSCA2 ? ")" : "())") << "\n";
    // Kept for live alignment. Camera delay has id 0 and the build goes up by id, so the pointer
    // is set before live alignment's request is filled.
    if (calc == eCD) m_pCamDelay = stage;
  }
  // Every call overwrites the entry. Callers that build several stages under one id must therefore
  // set it again from their own result.
  list[calc] = built;
  return built;
}

// Adds a diagnostic writer behind what the processor already holds and tells whether it did. At
// the start and end, the position's own switch wins over WRITER_ALL and gives the plain name
// "INPUT" or "OUTPUT"; with WRITER_ALL alone the position number is put in front, as in
// "25_INPUT".
bool CSWS::AddCalcWriter(CProcessor* processor, bool*, eCalc position, int index) {
  const bool all = ReadCorvaneIniFile("PROCESSOR", "WRITER_ALL", 0) == 1;
  const char* text = nullptr;
  const char* fixedName = nullptr;
  if (position == eWriterAtStart || position == eWriterAtEnd) {
    const bool own = ReadCorvaneIniFile("PROCESSOR", position == eWriterAtStart ? "WRITER_START" : "WRITER_END",
                                        0) == 1;
    const char* label = position == eWriterAtStart ? "INPUT" : "OUTPUT";
    if (own) {
      fixedName = label;
    } else if (all) {
      text = label;
    } else {
      return false;
    }
  } else if (position >= 0 && position < NR_CALCULATIONS) {
    if (!all) return false;
    text = kStages[position].writerText;
  } else {
    // A position outside the table is an error only when writers are wanted everywhere; otherwise
    // it just gets no writer.
    if (all) RAISE_ENGINE_ERROR("Unhandled eCalc value");
    return false;
  }

  char folder[512];
  int size = sizeof folder;
  // Writers write only into a settings folder that can be written safely.
  if (!FindPathOfIniFile("Corvane.ini", folder, &size)) {
    ENGINE_LOG(0) << "  - No safe folder for the stage writers, none added" << "\n";
    return false;
  }
  // The longest names made here have nine characters, such as "26_OUTPUT" and "23_Perf19", so they
  // fit with room to spare. A longer writerText would be cut off by snprintf.
  char name[20];
  if (fixedName != nullptr) {
    // Index 0 gets no number, so three chroma filter divisions give "13_CFC", "13_CFC1" and
    // "13_CFC2".
    std::snprintf(name, sizeof name, "%s", fixedName);
  } else if (index <= 0) {
    std::snprintf(name, sizeof name, "%d_%s", static_cast<int>(position), text);
  } else {
    std::snprintf(name, sizeof name, "%d_%s%d", static_cast<int>(position), text, index);
  }
  tWriterRequest request;
  request.name = name;
  request.folder = folder;
  request.ownNames = true;
  request.oneNameOnly = ReadCorvaneIniFile("PROCESSOR", "WRITER_ONE_NAME", 0) == 1;
  CCalculation* writer = m_pStageFactory->MakeWriter(request);
  // Reached only when a writer is wanted and a folder was found, so a factory without writers does
  // no harm while the writer switches are off.
  if (writer == nullptr) RAISE_ENGINE_ERROR("Stage writer not available");
  Append(processor, writer, eWRI, name);
  if (fixedName != nullptr) {
    ENGINE_LOG(1) << "    ::AddCalculation(new CCalcWriter()) " << (position == eWriterAtStart ? "at start" : "at end")
                  << "\n";
  } else {
    ENGINE_LOG(1) << "    ::AddCalculation(new CCalcWriter(" << text << "))" << "\n";
  }
  return true;
}

int CSWS::AddProcessorsAndCalculations(int nrProcessors, bool* list) {
  const int nrAdded = CountAddedList(list);
  ENGINE_LOG(1) << "AddProcessorsAndCalculations: " << "\n";
  ENGINE_LOG(1) << "  NrProcessors: " << nrProcessors << "\n";
  ENGINE_LOG(1) << "  NrAddedCalcs: " << nrAdded << "\n";
  // Both checks come before the first processor is made, so a refused call leaves the engine as it
  // was. They also apply when the list is empty.
  if (nrProcessors <= 0) RAISE_ENGINE_ERROR("NrProcessors <= 0");
  if (!m_Processors.empty()) RAISE_ENGINE_ERROR("Chain already built");

  // The part common to all stages; each stage gets a copy. The lock is the engine's own member, so
  // every stage receives the same one.
  tStageRequest request;
  request.sharedMemory = m_pSharedMemory;
  request.lock = &m_CritSection;
  request.liveAlignmentV2 = m_bUseLiveAlignmentV2;

  auto addFixed = [&](CProcessor* processor, eCalc calc, const char* className) {
    tStageRequest made = request;
    made.calc = calc;
    if (calc == eML) ENGINE_LOG(1) << "    ::AddCalculation(new " << className << "())" << "\n";
    Append(processor, Make(made), calc, className);
    if (calc == eMB) ENGINE_LOG(1) << "    ::AddCalculation(new " << className << "())" << "\n";
  };

  // With nothing wanted, one processor with the two fixed stages is enough. The writer switches
  // are not looked at on this path, and 1 is returned whatever number was planned.
  if (nrAdded == 0) {
    CProcessor* only = InstantiateProcessor(0);
    addFixed(only, eML, "CCalcMakeLines");
    addFixed(only, eMB, "CCalcMakeBuffers");
    return 1;
  }

  CProcessor* current = nullptr;
  int id = -1;
  InstantiateProcessorIfNeeded(&current, id, nrProcessors);
  addFixed(current, eML, "CCalcMakeLines");
  // The input writer shares processor 0 with the first stage and stands directly behind it, before
  // any wanted stage.
  AddCalcWriter(current, list, eWriterAtStart, 0);

  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    const auto calc = static_cast<eCalc>(i);
    if (!list[i]) continue;
    if (calc == eCFC) {
      const int divisions = CfcDivisions();
      bool anyBuilt = false;
      for (int division = 0; division < divisions; ++division) {
        // Asked again for each division, so with several planned processors every division runs on
        // its own.
        InstantiateProcessorIfNeeded(&current, id, nrProcessors);
        tStageRequest cfc = request;
        cfc.division = division;
        cfc.divisions = divisions;
        if (AddStage(current, list, eCFC, cfc)) {
          anyBuilt = true;
          AddCalcWriter(current, list, eCFC, division);
        }
      }
      // AddStage leaves the result of the last division, and with no divisions the entry would
      // still hold the caller's request. This makes it tell whether any division exists.
      list[eCFC] = anyBuilt;
    } else if (calc == ePERF) {
      bool anyBuilt = false;
      for (int number = 0; number < kPerfStages; ++number) {
        InstantiateProcessorIfNeeded(&current, id, nrProcessors);
        tStageRequest perf = request;
        // The loop counts from 0, so index 5 is the sixth stage, the one with the heavier load.
        perf.load = number == kPerfHeavyIndex ? kPerfHeavyLoad : kPerfLoad;
        if (AddStage(current, list, ePERF, perf)) {
          anyBuilt = true;
          AddCalcWriter(current, list, ePERF, number);
        }
      }
      list[ePERF] = anyBuilt;
    } else {
      InstantiateProcessorIfNeeded(&current, id, nrProcessors);
      tStageRequest stage = request;
      // Null unless a camera delay stage was built earlier in this loop.
      stage.camDelay = m_pCamDelay;
      if (AddStage(current, list, calc, stage)) AddCalcWriter(current, list, calc, 0);
    }
  }

  // If the last wanted stage was not built, its empty processor takes the closing stages. With
  // CFC_DIVISIONS=0 and nothing else wanted, the chain has two processors: the first stage on 0
  // and the last on 1.
  InstantiateProcessorIfNeeded(&current, id, nrProcessors);
  AddCalcWriter(current, list, eWriterAtEnd, 0);
  addFixed(current, eMB, "CCalcMakeBuffers");
  // This is the planned number, not the number made: 2 is returned even when twenty load stages
  // give 22 processors. GetNrProcessors tells the real count.
  return nrProcessors;
}
