#pragma once

// The vocabulary of live alignment: the ring that keeps the most recent rows of a scan,
// a cursor that addresses rows by their absolute number, the cameras of a row and the
// overlap columns of two adjacent cameras.
//
// A row is one image line of the whole scan width (all cameras side by side, camera 0
// first) with as many bytes per pixel as the image has channels. Rows are numbered from
// 0, the first row of the scan. Row r lives in slot ((r mod R) + R) mod R, so negative
// rows map into the ring as well; slots are packed by the current row length.
//
// Failures (a row length above the maximum, a copy from a neighbour that lies outside
// the row, an allocation that overflows) raise LiveAlignment::Failure; the stage turns
// them into its error.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace LiveAlignment {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One per row slot and camera boundary; all zero when the row enters the ring.
struct BoundaryRowRecord {
  float offset = 0.0f;      // displacement of the right camera against the left one, rows
  float confidence = 0.0f;  // of that measurement
  float smoothed = 0.0f;    // confidence-weighted moving average for this row
  float filtered = 0.0f;    // low-passed value; what the row aligner uses
  bool matched = false;
  bool smoothedDone = false;
  bool filteredDone = false;
};

// One camera's pixels within a row, and its path of boundaries to the reference camera.
class Camera {
 public:
  // (boundary index, sign): the boundaries to walk from the reference camera.
  using Path = std::vector<std::pair<int, int>>;

  Camera(int start, int numberOfPixels, int channels);

  // Copies the camera's bytes from src to dst (same offsets); nothing when inactive or
  // dst is null.
  void CopyPixelData(unsigned char* dst, const unsigned char* src) const;
  static void CameraWiseCopy(const std::vector<Camera>& cameras, unsigned char* dst, const unsigned char* src);

  void SetCameraPath(const Path& path) { m_Path = path; }
  const Path& GetCameraPath() const { return m_Path; }
  bool IsActive() const { return m_bActive; }
  int GetStart() const { return m_Start; }
  int GetNumberOfPixels() const { return m_NumberOfPixels; }
  int GetChannels() const { return m_Channels; }
  int GetStartColumn() const { return m_Start * m_Channels; }           // bytes
  int GetNumberOfElements() const { return m_NumberOfPixels * m_Channels; }  // bytes
  void SetAllPixelsInLeftOverlapRegion(bool all) { m_bAllInLeftOverlap = all; }
  void SetAllPixelsInRightOverlapRegion(bool all) { m_bAllInRightOverlap = all; }
  bool HasAllPixelsInLeftOverlapRegion() const { return m_bAllInLeftOverlap; }
  bool HasAllPixelsInRightOverlapRegion() const { return m_bAllInRightOverlap; }

 private:
  int m_Start;
  int m_NumberOfPixels;
  int m_Channels;
  bool m_bActive;
  Path m_Path;
  bool m_bAllInRightOverlap = false;
  bool m_bAllInLeftOverlap = false;
};

// The overlap columns of cameras b and b + 1: the last pixels of camera b and the first
// of camera b + 1, each L[b + 1] + R[b] pixels wide (random stitch pixels per side).
class BoundaryInfo {
 public:
  using Counts = std::vector<std::int64_t>;  // one entry per camera

  BoundaryInfo() = default;
  BoundaryInfo(int b, const Counts& pixelsPerCamera, const Counts& leftOverlap, const Counts& rightOverlap);
  // Raises Failure when b + 1 is not a camera of the lists.
  void Initialize(int b, const Counts& pixelsPerCamera, const Counts& leftOverlap, const Counts& rightOverlap);

  int GetLeftOverlapMindpoint() const { return (m_LeftOverlapFirst + m_LeftOverlapLast) / 2; }
  int GetRightOverlapMidpoint() const { return (m_RightOverlapFirst + m_RightOverlapLast) / 2; }
  int GetNumberOfOverlapPixels() const { return m_LeftOverlapLast - m_LeftOverlapFirst + 1; }
  int GetLeftOverlapFirst() const { return m_LeftOverlapFirst; }
  int GetLeftOverlapLast() const { return m_LeftOverlapLast; }
  int GetRightOverlapFirst() const { return m_RightOverlapFirst; }
  int GetRightOverlapLast() const { return m_RightOverlapLast; }
  int GetBoundaryIndex() const { return m_BoundaryIndex; }
  bool IsActive() const { return m_bActive; }
  void SetActive(bool active) { m_bActive = active; }

 private:
  int m_LeftOverlapFirst = -1;
  int m_LeftOverlapLast = -1;
  int m_RightOverlapFirst = -1;
  int m_RightOverlapLast = -1;
  int m_BoundaryIndex = -1;
  bool m_bActive = true;
};

class CircularImageBuffer {
 public:
  CircularImageBuffer() = default;
  CircularImageBuffer(const CircularImageBuffer&) = delete;
  CircularImageBuffer& operator=(const CircularImageBuffer&) = delete;

  // Allocates R slots of maxRowLength x 3 bytes, R x (cameras - 1) records and the
  // output row, then sets the row length to the maximum and resets.
  void Initialize(int capacity, int maxRowLength, int channels, int numberOfCameras);
  // Oldest = newest = -1; contents are kept.
  void Reset();
  // Row bytes are recomputed only by SetCurrentRowLength.
  void SetCurrentNumberOfChannels(int channels);
  void SetCurrentRowLength(int pixels);

  void AddRow(const std::vector<Camera>& cameras, const std::vector<BoundaryInfo>& boundaries,
              const unsigned char* row);
  // Fills every camera that lies entirely in an overlap from the neighbour's view of the
  // same document area. Raises Failure when that neighbour's bytes lie outside the row.
  void CopyFromNeighbor(unsigned char* rowData, const std::vector<Camera>& cameras,
                        const std::vector<BoundaryInfo>& boundaries) const;

  int CalculateIndex(int row) const;
  unsigned char* ImageInsertPosition() { return RowData(m_NewestRow); }
  unsigned char* RowData(int row) { return m_RowData.get() + static_cast<std::size_t>(CalculateIndex(row)) * m_RowBytes; }
  BoundaryRowRecord* Record(int row, int boundary);
  int GetStartRowNumber() const { return m_NewestRow; }
  int GetEndRowNumber() const { return m_OldestRow; }
  bool Valid(int row) const { return m_OldestRow <= row && row <= m_NewestRow; }

  unsigned char* GetOutputBuffer() { return m_OutputRow.data(); }
  int GetChannels() const { return m_Channels; }
  int GetNumberOfCameras() const { return m_NumberOfCameras; }
  int GetRowCapacity() const { return m_Capacity; }
  int GetMaxRowLength() const { return m_MaxRowLength; }
  int GetCurrentRowLength() const { return m_CurrentRowLength; }
  int GetRowBytes() const { return m_RowBytes; }
  bool IsAllocated() const { return m_bAllocated; }

 private:
  int m_Capacity = 0;
  int m_MaxRowLength = 0;
  int m_CurrentRowLength = 0;
  int m_Channels = 3;
  int m_NumberOfCameras = 0;
  bool m_bAllocated = false;
  int m_RowBytes = 0;
  int m_OldestRow = -1;
  int m_NewestRow = -1;
  std::vector<BoundaryRowRecord> m_Records;
  struct tFree {
    void operator()(unsigned char* block) const { std::free(block); }
  };
  // From calloc: a ring of tens of megabytes comes as fresh zero pages, so an open pays
  // for the rows a scan touches, not for clearing every slot of the widest scan.
  std::unique_ptr<unsigned char[], tFree> m_RowData;
  std::vector<unsigned char> m_OutputRow;
};

// A row cursor on a ring; compares by row only and does not check validity when
// dereferenced (callers test Valid first).
class CircularIterator {
 public:
  CircularIterator() = default;
  explicit CircularIterator(CircularImageBuffer* ring);
  CircularIterator(CircularImageBuffer* ring, int row);
  CircularIterator(int row, const CircularIterator& other);

  CircularIterator& operator++() { ++m_Row; return *this; }
  CircularIterator& operator--() { --m_Row; return *this; }
  CircularIterator& operator+=(int n) { m_Row += n; return *this; }
  CircularIterator& operator-=(int n) { m_Row -= n; return *this; }
  CircularIterator& operator=(int row) { m_Row = row; return *this; }
  CircularIterator operator+(int n) const { return CircularIterator(m_Row + n, *this); }
  CircularIterator operator-(int n) const { return CircularIterator(m_Row - n, *this); }
  int operator-(const CircularIterator& other) const { return m_Row - other.m_Row; }
  int operator+(const CircularIterator& other) const { return m_Row + other.m_Row; }
  bool operator==(const CircularIterator& other) const { return m_Row == other.m_Row; }
  bool operator<(const CircularIterator& other) const { return m_Row < other.m_Row; }
  bool operator<=(const CircularIterator& other) const { return m_Row <= other.m_Row; }
  bool operator>(const CircularIterator& other) const { return m_Row > other.m_Row; }
  bool operator>=(const CircularIterator& other) const { return m_Row >= other.m_Row; }

  unsigned char* operator*() const { return m_pRing->RowData(m_Row); }
  BoundaryRowRecord* operator[](int b) const { return m_pRing->Record(m_Row, b); }

  int Row() const { return m_Row; }
  bool Valid() const { return m_pRing != nullptr && m_pRing->Valid(m_Row); }
  int CalculateIndex(int row) const { return m_pRing->CalculateIndex(row); }
  unsigned char* GetOutputBuffer() const { return m_pRing->GetOutputBuffer(); }
  int GetChannels() const { return m_pRing->GetChannels(); }
  CircularImageBuffer* Ring() const { return m_pRing; }
  int NumberOfBoundaries() const { return m_NumberOfBoundaries; }

 private:
  CircularImageBuffer* m_pRing = nullptr;
  int m_Row = -1;
  int m_NumberOfBoundaries = -1;
};

}  // namespace LiveAlignment
