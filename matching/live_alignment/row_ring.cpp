/*
 * Keeps the latest rows of a scan in a fixed block of slots and works out which columns two
 * adjacent cameras share. A ring is initialized first, then given its channel count and after that
 * its row length, because the byte stride of the slots is derived from both. AddRow then advances
 * the newest row, takes over the slot of the row that drops out, clears that slot's boundary
 * records and fills fully overlapped cameras from their neighbours. Row bytes and records are both
 * found through CalculateIndex, and iterators go the same way, so they work with absolute row
 * numbers.
 */
#include "matching/live_alignment/row_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace LiveAlignment {

// ---- Camera -------------------------------------------------------------------------------

Camera::Camera(int start, int numberOfPixels, int channels)
    : m_Start(start), m_NumberOfPixels(numberOfPixels), m_Channels(channels), m_bActive(numberOfPixels > 0) {}

void Camera::CopyPixelData(unsigned char* dst, const unsigned char* src) const {
  if (!m_bActive || dst == nullptr) return;
  // Both pointers address the start of a whole row, not of the camera: a camera at pixel 2 with 1
  // pixel and 3 channels copies bytes 6 to 8.
  std::memcpy(dst + GetStartColumn(), src + GetStartColumn(), static_cast<std::size_t>(GetNumberOfElements()));
}

void Camera::CameraWiseCopy(const std::vector<Camera>& cameras, unsigned char* dst, const unsigned char* src) {
  for (const Camera& camera : cameras) camera.CopyPixelData(dst, src);
}

// ---- BoundaryInfo -------------------------------------------------------------------------

BoundaryInfo::BoundaryInfo(int b, const Counts& pixelsPerCamera, const Counts& leftOverlap, const Counts& rightOverlap) {
  Initialize(b, pixelsPerCamera, leftOverlap, rightOverlap);
}

void BoundaryInfo::Initialize(int b, const Counts& pixelsPerCamera, const Counts& leftOverlap,
                              const Counts& rightOverlap) {
  const std::size_t right = static_cast<std::size_t>(b) + 1;
  // For b = -1 the sum above wraps to right = 0, which can pass the size checks, so the sign of b
  // needs its own test.
  if (b < 0 || right >= pixelsPerCamera.size() || right >= leftOverlap.size() || right >= rightOverlap.size()) {
    throw Failure("boundary outside the cameras");
  }
  m_BoundaryIndex = b;
  // If the camera on either side has no pixels the boundary is inactive, yet its columns are still
  // computed below.
  m_bActive = pixelsPerCamera[b] >= 1 && pixelsPerCamera[right] >= 1;
  // Starting at -1 turns the sum of counts into an index: 100 pixels in camera 0 give 99.
  std::int64_t end = -1;  // last pixel of camera b
  for (int c = 0; c <= b; ++c) end += pixelsPerCamera[c];
  // With 6 for the left side of camera 1 and 8 for the right side of camera 0 the width is 14, so
  // boundary 0 covers columns 86 to 99 and 100 to 113. A width of 0 puts first one past last,
  // which makes the overlap count 0.
  const std::int64_t width = leftOverlap[right] + rightOverlap[b];
  m_LeftOverlapLast = static_cast<int>(end);
  m_LeftOverlapFirst = static_cast<int>(end + 1 - width);
  m_RightOverlapFirst = static_cast<int>(end + 1);
  m_RightOverlapLast = static_cast<int>(end + width);
}

// ---- CircularImageBuffer ------------------------------------------------------------------

void CircularImageBuffer::Initialize(int capacity, int maxRowLength, int channels, int numberOfCameras) {
  if (capacity <= 0 || maxRowLength < 0 || numberOfCameras < 1) throw Failure("invalid ring dimensions");
  // Room for three channels is reserved whatever the current count is, so a later change of
  // channels needs no new allocation.
  const std::size_t rowMax = static_cast<std::size_t>(maxRowLength) * 3;
  // The int limit keeps pixels times channels within m_RowBytes; the division tests the total size
  // without computing a product that could wrap.
  if (rowMax > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      rowMax > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(capacity)) {
    throw Failure("ring size overflows");
  }
  m_Capacity = capacity;
  m_MaxRowLength = maxRowLength;
  m_Channels = channels;
  m_NumberOfCameras = numberOfCameras;
  m_Records.assign(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(numberOfCameras - 1),
                   BoundaryRowRecord{});
  const std::size_t ringBytes = rowMax * static_cast<std::size_t>(capacity);
  // Asking for at least one byte matters because calloc may return null for zero bytes, which
  // would look like a failed allocation.
  m_RowData.reset(static_cast<unsigned char*>(std::calloc(std::max<std::size_t>(ringBytes, 1), 1)));
  if (m_RowData == nullptr) throw std::bad_alloc();
  m_OutputRow.assign(rowMax, 0);
  m_bAllocated = true;
  // Needs the maximum length and the channel count stored above, since it checks against both.
  SetCurrentRowLength(maxRowLength);
  Reset();
}

// The next AddRow becomes row 0 again. Until then Valid accepts row -1, because oldest and newest
// are both -1.
void CircularImageBuffer::Reset() {
  m_OldestRow = -1;
  m_NewestRow = -1;
}

void CircularImageBuffer::SetCurrentNumberOfChannels(int channels) { m_Channels = channels; }

// Sets the stride that RowData multiplies by the slot index. Rows stored under another stride are
// not moved: going from 30 to 10 bytes, slot 2 starts at byte 20 instead of 60.
void CircularImageBuffer::SetCurrentRowLength(int pixels) {
  // The slots hold maximum row length x 3 bytes; a wider row, or more channels than
  // three, would write past them.
  if (pixels < 0 || pixels > m_MaxRowLength || m_Channels < 1 || m_Channels > 3) {
    throw Failure("row length exceeds the ring");
  }
  m_CurrentRowLength = pixels;
  m_RowBytes = pixels * m_Channels;
}

// The C++ remainder keeps the sign of the row, so the capacity is added before the second modulo:
// with 275 slots, row -1 gives -1, then 274.
int CircularImageBuffer::CalculateIndex(int row) const { return ((row % m_Capacity) + m_Capacity) % m_Capacity; }

// Checks the boundary but not the row, so a row that has dropped out yields the record of the row
// now in its slot. Records lie slot by slot: with 5 slots and 2 boundaries, row 7 and boundary 1
// give index 2 * 2 + 1 = 5.
BoundaryRowRecord* CircularImageBuffer::Record(int row, int boundary) {
  const int nb = m_NumberOfCameras - 1;
  if (boundary < 0 || boundary >= nb) throw Failure("boundary outside the ring");
  return &m_Records[static_cast<std::size_t>(CalculateIndex(row)) * static_cast<std::size_t>(nb) +
                    static_cast<std::size_t>(boundary)];
}

void CircularImageBuffer::AddRow(const std::vector<Camera>& cameras, const std::vector<BoundaryInfo>& boundaries,
                                 const unsigned char* row) {
  // Must come first, as the insert position and the record index below are both taken from the
  // newest row.
  ++m_NewestRow;
  unsigned char* slot = ImageInsertPosition();
  std::memcpy(slot, row, static_cast<std::size_t>(m_RowBytes));
  const int nb = m_NumberOfCameras - 1;
  std::fill_n(m_Records.begin() + static_cast<std::ptrdiff_t>(CalculateIndex(m_NewestRow)) * nb, nb,
              BoundaryRowRecord{});
  // Stays 0 until the ring is full; with 275 slots, row 275 makes row 1 the oldest.
  m_OldestRow = std::max(0, m_NewestRow - m_Capacity + 1);
  // Works on the slot, so the caller's row stays unchanged.
  CopyFromNeighbor(slot, cameras, boundaries);
}

// Goes through the cameras in ascending order and in place, so a left neighbour has already been
// filled itself while a right one still holds its own bytes. A camera with both flags set ends up
// with the right neighbour's bytes.
void CircularImageBuffer::CopyFromNeighbor(unsigned char* rowData, const std::vector<Camera>& cameras,
                                           const std::vector<BoundaryInfo>&) const {
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const Camera& camera = cameras[c];
    const int start = camera.GetStartColumn();
    const int n = camera.GetNumberOfElements();
    if (camera.HasAllPixelsInLeftOverlapRegion()) {
      // The bytes before the camera end its left neighbour; camera 0 has none, and a
      // neighbour narrower than the camera would hand over bytes before the row.
      if (c == 0 || start - n < 0) throw Failure("left neighbour outside the row");
      std::memmove(rowData + start, rowData + start - n, static_cast<std::size_t>(n));
    }
    if (camera.HasAllPixelsInRightOverlapRegion()) {
      if (c + 1 == cameras.size() || start + 2 * n > m_RowBytes) throw Failure("right neighbour outside the row");
      std::memmove(rowData + start, rowData + start + n, static_cast<std::size_t>(n));
    }
  }
}

// ---- CircularIterator ---------------------------------------------------------------------

CircularIterator::CircularIterator(CircularImageBuffer* ring)
    : m_pRing(ring),
      m_Row(ring != nullptr ? ring->GetStartRowNumber() : -1),
      m_NumberOfBoundaries(ring != nullptr ? ring->GetNumberOfCameras() - 1 : -1) {}

CircularIterator::CircularIterator(CircularImageBuffer* ring, int row)
    : m_pRing(ring), m_Row(row), m_NumberOfBoundaries(ring != nullptr ? ring->GetNumberOfCameras() - 1 : -1) {}

// Lets the arithmetic operators move to another row while keeping the ring and its boundary count.
CircularIterator::CircularIterator(int row, const CircularIterator& other)
    : m_pRing(other.m_pRing), m_Row(row), m_NumberOfBoundaries(other.m_NumberOfBoundaries) {}

}  // namespace LiveAlignment
