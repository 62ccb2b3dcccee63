// What the emulated commands need of parts of the host processing not built yet: the
// special-flash store, the black and white reference values and the stop handshake. Each
// refuses until its part exists, so that nothing reports a save or a stop that did not
// happen.

#include "emulation/emulation.h"

namespace qx::emulation {
namespace {

constexpr int kNotSupported = -115;

class CNoSpecialFlash final : public ISpecialFlashStore {
 public:
  int WriteLocked(int, eDataType, const char*) override { return kNotSupported; }
  int ReadLocked(int, eDataType, char*) override { return kNotSupported; }
  int ReadFromFile(int, eDataType, const char*, std::uint32_t) override { return kNotSupported; }
  int WriteToFile(int, eDataType, const char*, std::uint32_t) override { return kNotSupported; }
  int EraseList(int, const bool*) override { return kNotSupported; }
  int Erase(int, eDataType) override { return kNotSupported; }
  int SetLastCalibrationTime(int, eDataType, const char*) override { return kNotSupported; }
};

CNoSpecialFlash g_none;
ISpecialFlashStore* g_store = &g_none;

}  // namespace

ISpecialFlashStore& SpecialFlash() { return *g_store; }
void SetSpecialFlashStore(ISpecialFlashStore* store) { g_store = store != nullptr ? store : &g_none; }

int SendBWRefValues(int, const std::uint8_t*, int) { return kNotSupported; }
int SendStopHandshake(int, TAKE_CRIT_SECT*, bool* forward) {
  if (forward != nullptr) *forward = false;
  return kNotSupported;
}

}  // namespace qx::emulation
