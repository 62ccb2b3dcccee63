#pragma once

// The basic calibration on a scanner whose image comes from the optics model reading the
// calibration sheet down the page: the scanner's description, the model with its sheet,
// an object run through the sequence's light-profile half, and the profiles it wrote.

#include <memory>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_sheet_areas.h"

namespace qx::testing {

class BasicOpticsTest : public BasicCalibrationTest {
 protected:
  static constexpr int kPixels = 200;

  // A sheet-fed CCD scanner (kind 1) of one camera, a flat-bed one (kind 3), or a CIS
  // software scanner (kind 7) of two: 300 dpi, 50 lines a chunk.
  static BasicScannerDescription Scanner(int kind) {
    BasicScannerDescription d;
    d.kind = kind;
    const bool cis = kind == 7;
    d.pixels = cis ? std::vector<int>{kPixels, kPixels} : std::vector<int>{kPixels};
    d.resolution = 300;
    d.multiModeFirmware = cis;
    if (cis) d.modeDpi = {300};
    d.bufferSize = 3 * kPixels * static_cast<int>(d.pixels.size()) * 50;
    d.motor = true;  // the paper moves: loads and ejects reach the scanner
    return d;
  }
  // The white area from 7.5 in for 3 in, the black area after it: the classic main
  // window (from 8.0 in at 300 dpi) starts in the white.
  static std::shared_ptr<CalibrationSheetAreas> Sheet(std::vector<SheetDefect> defects = {}) {
    auto sheet = std::make_shared<CalibrationSheetAreas>(CalibrationSheetAreas::WhiteThenBlack(7.5, 3.0, 6.0));
    sheet->defects = std::move(defects);
    return sheet;
  }

  void Attach(const BasicScannerDescription& d, std::shared_ptr<const CalibrationSheetAreas> sheet) {
    Describe(d);
    std::vector<OpticsCameraLayout> cameras;
    for (int n : d.pixels) {
      OpticsCameraLayout l;
      l.pixels = l.usableEnd = n;
      cameras.push_back(l);
    }
    model = MakeOpticsModel(cameras, 7);
    model->SetNoise(0.5);
    model->SetSheet(std::move(sheet));
    model->SetCameraCountsInBytes(true);
    model->Attach(fake);
  }
  // A new object on the scanner with the task's settings, light profiles only, by the
  // classic area scan.
  CPCAidedBasicCalibration& Make() {
    object = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default,
                                                        basic_calibration::DefaultEngines(), clock);
    std::snprintf(object->m_szProgramPath, sizeof object->m_szProgramPath, "%s/", folder.c_str());
    object->m_pSettings = &settings;
    object->m_pResults = &results;
    settings.m_bDoLightProfileCalibrationOnly = true;
    settings.m_iLightProfileMethod = 0;
    mark = CommandCount();
    return *object;
  }
  // Runs the sequence on the object Make built.
  int Run(tPCABC_ThreadRecord& record) {
    record.m_pObject = object.get();
    return CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record);
  }
  // The profile of this kind and colour code written since Make, camera after camera.
  Bytes Written(int kind, int code) const {
    std::vector<Bytes> cameras(8);
    for (const auto& c : CommandsFrom(mark))
      if (c.cdb[0] == 0x3B && c.cdb[2] == 0x3A && c.cdb[3] == kind && c.cdb[5] == code && c.cdb[4] < 8)
        cameras[c.cdb[4]] = c.data;
    Bytes out;
    for (const Bytes& b : cameras) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  std::shared_ptr<CalibrationOpticsModel> model;
  std::unique_ptr<CPCAidedBasicCalibration> object;
  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
  std::size_t mark = 0;
};

}  // namespace qx::testing
