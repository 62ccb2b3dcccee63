#pragma once

// CCalcGamma: maps every sample through a per-channel table with 12-bit input and 8-bit
// output, the host-side gamma RAM. Its output is always 8-bit. The application sends the
// tables (three channels of 4096 bytes, R, G, B; a gray line uses the first); the
// scanner data's slope limit smooths them so that consecutive entries change by at most
// ((limit + 8) >> 4) / 1000 of an output level.
//
// The tables arrive on the application's thread while the processor thread maps lines:
// a new set is built aside and published between lines, and every line is mapped with
// the one set it started with.

#include <cstdint>
#include <memory>
#include <mutex>

#include "pipeline/calculation.h"

class CCalcGamma : public CCalculation {
 public:
  static constexpr int kEntries = 4096;
  static constexpr int kChannels = 3;

  struct tTables {
    unsigned char lut[kChannels][kEntries];
    bool neutral = false;  // every entry within 1 of i >> 4: copy or narrow only
  };

  CCalcGamma();

  std::string GetClassName() const override { return "CCalcGamma:"; }
  void Notify(eNotification) override {}
  // Installs the application's tables; precision must be the 12-bit gamma RAM ("Unexpected
  // gamma ram precision" otherwise). With a slope limit the buffer must hold all three
  // channels (3 x 4096 bytes); without one, the first length / 3 bytes of each third of
  // it (at most 4096) replace the start of each table. Refused buffers leave the tables
  // as they were.
  void SetGammaBuffer(unsigned char* table, int length, ePrecision precision) override;
  bool IsNeutral() const;
  // The tables the next line will use.
  std::shared_ptr<const tTables> Tables() const;

  // The new tables from the given buffer and the current ones (see SetGammaBuffer);
  // returns false for a buffer too short for the slope limit.
  static bool BuildTables(const unsigned char* given, int length, int slopeLimit, tTables& tables);
  static bool IsNeutral(const tTables& tables);
  // One line of `samples` samples with `colors` samples a pixel.
  static void Map_8(const tTables& t, const unsigned char* in, unsigned char* out, int samples, int colors);
  static void Map_16(const tTables& t, const std::uint16_t* in, unsigned char* out, int samples, int colors);

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask*) override { return 0; }
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  int m_SlopeLimit = 0;
  mutable std::mutex m_TablesLock;  // guards the pointer only, held for a copy of it
  std::shared_ptr<const tTables> m_pTables;
};
