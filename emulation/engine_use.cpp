/*
 * Keeps one table, under one mutex, of the engines in use; an entry holds a serial, a memory mode
 * and a count of the waits now in the engine. CEngineWait raises the count for its scope, while
 * WithdrawEngine clears the serial, stops the engine and polls until the count is zero. If waits
 * remain, it marks the entry as left, and TakeLeftEngine gives the engine up once the last of them
 * has gone. The mutex guards only the table and is not held during Stop or a pause.
 */
#include "emulation/engine_use.h"

#include <mutex>
#include <unordered_map>

#include "access/access_clock.h"
#include "engine/corvane.h"

namespace qx::emulation {
namespace {

// A stopped engine hands its waits their end at once; the bound only keeps a wait that
// does not end from holding a close for ever.
constexpr int kLeaveRounds = 200;
constexpr std::int64_t kLeavePauseMs = 5;

struct tUse {
  std::uint64_t serial = 0;
  eMemoryMode mode = eRegular;
  int waits = 0;
  // Withdrawn while a wait was in it: the close left it to its waits.
  bool left = false;
};

std::mutex g_mutex;
std::unordered_map<CCorvane*, tUse> g_engines;
std::uint64_t g_lastSerial = 0;

int Waits(CCorvane* engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(engine);
  return it != g_engines.end() ? it->second.waits : 0;
}

}  // namespace

void RegisterEngine(CCorvane* engine, eMemoryMode mode) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  tUse& use = g_engines[engine];
  use.serial = ++g_lastSerial;
  use.mode = mode;
}

eMemoryMode EngineMemoryMode(CCorvane* engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(engine);
  return it != g_engines.end() ? it->second.mode : eRegular;
}

std::uint64_t EngineSerial(CCorvane* engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(engine);
  return it != g_engines.end() ? it->second.serial : 0;
}

bool WithdrawEngine(CCorvane* engine) {
  if (engine == nullptr) return true;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_engines.find(engine);
    if (it != g_engines.end()) it->second.serial = 0;
  }
  engine->Stop();
  // Waits takes g_mutex itself, and the destructor of CEngineWait needs it to lower the count, so
  // the lock must stay free here. At most 200 rounds of 5 ms give about one second.
  for (int round = 0; round < kLeaveRounds && Waits(engine) > 0; ++round) AccessClock().SleepMs(kLeavePauseMs);
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(engine);
  if (it == g_engines.end()) return true;
  if (it->second.waits > 0) {
    it->second.left = true;
    return false;
  }
  g_engines.erase(it);
  return true;
}

bool TakeLeftEngine(CCorvane* engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(engine);
  if (it == g_engines.end() || !it->second.left || it->second.waits > 0) return false;
  g_engines.erase(it);
  return true;
}

CEngineWait::CEngineWait(CCorvane* engine) : m_pEngine(engine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An engine without an entry gets one here, with serial 0.
  ++g_engines[engine].waits;
}

CEngineWait::~CEngineWait() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_engines.find(m_pEngine);
  if (it != g_engines.end()) --it->second.waits;
}

}  // namespace qx::emulation
