#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;

class ServiceRoundTrip : public HostProcessingTest {};

// A pixel table written to a software scanner on the network is kept in its special flash
// by the stamped light-profile save and comes back from there after the scanner is closed
// and opened again.
TEST_F(ServiceRoundTrip, ALightProfileTableComesBackAfterAReopen) {
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  int n = 0;
  ASSERT_NE(g_ScannerInfo[kHandle].pScannerData->GetPixelGain(0, 0, &n, true), nullptr);
  ASSERT_GT(n, 0);
  Bytes table(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_EQ(scanWriteBuffer(kHandle, table.data(), 1, 0x3A, 0, static_cast<std::uint32_t>(n)), 0) << EngineLog();
  // The light profiles are kept with a time stamp.
  char stamp[] = "15/12-2026 20:00:00";
  ASSERT_EQ(scanSend(kHandle, reinterpret_cast<std::uint8_t*>(stamp), sizeof stamp, 0xFD, 0x22), 0) << EngineLog();
  ASSERT_EQ(scanCloseScanner(kHandle), 0);

  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  Bytes tableBack(static_cast<std::size_t>(n), 0);
  ASSERT_EQ(scanReadBuffer(kHandle, tableBack.data(), 1, 0x3A, 0, static_cast<std::uint32_t>(n)), 0);
  EXPECT_EQ(tableBack, table);
  EXPECT_EQ(firmware.Flash().Refusals(), 0);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

}  // namespace
