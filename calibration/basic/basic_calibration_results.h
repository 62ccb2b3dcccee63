#pragma once

// What one basic calibration measured and decided, per CIS mode slot (three) and camera
// (eight), for the result keys of the basic calibration task. Channel index 0 to 3 is
// red, green, blue, gray.

#include <cstdint>

class CGainOffset;

// The common type of the task result records.
class CResults_Base {
 public:
  virtual void Initialize() {}
  virtual ~CResults_Base() = default;
};

// Highest light-profile level after the analogue calibration and its range, per camera,
// channel and odd (0) / even (1) pixels; CIS scanners use index 0 only.
struct CLightProfileResult {
  std::int32_t m_iMaxLevel[8][4][2] = {};
  std::int32_t m_iRangeLow[8][4][2] = {};
  std::int32_t m_iRangeHigh[8][4][2] = {};
};

class CResults_BasicCalibration : public CResults_Base {
 public:
  static constexpr int kSlots = 3;
  static constexpr int kCameras = 8;
  static constexpr int kChannels = 4;

  CResults_BasicCalibration() { Initialize(); }
  ~CResults_BasicCalibration() override;
  CResults_BasicCalibration(const CResults_BasicCalibration&) = delete;
  CResults_BasicCalibration& operator=(const CResults_BasicCalibration&) = delete;

  // Every field but the slot resolutions to its initial value; the gain/offset pointers
  // become null without being deleted (called on a fresh record only).
  void Initialize() override;

  // True when the slot lies inside the record; steps that index by a mode use it so a
  // mode past the three slots is logged rather than written.
  static bool ValidSlot(int slot) { return slot >= 0 && slot < kSlots; }

  std::int32_t m_iSlotResolution[kSlots] = {};
  // Bit c: camera c failed the light-profile level check; -1 not tested.
  std::int32_t m_iLightProfileLevelFailedCameras = 0;
  double m_dWhitePatchLeft[kSlots][kCameras][kChannels];
  double m_dBlackPatchRight[kSlots][kCameras][kChannels];
  double m_dWhitePatchRight[kSlots][kCameras][kChannels];
  CLightProfileResult m_MaxProfileLevel[kSlots];
  // [slot][0 black, 1 white]; -1: the step did not run.
  std::int32_t m_iScanMissingValueColor[kSlots][2];
  std::int32_t m_iScanMissingValueGray[kSlots][2];
  std::int32_t m_iColorStribesRemoved[kSlots][2];
  std::int32_t m_iLevelStribesRemovedColor[kSlots][2];
  std::int32_t m_iLevelStribesRemovedGray[kSlots][2];
  std::int32_t m_iCalcedFromNeighborColor[kSlots][2];
  std::int32_t m_iCalcedFromNeighborMaxWidthColor[kSlots][2];
  std::int32_t m_iCalcedFromNeighborGray[kSlots][2];
  std::int32_t m_iCalcedFromNeighborMaxWidthGray[kSlots][2];
  std::int32_t m_iSetToMeanColor[kSlots][2];
  std::int32_t m_iSetToMeanGray[kSlots][2];
  std::int32_t m_iNumberOfPixels[kSlots];
  std::int32_t m_iLightProfileBadCount = 0;
  // Owned: the estimate the CIS gain/offset calibration recorded for the slot.
  CGainOffset* m_pGainOffset[kSlots] = {};
};
