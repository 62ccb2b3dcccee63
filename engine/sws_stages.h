#pragma once

// Where the engine's chain gets its calculation stages. The chain builder decides which
// stages exist, in which order and on which processor; a stage factory only makes the
// stage object for one id. The built-in factory makes the stages this build has; for a
// stage it lacks it answers null, and the builder then raises an engine error rather than
// leave out a stage the scan needs. Tests hand in factories of pass-through stages.

#include "engine/engine_vocabulary.h"

class CCalculation;
class CSharedMemory;
class CPortCritSection;

// What one stage is made with; only the fields of its id are read.
struct tStageRequest {
  eCalc calc = eNoCalc;               // eML, eMB or 0 to 23
  CSharedMemory* sharedMemory = nullptr;
  CPortCritSection* lock = nullptr;   // eML and eMB share it
  eLGOType lgoType = eLGO_None;       // eLGO: which line gain/offset stage
  int division = 0, divisions = 1;    // eCFC
  int load = 0;                       // ePERF
  CCalculation* camDelay = nullptr;   // eLA: the camera-delay stage, or null
  bool liveAlignmentV2 = false;       // eLA
};

// A diagnostic tap that writes the line stream to TIFF files.
struct tWriterRequest {
  const char* name = nullptr;    // null: the file name is set later (the 48-bit TIFF stage)
  const char* folder = nullptr;  // null: none
  bool ownNames = false;         // the writer numbers its files from folder and name
  bool oneNameOnly = false;      // one file name without a running number
};

class ISWSStageFactory {
 public:
  virtual ~ISWSStageFactory() = default;
  // A new stage (the caller owns it), or null when there is no such stage.
  virtual CCalculation* MakeStage(const tStageRequest& request) = 0;
  virtual CCalculation* MakeWriter(const tWriterRequest& request) = 0;
};

// The stages built into the library (one object for the process, stateless).
ISWSStageFactory& BuiltInStages();
