/*
 * Works out what a camera row sees on a calibration strip ahead of the glass, and announces that
 * strip on an inquiry page. For sets `present` from the model's gain/offset type; without it the
 * other methods write nothing or report no strip.
 */
#include "testing/calibration_scanner_model_prelines.h"

#include "access/models/conf_mgr.h"
#include "engine/engine_vocabulary.h"
#include "testing/software_scanner_firmware.h"

namespace qx::testing {

namespace {
constexpr int kRawSpeed = 255;
// Page 0xC6's additional length when it carries the distance: bytes 4 to 87.
constexpr std::uint8_t kPageLengthWithDistance = 84;
}  // namespace

ModelPreLineStrip ModelPreLineStrip::For(CConfMgr& model) {
  ModelPreLineStrip strip;
  strip.present = model.GetLGOType() == eLGO_PatchPreLines;
  return strip;
}

void ModelPreLineStrip::Describe(SoftwareScannerFirmware& firmware) const {
  if (!present) return;
  // A length already at 84 or more is kept, so a longer page is not cut short.
  if (firmware.Page(0xC6)[3] < kPageLengthWithDistance) firmware.SetPageByte(0xC6, 3, kPageLengthWithDistance);
  firmware.SetPageBe32(0xC6, 84, static_cast<std::uint32_t>(-kDistance1200));
}

bool ModelPreLineStrip::StartsOnStrip(std::int64_t offsetY1200, int speed, int vendorByte, std::int64_t length1200) const {
  return present && offsetY1200 == 0 && speed != kRawSpeed && vendorByte == 0 && length1200 > 0;
}

std::optional<double> ModelPreLineStrip::Reflectance(double rowInch, bool reference) const {
  if (!present || rowInch >= 0.0) return std::nullopt;
  // Only reference pixels see black, from -0.35 inch up to just before about -0.02 inch.
  return reference && rowInch >= kBlackInch && rowInch < kBlackEndInch ? kBlack : kBright;
}

}  // namespace qx::testing
