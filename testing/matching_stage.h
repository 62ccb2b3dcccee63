#pragma once

// A matching stage (gray or colour matching) under test on the synthetic scanner: the
// stage is initialised on the scanner's data, set up for a stitched 16-bit scan of
// synthetic camera lines (testing/camera_overlaps.h) whose neighbours share their random
// stitch pixels (the overlap the matching stages measure), and fed one line per buffer;
// a line sink records what it passes on. The LUT folders lie in the test's own folder.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "matching/lut_storage.h"
#include "pipeline/calculation.h"
#include "testing/camera_overlaps.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"

namespace qx::testing {

// Cameras of 40 pixels in the line, of which 4 at either end reach into the neighbour:
// every boundary is 8 pixels wide.
// Camera c reads gains[c][k] x page + offsets[c][k] in colour k (missing entries: exact).
inline tCameraOverlaps MatchingCameras(int colours = 1, const std::vector<std::vector<double>>& gains = {},
                                       const std::vector<std::vector<double>>& offsets = {}) {
  tCameraOverlaps cameras;
  cameras.nrCameras = 3;  // the synthetic scanner's
  cameras.cameraPixels = 32;
  cameras.overlap = 0;
  cameras.randomPixels = 4;
  cameras.colours = colours;
  cameras.responses.resize(std::max(gains.size(), offsets.size()));
  for (std::size_t c = 0; c < gains.size(); ++c)
    for (std::size_t k = 0; k < gains[c].size() && k < 3; ++k) cameras.responses[c].gain[k] = gains[c][k];
  for (std::size_t c = 0; c < offsets.size(); ++c)
    for (std::size_t k = 0; k < offsets[c].size() && k < 3; ++k) cameras.responses[c].offset[k] = offsets[c][k];
  return cameras;
}

struct tMatchingScan {
  tCameraOverlaps cameras = MatchingCameras();
  int dpiX = 150;  // the synthetic scanner's optical resolution is applied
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
    scan.cameras.FillRandomPixels(m_scanner.mask);
    stage.SetSuccessor(&m_sink);
    stage.Init(&m_scanner.data, true, true, true, eCalcNormal, false, scan.memoryMode);
    return SetUpScan(stage);
  }
  // Sets `stage` up for another scan of the same kind.
  int SetUpScan(CCalculation& stage) {
    CImPar in;
    m_scan.cameras.FillParameters(in, m_scan.dpiX);
    ScanPar::DpiY(in) = m_scan.dpiY;
    return stage.SetupForScan(&in, &m_scanner.mask);
  }

  int Pixels() const { return m_scan.cameras.LinePixelsPerCamera(); }
  int Colours() const { return m_scan.cameras.colours; }
  int SamplesPerLine() const { return kCameras * Pixels() * Colours(); }
  // The camera line of a page row, as samples.
  std::vector<std::uint16_t> CameraLine(const std::vector<int>& pageRow) const {
    const std::vector<std::uint8_t> bytes = m_scan.cameras.CameraLine(pageRow);
    std::vector<std::uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  // A page row of one colour (per channel) everywhere.
  std::vector<int> FlatRow(const std::vector<int>& colour) const {
    std::vector<int> row;
    for (int x = 0; x < m_scan.cameras.PagePixels(); ++x) row.insert(row.end(), colour.begin(), colour.end());
    return row;
  }

  // Hands one line (SamplesPerLine() samples) to the stage; an empty line carries none.
  // The line goes through the stage's own input slot, as from a stage before it, or, where
  // the memory mode gives the stage no line block, as the first stage of a processor.
  void Feed(CCalculation& stage, const std::vector<std::uint16_t>& line, bool last = false) {
    const std::size_t bytes = line.size() * 2;
    tBuffer* slot = stage.AllocateWriteBuffer();
    ASSERT_NE(slot, nullptr);
    tBuffer own;
    std::vector<std::uint16_t> copy(line);
    const bool inSlot = bytes <= static_cast<std::size_t>(slot->lBufferSize);
    tBuffer& buffer = inSlot ? *slot : own;
    if (inSlot && bytes > 0) std::memcpy(slot->pData, line.data(), bytes);
    if (!inSlot) buffer.pData = reinterpret_cast<unsigned char*>(copy.data());
    buffer.lNrUsed = static_cast<int>(bytes);
    buffer.bLastBuffer = last;
    stage.Process(inSlot ? nullptr : &own);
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
    return line[static_cast<std::size_t>((c * Pixels() + p) * Colours() + s)];
  }

  ScopedSettingsFolders m_settings;
  tSyntheticScanner m_scanner;
  CLineSink m_sink{1 << 16};
  tMatchingScan m_scan;
};

}  // namespace qx::testing
