// What every command object of one scanner shares in the process: the last status answer
// (kept 100 ms), the last paper load method (kept 0.5 s) and whether the unit is reserved
// for motor commands. Kept per access-library handle, so two scanners never see each
// other's status or reservation, and guarded, so objects on several threads may use it.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/clock.h"

namespace nsTAVI {

class CScannerSharedState {
 public:
  static constexpr std::int64_t kStatusLifetimeMs = 100;
  static constexpr std::int64_t kPaperLoadLifetimeMs = 500;
  static constexpr int kNoPaperLoadValue = -99999;

  // Reads the 256-byte status image into `image` (255 bytes asked); its result.
  using StatusReader = std::function<int(std::uint8_t* image)>;
  // Reads the 2-byte paper load method record; its result.
  using PaperLoadReader = std::function<int(std::uint8_t* record)>;

  // The first `length` bytes (at most 256) of the status of `handle`. A successful read
  // younger than 100 ms on `clock` is copied and 0 returned; otherwise `read` runs (one
  // reader at a time per handle) and its image is copied, also after a failure, and its
  // result returned.
  static int Status(int handle, QX::IClock& clock, std::uint8_t* out, int length,
                    const StatusReader& read);

  // The paper load method and value of `handle`: a successful read younger than 0.5 s is
  // returned with 0; otherwise `read` runs; on success byte 0 is the value and byte 1 the
  // method; on failure its code is returned and the outputs are left alone.
  static int PaperLoadMethod(int handle, QX::IClock& clock, int& method, int& value,
                             const PaperLoadReader& read);

  // Runs `body` with the motor reservation flag of `handle`, one body at a time per handle.
  static int WithMotorReservation(int handle, const std::function<int(bool& reserved)>& body);
  static bool MotorReserved(int handle);

  // Every handle back to its start (nothing cached, not reserved): for tests, which share
  // one process.
  static void Forget();
};

}  // namespace nsTAVI
