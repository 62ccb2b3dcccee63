#pragma once

// CCalcColorMatch: live colour matching. For every camera boundary it compares the two
// cameras tile by tile in their shared overlap, learns by how much the right camera
// differs from the left one at each colour (or gray level), and corrects every camera
// after the first by the differences accumulated up to camera 0. Camera 0 passes
// unchanged. The tables carry over from scan to scan and, through the scanner's folder of
// LUT files, from one stage instance to the next.
//
// Tiles: the overlap of a boundary is cut into tiles Tw pixels wide and Th lines high
// (Tw = dpi_x / 25, Th = dpi_y / 25). Each tile sums both cameras' samples in four bins
// (left and right half of the tile, first and second half of its lines); when a tile row
// is complete a tile whose bins agree (no structure) and whose two cameras are close
// updates one node of the boundary's table with the two cameras' mean colours.
//
// Lines are 16-bit, one per buffer; a colour line has R, G, B per pixel, any other sample
// count is treated as gray (the first sample of each pixel).

#include <cstdint>
#include <string>
#include <vector>

#include "matching/color_luts.h"
#include "matching/overlap_widths.h"
#include "pipeline/calculation.h"
#include "runtime/process_log.h"

class CCalcColorMatch : public CCalculation {
 public:
  CCalcColorMatch();
  // Writes the text dumps and the LUT files of an initialised stage, then frees all.
  ~CCalcColorMatch() override;

  std::string GetClassName() const override { return "CCalcColorMatch:"; }
  void Notify(eNotification) override {}
  // k + 1, the guarded step, then the end-of-scan files when the line is the last one;
  // an error inside becomes "Caught ERROR in CCalcColorMatch::Process".
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  // The tables, the storage folder (with a trailing '/', empty: none) and the tile size.
  qx::matching::CColorLuts& Luts() { return m_Luts; }
  const std::string& StoragePath() const { return m_StoragePath; }
  int TileWidth() const { return m_iTileWidth; }
  int TileHeight() const { return m_iTileHeight; }

  // Saves both LUT files (memory mode eRegular only).
  void WriteToBin();
  // The text dumps of the colour or the gray tables (eRegular only), then closes the
  // tile log.
  void WriteToTxt(bool colour);

 protected:
  void IndividualInit(bool bReinitOnly) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  // Per boundary: its tiles and their sums, tiles x channels x 8 bins.
  struct tTileSums {
    int nrTiles = 0;
    std::vector<std::uint32_t> sums;
  };

  void FindOrCreateStoragePath();
  void LoadLuts();
  void Accumulate(int b, const std::uint16_t* left, const std::uint16_t* right, int channels, int k);
  void EvaluateTiles(int b, int channels, int k);
  void CorrectCamera(int b, const std::uint16_t* in, std::uint16_t* out, int pixels, int channels) const;
  void CheckForLastBuffer(const tBuffer* in);
  void fLocalLog(const char* format, ...);

  int m_NrCameras = 0;
  qx::matching::tOverlapWidths m_Widths;
  qx::matching::CColorLuts m_Luts;
  std::string m_StoragePath;
  std::vector<tTileSums> m_pTileSums;
  int m_iTileWidth = 1;
  int m_iTileHeight = 1;
  bool m_bTilesUsable = false;  // tiles of at least 2 x 2 and at most 256 x 256
  int m_iLogBoundary = 0;
  CLocalLog m_TileLog;
  bool m_bInitialised = false;
};
