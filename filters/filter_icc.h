#pragma once

// Colour management between two ICC profiles around a pluggable transform engine.
// Colour lines are translated in place, line by line; gray pages through a 256-entry
// table translated once per page; indexed pages through their palette, lines
// untouched. The library ships no engine: without one attached the stage refuses every
// page with 1065 "ICC Filter: CreateColorTransform failed".

#include <cstdint>
#include <memory>

#include "filters/filter_stage.h"

namespace QX {

struct FilterIccOptions {
  char firstProfilePath[4096] = {};   // zero-terminated
  char secondProfilePath[4096] = {};  // zero-terminated
  std::int32_t intent = 0;
  std::int32_t quality = 2;
};

// A colour-transform engine. Which profile is the source and which the destination,
// and what intent and quality mean, is the engine's.
class IIccTransform {
 public:
  virtual ~IIccTransform() = default;
  // Releases the profiles and transform of the last page; harmless when none is open.
  virtual void Close() = 0;
  // Opens both profiles and builds the transform: 0 or a composite filter code
  // (1054-1059, 1065).
  virtual std::int32_t Initialize(const FilterIccOptions& options) = 0;
  // Converts `count` RGB triplets in place: 0 or a composite filter code.
  virtual std::int32_t Translate(std::uint8_t* rgb, std::int32_t count) = 0;
};

class CFilterIcc : public CFilter {
 public:
  FilterIccOptions options;

  CFilterIcc() = default;
  ~CFilterIcc() override;

  // Attaches the engine (owned); null detaches it.
  void SetTransform(std::unique_ptr<IIccTransform> transform);

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  // The next receiver's buffer; the line is translated there.
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  std::int32_t BuildGrayTable();
  std::int32_t TranslatePalette();
  void CloseTransform();

  ImageTransferHeader m_header;
  ImageTransferHeader m_outHeader;
  std::unique_ptr<IIccTransform> m_transform;
  std::int32_t m_iLineBytes = 0;
  unsigned char* m_pLine = nullptr;
  std::uint8_t m_grayTable[256] = {};
  bool m_bPagePassedOn = false;
};

}  // namespace QX
