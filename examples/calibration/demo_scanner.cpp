// The demonstration scanner: a model of a raw-line scanner of one family served on
// 127.0.0.1, so that the calibration example has a scanner to calibrate without
// hardware. It answers the network transport's commands as the family's scanner does:
// its firmware pages and buffers, boot and paper states, kept settings and special
// flash, and a camera reading the family's calibration sheet drawn to its layout.
//
//   calibration_demo_scanner [--family N] [--speed N] [--parent PID]
//
// It prints "127.0.0.1:PORT" (the command port; images on PORT + 1) on its first line,
// and serves until SIGTERM, SIGINT or SIGHUP, or until the process that started it ends
// (--parent names that process, so a parent gone before the scanner looked is noticed).
// --speed N runs the scanner's own waits (its boot, its motors) N times faster, for a
// host whose clock runs fast too (the tests).
//
//   calibration_demo_scanner --it8-references FOLDER...
//
// instead writes, into each FOLDER, the reference data of the IT8 target the model
// prints on the sheet of every family it models that has one ("R<family>SHEET.it8", the
// name its bar code gives), and ends. The build puts them where the colour task of a
// program beside them reads them ("IT8/" in the program's folder).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/family_names.h"
#include "runtime/clock.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_colour.h"
#include "testing/fake_clock.h"

namespace {

// The tasks a family's full and mechanical runs hold together (each run backs up and
// initialises, then runs what the family's setup switches on).
int TaskCount(int family) {
  CalibrationSetup setup;
  if (!setup.SelectFamily(family)) return 0;
  const int mechanical = 2 + (setup.m_ReadBarCode ? 1 : 0) + (setup.m_AlignmentCalibration ? 1 : 0) +
                         (setup.m_OscilloscopeStitchAndAlignment ? 1 : 0);
  const int full = mechanical + (setup.m_BasicCalibration ? 1 : 0) + (setup.m_SetColorMatrix ? 1 : 0) +
                   (setup.m_CalibrationColor ? 1 : 0);
  return full + mechanical;
}

constexpr int kLastFamily = 99;

// The families the model serves: those the calibration setup knows and the model tables
// describe.
bool Modelled(int family) {
  return IsSupported(family) && std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)) != nullptr;
}

// Of the families modelled, the first that runs the most tasks.
int DefaultFamily() {
  int best = 0, most = 0;
  for (int family = 1; family <= kLastFamily; ++family) {
    if (!Modelled(family)) continue;
    const int count = TaskCount(family);
    if (count > most) {
      best = family;
      most = count;
    }
  }
  return best;
}

std::string Families() {
  std::string text;
  for (int family = 1; family <= kLastFamily; ++family) {
    if (!Modelled(family)) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(family);
  }
  return text;
}

bool ParseNumber(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

// The IT8 reference data of every modelled family's target into each folder; the exit
// status, 1 when a file could not be written.
int WriteIT8References(int count, char** folders) {
  for (int i = 0; i < count; ++i) {
    std::string folder = folders[i];
    if (folder.empty()) continue;
    if (folder.back() != '/') folder += '/';
    for (int family = 1; family <= kLastFamily; ++family) {
      if (!Modelled(family) || !qx::testing::ModelHasColourTarget(family)) continue;
      if (qx::testing::WriteModelIT8Reference(family, folder).empty()) {
        std::fprintf(stderr, "calibration_demo_scanner: cannot write the IT8 reference data of family %d into %s\n",
                     family, folder.c_str());
        return 1;
      }
    }
  }
  return 0;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: calibration_demo_scanner [--family N] [--speed N] [--parent PID]\n"
               "       calibration_demo_scanner --it8-references FOLDER...\n"
               "  --family N    the family served (default: the one whose runs hold the most tasks);\n"
               "                modelled: %s\n"
               "  --speed N     the scanner's own waits run N times faster (1 to 100000; tests)\n"
               "  --parent PID  the process that starts it (default: whichever did); it does not\n"
               "                serve when that one has already ended\n"
               "Prints 127.0.0.1:PORT, then serves until SIGTERM or until its parent ends.\n"
               "--it8-references writes the sheets' IT8 reference data into each FOLDER and ends.\n",
               Families().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--it8-references") return WriteIT8References(argc - 2, argv + 2);
  int family = 0;
  int speed = 1;
  int expectedParent = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if ((arg == "--family" || arg == "--speed" || arg == "--parent") && i + 1 >= argc) {
      std::fprintf(stderr, "calibration_demo_scanner: %s needs a value; see --help\n", arg.c_str());
      return 2;
    }
    if (arg == "--family") {
      if (!ParseNumber(argv[++i], 1, kLastFamily, family) || !Modelled(family)) {
        std::fprintf(stderr, "calibration_demo_scanner: family \"%s\" is not modelled; choose one of %s\n", argv[i],
                     Families().c_str());
        return 2;
      }
    } else if (arg == "--speed") {
      if (!ParseNumber(argv[++i], 1, 100000, speed)) {
        std::fprintf(stderr, "calibration_demo_scanner: --speed takes a whole number from 1 to 100000, not \"%s\"\n",
                     argv[i]);
        return 2;
      }
    } else if (arg == "--parent") {
      if (!ParseNumber(argv[++i], 2, std::numeric_limits<int>::max(), expectedParent)) {
        std::fprintf(stderr, "calibration_demo_scanner: --parent takes a process id, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "calibration_demo_scanner: unknown argument \"%s\"; see --help\n", arg.c_str());
      return 2;
    }
  }
  if (family == 0) family = DefaultFamily();

  // The scanner ends with its parent: a host stopped by any means leaves no scanner
  // behind. The signals are taken by sigwait only, so every thread started later
  // inherits them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal only covers a parent that ends from now on. One already gone has
  // left the scanner to init (or a sub-reaper), which would never stop it: with --parent
  // any other parent means that; without it, init as the parent does.
  const pid_t parent = ::getppid();
  if (expectedParent != 0 ? parent != expectedParent : parent == 1) {
    std::fprintf(stderr, "calibration_demo_scanner: the process that started it has already ended\n");
    return 1;
  }

  // Declared before the model, so it outlives the model's threads.
  qx::testing::SpedUpClock fast(speed);
  QX::IClock& clock = speed == 1 ? QX::SystemClock() : fast;
  auto model = std::make_unique<qx::testing::CalibrationScannerModel>(family, clock);
  const std::uint16_t port = model->start();
  if (port == 0) {
    std::fprintf(stderr, "calibration_demo_scanner: no free port pair on 127.0.0.1\n");
    return 1;
  }
  std::printf("127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::printf("family %d\n", family);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  model->stop();
  return 0;
}
