#pragma once

// Doubles for the continuous-scan stitch and alignment test and its task: the scanner's
// paper handling, CIS modes and stitch values as a model (every call noted), the CM
// pattern as the scanner's gray scan, the engine's scan step drawn from the optics model
// on the fake clock, and the automatic stitch's re-check scripted.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/stitching/osa_alignment.h"
#include "testing/calibration_optics_model.h"
#include "testing/cm_pattern.h"
#include "testing/fake_clock.h"

namespace qx::testing {

class OsaModesScanner : public COsaScanner {
 public:
  struct Mode {
    int dpi;
    int stitch[7];
  };

  bool IsHarloOrNewer(CScanner&) override { return harlo; }
  bool IsSorrelOrHarlo(CScanner&) override { return sorrel; }
  bool IsColorScanner(CScanner&) override { return colour; }
  bool IsMediaMissing(CScanner&) override { return mediaMissing; }
  int GetCameraCount(CScanner&) override { return cameras; }
  int GetPhysicalResolution(CScanner&) override { return physical; }
  int GetScanWidth1200(CScanner&) override { return scanWidth1200; }
  bool IsSoftwareScanner(CScanner&) override { return software; }
  int LoadPaper(CScanner&) override { return Note("LoadPaper"); }
  int PaperReady(CScanner&, int seconds, bool) override { return Note("PaperReady " + std::to_string(seconds)); }
  int MovePaperAbsolute(CScanner&, int position) override {
    Note("MovePaperAbsolute " + std::to_string(position));
    return moveResult;
  }
  int EnablePaperMove(CScanner&, bool on) override { return Note(on ? "EnablePaperMove on" : "EnablePaperMove off"); }
  int CameraMotorStopAll(CScanner& s) override {
    Note("CameraMotorStopAll");
    return realMotors ? COsaScanner::CameraMotorStopAll(s) : 0;
  }
  int DisableAdjust(CScanner&) override { return Note("DisableAdjust"); }
  int EnableCalculations(CScanner&, const bool* five) override {
    bool any = false;
    for (int i = 0; i < 5; ++i) any = any || five[i];
    return Note(any ? "EnableCalculations on" : "EnableCalculations off");
  }
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return static_cast<int>(modes.size()); }
  int Get_Multible_Modes_Indexed(CScanner&, int i) override {
    return i >= 0 && i < static_cast<int>(modes.size()) ? modes[static_cast<std::size_t>(i)].dpi : 0;
  }
  int CIS_SelectModeForDPI(CScanner&, int dpi) override {
    Note("Select " + std::to_string(dpi));
    for (std::size_t i = 0; i < modes.size(); ++i)
      if (modes[i].dpi == dpi) selected = static_cast<int>(i);
    return 0;
  }
  int GetStitchValues(CScanner&, int* values) override {
    std::memcpy(values, Current().stitch, sizeof Current().stitch);
    return 0;
  }
  int SetStitchValues(CScanner&, const int* values) override {
    Note("SetStitchValues " + std::to_string(Current().dpi));
    bool limited = false;
    for (int i = 0; i < 7; ++i) {
      Current().stitch[i] = std::clamp(values[i], -stitchLimit, stitchLimit);
      limited = limited || Current().stitch[i] != values[i];
    }
    return limited ? -100 : 0;
  }
  int ScanCM(CScan& scan, double top, double width, double height, int dpi) override {
    char text[96];
    std::snprintf(text, sizeof text, "ScanCM %.2f %.2f %.2f %d", top, width, height, dpi);
    Note(text);
    if (scannerScans) return COsaScanner::ScanCM(scan, top, width, height, dpi);
    if (scanResult != 0) return scanResult;
    return RenderCmPattern(pattern, *scan.m_ptrPic) ? 0 : -1;
  }
  int StartContScan(CContScan& scan) override {
    Note("StartContScan");
    return startContScan ? startContScan(scan) : 0;
  }
  int StopContScan(CContScan&) override { return Note("StopContScan"); }

  Mode& Current() { return modes[static_cast<std::size_t>(selected)]; }
  int Count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
  int Note(const std::string& call) {
    calls.push_back(call);
    if (call == throwOn) throw std::runtime_error("scripted failure in " + call);
    return 0;
  }

  bool harlo = false, sorrel = false, colour = true, mediaMissing = false, software = false;
  // Motor stops also reach the scanner (and the fake behind it).
  bool realMotors = false;
  // The CM pattern is scanned by the scanner object (and the fake behind it).
  bool scannerScans = false;
  int cameras = 2;
  int physical = 254;
  int scanWidth1200 = 9449;
  int moveResult = 0;
  int scanResult = 0;
  int stitchLimit = 127;
  int selected = 0;
  std::vector<Mode> modes = {{254, {}}, {508, {}}};
  CmPattern pattern;
  std::function<int(CContScan&)> startContScan;
  std::string throwOn;
  std::vector<std::string> calls;
};

// The optics model's camera layout: every camera `pixels` wide, its usable range 10 pixels
// in from both ends, black reference 0..8, the right K-plate window 150..10 pixels from
// the right end and the left one as given (by default a narrow empty window, so camera A
// is the reference).
inline std::unique_ptr<CSorrelCameraLayout> ModelCameraLayout(int dpi, int cameras, int pixels, int leftKPlateStart = 0,
                                                              int leftKPlateStop = 14) {
  auto layout = std::make_unique<CSorrelCameraLayout>(nullptr);
  layout->m_iDPI = dpi;
  layout->m_iCameraCount = cameras;
  for (int c = 0; c < cameras; ++c) {
    layout->m_iCisStart[c] = 10;
    layout->m_iCisStop[c] = pixels - 10;
    layout->m_iBlackStart[c] = 0;
    layout->m_iBlackStop[c] = 8;
  }
  layout->m_iKPlateStart[0] = leftKPlateStart;
  layout->m_iKPlateStop[0] = leftKPlateStop;
  layout->m_iKPlateStart[1] = pixels - 150;
  layout->m_iKPlateStop[1] = pixels - 10;
  return layout;
}

// The engine whose scan step draws the optics model's line; each step passes `stepMs` of
// the fake clock. The layout is the model's: every camera `pixels` wide, its usable range
// 10 pixels in from both ends, no K-plate (camera A is the reference).
class OsaModelEngine : public COscilloscopeStitchAndAlignment {
 public:
  OsaModelEngine(CalibrationOpticsModel& model, FakeClock& clock, int dpi, int cameras, int pixels,
                 std::int64_t stepMs = 20)
      : m_model(model), m_clock(clock), m_stepMs(stepMs) {
    SetLayout(ModelCameraLayout(dpi, cameras, pixels));
  }
  int steps = 0;

 protected:
  int ScanStep(CContScan* scan, int& received) override {
    ++steps;
    m_clock.Advance(m_stepMs);
    const Bytes line = m_model.Line(true);
    std::copy(line.begin(), line.end(), scan->m_Pic.Data());
    received = static_cast<int>(line.size());
    return 0;
  }
  bool SixBuffersPerTest(CContScan*) override { return false; }
  bool SorrelOrHarlo(CContScan*) override { return false; }

 private:
  CalibrationOpticsModel& m_model;
  FakeClock& m_clock;
  std::int64_t m_stepMs;
};

// The automatic stitch's re-check, scripted.
class OsaStitchCheckDouble : public IOsaStitchCheck {
 public:
  OsaStitchCheckDouble() { picture.MakePic(dpi, 200, 2, PIC_GRAY, 255, 255, 255); }
  int Begin(int handle, double limit, const CSheetLayout* layout) override {
    calls.push_back("Begin");
    beganHandle = handle;
    beganLimit = limit;
    beganLayout = layout;
    return beginResult;
  }
  int AdjustAndStitch() override {
    calls.push_back("AdjustAndStitch");
    return 0;
  }
  int ScanSheet() override {
    calls.push_back("ScanSheet");
    return scanResult;
  }
  CPicture* Picture() override { return &picture; }
  void SetStitch(const int* seven) override { std::copy(seven, seven + 7, given); }
  bool AnalysePicture() override {
    calls.push_back("AnalysePicture");
    return recognised;
  }
  double VerticalAlignment(int join) override { return alignment[static_cast<std::size_t>(join)]; }
  void StitchFromDiagonalLines() override { calls.push_back("StitchFromDiagonalLines"); }
  double Stitch(int join) override { return stitch[static_cast<std::size_t>(join)]; }
  void End() override { calls.push_back("End"); }

  int dpi = 600;
  CPicture picture;
  int beginResult = 0, scanResult = 0;
  bool recognised = true;
  std::vector<double> alignment = std::vector<double>(7, 0.0);
  std::vector<double> stitch = std::vector<double>(7, 0.0);
  int given[7] = {};
  int beganHandle = -1;
  double beganLimit = 0.0;
  const CSheetLayout* beganLayout = nullptr;
  std::vector<std::string> calls;
};

}  // namespace qx::testing
