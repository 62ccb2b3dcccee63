// Inquiry reading: the page walk and its failures, the dispatch on byte 1, the fixed
// resolution page and the page-length thresholds of every page with one.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/inquiry.h"

namespace {

using nsTAVI::CInquiry;
using nsTAVI::CScannerAttributes;
using Bytes = std::vector<std::uint8_t>;

// Answers inquiries from canned pages and records the page codes requested.
class CannedScanner : public nsTAVI::IInquiryTarget {
 public:
  int handle = 3;
  Bytes inquiry = StandardInquiry();
  // Keyed by the requested code. The bytes stored under it may carry a different code in byte 1,
  // which the dispatch test uses.
  std::map<int, Bytes> pages;
  std::map<int, int> failures;  // page code -> result
  std::vector<int> requested;
  CScannerAttributes store;
  std::vector<std::int32_t> resolutions;

  // The smallest answer that passes the length check: 36 bytes, of which 31 follow byte 4.
  static Bytes StandardInquiry() {
    Bytes b(36, 0);
    b[4] = 0x1F;
    std::memcpy(&b[8], "VENDORID", 8);
    std::memcpy(&b[32], "1.23", 4);
    return b;
  }
  void List(const Bytes& codes) {
    // Byte 3 counts the codes plus the list's own 0x00 at byte 4. No terminator is added: the
    // reader's zeroed buffer ends the list.
    Bytes l{0, 0, 0, static_cast<std::uint8_t>(codes.size() + 1), 0x00};
    l.insert(l.end(), codes.begin(), codes.end());
    pages[0x00] = l;
  }

  int GetHandle() const override { return handle; }
  int GetHardwareType() override { return 4; }
  int Inquiry(std::uint8_t* buffer, std::uint8_t length) override {
    // Copies the smaller of both sizes, so a short answer leaves the rest of the caller's buffer
    // as it was.
    std::memcpy(buffer, inquiry.data(), std::min<std::size_t>(inquiry.size(), length));
    return 0;
  }
  int InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t code) override {
    // Recorded before the failure lookup, so a test can see requests that failed as well.
    requested.push_back(code);
    // A planned failure wins over a canned page and writes nothing to the buffer.
    if (auto f = failures.find(code); f != failures.end()) return f->second;
    auto p = pages.find(code);
    // A code with no canned page fails too, so a test must supply every page it lists.
    if (p == pages.end()) return 0x843B0001;
    std::memcpy(buffer, p->second.data(), std::min<std::size_t>(p->second.size(), length));
    return 0;
  }
  CScannerAttributes& Attributes() override { return store; }
  std::vector<std::int32_t>& FixedResolutions() override { return resolutions; }

  int Num(const std::string& name) {
    // An unlikely start value, so that an absent attribute does not pass by chance as 0 or -1.
    int v = -12345;
    EXPECT_TRUE(store.GetValue("ormScannerProp_na" + name, v)) << name;
    return v;
  }
  std::string Str(const std::string& name) {
    std::string v;
    EXPECT_TRUE(store.GetValue("ormScannerProp_sa" + name, v)) << name;
    return v;
  }
  // Takes the full name with its prefix, unlike Num and Str, which add it.
  bool Has(const std::string& name) {
    nsTAVI::AttributeIdType id;
    return store.GetAttributeId(name, id);
  }
};

// The buffer has the full size the parsers require, whatever n says. n sets just byte 3, so a test
// can place bytes beyond the claimed length and check that they are ignored.
Bytes MakePage(int code, int n, std::uint8_t fill = 0) {
  Bytes p(CInquiry::kBufferSize, fill);
  p[0] = 0;
  p[1] = static_cast<std::uint8_t>(code);
  p[2] = 0;
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

TEST(Inquiry, IdentityOfSimulatedAndRealScanners) {
  for (int handle : {0, 3}) {
    CannedScanner s;
    s.handle = handle;
    // An empty list still answers, so the walk ends with success and requests no further pages.
    s.List({});
    EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
    EXPECT_EQ(s.Num("IsRealScanner"), handle == 0 ? 0 : 1);
    EXPECT_EQ(s.Num("ScannerHandle"), handle == 0 ? 1 : handle);
    EXPECT_EQ(s.Num("HardwareConnectionType"), 4);
    EXPECT_EQ(s.Str("VendorId"), "VENDORID");
    EXPECT_EQ(s.Str("FirmwareRevision"), "1.23");
    // The default survives because no auto-configuration page was listed.
    EXPECT_EQ(s.Num("MinSharpenSoften"), -1);
  }
}

TEST(Inquiry, NonStandardAdditionalLengthStopsAfterIdentity) {
  CannedScanner s;
  // One more than the accepted 0x1F. The reading still succeeds, but it stops before the vendor id
  // and before the page list is requested.
  s.inquiry[4] = 0x20;
  EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
  EXPECT_FALSE(s.Has("ormScannerProp_saVendorId"));
  EXPECT_TRUE(s.requested.empty());
}

TEST(Inquiry, PageWalkFollowsTheListAndDispatchesOnByteOne) {
  CannedScanner s;
  // 0x80 has no parser but is still requested; the zero ends the list, so the 0xC4 after it is
  // not.
  s.List({0xC0, 0x80, 0xC2, 0xC3, 0x00, 0xC4});
  s.pages[0xC0] = MakePage(0xC0, 136);
  s.pages[0x80] = MakePage(0x80, 10);
  Bytes colour = MakePage(0xC4, 80);  // requested as 0xC2, answered as the colour page
  colour[4] = 7;
  s.pages[0xC2] = colour;
  Bytes fixed = MakePage(0xC3, 20);
  // Lowest byte of the count at 4-7, giving one entry.
  fixed[7] = 1;
  fixed[14] = 1;  // 256
  s.pages[0xC3] = fixed;
  EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
  EXPECT_EQ(s.requested, (std::vector<int>{0x00, 0xC0, 0x80, 0xC2, 0xC3}));
  EXPECT_EQ(s.Num("RGBSupport"), 7);
  // The page requested as 0xC2 went to the colour parser, so no variable-resolution attribute
  // appeared.
  EXPECT_FALSE(s.Has("ormScannerProp_naPhysicalDpiX"));
  EXPECT_EQ(s.resolutions, (std::vector<std::int32_t>{256}));
}

TEST(Inquiry, FailedPageEndsTheWalkAndKeepsEarlierPages) {
  CannedScanner s;
  s.List({0xC0, 0xC2, 0xC4});
  s.pages[0xC0] = MakePage(0xC0, 136);
  // Fails in the middle of the list, so there is one page before it to keep and one after it to
  // skip.
  s.failures[0xC2] = 0x843B0038;
  EXPECT_EQ(CInquiry(&s).GetAttributes(), static_cast<int>(0x843B0038));
  // Length 136 is one short of the serial number's threshold, so the parser stored spaces. Finding
  // them shows that the first page was parsed before the failure.
  EXPECT_EQ(s.Str("SerialNumber"), std::string(12, ' '));
  EXPECT_EQ(s.requested, (std::vector<int>{0x00, 0xC0, 0xC2}));
}

TEST(Inquiry, FailedListIsEmptyAndAListWithoutTerminatorStopsAtTheBuffer) {
  CannedScanner s;
  s.failures[0x00] = 0x843B0038;
  EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
  // The single request is the list itself.
  EXPECT_EQ(s.requested.size(), 1u);

  CannedScanner t;
  t.pages[0x00] = Bytes(CInquiry::kBufferSize, 0x80);  // no zero anywhere
  t.pages[0x80] = MakePage(0x80, 4);
  EXPECT_EQ(CInquiry(&t).GetAttributes(), 0);
  // One request for the list, then one for each of the bytes 5 to 254: 1 + 250 = 251.
  EXPECT_EQ(t.requested.size(), 1u + (CInquiry::kBufferSize - 5));
}

TEST(Inquiry, BasicReadingReadsRevisionAndAutoConfigOnly) {
  CannedScanner s;
  s.pages[0xC0] = MakePage(0xC7, 136);  // byte 1 plays no part here
  s.pages[0xC1] = MakePage(0xC1, 105);
  EXPECT_EQ(CInquiry(&s).GetBasicAttributes(), 0);
  EXPECT_EQ(s.requested, (std::vector<int>{0xC0, 0xC1}));
  // The basic reading stores no -1 default; the value found here is byte 55 of the page, which is
  // 0.
  EXPECT_FALSE(s.Has("ormScannerProp_naMinSharpenSoften") && s.Num("MinSharpenSoften") == -1);
  EXPECT_EQ(s.Str("IccFileTemplate"), "XXXX");

  CannedScanner f;
  // The code comes back unchanged, and 0xC1 is not requested after the failure.
  f.failures[0xC0] = 7;
  EXPECT_EQ(CInquiry(&f).GetBasicAttributes(), 7);
  EXPECT_EQ(f.requested, (std::vector<int>{0xC0}));
}

// Three sources write the same attribute with different sizes: 4 bytes from the standard inquiry,
// 4 from the revision page and 8 from the device page. Each case leaves out the last source of the
// case before it.
TEST(Inquiry, FirmwareRevisionComesFromTheLastPageThatCarriesIt) {
  Bytes rev = MakePage(0xC0, 136);
  std::memcpy(&rev[28], "R0C0", 4);
  Bytes dev = MakePage(0xC7, 250);
  std::memcpy(&dev[4], "R0C7LONG", 8);
  struct Case {
    Bytes list;
    std::string expected;
  } cases[] = {{{0xC0, 0xC7}, "R0C7LONG"}, {{0xC0}, "R0C0"}, {{}, "1.23"}};
  for (const auto& c : cases) {
    CannedScanner s;
    // Both pages are canned in every case; the list alone decides which are read.
    s.List(c.list);
    s.pages[0xC0] = rev;
    s.pages[0xC7] = dev;
    EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
    EXPECT_EQ(s.Str("FirmwareRevision"), c.expected);
  }
}

TEST(Inquiry, FixedResolutionsKeepTheRisingPrefixWithinThePage) {
  auto page = [](std::uint32_t count, const std::vector<std::uint32_t>& entries) {
    Bytes p = MakePage(0xC3, 250);
    // Writes the count big-endian, highest byte first, into bytes 4-7.
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    // Stops at the last entry that fits whole: entry 59 ends at byte 251, and entry 60 would need
    // byte 255.
    for (std::size_t e = 0; e < entries.size() && 12 + 4 * e + 3 < p.size(); ++e)
      for (int i = 0; i < 4; ++i)
        p[12 + 4 * e + i] = static_cast<std::uint8_t>(entries[e] >> (24 - 8 * i));
    return p;
  };
  // Seventy rising entries, more than the 60 the page can hold, so the page bound and not the
  // order of the values ends the walk.
  std::vector<std::uint32_t> rising(70);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = 100 + static_cast<std::uint32_t>(i);
  // The cases cover a repeated value, a zero count, a leading zero entry and two counts far beyond
  // the page, one with just the top bit set.
  struct Case {
    std::uint32_t count;
    std::vector<std::uint32_t> entries;
    std::size_t expectedSize;
  } cases[] = {
      {5, {100, 200, 200, 400, 600}, 2},
      {0, {100}, 0},
      {3, {0, 100, 200}, 0},
      {0xFFFFFFFF, rising, CInquiry::kMaxFixedResolutions},  // a count beyond the page
      {0x80000000, rising, CInquiry::kMaxFixedResolutions},
  };
  for (const auto& c : cases) {
    CannedScanner s;
    // Old contents that must disappear, including in the cases that expect an empty list.
    s.resolutions = {1, 2, 3};
    CInquiry(&s).ParseFixedResolutionPage(page(c.count, c.entries).data());
    EXPECT_EQ(s.resolutions.size(), c.expectedSize) << c.count;
  }
}

// The attributes that byte 3 gates, for auto-configuration pages across every threshold.
TEST(Inquiry, AutoConfigThresholds) {
  struct Case {
    int n;
    // Lists just the attributes of interest at that length; the others are not checked.
    std::map<std::string, int> expected;
  } cases[] = {
      {105, {{"ConsumableOriginalSupport", 0}, {"ConsumableFilterSupport", 0}, {"ScannerFamily", 255},
             {"SupportedResolution0", 300}, {"SupportedResolution2", 1200}, {"SupportsBraille", 0},
             {"SupportsSpeedControl", 0}, {"PaperOffsetSupported", 0xFF}}},
      {106, {{"ConsumableOriginalSupport", 2}, {"ConsumableFilterSupport", 8}, {"ScannerFamily", 255},
             {"SupportsBraille", 0}, {"PaperOffsetSupported", 0xFF}}},
      {140, {{"ScannerFamily", 7}, {"SupportedResolution0", 300}, {"SupportedResolution1", 0},
             {"SupportedResolution2", 1200}, {"SupportsBraille", 0x80}, {"SupportsSpeedControl", 0}}},
      {146, {{"SupportedResolution0", 300}, {"SupportedResolution2", 1200}, {"SupportsBraille", 0x80}}},
      {156, {{"SupportedResolution0", 0x012C}, {"SupportedResolution1", 0},
             {"SupportedResolution2", 0x0258}, {"SupportsBraille", 0x80}, {"SupportsSpeedControl", 0},
             {"PaperOffsetSupported", 0xFF}}},
      {158, {{"SupportsBraille", 0}, {"SupportsSpeedControl", 0x400}, {"PaperOffsetSupported", 0xFF}}},
      {159, {{"PaperOffsetSupported", 0xFE}}},
  };
  for (const auto& c : cases) {
    // The bytes below are the same for each length, so a difference between cases can come from
    // byte 3 alone.
    Bytes p = MakePage(0xC1, c.n);
    p[109] = 0x0A;               // consumables word 106-109
    p[125] = 0x05;               // resolution mask: bits 0 and 2
    // Bits 0 and 2 also select 300 and 1200 from the default table, which the short pages are
    // expected to give.
    p[126] = 0x80;               // short feature byte
    p[128] = 7;                  // family
    p[135] = 0x01; p[136] = 0x2C;
    p[137] = 0x09; p[138] = 0x99;  // ignored: bit 1 clear
    p[139] = 0x02; p[140] = 0x58;
    // The short byte asks for Braille and the long word for speed control, so the result shows
    // which of the two was read: 0x80 up to length 156, 0x400 from 158.
    p[159] = 0x04; p[160] = 0x00;  // long feature word 157-160: speed control only
    // Inverted by the parser: 255 - 1 = 0xFE once the length reaches 159.
    p[162] = 0x01;
    CannedScanner s;
    CInquiry(&s).ParseAutoConfigPage(p.data());
    for (const auto& [name, value] : c.expected) EXPECT_EQ(s.Num(name), value) << "n=" << c.n << " " << name;
  }
}

TEST(Inquiry, AutoConfigFieldRules) {
  Bytes p = MakePage(0xC1, 105);
  // The same byte in both bounds shows the sign rule: -2 for the minimum, 254 for the maximum.
  p[55] = 0xFE;
  p[56] = 0xFE;
  p[85] = 1;
  p[104] = 1;
  // Two software exposures are enough for high quality, even with a single hardware one.
  p[105] = 2;
  // Becomes 1, since the parser reduces this byte to a flag.
  p[124] = 7;
  // Both low bits are set, and the expected values 1 and 2 show that flags keep their bit
  // position.
  p[93] = 0x03;
  p[114] = 0x03;
  CannedScanner s;
  CInquiry(&s).ParseAutoConfigPage(p.data());
  EXPECT_EQ(s.Num("MinSharpenSoften"), -2);
  EXPECT_EQ(s.Num("MaxSharpenSoften"), 254);
  // Bytes 118-121 are zero in this page, which the parser stores as the largest signed value.
  EXPECT_EQ(s.Num("MaxScanLength"), 0x7FFFFFFF);
  EXPECT_EQ(s.Num("CanUpgradeToColor"), 1);
  EXPECT_EQ(s.Num("IsHighQualitySupported"), 1);
  EXPECT_EQ(s.Num("IsSoftwareScanner"), 1);
  EXPECT_EQ(s.Num("IsDataRateSupported"), 1);
  EXPECT_EQ(s.Num("IsGranularitySupported"), 2);
  EXPECT_EQ(s.Num("AutoPowerDownSupport"), 2);
  EXPECT_EQ(s.Num("SupportedResolution3"), 0);

  Bytes q = MakePage(0xC1, 105);
  q[8] = 1;
  // Would be stored if the scanner had no colour support; byte 8 prevents it.
  q[85] = 1;
  q[105] = 1;
  q[119] = 1;  // 00 01 00 00
  CannedScanner t;
  // A marker that must remain, showing that the parser leaves the attribute alone rather than
  // writing 0.
  t.store.AddAttribute("ormScannerProp_naCanUpgradeToColor", 9, 0x29, 0, 0);
  CInquiry(&t).ParseAutoConfigPage(q.data());
  EXPECT_EQ(t.Num("CanUpgradeToColor"), 9);  // not stored by a colour scanner's page
  EXPECT_EQ(t.Num("IsHighQualitySupported"), 0);
  EXPECT_EQ(t.Num("MaxScanLength"), 65536);
}

TEST(Inquiry, RevisionPageThresholds) {
  // Length 150 lies between the thresholds 140 and 173, so the template is built from the camera
  // board type.
  Bytes p = MakePage(0xC0, 150);
  p[56] = 0xFF; p[57] = 0xFF; p[58] = 0xFF; p[59] = 0xFE;
  p[64] = 0xFD;
  p[141] = 0x41; p[142] = 0x31;
  // Set but out of reach at this length, so the first parse must give 0 for both options.
  p[184] = 5;
  p[195] = 6;
  CannedScanner s;
  CInquiry(&s).ParseRevisionPage(p.data());
  EXPECT_EQ(s.Num("CRC32Checksum"), -2);
  EXPECT_EQ(s.Num("ScsiSwitch"), 5);
  EXPECT_EQ(s.Str("CameraBoardType"), std::string("A1\0\0", 4));
  // The two zero bytes after "A1" end the text, and the result is padded to 20 characters.
  EXPECT_EQ(s.Str("IccFileTemplate"), std::string("A1") + std::string(18, '\0'));
  EXPECT_EQ(s.Num("ZelvaSupport"), 0);
  EXPECT_EQ(s.Num("SRGBSupport"), 1);
  EXPECT_EQ(s.Num("NTSCSupport"), 0);

  // The same page with a length above every threshold: the template now comes from the page, and
  // both option bytes are read.
  p[3] = 200;
  std::memcpy(&p[159], "TEMPLATE-TWENTY-BYTE", 20);
  CInquiry(&s).ParseRevisionPage(p.data());
  EXPECT_EQ(s.Str("IccFileTemplate"), "TEMPLATE-TWENTY-BYTE");
  EXPECT_EQ(s.Num("ZelvaSupport"), 5);
  EXPECT_EQ(s.Num("SoftwareOption"), 6);

  // A new store, because the attributes of the two earlier parses would hide that these are not
  // written.
  CannedScanner t;
  // The highest length that still gives neither a serial number nor a board type.
  p[3] = 136;
  CInquiry(&t).ParseRevisionPage(p.data());
  EXPECT_FALSE(t.Has("ormScannerProp_saCameraBoardType"));
  EXPECT_FALSE(t.Has("ormScannerProp_naCCDColorScheme"));
  EXPECT_EQ(t.Str("IccFileTemplate"), "XXXX");
}

TEST(Inquiry, ColourAndCameraPages) {
  // 73 reaches neither option byte, 74 just the first and 75 both.
  for (int n : {73, 74, 75}) {
    Bytes p = MakePage(0xC4, n);
    p[77] = 3;
    p[78] = 4;
    CannedScanner s;
    CInquiry(&s).ParseColorPage(p.data());
    EXPECT_EQ(s.Num("Raw16BitsFileSupport"), n > 73 ? 3 : 0);
    EXPECT_EQ(s.Num("MultipleColorSpaceSupport"), n > 74 ? 4 : 0);
  }
  // No cameras, fewer than four, more than four, and a count that is negative once read as signed.
  for (int count : {0, 2, 6, -1}) {
    Bytes p = MakePage(0xC5, 24);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    // The lowest byte of each 4-byte position, so cameras A to D are at 10, 11, 12 and 13.
    for (int c = 0; c < 4; ++c) p[11 + 4 * c] = static_cast<std::uint8_t>(10 + c);
    CannedScanner s;
    // Camera C holds 99 beforehand, so a count below 3 must leave it as it is.
    s.store.AddAttribute("ormScannerProp_naCenterPositionOfCameraC", 99, 0x6E, 0, 0);
    CInquiry(&s).parseCameraPositionPage(p.data());
    // The count is stored as sent, even when it is beyond the four known positions.
    EXPECT_EQ(s.Num("NumberOfCameras"), count);
    EXPECT_EQ(s.Has("ormScannerProp_naCenterPositionOfCameraA"), count >= 1);
    EXPECT_EQ(s.Num("CenterPositionOfCameraC"), count >= 3 ? 12 : 99);
    EXPECT_EQ(s.Has("ormScannerProp_naCenterPositionOfCameraD"), count >= 4);
  }
}

TEST(Inquiry, CalibrationAndDevicePages) {
  // 9 is more than the four slots; the loop must stop at camera D.
  for (int k : {0, 2, 9}) {
    Bytes p = MakePage(0xC6, 30);
    p[14] = static_cast<std::uint8_t>(k);
    // High byte of a 16-bit value: 0x1E00 is 7680.
    p[15] = 0x1E;
    CannedScanner s;
    CInquiry(&s).parseCalibrationSupportPage(p.data());
    EXPECT_EQ(s.Has("ormScannerProp_naRealPixelsOfCameraA"), k >= 1);
    EXPECT_EQ(s.Has("ormScannerProp_naRealPixelsOfCameraB"), k >= 2);
    EXPECT_EQ(s.Has("ormScannerProp_naRealPixelsOfCameraD"), k >= 4);
    if (k >= 1) {
      EXPECT_EQ(s.Num("RealPixelsOfCameraA"), 7680);
    }
  }
  struct {
    std::uint8_t hi, lo;
    int time, storage;
  } features[] = {{0x00, 0x03, 1, 2}, {0x01, 0x00, 0, 0}};
  for (const auto& f : features) {
    Bytes p = MakePage(0xC7, 250);
    p[247] = f.hi;
    p[248] = f.lo;
    CannedScanner s;
    CInquiry(&s).parseDeviceInformationPage(p.data());
    EXPECT_EQ(s.Num("DeviceFeatureTime"), f.time);
    EXPECT_EQ(s.Num("DeviceFeatureStorage"), f.storage);
    EXPECT_EQ(s.Num("DeviceInfoAvailable"), 1);
    // Fixed-size fields keep their zero bytes, so an all-zero field is still 40 characters long.
    EXPECT_EQ(s.Str("FirmwareRelease").size(), 40u);
    EXPECT_EQ(s.Str("VendorId").size(), 32u);
  }
}

TEST(Inquiry, DisplayPageKeysDependOnTheFamily) {
  Bytes p = MakePage(0xC8, 40);
  p[18] = 0x31; p[19] = 0x32; p[20] = 0x33; p[33] = 0x34;
  struct Case {
    int family;
    // Family 7 reverses the first three keys, 6 keeps the page order, and 255 takes the built-in
    // keys and ignores the page bytes, with 0 for the fourth.
    int k1, k2, k3, k4;
  } cases[] = {{7, 0x33, 0x32, 0x31, 0x34}, {6, 0x31, 0x32, 0x33, 0x34}, {255, 0x21, 0x22, 0x23, 0}};
  for (const auto& c : cases) {
    CannedScanner s;
    // Stands in for the auto-configuration page, which would normally have stored the family.
    s.store.AddAttribute("ormScannerProp_naScannerFamily", c.family, 0x3E, 0, 0);
    CInquiry(&s).parseDisplayInformationPage(p.data());
    EXPECT_EQ(s.Num("ApplicationKey1"), c.k1);
    EXPECT_EQ(s.Num("ApplicationKey2"), c.k2);
    EXPECT_EQ(s.Num("ApplicationKey3"), c.k3);
    EXPECT_EQ(s.Num("ApplicationKey4"), c.k4);
  }
  CannedScanner s;  // no family stored: the reading ends with the plain-text error
  s.List({0xC8});
  s.pages[0xC8] = p;
  // The error passes through the page walk and GetAttributes without being caught, so it arrives
  // as a const char* and not as a result code.
  try {
    CInquiry(&s).GetAttributes();
    FAIL() << "no error";
  } catch (const char* e) {
    EXPECT_STREQ(e, "Bad attribute ID");
  }
  // The flag is written before the family lookup and the keys after it, which is why one exists
  // and the other does not.
  EXPECT_EQ(s.Num("DisplayInfoAvailable"), 1);
  EXPECT_FALSE(s.Has("ormScannerProp_naApplicationKey1"));
}

TEST(Inquiry, BootProgramPageOverridesTheRevisionPage) {
  CannedScanner s;
  // The boot page comes second, so its values must win for the ids that both pages write.
  s.List({0xC0, 0xFF});
  Bytes rev = MakePage(0xC0, 150);
  std::memcpy(&rev[4], "REVB", 4);
  // The two pages keep the FPGA revision at different offsets, 72 here and 68 in the boot page.
  std::memcpy(&rev[72], "FPGA", 4);
  std::memcpy(&rev[129], "SERIAL-NO-12", 12);
  // Lowest byte of the word at 125-128.
  rev[128] = 9;  // smart-card type
  Bytes boot = MakePage(0xFF, 120);
  std::memcpy(&boot[4], "BOOT", 4);
  std::memcpy(&boot[68], "FPGB", 4);
  // Lowest byte of the word at 116-119, so the size is 0x40.
  boot[119] = 0x40;
  s.pages[0xC0] = rev;
  s.pages[0xFF] = boot;
  EXPECT_EQ(CInquiry(&s).GetAttributes(), 0);
  EXPECT_EQ(s.Str("BootCodeRevision"), "BOOT");
  EXPECT_EQ(s.Str("FPGARevision"), "FPGB");
  // The boot page does not write the serial number or the smart-card type, so the revision page's
  // values remain.
  EXPECT_EQ(s.Str("SerialNumber"), "SERIAL-NO-12");
  EXPECT_EQ(s.Num("SmartCardScannerType"), 9);
  EXPECT_EQ(s.Num("SizeOfProgrammableFLASH"), 0x40);
}

}  // namespace
