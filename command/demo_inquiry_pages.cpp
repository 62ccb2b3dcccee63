/*
 * Builds the byte images of the simulated scanner's inquiry pages and copies them out to callers.
 * A layout table drives the work: Fill clears the page, asks the setup reader for each number,
 * using the table value or one computed from the image as the default, and packs the results at
 * their offsets. The C1 and C3 setups run Fill first, because they then read values back out of
 * the finished bytes. Until a setup has run, a page reads as zeros.
 */
#include "command/demo_inquiry_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/port_functions.h"

namespace nsTAVI {

std::uint32_t DemoImageUnits(std::int32_t pixels, std::int32_t resolution) {
  if (resolution <= 0 || pixels <= 0) return 0;
  // The product needs 64 bits, since 32 would overflow above about 3.5 million pixels. For
  // example, 2400 pixels at 300 give 2400 * 1200 / 300 = 9600.
  const std::uint64_t units = static_cast<std::uint64_t>(pixels) * 1200u / static_cast<std::uint64_t>(resolution);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, 0xFFFFFFFFu));
}

int CDemoPageBytes::Read(std::uint8_t* buffer, int length) const {
  // A null buffer or a negative length copies nothing and returns 0.
  const int n = buffer != nullptr ? std::clamp(length, 0, Size()) : 0;
  if (n > 0) std::memcpy(buffer, m_bytes.data(), static_cast<std::size_t>(n));
  return n;
}

std::int32_t CDemoPageBytes::Lookup(const CDemoSetupReader& reader, const DemoNumberField& field,
                                    const QX::FilePageInfo* image) const {
  std::int32_t value = field.value;
  if (image != nullptr && field.from == DemoDefault::kImageWidthUnits) {
    value = static_cast<std::int32_t>(DemoImageUnits(image->width, image->resolution));
  } else if (image != nullptr && field.from == DemoDefault::kImageLengthUnits) {
    value = static_cast<std::int32_t>(DemoImageUnits(image->length, image->resolution));
  }
  // The image only replaces the default, so a value in the setup still wins over the geometry.
  return reader.GetInteger(m_pLayout->section, field.key, value);
}

void CDemoPageBytes::Fill(const CDemoSetupReader& reader, const QX::FilePageInfo* image) {
  // Clearing must come first: kLow4 and kBit merge into the byte already there, so bits from an
  // earlier setup would otherwise survive.
  std::fill(m_bytes.begin(), m_bytes.end(), 0);
  std::uint8_t* page = m_bytes.data();
  const DemoPageLayout& layout = *m_pLayout;
  if (layout.vendorHeader) {
    page[0] = static_cast<std::uint8_t>(reader.GetInteger(layout.section, "DeviceType", 6));
    page[1] = static_cast<std::uint8_t>(reader.GetInteger(layout.section, "PageCode", layout.pageCode));
    page[2] = 0;
    page[3] = static_cast<std::uint8_t>(reader.GetInteger(layout.section, "AdditionalLength", layout.additionalLength));
  }
  for (const DemoNumberField& field : layout.numbers) {
    const auto v = static_cast<std::uint32_t>(Lookup(reader, field, image));
    std::uint8_t* at = page + field.offset;
    switch (field.kind) {
      case DemoFieldKind::kByte: *at = static_cast<std::uint8_t>(v); break;
      case DemoFieldKind::kLow4: *at = static_cast<std::uint8_t>((*at & 0xF0) | (v & 0x0F)); break;
      case DemoFieldKind::kBit: *at = static_cast<std::uint8_t>(*at | ((v & 1u) << field.bit)); break;
      case DemoFieldKind::kBe16: QX::PutBe16(at, static_cast<std::uint16_t>(v)); break;
      case DemoFieldKind::kBe32: QX::PutBe32(at, v); break;
      case DemoFieldKind::kBe32Low8: QX::PutBe32(at, v & 0xFFu); break;
    }
  }
  for (const DemoTextField& field : layout.texts) {
    // A text longer than its field is refused by the copy and leaves the field zero.
    (void)GetCHAR(reader.GetString(layout.section, field.key, field.value),
                  reinterpret_cast<char*>(page + field.offset), field.size);
  }
}

void CDemoInquiryPageC1::Setup(const CDemoSetupReader& reader, const QX::FilePageInfo& image) {
  Fill(reader, &image);
  const std::uint8_t* page = m_bytes.data();
  // Taken from the packed bytes rather than the reader, so the getters agree with what the page
  // reports after narrowing.
  m_cameras = page[19];
  m_maxScanWidth = QX::GetBe32(page + 28);
  m_minScanWidth = QX::GetBe32(page + 61);
  m_lensCorrection = static_cast<std::uint8_t>(reader.GetInteger(m_pLayout->section, "LensCorrectionFunctionSupport", 1));
}

void CDemoInquiryPageC1::SetLensCorrection(std::uint8_t value) {
  m_lensCorrection = value;
  // The page carries only bit 0, while the member keeps the whole value: 2 is stored as 2 but
  // reported as 0.
  m_bytes[86] = value & 1u;
}

void CDemoInquiryPageC3::Setup(const CDemoSetupReader& reader) {
  Fill(reader, nullptr);
  static constexpr std::int32_t kDefaults[10] = {100, 200, 300, 400, 600, 1200, 9600, 0, 0, 0};
  const std::uint32_t count = QX::GetBe32(m_bytes.data() + 4);
  // The comparison is unsigned, so a negative count reads as a huge one and is capped too. With a
  // count of 7, bytes 12 to 39 are written and later slots stay zero.
  const int entries = static_cast<int>(std::min<std::uint32_t>(count, kMaxResolutions));
  for (int i = 0; i < entries; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "Resolution%i", i);
    const std::int32_t value = reader.GetInteger(m_pLayout->section, key, i < 10 ? kDefaults[i] : 0);
    QX::PutBe32(m_bytes.data() + 12 + 4 * i, static_cast<std::uint32_t>(value));
  }
}

}  // namespace nsTAVI
