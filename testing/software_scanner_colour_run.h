#pragma once

// The colour run on a software scanner: the fake firmware of a model that leaves its image
// processing to the host, the emulation and the engine with the processing bypassed (the
// READs return the camera lines as the scanner sent them), the calibration scanner object
// opened on it, and a camera that sees drawn sheets. A test draws the sheets (an IT8 page
// through a colour distortion, a blank one), runs the colour run over them and reads the
// matrices back from the scanner.
//
//   OpenScanner(family);                      // the model of the family code, a colour one
//   ShowSheets({BlankSheet(), IT8Sheet(layout)});
//   WriteReference(layout);                   // "IT8/IT8DATA.IT8" under the result folder
//   RunColour();                              // the run's result; run.* holds the rest
//   StoredMatrix(0, m); StoredMatrix(1, m);   // READ BUFFER 4, as the scanner keeps them

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "access/models/models.h"
#include "calibration/colour/ccv2_color_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/it8_target.h"
#include "testing/rendered_sheet_source.h"
#include "testing/software_scanner_firmware.h"
#include "testing/thread_callback.h"

namespace qx::testing {

class SoftwareScannerColourRun : public HostProcessingTest {
 protected:
  // Where the run writes its files and finds "IT8/<name>".
  static constexpr const char* kReferenceName = "IT8DATA.IT8";
  // The page drawn around an IT8 target: the run's window on the models of these tests
  // starts one inch down the sheet and is seven inches long.
  static constexpr double kSheetWidth = 7.5, kSheetHeight = 6.5;
  static constexpr double kTargetLeft = 1.0, kTargetTop = 2.0;

  void SetUp() override {
    HostProcessingTest::SetUp();
    // The camera lines reach the run as the scanner sent them.
    WriteSettings("[SCANNER]\nDISABLE_PROCESSING=1\n");
    SetLogFile(m_settings.Dir().File("calibration.log"));
    result = dir.Path().string() + "/";
    std::filesystem::create_directories(result + "IT8");
  }
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    HostProcessingTest::TearDown();
  }

  // The firmware of the family's model, marked a colour scanner, and the calibration
  // scanner opened on it; 0 or the open's error.
  int OpenScanner(int family) {
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)),
                                                         family);
    firmware->SetPageByte(0xC1, 8, 1);
    if (setCallBacks(Callbacks(true)) != 0) return -1;
    CPortThread::SetCallBacks(StartStdThread);
    scanner.m_bNoPaperHandling = true;
    const int opened = scanner.OpenScanner(kHandle, true);
    run.SetScanner(&scanner);
    return opened;
  }
  // What the scanner's camera sees at each SCAN, the last one repeating; after OpenScanner.
  void ShowSheets(std::vector<DrawnSheet> sheets) {
    source = std::make_shared<RenderedSheetSource>(std::move(sheets), firmware->Page(0xC1)[127]);
    fake.SetScanSource(source);
  }
  // The layout's target drawn at its resolution on a sheet of paper; the layout's page
  // size and position are the sheet's.
  static DrawnSheet IT8Sheet(IT8TargetLayout layout, IT8TargetTruth* truth = nullptr) {
    layout.pageWidth = kSheetWidth;
    layout.pageHeight = kSheetHeight;
    layout.left = kTargetLeft;
    layout.top = kTargetTop;
    CPicture picture;
    DrawnSheet sheet;
    if (!RenderIT8Target(layout, picture, truth)) return sheet;
    sheet.dpi = layout.dpi;
    sheet.width = picture.m_iWidth;
    sheet.height = picture.m_iHeight;
    sheet.rgb.assign(picture.Data(), picture.Data() + static_cast<std::size_t>(sheet.width) * sheet.height * 3);
    sheet.paper = layout.paper;
    return sheet;
  }
  // A sheet of paper only.
  static DrawnSheet BlankSheet(int paper = 110) {
    DrawnSheet sheet;
    sheet.dpi = 400;
    sheet.paper = paper;
    return sheet;
  }
  void WriteReference(const IT8TargetLayout& layout) {
    dir.Write(std::string("IT8/") + kReferenceName, IT8ReferenceText(layout));
  }
  std::uint32_t RunColour() { return run.DoCalibration(result.c_str(), kReferenceName); }
  // Matrix type `type` as the scanner answers it; the read's result.
  int StoredMatrix(int type, double* matrix) { return scanner.m_ColorMatrix.Get(type, matrix); }

  FakeClock clock;
  CScanner scanner{clock};
  CCV2_ColorCalibration run{clock};
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::shared_ptr<RenderedSheetSource> source;
  std::string result;
};

}  // namespace qx::testing
