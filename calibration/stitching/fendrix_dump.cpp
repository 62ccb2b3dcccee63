// The two texts of the service dump built from data: the statistics text of a scanner's
// statistics block, and the dump container of the registered files.

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "calibration/stitching/fendrix.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/whole_file.h"

namespace {

// The block as the scanner sends it at most; byte 0 (its length) cannot point past it.
constexpr std::size_t kBlockBytes = 256;

// Byte positions are inclusive, and a row is printed only when the block's length byte is at least
// minimumLength. With a length of 38 the flash writes appear but the calibrations, which need 40,
// do not.
struct tStatisticsRow {
  int first;
  int last;
  int minimumLength;
  const char* label;
};

// Counters before the calibration time stamp, and those between it and the boot bytes.
constexpr tStatisticsRow kLeadingRows[] = {
    {1, 4, 4, "Number of scans (total)"},
    {5, 8, 8, "Number of scans with extended thickness"},
    {9, 12, 12, "Total length of scanned documents (in centimeters)"},
    {13, 16, 16, "Total length of document movement in the scanner (in centimeters)"},
    {17, 20, 20, "Total time of 'current on the motor' (in seconds)"},
    {21, 24, 24, "Total time of light on (in hours)"},
    {25, 28, 28, "Total time of Power up state (in seconds)"},
    {29, 32, 32, "Total time of Power down state (in seconds)"},
    {33, 36, 36, "Number of errors"},
    {37, 38, 38, "Number of writes to flash parameter blocks"},
    {39, 40, 40, "Number of calibrations"},
};
constexpr tStatisticsRow kBootRows[] = {
    {73, 76, 76, "Number of document loads."},
    {77, 80, 80, "Number of 'cold' boots"},
    {81, 84, 84, "Number of 'warm' boots"},
    {85, 88, 88, "Total number of boots"},
};
// The order is the order of the two-byte counters from byte 125 on; moving an entry would label
// the wrong counter.
constexpr const char* kTemperatureAreas[13] = {"(00_14)", "(15_19)", "(20_24)", "(25_29)", "(30_34)",
                                               "(35_39)", "(40_44)", "(45_49)", "(50_54)", "(55_59)",
                                               "(60_64)", "(65_69)", "(70_100)"};
constexpr int kLightOnRowFirstByte = 21;  // the light-on time is kept in seconds, shown in hours

// The big-endian value of bytes first..last.
long long GetValue(const unsigned char* block, int first, int last) {
  // Shifting an unsigned value keeps a set top bit from overflowing. Bytes 0, 0, 1, 44 give 1 *
  // 256 + 44 = 300.
  unsigned long long value = 0;
  for (int i = first; i <= last; ++i) value = value << 8 | block[i];
  return static_cast<long long>(value);
}

// The attribute lets the compiler check the arguments against the format, which a plain variadic
// function would not get.
void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& text, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // A line beyond 511 characters is cut, its newline included.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  text += line;
}

void Log_Statistics_Ciffer(std::string& text, long long value, const char* label) {
  Append(text, "%12lld : %s\n", value, label);
}

}  // namespace

std::string FendrixStatisticsText(const std::string& scannerName, const std::string& serialNumber,
                                  const std::string& firmwareVersion, const std::string& firmwareBuild,
                                  const unsigned char* data, std::size_t size) {
  unsigned char block[kBlockBytes] = {};
  // Works on a zero-filled copy of fixed size. The length byte is at most 255 and the highest
  // fixed position used is 156, so no index below leaves the block, however short the input was.
  if (data != nullptr) std::memcpy(block, data, std::min(size, kBlockBytes));
  const int n = block[0];
  std::string text;
  Append(text, "Scanner      : %1s\n", scannerName.c_str());
  Append(text, "SerialNumber : %1s\n", serialNumber.c_str());
  Append(text, "Firmware rev : %1s ( %s )\n", firmwareVersion.c_str(), firmwareBuild.c_str());
  for (const tStatisticsRow& row : kLeadingRows) {
    if (n < row.minimumLength) continue;
    long long value = GetValue(block, row.first, row.last);
    // Whole hours only: 7200 seconds print as 2, 3599 as 0.
    if (row.first == kLightOnRowFirstByte) value /= 3600;
    Log_Statistics_Ciffer(text, value, row.label);
  }
  char stamp[32] = {};
  // Copies bytes 41 to 71; the untouched 32nd byte ends the text. This line is printed whatever
  // the length, with an empty stamp if those bytes are zero.
  std::memcpy(stamp, block + 41, 31);
  Append(text, "%s : Time stamp of last calibration\n", stamp);
  for (const tStatisticsRow& row : kBootRows) {
    if (n >= row.minimumLength) Log_Statistics_Ciffer(text, GetValue(block, row.first, row.last), row.label);
  }
  // Raw listing of the bytes from 89 up to the length: a length of 92 lists 89, 90 and 91. Bytes
  // that are printed as named values further down appear here as well.
  if (n >= 90) {
    Append(text, "Length = %d\n", n);
    for (int i = 89; i < n; ++i) Append(text, "%d : index [%d]\n", block[i], i);
  }
  if (n >= 125) Log_Statistics_Ciffer(text, GetValue(block, 121, 124), "OOB time left");
  if (n >= 151) {
    for (int i = 0; i < 13; ++i) {
      char label[64];
      std::snprintf(label, sizeof label, "iTemperature_Area%s", kTemperatureAreas[i]);
      // Area 0 takes bytes 125 and 126, area 12 takes 149 and 150.
      Log_Statistics_Ciffer(text, GetValue(block, 125 + 2 * i, 126 + 2 * i), label);
    }
  }
  if (n >= 155) Log_Statistics_Ciffer(text, GetValue(block, 151, 154), "Selftest temperature accumulated");
  if (n >= 157) Log_Statistics_Ciffer(text, GetValue(block, 155, 156), "No of Selftest temperature adds");
  return text;
}

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct tCloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using tFilePtr = std::unique_ptr<std::FILE, tCloseFile>;

// The copy buffer: large enough that a file of a few MiB takes a handful of reads.
constexpr std::size_t kCopyBytes = 1 << 20;

}  // namespace

// Works in two passes. The first opens each file, fixes its size and builds the header; the second
// copies exactly that many bytes from the same open handles. Opening by name again could meet a
// different file, so the sources stay open until the end.
bool WriteFendrixDump(CWholeFile& out, const std::vector<std::string>& files, std::vector<std::string>* copied) {
  if (!out.IsOpen()) return false;
  struct tSource {
    const std::string* path;
    tFilePtr file;
    long long size;
  };
  std::vector<tSource> sources;
  COvkFileHeader header;
  // The header's length is known only after the last entry, so it starts with 0 and gets the real
  // value after the loop.
  header.PutFendrix(0);
  for (const std::string& path : files) {
    tFilePtr file(qx::calibration::OpenDataFileForReading(path));
    // A skipped file appears neither in the header nor in the copied list, so GatherFile does not
    // delete it.
    if (!file) continue;
    const long long size = qx::calibration::DataFileLength(file.get());
    // The size field holds an int: a larger file cannot be listed.
    if (size < 0 || size > INT_MAX) continue;
    // The file name is at most as long as the whole path, plus its zero.
    std::vector<char> name(path.size() + 1);
    GetFileName(path.c_str(), name.data());
    char line[64];
    // The size is padded to ten places, the width of the largest int, so the field has the same
    // width for each file: 1234 gets six blanks in front.
    std::snprintf(line, sizeof line, "=%10d", static_cast<int>(size));
    header.PutFendrix_Pointer((std::string(name.data()) + line).c_str());
    // Points into the caller's list, which does not change during the call.
    sources.push_back({&path, std::move(file), size});
  }
  header.PutFendrix_FirstLine(header.GetLength());
  std::FILE* stream = out.Stream();
  if (std::fwrite(header.GetCharPointer(), 1, static_cast<std::size_t>(header.GetLength()), stream) !=
      static_cast<std::size_t>(header.GetLength())) {
    return false;
  }
  // Starting at 1 keeps the buffer from being empty when there are no sources or only empty ones.
  long long largest = 1;
  for (const tSource& source : sources) largest = std::max(largest, source.size);
  // A largest file of 5000 bytes gets a 5000-byte buffer; one of 3 MiB gets 1 MiB and takes three
  // reads.
  const std::size_t bufferBytes = static_cast<std::size_t>(std::min<long long>(largest, kCopyBytes));
  std::unique_ptr<char[]> buffer(new char[bufferBytes]);
  for (tSource& source : sources) {
    // Bytes added to a file after it was listed are left out, which keeps the next file's data
    // where the header implies.
    long long left = source.size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(bufferBytes)));
      const std::size_t got = std::fread(buffer.get(), 1, want, source.file.get());
      // A file that shrank since it was listed would leave the header wrong.
      if (got != want) return false;
      if (std::fwrite(buffer.get(), 1, got, stream) != got) return false;
      left -= static_cast<long long>(got);
    }
    // Added file by file, so after a failure the list may hold earlier files; it counts only when
    // the result is true.
    if (copied != nullptr) copied->push_back(*source.path);
  }
  return true;
}

// With folder "/tmp/", unadjusted, gray, two modes and 285 dpi the result is
// "/tmp/Oscil_unadjust_Gray_300.ovk". With a single mode the resolution is left out.
std::string FendrixOscilloscopePath(const std::string& folder, bool adjusted, bool colour, int modeCount, int dpi) {
  std::string suffix;
  if (modeCount > 1) {
    // The scanner's odd physical resolutions are filed under the nominal ones.
    const int named = dpi == 285 ? 300 : dpi == 570 ? 600 : dpi;
    suffix = "_";
    suffix += std::to_string(named);
  }
  // Room for the folder and the longest name, "Oscil_unadjust_Gray_<int>.ovk".
  std::string path(folder.size() + 48, '\0');
  // Both formats take the same three arguments in the same order. snprintf returns the length
  // without the zero, so the resize trims the spare room.
  path.resize(static_cast<std::size_t>(std::snprintf(path.data(), path.size(),
                                                     colour ? "%sOscil_%s%s.ovk" : "%sOscil_%s_Gray%s.ovk", folder.c_str(),
                                                     adjusted ? "adjust" : "unadjust", suffix.c_str())));
  return path;
}
