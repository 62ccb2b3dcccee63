// The inquiry data the simulated scanner answers with: the standard inquiry data and the
// vendor pages 0x00 and 0xC0 to 0xC4, in the layouts the inquiry parsing reads. Each page
// is filled from the setup reader (one section per page, one key per field, each with a
// compiled default) at every preparation of the simulated scanner; the defaults describe a
// six-camera colour scanner whose scan width and length are those of the demo image.
#pragma once

#include <cstdint>
#include <vector>

#include "command/demo_setup_reader.h"
#include "formats/file_reader.h"

namespace nsTAVI {

// How a numeric setting becomes page bytes.
enum class DemoFieldKind : std::uint8_t {
  kByte,       // low 8 bits
  kLow4,       // low 4 bits into bits 0-3 of the byte
  kBit,        // bit 0 of the value into bit `bit` of the byte
  kBe16,
  kBe32,
  kBe32Low8,   // the low 8 bits, as a big-endian 32-bit number
};

// Where a default comes from: the table, or the demo image's geometry.
enum class DemoDefault : std::uint8_t { kFixed, kImageWidthUnits, kImageLengthUnits };

struct DemoNumberField {
  std::uint16_t offset;
  DemoFieldKind kind;
  const char* key;
  std::int32_t value;
  DemoDefault from = DemoDefault::kFixed;
  std::uint8_t bit = 0;
};

struct DemoTextField {
  std::uint16_t offset;
  std::uint8_t size;
  const char* key;
  const char* value;
};

struct DemoPageLayout {
  const char* section;
  std::uint8_t pageCode;           // 0 for the standard inquiry data, which has no page header
  bool vendorHeader;               // bytes 0-3: device type, page code, 0, additional length
  std::uint16_t size;              // bytes held
  std::uint8_t additionalLength;
  std::vector<DemoNumberField> numbers;
  std::vector<DemoTextField> texts;
};

// The compiled layouts and defaults of the seven pages.
const DemoPageLayout& DemoStandardInquiryLayout();
const DemoPageLayout& DemoPage00Layout();
const DemoPageLayout& DemoPageC0Layout();
const DemoPageLayout& DemoPageC1Layout();
const DemoPageLayout& DemoPageC2Layout();
const DemoPageLayout& DemoPageC3Layout();
const DemoPageLayout& DemoPageC4Layout();

// The bytes of one page and their copy to a caller.
class CDemoPageBytes {
 public:
  explicit CDemoPageBytes(const DemoPageLayout& layout) : m_pLayout(&layout), m_bytes(layout.size, 0) {}

  // Copies min(length, size) bytes; the rest of the buffer is not touched.
  int Read(std::uint8_t* buffer, int length) const;
  int Size() const { return static_cast<int>(m_bytes.size()); }
  const std::uint8_t* Bytes() const { return m_bytes.data(); }

 protected:
  // Zero-fills the page, then writes every field of the layout.
  void Fill(const CDemoSetupReader& reader, const QX::FilePageInfo* image);
  std::int32_t Lookup(const CDemoSetupReader& reader, const DemoNumberField& field, const QX::FilePageInfo* image) const;

  const DemoPageLayout* m_pLayout;
  std::vector<std::uint8_t> m_bytes;
};

// A page whose every field comes from its layout (the standard inquiry data, 0x00, 0xC0,
// 0xC2 and 0xC4).
class CDemoFixedPage : public CDemoPageBytes {
 public:
  explicit CDemoFixedPage(const DemoPageLayout& layout) : CDemoPageBytes(layout) {}
  void Setup(const CDemoSetupReader& reader) { Fill(reader, nullptr); }
};

class CDemoInquiryPageC1 : public CDemoPageBytes {
 public:
  CDemoInquiryPageC1() : CDemoPageBytes(DemoPageC1Layout()) {}
  // The image geometry gives the defaults of the scan width and length fields.
  void Setup(const CDemoSetupReader& reader, const QX::FilePageInfo& image);
  void SetLensCorrection(std::uint8_t value);

  std::uint8_t NumberOfCameras() const { return m_cameras; }
  std::uint32_t MaxScanWidth() const { return m_maxScanWidth; }
  std::uint32_t MinScanWidth() const { return m_minScanWidth; }
  std::uint8_t LensCorrection() const { return m_lensCorrection; }

 private:
  std::uint8_t m_cameras = 0;
  std::uint32_t m_maxScanWidth = 0;
  std::uint32_t m_minScanWidth = 0;
  std::uint8_t m_lensCorrection = 0;
};

class CDemoInquiryPageC3 : public CDemoPageBytes {
 public:
  // The page holds twenty resolutions; a larger count fills only those.
  static constexpr int kMaxResolutions = 20;
  CDemoInquiryPageC3() : CDemoPageBytes(DemoPageC3Layout()) {}
  void Setup(const CDemoSetupReader& reader);
};

// Length of the demo image in 1/1200 inch, and its width: pixels or lines × 1200 /
// resolution; 0 when the resolution is not positive.
std::uint32_t DemoImageUnits(std::int32_t pixels, std::int32_t resolution);

}  // namespace nsTAVI
