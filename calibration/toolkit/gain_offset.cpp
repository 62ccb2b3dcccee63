/*
 * Fills, copies and logs the per-camera block of gain and offset values. The setters go through
 * SetPair, which gives odd and even pixels the same value, so different odd and even values come
 * in only through Data, At or Copy. A value's place is camera * 32 + group * 8 + index: the even
 * gain of blue in the second camera is at 32 + 16 + 4 = 52.
 */
#include "calibration/toolkit/gain_offset.h"

#include <algorithm>
#include <cstdio>

#include "calibration/toolkit/calibration_log.h"

// A negative camera count is taken as 0 and leaves the block empty, so the loops over Count() do
// nothing.
CGainOffset::CGainOffset(int cameras)
    : m_values(static_cast<std::size_t>(std::max(cameras, 0)) * kValuesPerCamera, 0) {}

// Colour and mono are judged separately: Set_Gain(100, -1) sets the red, green and blue gains of
// every camera and keeps the mono gains.
void CGainOffset::SetPair(Index odd, Index even, short colour, short mono) {
  for (int camera = 0; camera < Count(); ++camera) {
    if (colour >= 0) {
      for (Group g : {kRed, kGreen, kBlue}) At(camera, g, odd) = At(camera, g, even) = colour;
    }
    if (mono >= 0) At(camera, kMono, odd) = At(camera, kMono, even) = mono;
  }
}

void CGainOffset::Set_Gain(short colourGain, short monoGain) {
  SetPair(kOddGain, kEvenGain, colourGain, monoGain);
}

void CGainOffset::Set_Offset(short colourOffset, short monoOffset) {
  SetPair(kOddOffset, kEvenOffset, colourOffset, monoOffset);
}

void CGainOffset::Copy(const CGainOffset* other) {
  if (other == nullptr) return;
  const int cameras = std::min(Count(), other->Count());
  for (int camera = 0; camera < cameras; ++camera) {
    for (int g = 0; g < 4; ++g) {
      // Only these four of a group's eight values are taken over; 2, 3, 6 and 7 keep what this
      // object had.
      for (int index : {kOddGain, kOddOffset, kEvenGain, kEvenOffset}) {
        const int at = camera * kValuesPerCamera + g * kGroupSize + index;
        m_values[at] = other->m_values[at];
      }
    }
  }
}

void CGainOffset::LogValues(bool rgb) const {
  char line[128];
  auto value = [this](int camera, int group, int index) {
    return static_cast<int>(m_values[camera * kValuesPerCamera + group * kGroupSize + index]);
  };
  if (rgb) {
    Log_Msg("EvenGainRGB  EvenOffsetRGB  EvenGainMONO  EvenOffsetMONO", true);
    for (int c = 0; c < Count(); ++c) {
      // The short form shows the red group for all colours and the even values for both pixel
      // kinds.
      std::snprintf(line, sizeof line, "   %c   %6d  %6d  %6d  %6d", 'A' + c,
                    value(c, kRed, kEvenGain), value(c, kRed, kEvenOffset),
                    value(c, kMono, kEvenGain), value(c, kMono, kEvenOffset));
      Log_Msg(line, true);
    }
    return;
  }
  static const char* const kNames[4] = {"Red  ", "Green", "Blue ", "Mono "};
  Log_Msg("Gain/Offset", true);
  for (int c = 0; c < Count(); ++c) {
    for (int g = 0; g < 4; ++g) {
      std::snprintf(line, sizeof line, "Camera %c %s Even Odd %3d/%3d  %3d/%3d", 'A' + c,
                    kNames[g], value(c, g, kEvenGain), value(c, g, kEvenOffset),
                    value(c, g, kOddGain), value(c, g, kOddOffset));
      Log_Msg(line, true);
    }
  }
}
