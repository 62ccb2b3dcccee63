// The fields of the simulated scanner's inquiry pages with their setup keys and defaults.
// Offsets are those the inquiry parsing reads.

#include "command/demo_inquiry_pages.h"

namespace nsTAVI {

namespace {

using K = DemoFieldKind;
// A field marked with this takes its default from the demo image's width, in units of 1/1200 inch,
// and not from the number written before the marker. An image 10200 pixels wide at 300 dpi gives
// 10200 * 1200 / 300 = 40800.
constexpr auto kWidth = DemoDefault::kImageWidthUnits;
// The same for the image's length: 14400 lines at 300 dpi give 57600 units. The two must not be
// mixed up, because SET WINDOW checks the requested width against the maximum width on page 0xC1.
constexpr auto kLength = DemoDefault::kImageLengthUnits;

// The default revision stamps of every firmware part.
constexpr const char* kRevision = "9990";
// The trailing space is part of the value: 11 visible characters and one space make the 12 bytes,
// and the parsed attribute is expected to keep that space.
constexpr const char* kDate = "Aug 01 2003 ";  // fills its 12-byte field
// Eight characters for the eight-byte time stamps, so no byte of the field is left over.
constexpr const char* kTime = "00:00:00";

}  // namespace

// The table is built once, on the first call, and later calls return the same constant object, so
// a caller can hold on to the reference. The other layout functions work the same way. The name
// that opens a layout is its section in the setup and a field's name is its key there: VendorId in
// section INQUIRY replaces the default vendor.
const DemoPageLayout& DemoStandardInquiryLayout() {
  // The data is 36 bytes long, and the 31 counts what follows byte 4, the length byte itself: 36 -
  // 5 = 31. AdditionalLength repeats that number as a field, so a change of size has to be made in
  // three places. Both texts are padded with spaces to their full width, as "Ormand  " shows with
  // six letters and two spaces for eight bytes.
  static const DemoPageLayout layout{
      "INQUIRY", 0, false, 36, 31,
      {
          {0, K::kByte, "DeviceType", 6},
          {2, K::kByte, "ScsiVersion", 2},
          {3, K::kLow4, "ResponseDataFormat", 2},
          {4, K::kByte, "AdditionalLength", 31},
          {7, K::kBit, "SynchronousDataTransferSupported", 0, DemoDefault::kFixed, 4},
          {7, K::kBit, "SoftReset", 0, DemoDefault::kFixed, 0},
      },
      {
          {8, 8, "VendorId", "Ormand  "},
          {16, 16, "ProductId", "Demo Scanner    "},
          {32, 4, "RevisionLevel", kRevision},
      }};
  return layout;
}

// The list has to agree with the codes that scanInquiryPage answers. A page added there but not
// listed here stays unannounced, and a listed code without a case there is refused when it is
// read.
const DemoPageLayout& DemoPage00Layout() {
  // The header takes four bytes and the list six, so the entries end at byte 9. The page is 14
  // bytes long, and the last four, 10 to 13, are read as zeros; the announced 6 counts only the
  // codes.
  static const DemoPageLayout layout{"INQUIRY_0x00", 0x00, true, 14, 6,
                                     {
                                         {4, K::kByte, "SupportedPage0", 0x00},
                                         {5, K::kByte, "SupportedPage1", 0xC0},
                                         {6, K::kByte, "SupportedPage2", 0xC1},
                                         {7, K::kByte, "SupportedPage3", 0xC2},
                                         {8, K::kByte, "SupportedPage4", 0xC3},
                                         {9, K::kByte, "SupportedPage5", 0xC4},
                                     },
                                     {}};
  return layout;
}

// The numbers are switches and codes, while the releases and stamps are texts of fixed width. Each
// release, date and time group takes 4 + 12 + 8 = 24 bytes, as from 101 to 124 for the firmware.
const DemoPageLayout& DemoPageC0Layout() {
  // A code page has a four-byte header, so 141 bytes announce 141 - 4 = 137. The last text starts
  // at 129 and takes 12 bytes, which ends exactly at 141. From 101 on the offsets are no longer
  // multiples of four, so the number at 125 is unaligned and has to be handled byte by byte.
  static const DemoPageLayout layout{"INQUIRY_0xC0", 0xC0, true, 141, 137,
                                     {
                                         {56, K::kBe32, "Checksum", 0},
                                         {60, K::kBe32, "Generation", 9},
                                         {64, K::kByte, "SwitchScsi", 2},
                                         {65, K::kByte, "SwitchKeyboard", 39},
                                         {66, K::kByte, "SwitchHardwareVariant", 7},
                                         {67, K::kByte, "SwitchHardwareRevision", 0},
                                         {125, K::kBe32, "SmartCardType", 2781},
                                     },
                                     {
                                         {4, 4, "BootCodeRelease", kRevision},
                                         {8, 12, "BootCodeDataStamp", kDate},
                                         {20, 8, "BootCodeTimeStamp", kTime},
                                         {28, 4, "HardwareVariantRevision", kRevision},
                                         {32, 4, "ExeRelease", kRevision},
                                         {36, 12, "ExeDateStamp", kDate},
                                         {48, 8, "ExeTimeStamp", kTime},
                                         {72, 4, "FpgaRelease", kRevision},
                                         {76, 12, "FpgaDateStamp", kDate},
                                         {88, 8, "FpgaTimeStamp", kTime},
                                         {101, 4, "FirmwareRelease", kRevision},
                                         {105, 12, "FirmwareDateStamp", kDate},
                                         {117, 8, "FirmwareTimeStamp", kTime},
                                         {129, 12, "SerialNumber", "DEMO00000001"},
                                     }};
  return layout;
}

// SET WINDOW takes its limits from this page: a width below the minimum or above the maximum is
// refused. ScanWidthMin is 4800 units, or 4 inches, so with the defaults a demo image has to be at
// least that wide for any window to be accepted.
const DemoPageLayout& DemoPageC1Layout() {
  // The width appears at 28 and 73 and the length at 118 and 129, each pair from the same image
  // value. kBe32Low8 keeps only the low 8 bits of a four-byte field, so a count of 0x104 is
  // reported as 4. SharpenSoftenMin is -1 in a single byte, 0xFF, which the parsing has to read as
  // signed. The data rate limit is 40 steps of the granularity: 209715200 / 5242880 = 40. The last
  // byte is at 151, which gives 152 bytes and an announced 148.
  static const DemoPageLayout layout{
      "INQUIRY_0xC1", 0xC1, true, 152, 148,
      {
          {4, K::kBe32, "Type", 0},
          {8, K::kByte, "Color", 1},
          {11, K::kByte, "Centered", 1},
          {12, K::kByte, "VariableDpiSupported", 1},
          {13, K::kByte, "IndependentXyDpiSupported", 0},
          {16, K::kBe32Low8, "NumberOfCameras", 6},
          {20, K::kBe32, "GrayTonesMax", 256},
          {24, K::kBe32, "BufferSize", 1048576},
          {28, K::kBe32, "ScanWidthMax", 0, kWidth},
          {44, K::kBe32, "LineDelay", 0},
          {51, K::kBe32, "ThresholdModesSupported", 0},
          {55, K::kByte, "SharpenSoftenMin", -1},
          {56, K::kByte, "SharpenSoftenMax", 6},
          {57, K::kBe32, "DataTransferRateMax", 0},
          {61, K::kBe32, "ScanWidthMin", 4800},
          {65, K::kByte, "SetWindowMin", 79},
          {66, K::kByte, "SetWindowMax", 79},
          {67, K::kByte, "ReadStatusMax", 30},
          {68, K::kByte, "CalibrationSupport", 0},
          {69, K::kByte, "AutoBufferThresholdSupport", 0},
          {70, K::kByte, "AutoCameraAlignmentSupport", 0},
          {71, K::kByte, "OscilloscopeModeSupport", 0},
          {72, K::kByte, "InterpolationSupport", 1},
          {73, K::kBe32, "ScanWidthPhysical", 0, kWidth},
          {77, K::kByte, "GammaSlopeLimitMethod", 0},
          {78, K::kBe32, "GammaSlopeLimit", 0},
          {82, K::kByte, "SupportedPaperHandling", 0},
          {83, K::kByte, "ReadScannerStatusSupport", 1},
          {84, K::kByte, "ReadScannerAdjustSupport", 1},
          {85, K::kByte, "ReadScannerColorUpgradeSupport", 0},
          {86, K::kBit, "LensCorrectionFunctionSupport", 1},
          {87, K::kByte, "GraytoneMatchSupport", 0},
          {88, K::kBe32, "AdjustmentControlSupport", 0},
          {92, K::kByte, "HardwareTestSupport", 0},
          {93, K::kByte, "DataTransferSupport", 3},
          {94, K::kByte, "NumberOfGraytoneMatchPoints", 0},
          {95, K::kByte, "AdditionalCalibrationFeatures", 0},
          {96, K::kBe32, "InterfaceDataRateMax", 209715200},
          {100, K::kBe32, "DataRateGranularity", 5242880},
          {104, K::kByte, "NumberOfHardwareExposures", 1},
          {105, K::kByte, "NumberOfSoftwareExposures", 1},
          {106, K::kBe32, "ConsumablesSupported", 0},
          {110, K::kBe32, "GammaTableSize", 4096},
          {114, K::kByte, "PowerFeatures", 0},
          {115, K::kByte, "MediaOffset", 0},
          {116, K::kBe16, "SupportedCalibrations", 0},
          {118, K::kBe32, "MaximumScanLength", 0, kLength},
          {122, K::kByte, "CustomStitchingForThickThinMedia", 0},
          {123, K::kByte, "BatchModeEnabled", 0},
          {124, K::kByte, "SoftwareScanner", 0},
          {125, K::kByte, "SupportedResolutions", 0},
          {126, K::kByte, "AdvancedFeatures", 0},
          {127, K::kByte, "ScanLinePaddingBoundary", 0},
          {128, K::kByte, "SoftwareScannerFamilyIdentification", 0},
          {129, K::kBe32, "MaximumFixedScanLength", 0, kLength},
          {133, K::kByte, "GraytoneBitWidthControl", 0},
          {134, K::kByte, "ColorBitWidthControl", 0},
          {135, K::kBe16, "SupportedResolutionDpi_0", 0},
          {137, K::kBe16, "SupportedResolutionDpi_1", 0},
          {139, K::kBe16, "SupportedResolutionDpi_2", 0},
          {141, K::kBe16, "SupportedResolutionDpi_3", 0},
          {143, K::kBe16, "SupportedResolutionDpi_4", 0},
          {145, K::kBe16, "SupportedResolutionDpi_5", 0},
          {147, K::kBe16, "SupportedResolutionDpi_6", 0},
          {149, K::kBe16, "SupportedResolutionDpi_7", 0},
          {151, K::kByte, "AdditionalCalibrationFeatures2", 0},
      },
      {}};
  return layout;
}

// The two axes have separate fields with equal defaults, and a narrower range of 150 to 400 dpi
// stands beside the full range of 100 to 9600.
const DemoPageLayout& DemoPageC2Layout() {
  // Thirteen four-byte numbers follow the header without a gap: 4 + 13 * 4 = 56, and 52 of these
  // bytes are announced.
  static const DemoPageLayout layout{"INQUIRY_0xC2", 0xC2, true, 56, 52,
                                     {
                                         {4, K::kBe32, "DpiXPhysical", 400},
                                         {8, K::kBe32, "DpiXMin", 100},
                                         {12, K::kBe32, "DpiXMax", 9600},
                                         {16, K::kBe32, "DpiXInc", 1},
                                         {20, K::kBe32, "DpiYPhysical", 400},
                                         {24, K::kBe32, "DpiYMin", 100},
                                         {28, K::kBe32, "DpiYMax", 9600},
                                         {32, K::kBe32, "DpiYInc", 1},
                                         {36, K::kBe32, "ThreholdModesWithLimitedDpi", 80},
                                         {40, K::kBe32, "LimitedRangeDpiXMin", 150},
                                         {44, K::kBe32, "LimitedRangeDpiXMax", 400},
                                         {48, K::kBe32, "LimitedRangeDpiYMin", 150},
                                         {52, K::kBe32, "LimitedRangeDpiYMax", 400},
                                     },
                                     {}};
  return layout;
}

// The resolution list itself depends on the count and is written by the page's Setup.
const DemoPageLayout& DemoPageC3Layout() {
  // The 92 bytes leave room for twenty resolutions: 12 + 20 * 4 = 92. The announced 48 fits the
  // default count of ten: 8 bytes for the two numbers here and 10 * 4 for the list. A larger count
  // in the setup is still reported, but the list stops at twenty entries.
  static const DemoPageLayout layout{"INQUIRY_0xC3", 0xC3, true, 92, 48,
                                     {
                                         {4, K::kBe32, "NumberOfResolutions", 10},
                                         {8, K::kBe32, "ResolutionPhysical", 400},
                                     },
                                     {}};
  return layout;
}

// The page says 64 bytes follow its header but holds 58: a read copies at most 58.
const DemoPageLayout& DemoPageC4Layout() {
  // Bytes 13 to 31 have no field here, and the last field is the single byte at 57, which makes
  // the size 58.
  static const DemoPageLayout layout{"INQUIRY_0xC4", 0xC4, true, 58, 64,
                                     {
                                         {4, K::kByte, "RgbModeSupported", 1},
                                         {5, K::kByte, "Rgb0ModeSupported", 0},
                                         {6, K::kByte, "Indexed4ModeSupported", 0},
                                         {7, K::kByte, "Indexed8ModeSupported", 0},
                                         {8, K::kByte, "CmyModeSupported", 0},
                                         {9, K::kByte, "Cmy0ModeSupported", 0},
                                         {10, K::kByte, "CmykModeSupported", 0},
                                         {11, K::kByte, "BwFastModeSupported", 0},
                                         {12, K::kByte, "ColorSpaceConvertingSupported", 0},
                                         {32, K::kBe32, "LutSize", 256},
                                         {36, K::kBe32, "GammaTableSize", 256},
                                         {40, K::kBe32, "IndexTableSize", 256},
                                         {44, K::kBe32, "NumberOfGraytones", 256},
                                         {48, K::kBe32, "InternalBufferSize", 1048576},
                                         {52, K::kBe32, "LineDelay", 0},
                                         {56, K::kByte, "LineDistanceRgb", 0},
                                         {57, K::kByte, "LineDistanceBw", 0},
                                     },
                                     {}};
  return layout;
}

}  // namespace nsTAVI
