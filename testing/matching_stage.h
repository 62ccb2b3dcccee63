#pragma once

// A matching stage (gray or colour matching) under test on the synthetic scanner: the
// stage is initialised on the scanner's data, set up for a stitched 16-bit scan whose
// cameras have `pixels` pixels each and overlap by `overlap` pixels on either side of
// every boundary (the line mask's random stitch pixels), and fed one line per buffer; a
// line sink records what it passes on. The LUT folders lie in the test's own folder.

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "matching/lut_storage.h"
#include "pipeline/calculation.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"

namespace qx::testing {

struct tMatchingScan {
  int pixels = 40;   // per camera
  int overlap = 4;   // per side of a boundary
  int colours = 1;   // 1 gray, 3 colour
  int dpiX = 150;    // the synthetic scanner's optical resolution is applied
  int dpiY = 150;
  int lgmNrLines = 0;        // lines gray matching holds back
  double lgmLowValue = 0.0;  // 8-bit darkness limit of gray matching
  const char* serial = "SN-0001";
  eMemoryMode memoryMode = eRegular;
};

class MatchingStageFixture : public EngineLogFile {
 protected:
  static constexpr int kCameras = 3;  // the synthetic scanner's

  MatchingStageFixture() { qx::matching::SetLutStorageRoot(LutRoot().c_str()); }
  ~MatchingStageFixture() override { qx::matching::SetLutStorageRoot(nullptr); }

  std::string LutRoot() const { return m_dir.File("lut_root"); }
  std::string LutFolder(const char* serial = "SN-0001") const { return LutRoot() + "/" + serial + "/"; }

  // Initialises and sets up `stage` for `scan`; the set-up's result.
  int Prepare(CCalculation& stage, const tMatchingScan& scan) {
    m_scan = scan;
    tFilterPars pars{};
    m_scanner.data.GetFilterPars(&pars);
    pars.iFilterLines = scan.lgmNrLines;
    pars.dFilterValue = scan.lgmLowValue;
    std::memset(pars.szSerialNumber, 0, sizeof pars.szSerialNumber);
    std::strncpy(pars.szSerialNumber, scan.serial, sizeof pars.szSerialNumber - 1);
    m_scanner.data.SetFilterPars(&pars);
    EXPECT_TRUE(m_scanner.data.ApplyMode(150));
    for (int c = 0; c < kCameras; ++c) {
      m_scanner.mask.SetZeroNrRandomPixels(c, eLeft);
      m_scanner.mask.SetZeroNrRandomPixels(c, eRight);
      for (int i = 0; i < scan.overlap; ++i) {
        if (c > 0) m_scanner.mask.IncrNrRandomPixels(c, eLeft);
        if (c + 1 < kCameras) m_scanner.mask.IncrNrRandomPixels(c, eRight);
      }
    }
    stage.SetSuccessor(&m_sink);
    stage.Init(&m_scanner.data, true, true, true, eCalcNormal, false, scan.memoryMode);
    return SetUpScan(stage);
  }
  // Sets `stage` up for another scan of the same kind.
  int SetUpScan(CCalculation& stage) {
    CImPar in;
    in.m_iNrColors = m_scan.colours;
    in.m_iBytesPerSample = 2;
    ScanPar::DpiX(in) = m_scan.dpiX;
    ScanPar::DpiY(in) = m_scan.dpiY;
    ScanPar::OutputType(in) = eStitched;
    in.SetNrCam(kCameras);
    for (int c = 0; c < kCameras; ++c) in.SetPixelsPerCamera(c, m_scan.pixels);
    return stage.SetupForScan(&in, &m_scanner.mask);
  }

  int SamplesPerLine() const { return kCameras * m_scan.pixels * m_scan.colours; }

  // Hands one line (SamplesPerLine() samples) to the stage; an empty line carries none.
  void Feed(CCalculation& stage, const std::vector<std::uint16_t>& line, bool last = false) {
    tBuffer* slot = stage.AllocateWriteBuffer();
    ASSERT_NE(slot, nullptr);
    const std::size_t bytes = line.size() * 2;
    ASSERT_LE(bytes, static_cast<std::size_t>(slot->lBufferSize));
    if (bytes > 0) std::memcpy(slot->pData, line.data(), bytes);
    slot->lNrUsed = static_cast<int>(bytes);
    slot->bLastBuffer = last;
    stage.Process(nullptr);
  }
  void FeedLast(CCalculation& stage) { Feed(stage, {}, true); }

  // The samples of a recorded output line.
  static std::vector<std::uint16_t> Samples(const tSunkBuffer& buffer) {
    std::vector<std::uint16_t> samples(buffer.data.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), buffer.data.data(), samples.size() * 2);
    return samples;
  }
  // Sample `s` of pixel `p` of camera `c` in a line.
  std::uint16_t At(const std::vector<std::uint16_t>& line, int c, int p, int s = 0) const {
    return line[static_cast<std::size_t>((c * m_scan.pixels + p) * m_scan.colours + s)];
  }

  ScopedSettingsFolders m_settings;
  tSyntheticScanner m_scanner;
  CLineSink m_sink{1 << 16};
  tMatchingScan m_scan;
};

}  // namespace qx::testing
