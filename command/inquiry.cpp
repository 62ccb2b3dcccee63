/*
 * Turns a scanner's inquiry answers into named attributes with fixed ids, kept in the store that
 * m_scanner hands out. A full reading stores the identity and some defaults, checks the standard
 * inquiry data, then walks the scanner's page list and passes each answer to a parser chosen by
 * its byte 1. A basic reading asks for two fixed pages instead. The store is the shared state: a
 * later page replaces values an earlier one wrote under the same id, and some parsers read
 * attributes back, so the order of pages and of statements matters. A store can also be dumped as
 * text.
 */
#include "command/inquiry.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "runtime/byte_order.h"

namespace nsTAVI {

namespace {

using Page = std::array<std::uint8_t, CInquiry::kBufferSize>;

// Offsets are not checked here, so a caller must keep at + 3 inside the page buffer.
std::uint32_t Be32(const std::uint8_t* p, int at) { return QX::GetBe32(p + at); }
std::uint32_t Be16(const std::uint8_t* p, int at) { return QX::GetBe16(p + at); }
// Keeps the bit pattern, so a field with its top bit set becomes negative: 0xFFFFFFFE is stored as
// -2.
std::int32_t S32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// A macro, because the prefix is joined to each name by literal concatenation at compile time,
// which a constant could not do.
#define P "ormScannerProp_"

}  // namespace

void CInquiry::Num(AttributeIdType id, const char* name, std::int32_t value) const {
  m_scanner->Attributes().AddAttribute(name, static_cast<int>(value), id, 0, 0);
}

// Copies exactly length bytes, including padding and zero bytes, so the stored size depends on the
// field and not on its text: a 4-byte field holding "A1" and two zeros stays 4 characters long.
void CInquiry::Str(AttributeIdType id, const char* name, const std::uint8_t* bytes,
                   int length) const {
  m_scanner->Attributes().AddAttribute(
      name, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
      id, 0, 0);
}

// Lets a parser use a value stored earlier, by itself or by another page. An absent id throws a
// const char*, which a handler for std::exception does not catch.
std::int32_t CInquiry::GetNumericalAttribute(AttributeIdType id) const {
  int v = 0;
  if (!m_scanner->Attributes().GetValue(id, v)) throw kBadAttributeId;
  return v;
}

void CInquiry::StoreIdentity() const {
  const int handle = m_scanner->GetHandle();
  // Handle 0 marks a scanner that is not real, yet it is stored as handle 1; handle 3 gives 1 and
  // 3.
  Num(0x00, P "naIsRealScanner", handle == 0 ? 0 : 1);
  Num(0x01, P "naScannerHandle", handle == 0 ? 1 : handle);
}

// Returns the first non-zero result code of the standard inquiry or of a listed page, and 0
// otherwise. What was stored before a failure stays in the store, and a parser's kBadAttributeId
// passes through to the caller.
int CInquiry::GetAttributes() const {
  StoreIdentity();
  // Defaults for scanners that send no matching page. They must be stored before the walk, because
  // the auto-configuration, device and display parsers replace them under the same ids.
  Num(0x19, P "naMinSharpenSoften", -1);
  Num(0x1A, P "naMaxSharpenSoften", 1);
  Num(0x81, P "naDeviceInfoAvailable", 0);
  Num(0x84, P "naDisplayInfoAvailable", 0);
  Page inquiry{};
  if (int r = m_scanner->Inquiry(inquiry.data(), kBufferSize); r != 0) return r;
  // 0x1F says that 31 bytes follow byte 4, which makes the 36-byte standard answer. Another length
  // ends the reading as a success with just the identity and defaults stored; the buffer starts
  // zeroed, so an answer too short to reach byte 4 ends here too.
  if (inquiry[4] != 0x1F) return 0;
  return ParseInquiryPages(inquiry.data());
}

// The short reading: same identity and length check as the full one, but no defaults and no page
// list.
int CInquiry::GetBasicAttributes() const {
  StoreIdentity();
  Page inquiry{};
  if (int r = m_scanner->Inquiry(inquiry.data(), kBufferSize); r != 0) return r;
  if (inquiry[4] != 0x1F) return 0;
  return ParseBasicInquiryPages(inquiry.data());
}

// Takes fixed fields of the standard inquiry data. The vendor and firmware values are provisional:
// the device page replaces both with longer fields, and the revision and boot pages replace the
// firmware revision.
void CInquiry::SetBasicProductInfo(const std::uint8_t* inquiry) const {
  Str(0x92, P "saVendorId", inquiry + 8, 8);
  Num(0x02, P "naHardwareConnectionType", m_scanner->GetHardwareType());
  Str(0x96, P "saFirmwareRevision", inquiry + 32, 4);
}

int CInquiry::ParseInquiryPages(const std::uint8_t* inquiry) const {
  SetBasicProductInfo(inquiry);
  // Byte 4 of the list holds the list page's own code, 0x00, so the walk starts at byte 5;
  // starting at 4 would end it at once.
  Page list{};
  Page page{};
  (void)m_scanner->InquiryPage(list.data(), kBufferSize, 0x00);  // a failure leaves the list empty
  // The list ends at a zero byte or, when the scanner sent none, at the end of the buffer.
  for (int i = 5; i < kBufferSize && list[i] != 0; ++i) {
    // A page may fill less than the buffer. Clearing it first makes fields past its end read as
    // zero instead of as the tail of the previous page.
    page.fill(0);
    // The first failing page ends the walk, so the codes after it are not requested.
    if (int r = m_scanner->InquiryPage(page.data(), kBufferSize, list[i]); r != 0) return r;
    ParsePage(page.data());
  }
  return 0;
}

// Calls the two parsers directly, so byte 1 of the answers plays no part. If the second page
// fails, the revision attributes are already stored.
int CInquiry::ParseBasicInquiryPages(const std::uint8_t* inquiry) const {
  SetBasicProductInfo(inquiry);
  Page page{};
  if (int r = m_scanner->InquiryPage(page.data(), kBufferSize, 0xC0); r != 0) return r;
  ParseRevisionPage(page.data());
  page.fill(0);
  if (int r = m_scanner->InquiryPage(page.data(), kBufferSize, 0xC1); r != 0) return r;
  ParseAutoConfigPage(page.data());
  return 0;
}

void CInquiry::ParsePage(const std::uint8_t* page) const {
  // The code in the answer decides, not the code that was requested: a request for 0xC2 answered
  // with 0xC4 in byte 1 is read as a colour page.
  switch (page[1]) {
    case 0xC0: ParseRevisionPage(page); break;
    case 0xC1: ParseAutoConfigPage(page); break;
    case 0xC2: ParseVarResolutionPage(page); break;
    case 0xC3: ParseFixedResolutionPage(page); break;
    case 0xC4: ParseColorPage(page); break;
    case 0xC5: parseCameraPositionPage(page); break;
    case 0xC6: parseCalibrationSupportPage(page); break;
    case 0xC7: parseDeviceInformationPage(page); break;
    case 0xC8: parseDisplayInformationPage(page); break;
    case 0xFF: parseBootProgramPage(page); break;
    default: break;
  }
}

void CInquiry::ParseFixedResolutionPage(const std::uint8_t* page) const {
  // The count comes from the device: the walk never leaves the page buffer, and a count
  // with bit 31 set is as unbounded as any other large count.
  const std::uint32_t count = Be32(page, 4);
  // Built aside and moved in at the end, so the scanner's former list is replaced even when no
  // entry is accepted.
  std::vector<std::int32_t> list;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < count && i < static_cast<std::uint32_t>(kMaxFixedResolutions);
       ++i) {
    const std::uint32_t entry = Be32(page, 12 + 4 * static_cast<int>(i));
    // Entries must rise strictly, and the first must be above zero. 100, 200, 200, 400 keeps 100
    // and 200 and drops the rest. The comparison is unsigned, before the conversion to signed.
    if (entry <= previous) break;
    list.push_back(S32(entry));
    previous = entry;
  }
  m_scanner->FixedResolutions() = std::move(list);
}

// The revision record shared by the revision and boot program pages: identical up to byte 67,
// then the FPGA stamps and the firmware release with its download stamps, each a revision,
// a date and a time, at offsets that differ between the two pages.
void CInquiry::StoreRevisionRecord(const std::uint8_t* page, int fpgaAt, int releaseAt) const {
  Str(0x93, P "saBootCodeRevision", page + 4, 4);
  Str(0x94, P "saBootCodeDateStamp", page + 8, 12);
  Str(0x95, P "saBootCodeTimeStamp", page + 20, 8);
  Str(0x96, P "saFirmwareRevision", page + 28, 4);
  Str(0x97, P "saHardwareRevision", page + 32, 4);
  Str(0x98, P "saFirmwareDateStamp", page + 36, 12);
  Str(0x99, P "saFirmwareTimeStamp", page + 48, 8);
  // Each stamp group takes 4 + 12 + 8 = 24 bytes. With fpgaAt 72 the revision is at 72-75, the
  // date at 76-87 and the time at 88-95.
  Str(0x9A, P "saFPGARevision", page + fpgaAt, 4);
  Str(0x9B, P "saFPGADateStamp", page + fpgaAt + 4, 12);
  Str(0x9C, P "saFPGATimeStamp", page + fpgaAt + 16, 8);
  Str(0x9D, P "saFirmwareRelease", page + releaseAt, 4);
  Str(0x9E, P "saFirmwareDownloadDate", page + releaseAt + 4, 12);
  Str(0x9F, P "saFirmwareDownloadTime", page + releaseAt + 16, 8);
  // The checksum is kept as a bit pattern and may come out negative.
  Num(0x03, P "naCRC32Checksum", S32(Be32(page, 56)));
  Num(0x04, P "naGeneration", S32(Be32(page, 60)));
  // Only the low three bits count: 0xFD gives 5.
  Num(0x05, P "naScsiSwitch", page[64] & 0x07);
  Num(0x06, P "naKeyboardSwitch", page[65]);
  Num(0x07, P "naHardwareVariantSwitch", page[66]);
  Num(0x08, P "naHardwareRevisionSwitch", page[67]);
}

// Byte 3 is the page length, counted after the 4-byte header. The optional fields are chosen by
// it; the shared record and the smart-card type are read regardless.
void CInquiry::ParseRevisionPage(const std::uint8_t* page) const {
  const int n = page[3];
  StoreRevisionRecord(page, 72, 101);
  Num(0x09, P "naSmartCardScannerType", S32(Be32(page, 125)));
  // A length of 137 puts the last byte at 140, just covering the serial number at 129-140. Shorter
  // pages store twelve spaces, so the attribute exists with the same size either way.
  if (n > 136) {
    Str(0xA0, P "saSerialNumber", page + 129, 12);
  } else {
    m_scanner->Attributes().AddAttribute(P "saSerialNumber", std::string(12, ' '), 0xA0, 0, 0);
  }
  // Shorter pages leave these two attributes untouched, with no default stored.
  if (n > 140) {
    Str(0xA1, P "saCameraBoardType", page + 141, 4);
    Num(0x0A, P "naCCDColorScheme", page[145]);
  }
  Num(0x4F, P "naSRGBSupport", 1);
  Num(0x4E, P "naNTSCSupport", 0);
  if (n > 173) {
    Str(0xA2, P "saIccFileTemplate", page + 159, 20);
  } else if (n > 140) {
    // Derives the template from the camera board type stored a few lines above, which this length
    // guarantees. The result is the text before the first zero byte, padded with zeros to 20
    // characters.
    std::string board;
    m_scanner->Attributes().GetValue(static_cast<AttributeIdType>(0xA1), board);
    std::string tmpl(20, '\0');
    // A board type with no zero byte makes find return npos, which is capped at 20. The replace
    // then swaps all 20 zeros for the 4 characters of the type, and the resize restores the full
    // size.
    const std::size_t len = std::min<std::size_t>(board.find('\0'), 20);
    tmpl.replace(0, len, board.substr(0, len));
    tmpl.resize(20, '\0');
    m_scanner->Attributes().AddAttribute(P "saIccFileTemplate", tmpl, 0xA2, 0, 0);
  } else {
    m_scanner->Attributes().AddAttribute(P "saIccFileTemplate", std::string("XXXX"), 0xA2, 0, 0);
  }
  // Lengths of 181 and 192 are the first that reach bytes 184 and 195; below them the value is 0.
  Num(0x0B, P "naZelvaSupport", n > 180 ? page[184] : 0);
  Num(0x0C, P "naSoftwareOption", n > 191 ? page[195] : 0);
}

void CInquiry::ParseAutoConfigPage(const std::uint8_t* page) const {
  const int n = page[3];
  Num(0x0D, P "naType", S32(Be32(page, 4)));
  Num(0x0E, P "naColorSupport", page[8]);
  Num(0x0F, P "naLoadPosition", page[11]);
  Num(0x10, P "naVariableDpiSupport", page[12]);
  Num(0x11, P "naIndependentDpiSupport", page[13]);
  Num(0x12, P "naNumberOfCameras", S32(Be32(page, 16)));
  Num(0x13, P "naNumberOfGrayLevels", S32(Be32(page, 20)));
  Num(0x14, P "naBufferSize", S32(Be32(page, 24)));
  Num(0x15, P "naMaxScanWidth", S32(Be32(page, 28)));
  // Zero is stored as the largest signed value, so it acts as no limit; bytes 00 01 00 00 give
  // 65536.
  const std::uint32_t maxLength = Be32(page, 118);
  Num(0x16, P "naMaxScanLength", maxLength == 0 ? 0x7FFFFFFF : S32(maxLength));
  Num(0x17, P "naLineDelay", S32(Be32(page, 44)));
  Num(0x18, P "naThresholdModeSupport", S32(Be32(page, 51)));
  // The lower bound is a signed byte and the upper one unsigned: 0xFE reads as -2 here and as 254
  // below.
  Num(0x19, P "naMinSharpenSoften", static_cast<std::int8_t>(page[55]));
  Num(0x1A, P "naMaxSharpenSoften", page[56]);
  Num(0x1B, P "naMaxDataRate", S32(Be32(page, 57)));
  Num(0x1C, P "naMinScanWidth", S32(Be32(page, 61)));
  Num(0x1D, P "naMinSetWindowParamSize", page[65]);
  Num(0x1E, P "naMaxSetWindowParamSize", page[66]);
  Num(0x1F, P "naMaxReadStatusLength", page[67]);
  Num(0x20, P "naCalibrationSupport", page[68]);
  Num(0x21, P "naAutoBufferThreshold", page[69]);
  Num(0x22, P "naAutoCameraAlignment", page[70]);
  Num(0x23, P "naOscilloscopeMode", page[71]);
  Num(0x24, P "naInterpolation", page[72]);
  Num(0x25, P "naPhysicalScanWidth", S32(Be32(page, 73)));
  Num(0x26, P "naGammaSlopeLimitMethod", page[77]);
  Num(0x27, P "naGammaSlopeLimit", S32(Be32(page, 78)));
  Num(0x28, P "naPaperHandling", page[82]);
  // Reads back the colour support stored above, so it must come after that line. For a scanner
  // with colour support nothing is written, and an older value under 0x29 stays.
  if (GetNumericalAttribute(0x0E) == 0) Num(0x29, P "naCanUpgradeToColor", page[85]);
  Num(0x2A, P "naLensCorrection", page[86]);
  Num(0x2B, P "naIsGraytoneMatchSupported", page[87]);
  // Flags masked out of a byte keep their bit position, so a set flag may be 2, 4 or 8 rather than
  // 1. Test them for non-zero.
  Num(0x2C, P "naIsDataRateSupported", page[93] & 0x01);
  Num(0x2D, P "naIsGranularitySupported", page[93] & 0x02);
  Num(0x2E, P "naMaxInterfaceDataRate", S32(Be32(page, 96)));
  Num(0x2F, P "naDataRateGranularity", S32(Be32(page, 100)));
  Num(0x31, P "naNumHardwareExposures", page[104]);
  Num(0x32, P "naNumSoftwareExposures", page[105]);
  Num(0x3C, P "naIsHighQualitySupported", (page[104] > 1 || page[105] > 1) ? 1 : 0);
  // The word at 106-109 needs a length of at least 106. A value of 0x0A gives 2 for the originals
  // and 8 for the filter, with 0 for the other two.
  const std::uint32_t consumables = n > 105 ? Be32(page, 106) : 0;
  Num(0x33, P "naConsumableGlassPlateSupport", S32(consumables & 0x01));
  Num(0x34, P "naConsumableOriginalSupport", S32(consumables & 0x02));
  Num(0x35, P "naConsumableLampSupport", S32(consumables & 0x04));
  Num(0x36, P "naConsumableFilterSupport", S32(consumables & 0x08));
  Num(0x38, P "naEnergiStarSupport", page[114] & 0x01);
  Num(0x39, P "naAutoPowerDownSupport", page[114] & 0x02);
  Num(0x37, P "naIsNoFlashPaperAdjustSupported", page[115]);
  Num(0x3A, P "naIsCustomStitchingSupported", page[122]);
  Num(0x3B, P "naIsFastBatchModeSupported", page[123] & 0x01);
  Num(0x3D, P "naIsSoftwareScanner", page[124] != 0 ? 1 : 0);
  // 255 stands for a family that was not reported. The display page parser reads this attribute
  // and treats 255 as a case of its own.
  Num(0x3E, P "naScannerFamily", n > 124 ? page[128] : 255);
  Num(0x3F, P "naGrayscaleBitModes", page[133]);
  Num(0x40, P "naColorBitModes", page[134]);
  const int mask = page[125];
  static const int kDefaultResolutions[8] = {300, 600, 1200, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, P "naSupportedResolution%d", i);
    int value = 0;
    // Bit i of the mask enables slot i. Long pages carry the values themselves, shorter ones use
    // the table: mask 0x05 on a short page gives 300, 0, 1200 and then zeros. Disabled slots are
    // stored as 0, so all eight ids exist afterwards.
    if ((mask >> i) & 1) value = n > 146 ? static_cast<int>(Be16(page, 135 + 2 * i)) : kDefaultResolutions[i];
    Num(0x41 + i, name, value);
  }
  // The 32-bit feature word is used when the page reaches it, otherwise the single byte 126,
  // otherwise none. The speed control bit 0x400 does not fit in a byte, so it reads 0 without the
  // long word.
  const std::uint32_t features = n > 156 ? Be32(page, 157) : n > 122 ? page[126] : 0u;
  Num(0x49, P "naSupportsBraille", S32(features & 0x80));
  Num(0x4A, P "naSupportsSpeedControl", S32(features & 0x400));
  // Stored inverted: byte value 1 gives 254, and a page too short for byte 162 gives 255.
  Num(0x4B, P "naPaperOffsetSupported", n > 158 ? 255 - page[162] : 0xFF);
  Num(0x4C, P "naWakeUpSupported", page[166]);
  Num(0x4D, P "naManualLoadSupported", page[167]);
}

void CInquiry::ParseVarResolutionPage(const std::uint8_t* page) const {
  Num(0x50, P "naPhysicalDpiX", S32(Be32(page, 4)));
  Num(0x51, P "naMinDpiX", S32(Be32(page, 8)));
  Num(0x52, P "naMaxDpiX", S32(Be32(page, 12)));
  Num(0x53, P "naIncrementDpiX", S32(Be32(page, 16)));
  Num(0x54, P "naPhysicalDpiY", S32(Be32(page, 20)));
  Num(0x55, P "naMinDpiY", S32(Be32(page, 24)));
  Num(0x56, P "naMaxDpiY", S32(Be32(page, 28)));
  Num(0x57, P "naIncrementDpiY", S32(Be32(page, 32)));
  Num(0x58, P "naThresholdModesWithLimitedDPI", S32(Be32(page, 36)));
  Num(0x59, P "naLimitedMinDpiX", S32(Be32(page, 40)));
  // The page orders these limits by axis, while the ids put both minimums first, hence 0x5B before
  // 0x5A.
  Num(0x5B, P "naLimitedMaxDpiX", S32(Be32(page, 44)));
  Num(0x5A, P "naLimitedMinDpiY", S32(Be32(page, 48)));
  Num(0x5C, P "naLimitedMaxDpiY", S32(Be32(page, 52)));
  Num(0x5D, P "naMaxDpiScaled", S32(Be32(page, 56)));
}

void CInquiry::ParseColorPage(const std::uint8_t* page) const {
  const int n = page[3];
  Num(0x5E, P "naRGBSupport", page[4]);
  Num(0x60, P "na4BitIndexedSupport", page[6]);
  Num(0x61, P "na8BitIndexedSupport", page[7]);
  Num(0x62, P "naCMYSupport", page[8]);
  Num(0x65, P "naBWFastSupport", page[11]);
  Num(0x66, P "naColorSpaceConverterSupport", page[12]);
  Num(0x67, P "naSizeOfLUT", S32(Be32(page, 32)));
  Num(0x68, P "naSizeOfGammaTable", S32(Be32(page, 36)));
  Num(0x69, P "naSizeOfIndexTable", S32(Be32(page, 40)));
  // Bytes 77 and 78 are the last ones of pages with lengths 74 and 75, so each has its own
  // threshold.
  Num(0x6A, P "naRaw16BitsFileSupport", n > 73 ? page[77] : 0);
  Num(0x6B, P "naMultipleColorSpaceSupport", n > 74 ? page[78] : 0);
}

void CInquiry::parseCameraPositionPage(const std::uint8_t* page) const {
  // Replaces the camera count of the auto-configuration page when this page comes later.
  Num(0x12, P "naNumberOfCameras", S32(Be32(page, 4)));
  const std::int32_t count = GetNumericalAttribute(0x12);
  static const char* const kNames[4] = {P "naCenterPositionOfCameraA", P "naCenterPositionOfCameraB",
                                        P "naCenterPositionOfCameraC", P "naCenterPositionOfCameraD"};
  // The count is signed and comes from the page. A negative one stores no positions, and a count
  // of 6 stores four although the count attribute keeps 6.
  for (int i = 0; i < 4 && i < count; ++i) Num(0x6C + i, kNames[i], S32(Be32(page, 8 + 4 * i)));
}

void CInquiry::parseCalibrationSupportPage(const std::uint8_t* page) const {
  Num(0x20, P "naCalibrationSupport", page[4]);
  Num(0x70, P "naCommonBasicCalibration", page[5]);
  Num(0x71, P "naPixelBasicCalibration", page[6]);
  Num(0x72, P "naColorCalibration", page[7]);
  Num(0x73, P "naWhiteReferenceBitsRGB", page[8]);
  Num(0x74, P "naBlackReferenceBitsRGB", page[9]);
  Num(0x75, P "naWhiteBackgroundBitsRGB", page[10]);
  Num(0x76, P "naWhiteReferenceBitsGraytone", page[11]);
  Num(0x77, P "naBlackReferenceBitsGraytone", page[12]);
  Num(0x78, P "naWhiteBackgroundBitsGraytone", page[13]);
  static const char* const kNames[4] = {P "naRealPixelsOfCameraA", P "naRealPixelsOfCameraB",
                                        P "naRealPixelsOfCameraC", P "naRealPixelsOfCameraD"};
  // The four 2-byte slots at 15-22 have fixed places, so the fields from byte 23 on do not move
  // with the camera count.
  const int cameras = page[14];
  for (int i = 0; i < 4 && i < cameras; ++i)
    Num(0x79 + i, kNames[i], static_cast<std::int32_t>(Be16(page, 15 + 2 * i)));
  Num(0x7D, P "naPhysicalScanWidthC6", S32(Be32(page, 23)));
  Num(0x7E, P "naDefaultNTSCWhitepoint", static_cast<std::int32_t>(Be16(page, 27)));
  Num(0x7F, P "naDefaultSRGBWhitepoint", static_cast<std::int32_t>(Be16(page, 29)));
}

void CInquiry::parseDeviceInformationPage(const std::uint8_t* page) const {
  // These longer fields take over ids that the standard inquiry or the revision page may have
  // filled, so the string sizes change with them: the vendor id grows from 8 to 32 characters.
  Str(0x92, P "saVendorId", page + 118, 32);
  Str(0x9D, P "saFirmwareRelease", page + 60, 40);
  Str(0x96, P "saFirmwareRevision", page + 4, 8);
  Str(0x80, P "saIpAddress", page + 14, 16);
  Num(0x81, P "naDeviceInfoAvailable", 1);
  // Big-endian, so both flags sit in byte 248; 0x0100 sets neither.
  const std::uint32_t features = Be16(page, 247);
  Num(0x82, P "naDeviceFeatureTime", S32(features & 0x0001));
  Num(0x83, P "naDeviceFeatureStorage", S32(features & 0x0002));
}

void CInquiry::parseDisplayInformationPage(const std::uint8_t* page) const {
  Num(0x85, P "naDisplayBBP", page[6]);
  Num(0x88, P "naDisplayLineWidth", static_cast<std::int32_t>(Be16(page, 13)));
  Num(0x89, P "naDisplayLineHeight", static_cast<std::int32_t>(Be16(page, 15)));
  Num(0x8D, P "naDisplayKeyMask", S32(Be32(page, 21)));
  Num(0x8E, P "naDisplaySensorMask", S32(Be32(page, 25)));
  Num(0x8F, P "naDisplayLedMask", S32(Be32(page, 29)));
  // Stored before the family lookup, so it stays 1 even if that lookup throws.
  Num(0x84, P "naDisplayInfoAvailable", 1);
  // Needs the auto-configuration page to have been parsed earlier; without a stored family this
  // throws kBadAttributeId and the application keys are not written.
  const std::int32_t family = GetNumericalAttribute(0x3E);
  if (family == 255) {
    Num(0x8A, P "naApplicationKey1", 0x21);
    Num(0x8B, P "naApplicationKey2", 0x22);
    Num(0x8C, P "naApplicationKey3", 0x23);
  } else if (family == 5 || family == 7 || family == 8 || family == 9) {
    Num(0x8C, P "naApplicationKey3", page[18]);
    Num(0x8B, P "naApplicationKey2", page[19]);
    Num(0x8A, P "naApplicationKey1", page[20]);
  } else {
    Num(0x8A, P "naApplicationKey1", page[18]);
    Num(0x8B, P "naApplicationKey2", page[19]);
    Num(0x8C, P "naApplicationKey3", page[20]);
  }
  Num(0x90, P "naApplicationKey4", family == 255 ? 0 : page[33]);
}

void CInquiry::parseBootProgramPage(const std::uint8_t* page) const {
  // The FPGA stamps at 68-91 and the release stamps at 92-115 leave the flash size to follow at
  // 116.
  StoreRevisionRecord(page, 68, 92);
  Num(0x91, P "naSizeOfProgrammableFLASH", S32(Be32(page, 116)));
}

#undef P

std::string DumpAttributes(const CScannerAttributes& store) {
  std::string out;
  // A null name starts the iteration and passing the previous name moves on, so the store must not
  // change during the loop.
  for (const char* n = store.IterateNumericalAttributeNames(nullptr); n != nullptr;
       n = store.IterateNumericalAttributeNames(n)) {
    int v = 0;
    store.GetValue(std::string(n), v);
    out += std::string(n) + "=" + std::to_string(v) + "\n";
  }
  for (const char* n = store.IterateStringAttributeNames(nullptr); n != nullptr;
       n = store.IterateStringAttributeNames(n)) {
    std::string v;
    store.GetValue(std::string(n), v);
    out += std::string(n) + "=";
    // Unsigned, so a byte such as 0x80 prints as "80" and is not sign-extended; two digits and the
    // terminator fill the 3-byte buffer.
    for (unsigned char c : v) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
    out += "\n";
  }
  return out;
}

}  // namespace nsTAVI
