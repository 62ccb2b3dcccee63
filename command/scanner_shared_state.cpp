/*
 * Keeps one record per handle for the whole process, created on first use, with a cached status, a
 * cached paper load pair and a motor flag. A call holds the map lock just long enough to find the
 * record, then takes the lock of the group it needs, so a slow status read does not block paper or
 * motor calls. Callbacks run under that group's lock and must not call back into the same group
 * for the same handle, because std::mutex is not recursive.
 */
#include "command/scanner_shared_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "command/scanner_records.h"

namespace nsTAVI {

namespace {

// Each mutex guards the fields listed below it, up to the next mutex.
struct HandleState {
  std::mutex statusMutex;
  std::uint8_t statusImage[kStatusImageSize] = {};
  bool statusRead = false;
  std::int64_t statusTimeMs = 0;
  int statusResult = 0;

  std::mutex paperMutex;
  int paperMethod = CScannerSharedState::kNoPaperLoadValue;
  int paperValue = CScannerSharedState::kNoPaperLoadValue;
  std::int64_t paperTimeMs = 0;

  std::mutex motorMutex;
  bool motorReserved = false;
};

std::mutex g_mapMutex;

// Entries live as long as the process: a handle's state is never freed while an object
// may still hold it.
std::map<int, std::unique_ptr<HandleState>>& States() {
  static auto* states = new std::map<int, std::unique_ptr<HandleState>>;
  return *states;
}

// The reference stays valid after the map lock is released, because entries are not erased and
// each state has its own allocation.
HandleState& StateOf(int handle) {
  std::lock_guard<std::mutex> lock(g_mapMutex);
  auto& state = States()[handle];
  if (!state) state = std::make_unique<HandleState>();
  return *state;
}

// Young enough: taken on the same clock no longer than `lifetime` ago (a time in the
// future, from another clock, counts as stale).
bool Fresh(std::int64_t nowMs, std::int64_t thenMs, std::int64_t lifetimeMs) {
  // With a lifetime of 100, a value taken at 0 is fresh at 99 and stale at 100.
  const std::int64_t age = nowMs - thenMs;
  return age >= 0 && age < lifetimeMs;
}

}  // namespace

int CScannerSharedState::Status(int handle, QX::IClock& clock, std::uint8_t* out, int length,
                                const StatusReader& read) {
  HandleState& s = StateOf(handle);
  const auto n = static_cast<std::size_t>(std::clamp(length, 0, kStatusImageSize));
  // Held across the read, so callers that arrive meanwhile wait and then find the fresh image.
  std::lock_guard<std::mutex> lock(s.statusMutex);
  if (s.statusRead && s.statusResult == 0 &&
      Fresh(clock.NowMs(), s.statusTimeMs, kStatusLifetimeMs)) {
    std::memcpy(out, s.statusImage, n);
    return 0;
  }
  // Reads straight into the cache, so a failed read also replaces the old image; its nonzero
  // result then keeps that image from being served as fresh.
  s.statusResult = read(s.statusImage);
  // Taken after the read, so the time the read took does not count towards the age.
  s.statusTimeMs = clock.NowMs();
  s.statusRead = true;
  std::memcpy(out, s.statusImage, n);
  return s.statusResult;
}

int CScannerSharedState::PaperLoadMethod(int handle, QX::IClock& clock, int& method, int& value,
                                         const PaperLoadReader& read) {
  HandleState& s = StateOf(handle);
  std::lock_guard<std::mutex> lock(s.paperMutex);
  if (s.paperMethod != kNoPaperLoadValue && s.paperValue != kNoPaperLoadValue &&
      Fresh(clock.NowMs(), s.paperTimeMs, kPaperLoadLifetimeMs)) {
    method = s.paperMethod;
    value = s.paperValue;
    return 0;
  }
  // A local buffer keeps a failed read away from the cached pair and its time.
  std::uint8_t record[2] = {};
  if (const int r = read(record); r != 0) return r;
  s.paperTimeMs = clock.NowMs();
  s.paperValue = record[0];
  s.paperMethod = record[1];
  method = s.paperMethod;
  value = s.paperValue;
  return 0;
}

int CScannerSharedState::WithMotorReservation(int handle,
                                              const std::function<int(bool& reserved)>& body) {
  HandleState& s = StateOf(handle);
  std::lock_guard<std::mutex> lock(s.motorMutex);
  return body(s.motorReserved);
}

bool CScannerSharedState::MotorReserved(int handle) {
  HandleState& s = StateOf(handle);
  std::lock_guard<std::mutex> lock(s.motorMutex);
  return s.motorReserved;
}

void CScannerSharedState::Forget() {
  // The pointers are gathered first so that the map lock is not held while waiting for a state
  // whose reader is still running.
  std::vector<HandleState*> all;
  {
    std::lock_guard<std::mutex> lock(g_mapMutex);
    for (auto& [handle, state] : States()) all.push_back(state.get());
  }
  for (HandleState* state : all) {
    HandleState& s = *state;
    {
      std::lock_guard<std::mutex> lock(s.statusMutex);
      std::memset(s.statusImage, 0, sizeof s.statusImage);
      s.statusRead = false;
      s.statusTimeMs = 0;
      s.statusResult = 0;
    }
    {
      std::lock_guard<std::mutex> lock(s.paperMutex);
      s.paperMethod = s.paperValue = kNoPaperLoadValue;
      s.paperTimeMs = 0;
    }
    std::lock_guard<std::mutex> lock(s.motorMutex);
    s.motorReserved = false;
  }
}

}  // namespace nsTAVI
