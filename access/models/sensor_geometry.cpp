/*
 * Answers questions about a sensor's pixel geometry from the rows of a table. A lookup scans its
 * table in order and takes the first row that fits the resolution and whatever else the row is
 * keyed by, so row order decides between overlapping rows. The lookups share no state. They differ
 * on a miss: FindSegment leaves its output untouched, the layout and area lookups write -1, the
 * sub-segment lookup writes -1 unless its table is empty, and the list lookups return a cleared
 * list.
 */
#include "access/models/sensor_geometry.h"

namespace qx::models {

namespace {

bool CameraIn(eCameraSet cameras, int camera, int nrCam) {
  const int lastCamera = nrCam - 1;
  switch (cameras) {
    case eAllCameras:
      return true;
    case eFirstCamera:
      return camera == 0;
    case eInnerCameras:
      return camera > 0 && camera < lastCamera;
    case eLastCamera:
      return camera == lastCamera;
    case eNotFirstCamera:
      return camera > 0;
    case eNotLastCamera:
      return camera < lastCamera;
  }
  return false;
}

// `camera & 1` is 0 for even and 1 for odd cameras, so camera 3 takes the rows of parity 1.
bool ParityMatches(int parity, int camera) { return parity == kAnyCamera || parity == (camera & 1); }

}  // namespace

bool FindSegment(const tSensorGeometry& geometry, int nrSegments, int dpi, eScanMode mode,
                 int camera, int segment, tSegment* out) {
  // The fixed 3 is the length of `row.segments`; it keeps the index in bounds even when nrSegments
  // is larger.
  if (segment < 0 || segment >= nrSegments || segment >= 3) {
    return false;
  }
  for (const tSegmentRow& row : geometry.segments) {
    if (row.dpi == dpi && (row.mode == kAnyMode || row.mode == mode) &&
        ParityMatches(row.parity, camera)) {
      *out = row.segments[segment];
      return true;
    }
  }
  return false;
}

bool FindCameraLayout(const tSensorGeometry& geometry, int dpi, int camera, tCameraLayout* out) {
  for (const tCameraLayoutRow& row : geometry.cameraLayouts) {
    if (row.dpi == dpi && ParityMatches(row.parity, camera)) {
      *out = row.layout;
      return true;
    }
  }
  *out = tCameraLayout{-1, -1, -1, -1};
  return false;
}

bool FindPixelsPerSubSegment(const tSensorGeometry& geometry, int dpi, int segment,
                             int subSegment, int* pixels) {
  if (geometry.subSegments.empty()) {
    return false;  // no sub-segments on this sensor
  }
  // Unchecked tables accept an out-of-range pair such as segment 3, sub-segment 0 and answer it
  // with `others`.
  if (geometry.subSegmentsChecked &&
      (segment < 0 || segment > 2 || subSegment < 0 || subSegment > 3)) {
    throw "";
  }
  for (const tSubSegmentRow& row : geometry.subSegments) {
    if (row.dpi != dpi) {
      continue;
    }
    if (segment == 0 && subSegment == 0) {
      *pixels = row.firstOfSegment0;
    } else if (segment == 2 && subSegment == 3) {
      *pixels = row.lastOfSegment2;
    } else {
      *pixels = row.others;
    }
    return true;
  }
  *pixels = -1;
  return false;
}

bool FindMissingGapPixels(const tSensorGeometry& geometry, int nrJoints, int dpi,
                          std::vector<tPixelRange>* list) {
  list->clear();
  for (const tGapRow& row : geometry.gapPixels) {
    if (row.dpi != dpi) {
      continue;
    }
    // Rounded up because the first joint has a run: 11 joints give 6 runs. With 0 joints the list
    // stays empty and the answer is still true.
    const int runs = row.everySecondJoint ? (nrJoints + 1) / 2 : nrJoints;
    for (int i = 0; i < runs; ++i) {
      list->push_back(tPixelRange{row.first + i * row.step, row.width});
    }
    return true;
  }
  return false;
}

bool FindAreaLayout(const tSensorGeometry& geometry, int nrCam, int dpi, int camera,
                    eAreaType area, int* first, int* last, int* count) {
  bool handled = false;
  for (const tAreaRow& row : geometry.areas) {
    handled = handled || row.area == area;
  }
  // Tested before the camera, so an area without rows throws even for a camera out of range. An
  // empty table throws too, so the default answer has to be given before this call.
  if (!handled) {
    throw "Unhandled area";
  }
  if (camera >= 0 && camera < nrCam) {
    for (const tAreaRow& row : geometry.areas) {
      if (row.dpi == dpi && row.area == area && CameraIn(row.cameras, camera, nrCam)) {
        *first = row.first;
        *last = row.last;
        *count = row.count;
        return true;
      }
    }
  }
  *first = -1;
  *last = -1;
  *count = -1;
  return false;
}

bool FindAreaToFix(const tSensorGeometry& geometry, int dpi, std::vector<tPixelRange>* list) {
  list->clear();
  for (const tAreaFixRow& row : geometry.areasToFix) {
    if (row.dpi == dpi) {
      list->push_back(row.run);
      return true;
    }
  }
  return false;
}

int FindDpiValue(std::span<const tDpiValue> table, int dpi, int missing) {
  for (const tDpiValue& row : table) {
    if (row.dpi == dpi) {
      return row.value;
    }
  }
  return missing;
}

}  // namespace qx::models
