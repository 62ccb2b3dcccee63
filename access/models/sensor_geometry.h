#pragma once

// The sensor tables of the models, as data: readout segments, camera layouts,
// sub-segment lengths, missing gap pixels, area layouts and areas to fix. A model points
// at one tSensorGeometry (tables_sensor_geometry.cpp); the lookups that answer the
// model configuration's geometry operations from these tables are in
// sensor_geometry.cpp.

#include <span>
#include <vector>

#include "access/models/model_types.h"

enum class eModel : int;

// A value per resolution, such as a stitch area in pixels.
struct tDpiValue {
  int dpi;
  int value;
};

// Which cameras a row of a per-camera table holds for. The first camera is camera 0, the
// last camera number NrCam - 1, the inner ones all others.
enum eCameraSet : int {
  eAllCameras,
  eFirstCamera,
  eInnerCameras,
  eLastCamera,
  eNotFirstCamera,
  eNotLastCamera,
};

constexpr int kAnyMode = -1;    // a segment row for both scan modes
constexpr int kAnyCamera = -1;  // a row for every camera, rather than even (0) or odd (1) ones

struct tSegmentRow {
  int dpi;
  int mode;    // eScanMode or kAnyMode
  int parity;  // camera number parity or kAnyCamera
  tSegment segments[3];
};

struct tCameraLayoutRow {
  int dpi;
  int parity;  // camera number parity or kAnyCamera
  tCameraLayout layout;
};

// Sub-segment lengths: the first sub-segment of segment 0 and the last of segment 2 are
// short, all others have the sub-segment pitch.
struct tSubSegmentRow {
  int dpi;
  int firstOfSegment0;
  int lastOfSegment2;
  int others;
};

// Pixels missing at the sub-segment joints: runs of `width` pixels, the first at `first`,
// each next one `step` further; at half resolution only every second joint has one.
struct tGapRow {
  int dpi;
  int first;
  int step;
  int width;
  bool everySecondJoint;
};

// An area of a camera line: pixels first to last, and their count. Two special answers:
// first = last = -1 with count 0 (the area is empty on this camera), and all three -1
// (the camera has no such area).
struct tAreaRow {
  int dpi;
  eAreaType area;
  eCameraSet cameras;
  int first;
  int last;
  int count;
};

struct tAreaFixRow {
  int dpi;
  tPixelRange run;
};

struct tSensorGeometry {
  std::span<const tSegmentRow> segments;
  // Empty: the camera layout is the sum of the segments.
  std::span<const tCameraLayoutRow> cameraLayouts;
  std::span<const tSubSegmentRow> subSegments;
  // The lookup refuses (throws) segment and sub-segment numbers outside 0-2 and 0-3.
  bool subSegmentsChecked;
  std::span<const tGapRow> gapPixels;
  // Empty: the model answers the default (false, -1). Otherwise an area type without
  // rows throws "Unhandled area".
  std::span<const tAreaRow> areas;
  std::span<const tAreaFixRow> areasToFix;
};

// The sensor tables of a model class, or null for the classes that have none.
const tSensorGeometry* GeometryOfModel(eModel model);

namespace qx::models {

// Lookups over a model's tables; they answer as the model configuration's operations of
// the same name do.
bool FindSegment(const tSensorGeometry& geometry, int nrSegments, int dpi, eScanMode mode,
                 int camera, int segment, tSegment* out);
bool FindCameraLayout(const tSensorGeometry& geometry, int dpi, int camera, tCameraLayout* out);
bool FindPixelsPerSubSegment(const tSensorGeometry& geometry, int dpi, int segment,
                             int subSegment, int* pixels);
bool FindMissingGapPixels(const tSensorGeometry& geometry, int nrJoints, int dpi,
                          std::vector<tPixelRange>* list);
bool FindAreaLayout(const tSensorGeometry& geometry, int nrCam, int dpi, int camera,
                    eAreaType area, int* first, int* last, int* count);
bool FindAreaToFix(const tSensorGeometry& geometry, int dpi, std::vector<tPixelRange>* list);
int FindDpiValue(std::span<const tDpiValue> table, int dpi, int missing);

}  // namespace qx::models
