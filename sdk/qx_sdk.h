// The QxSdk interface of libqx_sdk: a host opens a session on a working folder, selects a
// scanner, reads its information, scans or calibrates on the session's worker thread,
// polls progress and cancels. Every function returns a QxSdk::Result.
//
// Session states and the calls each allows (any other call returns InvalidState, 7, and
// changes nothing); GetLibraryInfo and GetScannerList are allowed in every state:
//
//   not open     Open, GetProgress
//   open         Select
//   idle         Close, GetScannerInfo, CalibrateAsync, ScanAsync, GetProgress
//   calibrating  GetProgress, Cancel
//   scanning     GetProgress, Cancel
//
// The records are plain data owned by the caller. Text fields hold zero-terminated text;
// the library always terminates what it writes, and cuts a text it is given at the end
// of its field. Widths, lengths and offsets are in units of 1/1200 inch.
#ifndef QX_SDK_QX_SDK_H
#define QX_SDK_QX_SDK_H

#include <cstddef>
#include <cstdint>

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

namespace QxSdk {

enum Result : std::int32_t {
  Ok = 0,
  Cancelled = 1,          // the operation ended after Cancel
  OutOfMemory = 2,
  FileError = 3,          // a file could not be opened, read, written or sought
  FileLimitExceeded = 4,  // the output exceeds what the file format allows
  NoScanner = 5,
  InvalidArgument = 6,    // an option out of range, or the session log could not be created
  InvalidState = 7,       // the call is not allowed in the session's state
  PaperJam = 9,
  NoMedia = 10,           // no document or calibration sheet in the scanner
  CalibrationFailed = 13,
  ScannerError = 14,      // any other error the scanner reports
  InternalError = 15,     // an exception inside the library, or an unmapped error
};

// Levels of the session log "qx_sdk.log": a line is written when its level is at most
// the session's level; 0 (or less) writes no log file.
enum LogLevel : std::int32_t {
  LogOff = 0,
  LogFatal = 1,
  LogError = 2,
  LogWarn = 3,
  LogInfo = 4,
  LogDebug = 5,
  LogAll = 6,
};

struct LibraryInfo {
  std::uint32_t version;  // always 1
  std::uint32_t build;    // always 95247
};

struct ScannerList {
  struct Entry {
    char name[64];  // display name; empty: the entry holds no scanner
    char id[16];    // what to put into SelectOptions::id to select this scanner
  };
  Entry scanners[16];
};

struct OpenOptions {
  std::int32_t log_level;  // a LogLevel
  char working_dir[4096];  // holds the session log
};

struct SelectOptions {
  // "USB" as its first three characters selects the locally attached scanner; any other
  // text is the network address of the scanner.
  char id[16];
};

struct ScannerInfo {
  char name[128];
  char firmware[128];          // release, " (", revision, ")"
  std::int32_t scanner_family; // -1 until read from a scanner
  std::int32_t min_dpi;
  std::int32_t physical_dpi;   // optical horizontal resolution
  std::int32_t min_width;      // always 1
  std::int32_t max_width;
  std::int32_t min_length;     // always 1
  std::int32_t max_length;
};

struct CalibrateOptions {
  std::int32_t type;  // 2 normalisation, 1 stitching
};

struct ScanOptions {
  std::int32_t dpi;
  std::int32_t width;       // 0: determined automatically
  std::int32_t length;      // 0: the whole document
  std::int32_t top_offset;
  std::int32_t left_offset;
  std::int32_t position_after_scan;
  std::int32_t color_mode;  // 0 and 1 black-and-white, 2 gray, 3 colour
  float gamma;
  std::uint8_t white_point;  // 255: unchanged
  std::uint8_t black_point;  // 0: unchanged
  std::int32_t sharpen_intensity;
  float sharpen_radius;
  std::int32_t sharpen_threshold;
  std::int32_t smoothen_intensity;  // 0: off
  std::int32_t smoothen_radius;
  char file[4096];                  // output path; the format follows `format`
  std::int32_t format;              // 0 JPEG, 1 PDF, 2 TIFF
  std::int32_t jpg_quality;
  std::int32_t use_flate_compression;  // 1: PDF images with Flate, else JPEG
  std::int32_t pdf_quality;
  std::int32_t tif_compression;        // 0: uncompressed
};

// Fills version and build; allowed in every state.
QX_EXPORT Result GetLibraryInfo(LibraryInfo& info);
// Clears the list, then names the locally attached scanner, if any, in entry 0.
QX_EXPORT Result GetScannerList(ScannerList& list);
// Starts a session; InvalidArgument when the session log cannot be created.
QX_EXPORT Result Open(OpenOptions const& options);
QX_EXPORT Result Select(SelectOptions const& options);
QX_EXPORT Result Close();
QX_EXPORT Result GetScannerInfo(ScannerInfo& info);
// Both copy their options and return at once; GetProgress tells the end and the result.
QX_EXPORT Result CalibrateAsync(CalibrateOptions const& options);
QX_EXPORT Result ScanAsync(ScanOptions const& options);
// Progress 0-100 of the running or last operation; the result is that operation's.
QX_EXPORT Result GetProgress(int& progress);
QX_EXPORT Result Cancel();

// Hosts lay these records out themselves: their layout is fixed.
static_assert(sizeof(LibraryInfo) == 8);
static_assert(sizeof(ScannerList) == 16 * 80);
static_assert(sizeof(OpenOptions) == 4100 && offsetof(OpenOptions, working_dir) == 4);
static_assert(sizeof(SelectOptions) == 16);
static_assert(sizeof(ScannerInfo) == 284 && offsetof(ScannerInfo, scanner_family) == 256);
static_assert(sizeof(CalibrateOptions) == 4);
static_assert(offsetof(ScanOptions, gamma) == 28 && offsetof(ScanOptions, white_point) == 32 &&
              offsetof(ScanOptions, black_point) == 33 && offsetof(ScanOptions, sharpen_intensity) == 36 &&
              offsetof(ScanOptions, file) == 56 && offsetof(ScanOptions, format) == 4152 &&
              sizeof(ScanOptions) == 4172);

}  // namespace QxSdk

#endif
