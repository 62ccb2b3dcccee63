#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/model_table.h"
#include "access/models/models.h"
#include "access/scan_api.h"
#include "engine/mode_data.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;

class ServiceRoundTrip : public HostProcessingTest {};

// One calibration buffer a client tool writes and reads back: its id and offset, and the
// bytes it writes, made for the scanner's data model (cameras, match points, table size).
struct tRoundTrip {
  const char* name;
  std::uint8_t id;
  std::uint32_t offset;
  std::function<Bytes(CScannerData&)> bytes;
};

Bytes StitchValues(CScannerData& data) {
  const int cameras = data.GetNrCam();
  // The thick-media set sits at byte 15 where the scanner has one.
  Bytes b(data.ExtThicknessSupport() ? static_cast<std::size_t>(cameras + 14) : static_cast<std::size_t>(cameras - 1), 0);
  for (int i = 0; i + 1 < cameras; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 2 == 0 ? 3 + i : -2 - i);
    if (data.ExtThicknessSupport()) b[15 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(-4 + i);
  }
  return b;
}

Bytes Matrices(CScannerData&) {
  Bytes b(36, 0);
  for (int i = 0; i < 18; ++i) QX::PutBe16(b.data() + 2 * i, static_cast<std::uint16_t>(i % 4 == 0 ? 250 - i : i * 7 - 60));
  return b;
}

Bytes FineDelays(CScannerData& data) {
  Bytes b(static_cast<std::size_t>(data.GetNrCam()), 0);
  for (std::size_t c = 0; c < b.size(); ++c) b[c] = static_cast<std::uint8_t>(c % 2 == 0 ? 2 + c : -1 - static_cast<int>(c));
  return b;
}

// Match point p, channel k, camera c, side s at ((p x 4 + k) x cameras + c) x 4 + 2s.
Bytes GrayMatching(CScannerData& data) {
  int points = 0;
  data.GetNrGrayToneMatchValues(0, &points);
  Bytes b(static_cast<std::size_t>(points) * 4 * static_cast<std::size_t>(data.GetNrCam()) * 4, 0);
  for (std::size_t i = 0; i < b.size() / 2; ++i) QX::PutBe16(b.data() + 2 * i, static_cast<std::uint16_t>(1000 + 37 * i));
  return b;
}

// Three sections (white right, black, white left) of one 12-byte entry per camera: start,
// end and four channel references.
Bytes Patches(CScannerData& data) {
  const int cameras = data.GetNrCam();
  Bytes b(static_cast<std::size_t>(3 * cameras * 12), 0);
  for (int s = 0; s < 3; ++s) {
    for (int c = 0; c < cameras; ++c) {
      std::uint8_t* entry = b.data() + (s * cameras + c) * 12;
      QX::PutBe16(entry, static_cast<std::uint16_t>(20 + 100 * s + c));
      QX::PutBe16(entry + 2, static_cast<std::uint16_t>(60 + 100 * s + c));
      for (int k = 0; k < 4; ++k) QX::PutBe16(entry + 4 + 2 * k, static_cast<std::uint16_t>(s == 1 ? 10 + k + c : 3000 + 11 * k + c));
    }
  }
  return b;
}

Bytes PixelTable(CScannerData& data) {
  int n = 0;
  if (data.GetPixelGain(0, 0, &n, true) == nullptr || n <= 0) return {};
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Calibration values written to a software scanner on the network are kept in its special
// flash by the saves a client tool makes (the rest calibration, the stamped light
// profiles) and come back from there after the scanner is closed and opened again.
TEST_F(ServiceRoundTrip, CalibrationBuffersComeBackAfterAReopen) {
  const tRoundTrip cases[] = {
      {"stitch values", 0x01, 0, StitchValues},
      {"colour-space matrices", 0x04, 0, Matrices},
      {"fine delays", 0x22, 0, FineDelays},
      {"pixel gain table", 0x3A, 0, PixelTable},
      {"gray-tone matching", 0x3C, 0, GrayMatching},
      {"reference patches", 0x97, 0, Patches},
  };
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  std::vector<Bytes> written;
  for (const tRoundTrip& c : cases) {
    Bytes b = c.bytes(*g_ScannerInfo[kHandle].pScannerData);
    ASSERT_FALSE(b.empty()) << c.name;
    ASSERT_EQ(scanWriteBuffer(kHandle, b.data(), 1, c.id, c.offset, static_cast<std::uint32_t>(b.size())), 0)
        << c.name << "\n" << EngineLog();
    written.push_back(std::move(b));
  }
  // The rest calibration, then the light profiles with their time stamp.
  ASSERT_EQ(scanWriteBuffer(kHandle, nullptr, 1, 0xE5, 0, 0), 0) << EngineLog();
  char stamp[] = "15/12-2026 20:00:00";
  ASSERT_EQ(scanSend(kHandle, reinterpret_cast<std::uint8_t*>(stamp), sizeof stamp, 0xFD, 0x22), 0) << EngineLog();
  ASSERT_EQ(scanCloseScanner(kHandle), 0);

  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const tRoundTrip& c = cases[i];
    Bytes back(written[i].size(), 0);
    ASSERT_EQ(scanReadBuffer(kHandle, back.data(), 1, c.id, c.offset, static_cast<std::uint32_t>(back.size())), 0)
        << c.name;
    EXPECT_EQ(back, written[i]) << c.name;
  }
  EXPECT_EQ(firmware.Flash().Refusals(), 0);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

// Lens factors are sent in 1/100000 and kept as doubles (n / 1000.0 / 100.0, as SEND
// 0x83/2 stores them); READ 0x83/2 gives every one of the range the calibration writes
// (50000 to 150000) back as sent, none a unit below.
TEST_F(ServiceRoundTrip, EveryLensFactorReadsBackAsSent) {
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  CScannerData& data = *g_ScannerInfo[kHandle].pScannerData;
  const int cameras = data.GetNrCam();
  constexpr int kPerCamera = 16;
  Bytes reply(static_cast<std::size_t>(cameras * kPerCamera * 8), 0);
  int wrong = 0;
  for (int first = 50000; first <= 150000; first += cameras * kPerCamera) {
    for (int c = 0; c < cameras; ++c) {
      tLocalFactor factors[kPerCamera] = {};
      for (int i = 0; i < kPerCamera; ++i) {
        factors[i].Factor = (first + c * kPerCamera + i) / 1000.0 / 100.0;
        factors[i].Start = i;
      }
      CKestrelLock lock;
      data.SetLocalXScalingFactors(c, kPerCamera, factors);
    }
    int n = 0;
    ASSERT_EQ(scanRead(kHandle, reply.data(), static_cast<int>(reply.size()), 0x83, 2, &n), 0);
    for (int i = 0; i < cameras * kPerCamera; ++i) {
      if (static_cast<int>(QX::GetBe32(reply.data() + 8 * i)) != first + i && ++wrong < 5) {
        ADD_FAILURE() << first + i << " reads back as " << static_cast<int>(QX::GetBe32(reply.data() + 8 * i));
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

// One family code of every model a scanner that leaves its processing to the host can be.
std::vector<int> SoftwareScannerFamilies() {
  std::vector<int> families;
  for (const tModelSelection& selection : ModelSelections()) {
    const int code = selection.familyCodes[0] >= 0 ? selection.familyCodes[0] : selection.familyCodes[1];
    if (code >= 0) families.push_back(code);
  }
  return families;
}

// A new scanner's store is converted at its first open; what a save then writes must read
// back while the scanner stays open and after it is closed and opened again, on every
// model: the rest calibration and the Y scaling a client tool changes.
TEST_F(ServiceRoundTrip, SavedCalibrationReadsBackOpenAndAfterAReopenOnEveryModel) {
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  for (int family : SoftwareScannerFamilies()) {
    SCOPED_TRACE(family);
    SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    const std::size_t before = EngineLog().size();
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
    // The model's width fits its cameras: the design data's area check holds.
    EXPECT_EQ(EngineLog().find("Problems to be expected with this pixel configuration", before), std::string::npos);
    ASSERT_EQ(scanWriteBuffer(kHandle, nullptr, 1, 0xE5, 0, 0), 0);
    EXPECT_TRUE(EngineLogged("Checksum eRest written: "));
    EXPECT_EQ(scanReadBuffer(kHandle, nullptr, 1, 0xE5, 0, 0), 0);
    Bytes scaling(4, 0);
    QX::PutBe32(scaling.data(), 1000123);
    EXPECT_EQ(scanWriteBuffer(kHandle, scaling.data(), 1, 0x00, 0, 4), 0);
    Bytes back(4, 0);
    EXPECT_EQ(scanReadBuffer(kHandle, back.data(), 1, 0x00, 0, 4), 0);
    EXPECT_EQ(back, scaling);
    EXPECT_EQ(scanReadBuffer(kHandle, back.data(), 1, 0x03, 0, 4), 0);
    EXPECT_EQ(scanCloseScanner(kHandle), 0);

    ASSERT_EQ(scanOpenScanner(kHandle), 0);
    EXPECT_EQ(scanReadBuffer(kHandle, nullptr, 1, 0xE5, 0, 0), 0);
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(scanReadBuffer(kHandle, back.data(), 1, 0x00, 0, 4), 0);
    EXPECT_EQ(back, scaling);
    EXPECT_EQ(firmware.Flash().Refusals(), 0);
    EXPECT_EQ(scanCloseScanner(kHandle), 0);
  }
  EXPECT_EQ(scanCloseLib(), 0);
}

}  // namespace
