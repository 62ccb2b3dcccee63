/*
 * Maps scan samples to 8 bits through one table per channel, indexed by 12 bits. SetGammaBuffer
 * copies the current set, lets BuildTables change the copy and then swaps the shared pointer,
 * while the line methods fetch that pointer once per line. A published set is never modified, so
 * the lock covers only the pointer, not the mapping. Tables are smoothed on arrival with the slope
 * limit read by the first Init, so Init has to precede SetGammaBuffer for the limit to count.
 */
#include "matching/calc_gamma.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

CCalcGamma::CCalcGamma() {
  m_Type = eGAM;
  auto identity = std::make_shared<tTables>();
  for (auto& channel : identity->lut) {
    for (int i = 0; i < kEntries; ++i) channel[i] = static_cast<unsigned char>(i >> 4);
  }
  // The flag stays false although IsNeutral() would compute true. Lines then go through the table
  // with the same result: 0x1234 reads entry 0x123, which holds 0x12.
  identity->neutral = false;
  m_pTables = identity;
}

void CCalcGamma::IndividualInit(bool reinit) {
  IndividualReinit();
  // A reinit keeps the limit read earlier.
  if (!reinit && m_pScannerData != nullptr) m_SlopeLimit = m_pScannerData->GetSlopeLimit();
}

void CCalcGamma::IndividualReinit() {
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

// The returned pointer keeps its set alive even if a new one is published meanwhile.
std::shared_ptr<const CCalcGamma::tTables> CCalcGamma::Tables() const {
  std::lock_guard<std::mutex> hold(m_TablesLock);
  return m_pTables;
}

bool CCalcGamma::IsNeutral(const tTables& t) {
  for (const auto& channel : t.lut) {
    for (int i = 0; i < kEntries; ++i) {
      if (std::abs(channel[i] - (i >> 4)) > 1) return false;
    }
  }
  return true;
}

bool CCalcGamma::IsNeutral() const { return IsNeutral(*Tables()); }

bool CCalcGamma::BuildTables(const unsigned char* given, int length, int slopeLimit, tTables& t) {
  // An empty buffer without a slope limit is accepted and changes nothing, not even the neutral
  // flag; a null buffer with a positive length is refused.
  if (given == nullptr || length <= 0) return length <= 0 && slopeLimit <= 0;
  if (slopeLimit > 0) {
    if (length < kChannels * kEntries) return false;
    const int step = (slopeLimit + 8) >> 4;
    for (int c = 0; c < kChannels; ++c) {
      const unsigned char* g = given + c * kEntries;
      // v counts in thousandths of a level, so slopes far below one level per entry add up without
      // loss. Limit 160 gives step (160 + 8) >> 4 = 10, and a jump from 0 to 255 has climbed only
      // 20 levels after 2048 entries. Limits below 8 give step 0 and a flat table.
      int v = 1000 * g[0];
      t.lut[c][0] = g[0];
      for (int i = 1; i < kEntries; ++i) {
        const int target = 1000 * g[i];
        // Moves v towards the target by at most step, up or down.
        v = target > v + step ? v + step : target > v - step ? target : v - step;
        t.lut[c][i] = static_cast<unsigned char>((v + 500) / 1000);
      }
    }
  } else {
    const int third = length / kChannels;
    // Capped so that a long buffer cannot run past the table. Length 300 replaces entries 0 to 99
    // of each channel and keeps the others; a third of 5096 bytes is read only up to 4096.
    const int n = std::min(third, kEntries);
    for (int c = 0; c < kChannels; ++c) std::memcpy(t.lut[c], given + c * third, static_cast<std::size_t>(n));
  }
  t.neutral = IsNeutral(t);
  return true;
}

void CCalcGamma::SetGammaBuffer(unsigned char* table, int length, ePrecision precision) {
  if (precision != ePrecision12Bit) RAISE_ENGINE_ERROR("Unexpected gamma ram precision");
  // Starting from the current set keeps the entries a short buffer does not cover. Errors are
  // raised before the swap, so a refused buffer leaves the old set in use.
  auto next = std::make_shared<tTables>(*Tables());
  if (!BuildTables(table, length, m_SlopeLimit, *next)) RAISE_ENGINE_ERROR("Gamma buffer too short");
  ENGINE_LOG(2) << "m_Neutral " << (next->neutral ? "T" : "F") << "\n";
  if (g_iLogLevel > 3) {
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < kEntries; ++i) {
        CLog::GetLogNoTime() << "GammRamLUT_12Bit(" << c << ")(" << i << ") = " << static_cast<int>(next->lut[c][i])
                             << ";"
                             << "\n";
      }
    }
  }
  std::lock_guard<std::mutex> hold(m_TablesLock);
  m_pTables = std::move(next);
}

void CCalcGamma::Map_8(const tTables& t, const unsigned char* in, unsigned char* out, int samples, int colors) {
  if (t.neutral) {
    std::memcpy(out, in, static_cast<std::size_t>(samples));
    return;
  }
  if (colors != kChannels) {
    // Times 16 widens 8 bits to the 12-bit index; 255 reads entry 4080.
    for (int i = 0; i < samples; ++i) out[i] = t.lut[0][in[i] * 16];
    return;
  }
  for (int i = 0; i + 2 < samples; i += 3) {
    out[i] = t.lut[0][in[i] * 16];
    out[i + 1] = t.lut[1][in[i + 1] * 16];
    out[i + 2] = t.lut[2][in[i + 2] * 16];
  }
}

void CCalcGamma::Map_16(const tTables& t, const std::uint16_t* in, unsigned char* out, int samples, int colors) {
  if (t.neutral) {
    for (int i = 0; i < samples; ++i) out[i] = static_cast<unsigned char>(in[i] >> 8);
    return;
  }
  if (colors != kChannels) {
    for (int i = 0; i < samples; ++i) out[i] = t.lut[0][in[i] >> 4];
    return;
  }
  for (int i = 0; i + 2 < samples; i += 3) {
    out[i] = t.lut[0][in[i] >> 4];
    out[i + 1] = t.lut[1][in[i + 1] >> 4];
    out[i + 2] = t.lut[2][in[i + 2] >> 4];
  }
}

bool CCalcGamma::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  // Each input line gives one output line, so a repeat is never requested.
  return false;
}

bool CCalcGamma::ProcessNormal_8(const unsigned char* line, bool) {
  if (m_pBufOut == nullptr) return false;
  const int samples = ScanPar::ActualPixelsPerLine(m_ImParsInput) * ScanPar::ColorsPerPixel(m_ImParsInput);
  // The temporary from Tables() lives until Map_8 returns, which holds the set for the whole line.
  Map_8(*Tables(), line, m_pBufOut->pData, samples, ScanPar::ColorsPerPixel(m_ImParsInput));
  return false;
}

bool CCalcGamma::ProcessNormal_16(const unsigned char* line, bool) {
  if (m_pBufOut == nullptr) return false;
  const int samples = ScanPar::ActualPixelsPerLine(m_ImParsInput) * ScanPar::ColorsPerPixel(m_ImParsInput);
  Map_16(*Tables(), reinterpret_cast<const std::uint16_t*>(line), m_pBufOut->pData, samples,
         ScanPar::ColorsPerPixel(m_ImParsInput));
  return false;
}

bool CCalcGamma::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcGamma::ProcessSSE2_8 function is not yet implemented");
}

bool CCalcGamma::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcGamma::ProcessSSE2_16 is not yet implemented");
}
