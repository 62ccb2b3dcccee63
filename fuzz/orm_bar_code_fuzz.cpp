// The calibration-sheet bar code decoder over any measured cell grid, then the encoder
// over what it decoded.
//
// Input: four bytes, the threshold (little-endian signed); then one byte a cell, row by
// row (20 x 40); missing cells stay as the blank pattern left them.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calibration/toolkit/orm_bar_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t raw = 0;
  std::memcpy(&raw, data, 4);
  COrmBarCode code;
  code.SetThreshold(static_cast<std::int32_t>(raw));
  code.Reset();
  const std::uint8_t* cells = data + 4;
  const std::size_t count = size - 4;
  for (std::size_t i = 0; i < count && i < COrmBarCode::kRows * COrmBarCode::kColumns; ++i) {
    code.SetCell(static_cast<int>(i / COrmBarCode::kColumns), static_cast<int>(i % COrmBarCode::kColumns), cells[i]);
  }

  const bool valid = code.ReadData();
  if (code.ReadData() != valid) std::abort();  // decoding changes nothing in the grid
  if (code.GetBatchCode().size() > 6) std::abort();
  const std::string& name = code.GetIT8Name();
  // At most eight characters and an extension; a NUL among the characters ends the name.
  if (name.size() > 12 || name.find('\0') != std::string::npos) std::abort();

  BarCodeData decoded;
  decoded.version = code.GetVersion();
  for (int i = 0; i < 3; ++i) {
    decoded.whiteLab[i] = code.GetWhiteLab()[i];
    decoded.blackLab[i] = code.GetBlackLab()[i];
  }
  decoded.featureFlags = code.GetFeatureFlags();
  decoded.it8Name = name;
  decoded.batchCode = code.GetBatchCode();
  decoded.uniqueCode = code.GetUniqueCode();
  decoded.uniqueSequence = code.GetUniqueSequence();
  decoded.partNumberCode = code.GetPartNumberCode();
  COrmBarCode again;
  again.SetThreshold(code.GetThreshold());
  again.Reset();
  if (again.WriteData(decoded)) {
    again.ReadData();
    // Lab values survive a second trip to the step of 1/256 (dark cells are half the
    // threshold, so the encoder needs a positive one).
    if (valid && code.GetThreshold() > 0 && again.IsValid(COrmBarCode::eWhiteLab)) {
      for (int i = 0; i < 3; ++i) {
        const double before = decoded.whiteLab[i];
        const double after = again.GetWhiteLab()[i];
        if (before != after) std::abort();
      }
    }
  }
  return 0;
}
