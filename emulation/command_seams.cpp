// What the emulated buffer commands need of the special flash and the black and white
// reference values: the store is an interface so that tests can record what would be
// saved; by default it is the special flash of the handle.

#include <algorithm>

#include "access/open_close.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"
#include "emulation/calibration_flash.h"

namespace qx::emulation {
namespace {

constexpr int kNotSupported = -115;
constexpr int kReferenceBytes = 6;

class CHandleSpecialFlash final : public ISpecialFlashStore {
 public:
  int WriteLocked(int h, eDataType type, const char* stamp) override { return WriteLockedToSpecialFlash(h, type, stamp); }
  int ReadLocked(int h, eDataType type, char* stamp) override { return ReadLockedSpecialFlash(h, type, stamp); }
  int ReadFromFile(int h, eDataType type, const char* path, std::uint32_t length) override {
    return ReadFromFileToSpecialFlash(h, type, path, length);
  }
  int WriteToFile(int h, eDataType type, const char* path, std::uint32_t length) override {
    return WriteSpecialFlashToFile(h, type, path, length);
  }
  int EraseList(int h, const bool* list) override {
    bool selection[16];
    std::copy(list, list + 16, selection);
    return EraseLockedListOfSpecialFlash(h, selection);
  }
  int Erase(int h, eDataType type) override { return EraseLockedSpecialFlash(h, type); }
  int SetLastCalibrationTime(int h, eDataType type, const char* stamp) override {
    ::SetLastCalibrationTime(h, static_cast<int>(type), stamp);
    return 0;
  }
};

CHandleSpecialFlash g_handleFlash;
ISpecialFlashStore* g_store = &g_handleFlash;

}  // namespace

ISpecialFlashStore& SpecialFlash() { return *g_store; }
void SetSpecialFlashStore(ISpecialFlashStore* store) { g_store = store != nullptr ? store : &g_handleFlash; }

int SendBWRefValues(int h, const std::uint8_t* buffer, int length) {
  if (buffer == nullptr || length < kReferenceBytes) return kNotSupported;
  return SetBWRefValues(h, buffer);
}

}  // namespace qx::emulation
