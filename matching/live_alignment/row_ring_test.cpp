/*
 * Checks the row ring, its iterators and the camera geometry on small hand-made rows whose
 * expected bytes can be worked out by eye. The ring tests set channels before row length and then
 * add rows, and read the result back through row numbers, iterators or boundary records. The
 * camera tests compare overlap columns and copied bytes with literal values, including the cases
 * that must raise Failure.
 */
#include "matching/live_alignment/row_ring.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace LiveAlignment;

// One value fills the whole row, so any single byte tells which row a slot holds.
std::vector<unsigned char> Row(int length, unsigned char value) { return std::vector<unsigned char>(length, value); }

// Adds 276 rows to 275 slots, so that exactly one slot is reused.
TEST(LiveAlignmentRing, RowCapacityWrapsToSlotZeroAndDropsTheOldestRow) {
  CircularImageBuffer ring;
  ring.Initialize(275, 8, 1, 2);
  ring.SetCurrentNumberOfChannels(1);
  ring.SetCurrentRowLength(8);
  std::vector<Camera> cameras{Camera(0, 4, 1), Camera(4, 4, 1)};
  std::vector<BoundaryInfo> boundaries;
  EXPECT_TRUE(ring.Valid(-1));  // before the first row only row -1 counts
  for (int r = 0; r <= 275; ++r) {
    // Record does not ask whether the row is valid, so it can be written before the row is added.
    // For r = 275 this is the record of slot 0, last cleared when row 0 came in.
    ring.Record(r, 0)->offset = 9.0f;  // stale values the next add must clear
    ring.AddRow(cameras, boundaries, Row(8, static_cast<unsigned char>(r)).data());
  }
  EXPECT_EQ(ring.CalculateIndex(275), 0);
  EXPECT_EQ(ring.CalculateIndex(-1), 274);
  EXPECT_EQ(ring.GetStartRowNumber(), 275);
  EXPECT_EQ(ring.GetEndRowNumber(), 1);
  EXPECT_FALSE(ring.Valid(0));
  EXPECT_TRUE(ring.Valid(1));
  EXPECT_FALSE(ring.Valid(276));
  CircularIterator newest(&ring);
  EXPECT_EQ(newest.Row(), 275);
  // The cast keeps the low byte, so row 275 is stored as 19 and row 274 as 18.
  EXPECT_EQ((*newest)[0], static_cast<unsigned char>(275));
  EXPECT_EQ((*newest)[0], (*CircularIterator(&ring, 0))[0]);  // same slot, stale row 0
  // Indexing the iterator itself gives a boundary record; indexing the dereferenced iterator gives
  // a byte of the row.
  EXPECT_EQ(newest[0]->offset, 0.0f);
  EXPECT_EQ((*(newest - 1))[7], static_cast<unsigned char>(274));
}

// One camera means zero boundaries, so AddRow has no records to clear and only the image slots are
// used.
TEST(LiveAlignmentRing, OneCameraHasNoRecordsAndStillTakesRows) {
  CircularImageBuffer ring;
  ring.Initialize(4, 5, 3, 1);
  ring.SetCurrentNumberOfChannels(3);
  ring.SetCurrentRowLength(5);
  std::vector<Camera> cameras{Camera(0, 5, 3)};
  for (int r = 0; r < 6; ++r) ring.AddRow(cameras, {}, Row(15, static_cast<unsigned char>(r)).data());
  // Six rows in four slots leave rows 2 to 5. Row 5 lies in slot 1, and its byte 14 is the last of
  // 5 pixels with 3 channels.
  EXPECT_EQ(ring.GetEndRowNumber(), 2);
  EXPECT_EQ(ring.RowData(5)[14], 5);
  // Row 5 is valid; boundary 0 is what fails, because there are none.
  EXPECT_THROW(ring.Record(5, 0), Failure);
}

TEST(LiveAlignmentRing, RowBytesFollowTheChannelsOnlyWhenTheLengthIsSetAgain) {
  CircularImageBuffer ring;
  ring.Initialize(3, 10, 3, 2);
  ring.SetCurrentNumberOfChannels(1);
  // Still 10 pixels times the 3 channels given to Initialize; only the next call applies the
  // single channel.
  EXPECT_EQ(ring.GetRowBytes(), 30);
  ring.SetCurrentRowLength(10);
  EXPECT_EQ(ring.GetRowBytes(), 10);
  EXPECT_THROW(ring.SetCurrentRowLength(11), Failure);
  // 2^30 pixels times 3 bytes is 3221225472, above the largest 32-bit int, so this throws before
  // anything is allocated.
  EXPECT_THROW(CircularImageBuffer().Initialize(275, 1 << 30, 3, 2), Failure);
}

// No row is added here: moving and comparing use only the stored number, and row 7 is allowed
// although the ring has 5 slots.
TEST(LiveAlignmentRing, IteratorsMoveAndCompareByRow) {
  CircularImageBuffer ring;
  ring.Initialize(5, 2, 1, 3);
  CircularIterator a(&ring, 3);
  CircularIterator b = a + 4;
  EXPECT_EQ(b - a, 4);
  // Adding two iterators sums their row numbers, 3 + 7.
  EXPECT_EQ(b + a, 10);
  ++a;
  a += 2;
  a -= 1;
  --a;
  // From row 3 the four steps give 4, 6, 5 and 4.
  EXPECT_EQ(a.Row(), 4);
  EXPECT_TRUE(a < b && a <= b && b > a && b >= a && !(a == b));
  a = 7;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.NumberOfBoundaries(), 2);
  CircularIterator none;
  EXPECT_EQ(none.Row(), -1);
  EXPECT_EQ(none.NumberOfBoundaries(), -1);
  // Row -1 would be valid in an empty ring; here the null ring decides.
  EXPECT_FALSE(none.Valid());
}

TEST(LiveAlignmentCameras, BoundaryOverlapsComeFromTheRandomPixelsOfBothSides) {
  const BoundaryInfo::Counts pixels{100, 120, 0, 90};
  const BoundaryInfo::Counts left{0, 6, 4, 5};
  const BoundaryInfo::Counts right{8, 3, 2, 0};
  BoundaryInfo b0(0, pixels, left, right);
  // The 14 pixels are left[1] = 6 plus right[0] = 8; the other entries play no part in this
  // boundary.
  EXPECT_EQ(b0.GetLeftOverlapFirst(), 100 - 14);
  EXPECT_EQ(b0.GetLeftOverlapLast(), 99);
  EXPECT_EQ(b0.GetRightOverlapFirst(), 100);
  EXPECT_EQ(b0.GetRightOverlapLast(), 113);
  EXPECT_EQ(b0.GetNumberOfOverlapPixels(), 14);
  EXPECT_EQ(b0.GetLeftOverlapMindpoint(), (86 + 99) / 2);
  EXPECT_EQ(b0.GetRightOverlapMidpoint(), (100 + 113) / 2);
  EXPECT_TRUE(b0.IsActive());
  // Boundaries 1 and 2 both touch the empty camera 2, once as the right side and once as the left.
  EXPECT_FALSE(BoundaryInfo(1, pixels, left, right).IsActive());  // camera 2 has no pixels
  EXPECT_FALSE(BoundaryInfo(2, pixels, left, right).IsActive());
  // Boundary 3 would need a camera 4, but the lists end at camera 3.
  EXPECT_THROW(BoundaryInfo(3, pixels, left, right), Failure);
  BoundaryInfo none;
  EXPECT_EQ(none.GetBoundaryIndex(), -1);
  EXPECT_TRUE(none.IsActive());
}

TEST(LiveAlignmentCameras, CameraCopiesOnlyItsOwnBytesAndInactiveCamerasNothing) {
  std::vector<Camera> cameras{Camera(0, 2, 3), Camera(2, 0, 3), Camera(2, 1, 3)};
  EXPECT_FALSE(cameras[1].IsActive());
  EXPECT_EQ(cameras[2].GetStartColumn(), 6);
  EXPECT_EQ(cameras[2].GetNumberOfElements(), 3);
  // The destination is one byte longer than the row, so a copy running past the last camera would
  // overwrite the 0xEE.
  std::vector<unsigned char> src(9), dst(10, 0xEE);
  for (int i = 0; i < 9; ++i) src[i] = static_cast<unsigned char>(i + 1);
  Camera::CameraWiseCopy(cameras, dst.data(), src.data());
  EXPECT_EQ(dst, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE}));
  Camera copy(cameras[0]);
  cameras[0].SetCameraPath({{0, -1}, {1, -1}});
  // The copy was made before the path was set and holds a path of its own.
  EXPECT_TRUE(copy.GetCameraPath().empty());
  cameras[0].CopyPixelData(nullptr, src.data());  // no destination: nothing
}

TEST(LiveAlignmentCameras, FullyOverlappedCamerasShowTheirNeighbourAndNeverReadOutsideTheRow) {
  CircularImageBuffer ring;
  ring.Initialize(4, 9, 1, 3);
  ring.SetCurrentNumberOfChannels(1);
  ring.SetCurrentRowLength(9);
  std::vector<Camera> cameras{Camera(0, 3, 1), Camera(3, 3, 1), Camera(6, 3, 1)};
  std::vector<unsigned char> row{1, 2, 3, 4, 5, 6, 7, 8, 9};

  // Camera 1 covers bytes 3 to 5 and takes the three bytes before them, 1 2 3.
  cameras[1].SetAllPixelsInLeftOverlapRegion(true);
  ring.AddRow(cameras, {}, row.data());
  EXPECT_EQ(std::vector<unsigned char>(ring.RowData(0), ring.RowData(0) + 9),
            (std::vector<unsigned char>{1, 2, 3, 1, 2, 3, 7, 8, 9}));
  cameras[1].SetAllPixelsInLeftOverlapRegion(false);
  cameras[1].SetAllPixelsInRightOverlapRegion(true);
  // The array still holds 1 to 9, as the first add changed only its slot. Camera 1 now takes bytes
  // 6 to 8.
  ring.AddRow(cameras, {}, row.data());
  EXPECT_EQ(std::vector<unsigned char>(ring.RowData(1), ring.RowData(1) + 9),
            (std::vector<unsigned char>{1, 2, 3, 7, 8, 9, 7, 8, 9}));

  // Camera 0 has no left neighbour and the last camera no right one.
  struct tCase {
    int camera;
    bool left;
  } cases[] = {{0, true}, {2, false}};
  for (const tCase& c : cases) {
    std::vector<Camera> edge{Camera(0, 3, 1), Camera(3, 3, 1), Camera(6, 3, 1)};
    if (c.left) {
      edge[c.camera].SetAllPixelsInLeftOverlapRegion(true);
    } else {
      edge[c.camera].SetAllPixelsInRightOverlapRegion(true);
    }
    EXPECT_THROW(ring.CopyFromNeighbor(row.data(), edge, {}), Failure) << c.camera;
  }
  // A neighbour narrower than the camera would hand over bytes before the row.
  std::vector<Camera> narrow{Camera(0, 2, 1), Camera(2, 7, 1)};
  // Camera 1 starts at byte 2 and is 7 wide, so its source would begin at byte -5.
  narrow[1].SetAllPixelsInLeftOverlapRegion(true);
  EXPECT_THROW(ring.CopyFromNeighbor(row.data(), narrow, {}), Failure);
}

}  // namespace
