#pragma once

// Gain and offset per camera: a block of 32 signed 16-bit values per camera, four channel
// groups (red, green, blue, mono) of eight values; in a group value 0 is the odd-pixel
// gain, 1 the odd-pixel offset, 4 the even-pixel gain, 5 the even-pixel offset.

#include <vector>

class CGainOffset {
 public:
  static constexpr int kValuesPerCamera = 32;
  static constexpr int kGroupSize = 8;
  enum Group { kRed = 0, kGreen = 1, kBlue = 2, kMono = 3 };
  enum Index { kOddGain = 0, kOddOffset = 1, kEvenGain = 4, kEvenOffset = 5 };

  explicit CGainOffset(int cameras);

  short* Data() { return m_values.empty() ? nullptr : m_values.data(); }
  const short* Data() const { return m_values.empty() ? nullptr : m_values.data(); }
  int Count() const { return static_cast<int>(m_values.size()) / kValuesPerCamera; }
  short& At(int camera, Group group, Index index) {
    return m_values[camera * kValuesPerCamera + group * kGroupSize + index];
  }

  // A negative value leaves its values unchanged.
  void Set_Gain(short colourGain, short monoGain);
  void Set_Offset(short colourOffset, short monoOffset);
  // Takes gains and offsets of every camera of this object from `other`; an object with
  // fewer cameras gives only the cameras it has.
  void Copy(const CGainOffset* other);
  void LogValues(bool rgb) const;

 private:
  void SetPair(Index odd, Index even, short colour, short mono);
  std::vector<short> m_values;
};
