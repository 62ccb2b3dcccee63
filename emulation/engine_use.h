#pragma once

// Engines a command waits in without the library lock: an image READ leaves the lock
// while the engine has no buffer for it yet, and while it hands the buffer back. A
// close deletes an engine only once no such wait is in it, and a command that comes back
// from one finds out under the lock whether its engine still lives.

#include <cstdint>

#include "engine/engine_vocabulary.h"

class CCorvane;

namespace qx::emulation {

// A new engine of the memory mode: its serial, never given to another engine of the
// process.
void RegisterEngine(CCorvane* engine, eMemoryMode mode);
// The memory mode it was made with (eRegular for one never registered).
eMemoryMode EngineMemoryMode(CCorvane* engine);
// The serial of a live engine; 0 once it was withdrawn (or never registered).
std::uint64_t EngineSerial(CCorvane* engine);
// Withdraws the engine and stops it, so that every wait in it ends, then waits (bounded)
// for those waits to leave it: true when none is left and the engine may be deleted.
bool WithdrawEngine(CCorvane* engine);
// An engine a withdrawal left to its waits, once the last of them has left it: true, and
// forgotten, for the caller to delete. False for any other engine.
bool TakeLeftEngine(CCorvane* engine);

// A wait in an engine for the scope; the engine is not deleted under it.
class CEngineWait {
 public:
  explicit CEngineWait(CCorvane* engine);
  ~CEngineWait();
  CEngineWait(const CEngineWait&) = delete;
  CEngineWait& operator=(const CEngineWait&) = delete;

 private:
  CCorvane* m_pEngine;
};

}  // namespace qx::emulation
