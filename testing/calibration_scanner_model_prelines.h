#pragma once

// The calibration strip of the flat-bed family that calibrates its reference patches on
// the patch pre-lines (the model's line gain/offset type 3), lying before the glass: a
// bright area and then a black calibration area where each camera's reference pixels
// look, bright frame elsewhere (so a scan that is not processed for its pre-lines, as the
// bar code's before the patches are calibrated, shows a white margin above the sheet and
// no dark band). Its firmware
// says so on inquiry page 0xC6 (the int32 at byte 84 is the strip's distance before the
// scan start, negative), and a scan that starts at the top of the glass starts that far
// back, on the strip: the host's engine, which added the strip's lines to the window,
// finds the black area on every camera's reference pixels, measures the white and black
// patch levels there (the values its patch-value buffer 0x97 answers with after a
// calibration scan) and takes the first line half a millimetre after the black as the
// glass's top. Used by calibration_scanner_model.cpp.

#include <cstdint>
#include <optional>

class CConfMgr;

namespace qx::testing {

class SoftwareScannerFirmware;

struct ModelPreLineStrip {
  // The strip's place before the glass's top (inches, from its start): bright from the
  // start, black from `blackInch` to `blackEndInch`, bright again up to the glass.
  static constexpr int kDistance1200 = 600;
  static constexpr double kStartInch = -kDistance1200 / 1200.0;
  static constexpr double kBlackInch = -0.35;
  static constexpr double kBlackEndInch = -0.5 / 25.4;
  static constexpr double kBright = 0.90;  // as the sheet's white paper
  static constexpr double kBlack = 0.03;   // as the sheet's black patch

  // The family's strip; none unless its design calibrates on patch pre-lines.
  static ModelPreLineStrip For(CConfMgr& model);
  bool Has() const { return present; }
  // Page 0xC6 of a family with a strip gives its distance (and a length that holds it).
  void Describe(SoftwareScannerFirmware& firmware) const;
  // Whether a scan of a window starts on the strip: one that starts at the glass's top
  // and is not a raw scan (speed 255 or a vendor byte, which the engine scans without
  // its pre-line stage), of a length (a continuous scan stands where it is held).
  bool StartsOnStrip(std::int64_t offsetY1200, int speed, int vendorByte, std::int64_t length1200) const;
  // The reflectance a pixel of a camera row `rowInch` down from the glass's top sees, a
  // reference pixel (the cameras' white and black patch pixels) or another; none past
  // the strip.
  std::optional<double> Reflectance(double rowInch, bool reference) const;

  bool present = false;
};

}  // namespace qx::testing
