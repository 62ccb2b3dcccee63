#pragma once

// A fixture for tests of the flat scanner-access interface: a fake network scanner on
// 127.0.0.1, the host's callbacks pointing the transport at it, a recording stand-in for
// the host-side processing, and a clean library state before and after each test.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/scan_api.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_scanner.h"
#include "testing/recording_host_processing.h"
#include "testing/temp_dir.h"

namespace qx::testing {

// A fake clock for the flat interface that is never destroyed: a keep-alive thread the
// library had to leave behind may still read it after its test. Each call starts it anew.
FakeClock& LastingClock();

// A copy of a field of a packed record: test macros bind references, which must not
// point at a misaligned field.
template <typename T>
T Value(T value) {
  return value;
}

// The trace texts of an access-library log, each without its time stamp and process text.
std::vector<std::string> TraceTexts(const std::string& log);

class FlatInterfaceTest : public ::testing::Test {
 protected:
  // The network scanner's handle of the transport.
  static constexpr int kHandle = 2;

  void SetUp() override;
  void TearDown() override;

  tCallbacks Callbacks(bool logging) const;
  // Opens the library and the network scanner's connection, and counts the handle open
  // as opening a scanner does.
  void OpenLibraryAndScanner();
  // Makes a handle's record a software scanner's (an engine in the record).
  void MakeSoftwareScanner(int h);
  // The command blocks the fake received from the n-th on, and how many it received.
  std::vector<ReceivedCommand> CommandsFrom(std::size_t n) const;
  std::size_t CommandCount() const { return fake.Commands().size(); }
  // The access-library log of the trace folder.
  std::string Log() const;

  TempDir dir;
  std::string folder = dir.Path().string();
  FakeNetworkScanner fake;
  RecordingHostProcessing processing;
};

}  // namespace qx::testing
