#pragma once

// The CIS move test: on a running continuous scan of the internal target it finds, near
// both ends of every camera, two dark vertical lines and records about once a second
// where they are, how far the second line moved since the first sample and how much the
// distance between the two changed; for every join between neighbouring cameras it
// records the difference of the two cameras' movements. A host reads the growing tables
// (GetSelectedData) to show the drift while the scanner warms up. One thread: the host's
// loop that calls DoTest.

#include <cstdint>

#include "runtime/clock.h"

class CContScan;

// One observed window (or join) and its samples.
class CCISMoveDataElement {
 public:
  static constexpr int kInitialCapacity = 3000;  // 50 minutes at one sample a second

  CCISMoveDataElement() = default;
  ~CCISMoveDataElement() { ReleaseAll(); }
  CCISMoveDataElement(const CCISMoveDataElement&) = delete;
  CCISMoveDataElement& operator=(const CCISMoveDataElement&) = delete;

  // Clears the element and allocates `capacity` entries per array.
  void Initialize(int capacity);
  void Allocate();
  // Doubles the capacity, keeping the stored entries.
  void Grow();
  void ReleaseAll();
  // Appends one sample: the centres of the second (a) and the first (b) line, -1.0 when
  // not found.
  void SetData(int time, float lineA, float lineB);

  int m_iSearchStart = -1;
  int m_iSearchEnd = -1;
  int m_iCount = -1;
  int m_iCapacity = -1;
  std::int32_t* m_pTime = nullptr;
  float* m_pLineA = nullptr;
  float* m_pLineB = nullptr;
  float* m_pMove = nullptr;
  float* m_pDistance = nullptr;
  float m_fMoveMax = 0.0f;
  float m_fMoveMin = 0.0f;
  float m_fDistanceMax = 0.0f;
  float m_fDistanceMin = 0.0f;
  int m_iCamera = -1;
  int m_iSide = -1;
};

class CCISMove {
 public:
  static constexpr int kCameras = 8;
  // Further reads a noisy buffer may be followed by before a sample gives up: a sensor
  // that never settles must not hold the host's loop.
  static constexpr int kNoiseRetries = 50;

  explicit CCISMove(QX::IClock& clock = QX::SystemClock());
  virtual ~CCISMove() = default;
  CCISMove(const CCISMove&) = delete;
  CCISMove& operator=(const CCISMove&) = delete;

  // One call of the host's loop: 0, a read error, or the code of "No data in last scan."
  // when every buffer stayed noisy.
  int DoTest(CContScan* scan);
  int DetectLines(CContScan* scan);
  void DetectLines(CContScan* scan, CCISMoveDataElement* element, int time);
  bool BufferWithoutCISNoise(CContScan* scan);
  CCISMoveDataElement* GetSelectedData();

  CCISMoveDataElement m_Camera[kCameras][2];
  CCISMoveDataElement m_Join[kCameras];
  bool m_bNewData = true;
  bool m_bFirst = true;
  int m_iSelCamera = 0;
  int m_iSelSide = 1;
  int m_iSelJoin = -1;
  std::uint32_t m_dwStart = 0;
  std::uint32_t m_dwNext = 0;
  int m_iSample = 0;

 protected:
  // The next buffer of the scan (CContScan::DoScan_2).
  virtual int ReadBuffer(CContScan* scan);
  // The scanner's camera count (inquiry page 0xC1, byte 19), at most kCameras.
  virtual int CameraCount(CContScan* scan);

 private:
  std::uint32_t Now() { return static_cast<std::uint32_t>(m_clock.NowMs()); }

  QX::IClock& m_clock;
};
