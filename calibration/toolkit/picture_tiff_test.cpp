/*
 * Saves patterned pictures as TIFF and checks the files from three sides: raw bytes at fixed
 * offsets, libtiff with its tiffinfo and tiffcmp tools, and the toolkit's own loader. MakePattern
 * fills a picture, a save function writes it to the test's temporary folder, and FindEntry or
 * ReadWithLibtiff turns the file back into values to compare. The loader is also given damaged and
 * foreign files, and the savers are made to fail, to pin down what stays behind. tiffinfo and
 * tiffcmp must be runnable from the shell, or the tests that call them fail.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/bounded_wait.h"
#include "testing/file_size_limit.h"
#include "testing/icc_profile.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

// A picture of width x height pixels filled with a pattern, cameras (a, b) bytes wide.
void MakePattern(CPicture& picture, PICTURE_DATA kind, int width, int height, int resolution) {
  // The ASSERT macros need a function that returns void, hence the picture as an out parameter. A
  // failure here leaves this helper but not the calling test.
  ASSERT_TRUE(picture.MakePic(resolution, width, height, kind, 0, 0, 0));
  // 251 is prime, so the values pass through all of 0 to 250 before they repeat. Lines of 100 or
  // 300 bytes therefore start at different values, and a shifted or swapped line shows in a
  // comparison.
  for (int i = 0; i < picture.m_iReceived; ++i) picture.Data()[i] = static_cast<std::uint8_t>(i * 7 % 251);
}

// Reads four bytes, lowest first. The top byte is cast before its shift because a byte is promoted
// to int, where 0x80 << 24 does not fit. Neither this nor U16 checks the length: the buffer must
// reach past the last byte read.
std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// The entry of `tag` in the directory at 8: type, count, value field.
struct Entry {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
};
// Walks the 12-byte entries from offset 10, just after the two-byte count: tag at +0, type at +2,
// count at +4, value at +8. Entry 6, for example, starts at 82. An absent tag gives an all-zero
// Entry, which the test without a profile relies on. The value is read as four bytes, so a
// two-byte number comes out right when the rest of its field is zero.
Entry FindEntry(const Bytes& b, std::uint16_t tag) {
  const int n = U16(b, 8);
  for (int i = 0; i < n; ++i) {
    const std::size_t at = 10 + 12 * static_cast<std::size_t>(i);
    if (U16(b, at) == tag) return {U16(b, at + 2), U32(b, at + 4), U32(b, at + 8)};
  }
  return {};
}

// The -D option makes tiffinfo read the image data too, so a wrong strip is noticed and not just a
// wrong directory. Its error stream goes into the same file as its output, because libtiff reports
// warnings there.
void ExpectTiffinfoClean(const TempDir& dir, const std::string& file) {
  const std::string command = "tiffinfo -D '" + file + "' > '" + dir.File("out.txt") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string out = TempDir::Read(dir.File("out.txt"));
  // The first letter is left out so that both "Warning" and "warning" match; the same goes for
  // "rror" below.
  EXPECT_EQ(out.find("arning"), std::string::npos) << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

// What libtiff reads: the directory values and the strip's pixels.
struct LibtiffView {
  std::uint32_t width = 0, length = 0, rowsPerStrip = 0;
  std::uint16_t samples = 0, bits = 0, photometric = 0;
  float xResolution = 0, yResolution = 0;
  Bytes pixels;
  Bytes icc;
};
// Returns what libtiff could read and reports no failure itself. A file that does not open gives
// the default view with zero sizes and no pixels, so the caller's comparisons are what fail.
LibtiffView ReadWithLibtiff(const std::string& path) {
  LibtiffView v;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return v;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &v.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &v.length);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &v.rowsPerStrip);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &v.samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &v.bits);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v.photometric);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &v.xResolution);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &v.yResolution);
  std::uint32_t iccLength = 0;
  void* icc = nullptr;
  // The profile pointer refers to memory libtiff owns, which is gone after TIFFClose, so the bytes
  // are copied while the file is open.
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccLength, &icc) && icc != nullptr) {
    v.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + iccLength);
  }
  // Line by line: libtiff cuts a large single uncompressed strip into strips of its own.
  const auto line = static_cast<std::size_t>(TIFFScanlineSize(tif));
  v.pixels.resize(line * v.length);
  for (std::uint32_t y = 0; y < v.length; ++y) {
    if (TIFFReadScanline(tif, v.pixels.data() + line * y, y) != 1) {
      // A line that cannot be read empties the whole result, so a partly read picture can't pass
      // as a complete one.
      v.pixels.clear();
      break;
    }
  }
  TIFFClose(tif);
  return v;
}

Bytes PictureBytes(const CPicture& p) { return Bytes(p.Data(), p.Data() + p.m_iReceived); }

// The same picture written by libtiff in one uncompressed strip.
void WriteTwinWithLibtiff(const CPicture& p, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const int samples = p.IsColor() ? 3 : 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.m_iWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.m_iHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // All lines in one strip: rows per strip equals the height, and the single write below covers
  // strip 0 with every pixel byte.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.m_iHeight);
  // TIFFSetField takes variable arguments, and libtiff fetches a resolution as a double. An int
  // passed without the cast would be misread.
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(p.m_iResolution));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(p.m_iResolution));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // libtiff's parameter is not const, hence the cast. The call returns the number of bytes written
  // or -1, so comparing with the size catches both an error and a short write.
  ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(p.Data()), p.m_iReceived), p.m_iReceived);
  TIFFClose(tif);
}

TEST(PictureTiff, GrayFileHasTheFixedLayoutAndLibtiffReadsItsPixels) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 100, 50, 300);
  const std::string path = dir.File("gray.tif");
  ASSERT_TRUE(SavePicAsTiff(&picture, path.c_str()));
  const Bytes b = TempDir::ReadBytes(path);
  const std::string text = "ORM\nm_iA=100\nm_iB=0\nm_iC=0\nm_iD=0\nm_iE=0\nm_iF=0\nm_iG=0\nm_iH=0";
  // The size adds up from the fixed layout: pixels start at 228, 100 x 50 gray pixels take 5,000
  // bytes, and the text follows with one closing zero byte.
  ASSERT_EQ(b.size(), 228 + 5000 + text.size() + 1);
  EXPECT_EQ(std::string(b.end() - static_cast<long>(text.size()) - 1, b.end() - 1), text);
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(U16(b, 8), 15);
  // Fifteen entries of 12 bytes from offset 10 end at 190, where the four-byte offset of the next
  // directory stands; 0 ends the chain.
  EXPECT_EQ(U32(b, 10 + 12 * 15), 0u);  // no further directory
  // The two resolutions are eight bytes each, at 200 and 208, and so end at 216. The twelve bytes
  // from there to the pixels must be zero.
  EXPECT_EQ(Bytes(b.begin() + 216, b.begin() + 228), Bytes(12, 0));
  EXPECT_EQ(FindEntry(b, 257).type, 3);
  EXPECT_EQ(FindEntry(b, 282).value, 200u);
  EXPECT_EQ(FindEntry(b, 283).value, 208u);
  EXPECT_EQ(FindEntry(b, 273).value, 228u);
  EXPECT_EQ(Bytes(b.begin() + 228, b.begin() + 5228), PictureBytes(picture));

  ExpectTiffinfoClean(dir, path);
  const LibtiffView v = ReadWithLibtiff(path);
  EXPECT_EQ(v.width, 100u);
  EXPECT_EQ(v.length, 50u);
  EXPECT_EQ(v.rowsPerStrip, 50u);
  EXPECT_EQ(v.samples, 1);
  EXPECT_EQ(v.bits, 8);
  EXPECT_EQ(v.photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(v.xResolution, 300.0f);
  EXPECT_EQ(v.yResolution, 300.0f);
  EXPECT_EQ(v.pixels, PictureBytes(picture));
}

// Saves the same colour picture twice under one name, first without and then with a profile, and
// checks that the one extra directory entry moves everything behind it by 12 bytes.
TEST(PictureTiff, RgbFileWithAndWithoutProfile) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_RGB, 100, 50, 600);
  const std::string profile = dir.Write("display.icc", qx::testing::MakeIccProfile(3144));
  struct Case {
    const char* icc;
    int entries;
    std::uint32_t dataOffset;
    std::uint32_t xResolution;
  };
  // With 16 entries the directory ends at 10 + 192 + 4 = 206. The three 2-byte sample depths stand
  // there, the resolutions at 212 and 220, and the pixels at 228. A 17th entry shifts each of
  // these by 12, to 218, 224, 232 and 240.
  for (const Case& c : {Case{nullptr, 16, 228, 212}, Case{profile.c_str(), 17, 240, 224}}) {
    SCOPED_TRACE(c.entries);
    const std::string path = dir.File("rgb.tif");
    picture.m_BiC[0] = 180;
    picture.m_BiC[1] = 120;
    ASSERT_TRUE(SavePicAsTiffWithICC(&picture, path.c_str(), c.icc));
    const Bytes b = TempDir::ReadBytes(path);
    EXPECT_EQ(U16(b, 8), c.entries);
    EXPECT_EQ(FindEntry(b, 279).value, 15000u);
    EXPECT_EQ(FindEntry(b, 257).value, 50u);
    EXPECT_EQ(FindEntry(b, 273).value, c.dataOffset);
    EXPECT_EQ(FindEntry(b, 282).value, c.xResolution);
    EXPECT_EQ(FindEntry(b, 258).value, c.xResolution - 6);
    EXPECT_EQ(Bytes(b.begin() + c.dataOffset, b.begin() + c.dataOffset + 15000), PictureBytes(picture));
    const Entry icc = FindEntry(b, 34675);
    if (c.icc != nullptr) {
      // Type 7 is TIFF's UNDEFINED, plain bytes, so the count is the profile's length. The profile
      // follows the pixels directly: 240 + 15,000 = 15,240.
      EXPECT_EQ(icc.type, 7);
      EXPECT_EQ(icc.count, 3144u);
      EXPECT_EQ(icc.value, 15240u);
      const std::string bytes = TempDir::Read(profile);
      EXPECT_EQ(std::string(b.begin() + 15240, b.begin() + 15240 + 3144), bytes);
    } else {
      EXPECT_EQ(icc.count, 0u);
    }
    ExpectTiffinfoClean(dir, path);
    const LibtiffView v = ReadWithLibtiff(path);
    EXPECT_EQ(v.length, 50u);
    EXPECT_EQ(v.samples, 3);
    EXPECT_EQ(v.xResolution, 600.0f);
    EXPECT_EQ(v.pixels, PictureBytes(picture));
    EXPECT_EQ(v.icc.size(), c.icc != nullptr ? 3144u : 0u);

    // The profile holds zero bytes; the loader skips it and still finds the counts.
    CPicture loaded;
    LoadPicAsTiff(&loaded, path.c_str());
    EXPECT_TRUE(loaded.IsColor());
    EXPECT_EQ(loaded.m_iWidth, 100);
    EXPECT_EQ(loaded.m_iHeight, 50);
    EXPECT_EQ(loaded.m_iResolution, 600);
    EXPECT_EQ(PictureBytes(loaded), PictureBytes(picture));
    EXPECT_EQ(loaded.m_BiC[0], 180);
    EXPECT_EQ(loaded.m_BiC[1], 120);
  }
}

TEST(PictureTiff, TiffcmpFindsOurFilesEqualToLibtiffWrittenTwins) {
  TempDir dir;
  for (PICTURE_DATA kind : {PIC_GRAY, PIC_RGB}) {
    CPicture picture;
    // At 37 pixels a line takes 37 or 111 bytes, neither a multiple of 4, so padding added to the
    // lines would make the files differ. tiffcmp compares tags as well as pixels, which is why the
    // twin carries the same resolution.
    MakePattern(picture, kind, 37, 21, 200);
    const std::string ours = dir.File("ours.tif"), twin = dir.File("twin.tif");
    ASSERT_TRUE(SavePicAsTiff(&picture, ours.c_str()));
    WriteTwinWithLibtiff(picture, twin);
    const std::string command = "tiffcmp '" + ours + "' '" + twin + "' > '" + dir.File("cmp.txt") + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << TempDir::Read(dir.File("cmp.txt"));
  }
}

// Checks the trailer twice, as exact text in the file and as numbers through the loader. The -1 in
// the second case would be lost if the sign were dropped on either side.
TEST(PictureTiff, TrailerCountsRoundTripWithTheirSign) {
  TempDir dir;
  const std::string path = dir.File("counts.tif");
  struct Case {
    int counts[8];
  };
  const Case cases[] = {{{300, 300, 0, 0, 0, 0, 0, 0}}, {{-1, 250, 30, 20, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    CPicture picture;
    MakePattern(picture, PIC_GRAY, 600, 4, 300);
    std::memcpy(picture.m_BiC, c.counts, sizeof c.counts);
    ASSERT_TRUE(SavePicAsTiff(&picture, path.c_str()));
    const std::string file = TempDir::Read(path);
    char expected[200];
    std::snprintf(expected, sizeof expected, "ORM\nm_iA=%d\nm_iB=%d\nm_iC=%d\nm_iD=%d\nm_iE=%d\nm_iF=%d\nm_iG=%d\nm_iH=%d",
                  c.counts[0], c.counts[1], c.counts[2], c.counts[3], c.counts[4], c.counts[5], c.counts[6],
                  c.counts[7]);
    // 600 x 4 gray pixels take 2,400 bytes, so the text starts at 2,628. substr runs to the end of
    // the file, which also proves that nothing follows the zero byte.
    EXPECT_EQ(file.substr(228 + 2400), std::string(expected) + '\0');
    CPicture loaded;
    LoadPicAsTiff(&loaded, path.c_str());
    EXPECT_EQ(std::vector<int>(loaded.m_BiC, loaded.m_BiC + 8), std::vector<int>(c.counts, c.counts + 8));
  }
}

TEST(PictureTiff, BlackAndWhitePictureIsSavedAsGrayOfZeroAnd255) {
  TempDir dir;
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 300, 2, PIC_GRAY, 0, 0, 0));
  // Only 0 and 255 are used, so the threshold of 128 loses nothing and the saved file can be
  // compared with the gray original. The first line has one edge, at 100, which is no multiple of
  // 8; the second changes every pixel or two.
  for (int x = 0; x < 300; ++x) picture.Data()[x] = x < 100 ? 0 : 255;
  for (int x = 0; x < 300; ++x) picture.Data()[300 + x] = x % 3 == 0 ? 255 : 0;
  // The copy is taken before the conversion, which changes the picture in place.
  const Bytes gray = PictureBytes(picture);
  ASSERT_TRUE(picture.ConvertGrayToBW(128));
  ASSERT_TRUE(picture.IsBW());
  const std::string path = dir.File("bw.tif");
  ASSERT_TRUE(SavePicAsTiff(&picture, path.c_str()));
  EXPECT_TRUE(picture.IsBW());  // the picture itself is untouched
  const LibtiffView v = ReadWithLibtiff(path);
  EXPECT_EQ(v.samples, 1);
  EXPECT_EQ(v.length, 2u);
  EXPECT_EQ(v.pixels, gray);
}

// Pins the two results that callers get: saving returns false and creates no file, while loading
// returns true even though the file does not exist, and leaves the picture as it was. Byte 11
// still holds its pattern value, 11 * 7 = 77.
TEST(PictureTiff, BmpFunctionsAreStubs) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 10, 10, 100);
  const std::string path = dir.File("x.bmp");
  EXPECT_FALSE(SavePictureAsBMP(&picture, path.c_str()));
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_TRUE(LoadPictureAsBMP(&picture, path.c_str()));
  EXPECT_EQ(picture.m_iWidth, 10);
  EXPECT_EQ(picture.Data()[11], 77);
}

// A height of 70,000 does not fit a 16-bit SHORT (type 3), so the height and the rows per strip
// must become LONG (type 4). A height of 50 keeps type 3, as the gray layout test shows. The width
// of 2 keeps the file small.
TEST(PictureTiff, HeightsAbove65535GetLongEntries) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 2, 70000, 100);
  const std::string path = dir.File("tall.tif");
  ASSERT_TRUE(SavePicAsTiff(&picture, path.c_str()));
  const Bytes b = TempDir::ReadBytes(path);
  EXPECT_EQ(FindEntry(b, 257).type, 4);
  EXPECT_EQ(FindEntry(b, 257).value, 70000u);
  EXPECT_EQ(FindEntry(b, 278).type, 4);
  const LibtiffView v = ReadWithLibtiff(path);
  EXPECT_EQ(v.length, 70000u);
  EXPECT_EQ(v.pixels, PictureBytes(picture));
  CPicture loaded;
  LoadPicAsTiff(&loaded, path.c_str());
  EXPECT_EQ(loaded.m_iHeight, 70000);
}

TEST(PictureTiff, TrailerIsFoundInTheTailWhenThePixelsReachTheEnd) {
  TempDir dir;
  struct Case {
    int width, height;  // a file shorter than the 1,000 bytes searched, and a longer one
  };
  for (const Case& c : {Case{10, 5}, Case{100, 50}}) {
    CPicture picture;
    MakePattern(picture, PIC_GRAY, c.width, c.height, 300);
    // The last pixels spell an earlier trailer, without its zero byte.
    const std::string tail = "ORM\nm_iA=1\nORM\nm_iA=-7\nm_iB=3";
    // The 29 characters overwrite the last pixels and hold two trailers. The loader must take the
    // later one, giving -7 and not 1. They fit even the smaller picture of 50 bytes.
    std::memcpy(picture.Data() + picture.m_iReceived - tail.size(), tail.data(), tail.size());
    const std::string path = dir.File("tail.tif");
    ASSERT_TRUE(SavePicAsTiff(&picture, path.c_str()));
    std::string file = TempDir::Read(path);
    // Cuts off the real trailer, so the file ends with the last pixel and the text is ended by the
    // end of the file. The lengths are then 278 and 5,228 bytes, one on each side of the 1,000
    // searched.
    file.resize(228 + static_cast<std::size_t>(picture.m_iReceived));
    dir.Write("tail.tif", file);
    CPicture loaded;
    loaded.m_BiC[2] = 5;
    LoadPicAsTiff(&loaded, path.c_str());
    EXPECT_EQ(loaded.m_iWidth, c.width);
    EXPECT_EQ(loaded.m_BiC[0], -7);
    EXPECT_EQ(loaded.m_BiC[1], 3);
    EXPECT_EQ(loaded.m_BiC[2], 0);  // a text was read: its missing keys give 0
  }
}

// Each case changes one thing in a file that loads, so a rejection can be put down to that change.
// The 200 pixels stand at 228 to 428, which the cuts at 100 and 300 and the changed offsets are
// measured against.
TEST(PictureTiff, FilesNotOfThisLayoutLoadAsAnEmptyPicture) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 20, 10, 300);
  const std::string ours = dir.File("ours.tif");
  ASSERT_TRUE(SavePicAsTiff(&picture, ours.c_str()));
  const std::string good = TempDir::Read(ours);
  // Returns a copy of the good file with bytes replaced from the given position; the original
  // stays intact for the next case.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::string s = good;
    for (std::uint8_t v : bytes) s[at++] = static_cast<char>(v);
    return s;
  };
  const auto strip = 10 + 12 * 6;   // the StripOffsets entry
  const auto counts = 10 + 12 * 9;  // the StripByteCounts entry
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Two cases guard the arithmetic. A strip length of 0xFFFFFFF0 plus the offset 228 wraps to 212
  // in 32 bits and would seem to lie inside the file. The width 0x416A6D6D is 1,097,493,869, which
  // fits an int, but three times that does not. Value fields are at +8 in their entry, lowest byte
  // first.
  const Case cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 8)},
      {"big-endian mark", with(0, {'M', 'M'})},
      {"directory elsewhere", with(4, {9})},
      {"200 entries", with(8, {200, 0})},
      {"cut in the directory", good.substr(0, 100)},
      {"strip past the end", with(counts + 8, {0xFF, 0xFF, 0, 0})},
      {"strip bytes near 4 GiB", with(counts + 8, {0xF0, 0xFF, 0xFF, 0xFF})},
      {"strip offset past the end", with(strip + 8, {0xFF, 0xFF})},
      {"zero strip bytes", with(counts + 8, {0, 0, 0, 0})},
      {"cut in the pixels", good.substr(0, 300)},
      {"width whose three times passes int", with(10 + 12 + 8, {0x6D, 0x6D, 0x6A, 0x41})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("bad.tif", c.bytes);
    CPicture loaded;
    // The target starts out holding a picture, so the zeros below prove that a failed load empties
    // it; a loader that merely returned would leave 5 x 5.
    MakePattern(loaded, PIC_RGB, 5, 5, 100);
    LoadPicAsTiff(&loaded, path.c_str());
    EXPECT_EQ(loaded.m_iWidth, 0);
    EXPECT_EQ(loaded.m_iHeight, 0);
    EXPECT_EQ(loaded.m_iReceived, 0);
    EXPECT_EQ(loaded.Data(), nullptr);
  }
  // A file libtiff wrote, and no file at all.
  const std::string twin = dir.File("twin.tif");
  // This file is valid TIFF, but libtiff writes the directory behind the pixels and not at 8, so
  // the loader turns it down as well.
  WriteTwinWithLibtiff(picture, twin);
  for (const std::string& path : {twin, dir.File("missing.tif")}) {
    CPicture loaded;
    LoadPicAsTiff(&loaded, path.c_str());
    EXPECT_EQ(loaded.m_iWidth, 0);
    EXPECT_EQ(loaded.m_iReceived, 0);
  }
}

TEST(PictureTiff, FailedSaveLeavesTheOldFileAndReportsIt) {
  TempDir dir;
  const std::string path = dir.Write("keep.tif", "old");
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 200, 100, 300);
  {
    // The limit is far below the 20,000 pixel bytes, so the save fails while writing. The block
    // ends the limit's scope before the further cases, which fail for other reasons: a missing
    // folder, an empty picture, a null picture and a name of 600 characters.
    qx::testing::ScopedFileSizeLimit limit(1000);
    EXPECT_FALSE(SavePicAsTiff(&picture, path.c_str()));
  }
  EXPECT_EQ(TempDir::Read(path), "old");
  EXPECT_FALSE(SavePicAsTiff(&picture, dir.File("no/such/folder.tif").c_str()));
  CPicture empty;
  EXPECT_FALSE(SavePicAsTiff(&empty, path.c_str()));
  EXPECT_FALSE(SavePicAsTiff(nullptr, path.c_str()));
  EXPECT_FALSE(SavePicAsTiff_2(&picture, dir.Path().c_str(), std::string(600, 'n').c_str()));
  EXPECT_EQ(TempDir::Read(path), "old");
  // The folder holds the old file alone, so no failed save left a partial or temporary file
  // behind.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep.tif"});
}

TEST(PictureTiff, SavesInPartsWithTheLinesOfAllParts) {
  TempDir dir;
  CPicture first, second;
  MakePattern(first, PIC_RGB, 30, 10, 150);
  MakePattern(second, PIC_RGB, 30, 6, 150);
  // Both patterns begin with 0; the changed byte makes the start of the second part differ from
  // that of the first.
  second.Data()[0] = 1;
  const std::string path = dir.File("parts.tif");
  CSavePicAsTiff saver;
  ASSERT_NE(saver.SavePictureInParts_Initialize(path.c_str()), nullptr);
  EXPECT_TRUE(saver.SavePictureInParts_SavePart(&first));
  EXPECT_TRUE(saver.SavePictureInParts_SavePart(&second));
  // The total height is known only now: 10 + 6 = 16 lines, although the picture passed in has just
  // 6.
  EXPECT_EQ(saver.SavePictureInParts_Finalize(&second), 0);
  Bytes expected = PictureBytes(first);
  const Bytes more = PictureBytes(second);
  expected.insert(expected.end(), more.begin(), more.end());
  const LibtiffView v = ReadWithLibtiff(path);
  EXPECT_EQ(v.length, 16u);
  EXPECT_EQ(v.xResolution, 150.0f);
  EXPECT_EQ(v.pixels, expected);
  ExpectTiffinfoClean(dir, path);

  // Not finalized, or finalized for a black-and-white picture: no file.
  EXPECT_EQ(saver.SavePictureInParts_Finalize(&first), -1);
  const std::string other = dir.File("unfinished.tif");
  {
    // The block destroys this saver without finalizing it. The single existence check at the end
    // of the test covers both this case and the black-and-white one, since they share a path.
    CSavePicAsTiff abandoned;
    ASSERT_NE(abandoned.SavePictureInParts_Initialize(other.c_str()), nullptr);
    EXPECT_TRUE(abandoned.SavePictureInParts_SavePart(&first));
  }
  CSavePicAsTiff bw;
  ASSERT_NE(bw.SavePictureInParts_Initialize(other.c_str()), nullptr);
  first.m_PicData = PIC_BW;
  EXPECT_NE(bw.SavePictureInParts_Finalize(&first), 0);
  EXPECT_FALSE(std::filesystem::exists(other));
}

// The thread empties the picture after saving it, so the expected pixels are copied beforehand.
// The record holds plain pointers to the path, the picture and the flag's owner, which must
// therefore outlive the thread; join makes sure of that.
TEST(PictureTiff, SavingThreadSavesResetsAndClearsItsFlagLast) {
  TempDir dir;
  CPicture picture;
  MakePattern(picture, PIC_GRAY, 64, 32, 300);
  const Bytes pixels = PictureBytes(picture);
  const std::string path = dir.File("thread.tif");
  tSavePictureThreadData record;
  record.path = path.c_str();
  record.picture = &picture;
  // Set before the thread starts; set afterwards, it could overwrite the thread's own 0 and the
  // wait would not end in success.
  record.busy = 1;
  std::thread thread(Thread_SavePicture, &record);
  EXPECT_TRUE(qx::testing::WaitUntil("the saving thread's busy flag", [&] { return record.busy.load() == 0; }));
  thread.join();
  EXPECT_EQ(picture.Data(), nullptr);
  // A reset picture has the width -1, unlike the 0 that a failed load leaves.
  EXPECT_EQ(picture.m_iWidth, -1);
  EXPECT_EQ(ReadWithLibtiff(path).pixels, pixels);
}

// Writes the seed corpus of the loader's harness (ours and a libtiff-written file) when
// QX_WRITE_FUZZ_SEEDS names the fuzz/corpus folder; skipped otherwise.
TEST(PictureTiff, FuzzSeeds) {
  const char* folder = std::getenv("QX_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "QX_WRITE_FUZZ_SEEDS not set";
  // The picture_tiff folder must already exist, as nothing here creates it and a save into a
  // missing folder fails.
  const std::string corpus = std::string(folder) + "/picture_tiff/";
  TempDir dir;
  const std::string profile = dir.Write("p.icc", qx::testing::MakeIccProfile(200));
  CPicture gray, rgb;
  MakePattern(gray, PIC_GRAY, 8, 4, 300);
  gray.m_BiC[1] = -1;
  MakePattern(rgb, PIC_RGB, 5, 3, 600);
  ASSERT_TRUE(SavePicAsTiff(&gray, (corpus + "gray").c_str()));
  ASSERT_TRUE(SavePicAsTiff(&rgb, (corpus + "rgb").c_str()));
  ASSERT_TRUE(SavePicAsTiffWithICC(&rgb, (corpus + "rgb_icc").c_str(), profile.c_str()));
  std::string cut = TempDir::Read(corpus + "gray");
  // Keeps the header, the directory and the 8 x 4 = 32 pixels, so this seed takes the loader to a
  // file without a trailer.
  cut.resize(228 + 32);
  std::ofstream(corpus + "gray_no_trailer", std::ios::binary) << cut;
  WriteTwinWithLibtiff(gray, corpus + "libtiff_gray");
}

}  // namespace
