// The code tables of the result conversion: every listed code with its result; a code
// not listed gives 15 (14 for the scanner's own codes).

#include <algorithm>
#include <initializer_list>

#include "sdk/result_convert.h"

namespace QxSdkImplementation::Convert {

namespace {

using SdkResult = QxSdk::Result;

struct Row {
  unsigned short code;
  SdkResult result;
};

SdkResult Lookup(std::initializer_list<Row> rows, unsigned short code, SdkResult otherwise) {
  const auto* row = std::find_if(rows.begin(), rows.end(), [code](const Row& r) { return r.code == code; });
  return row != rows.end() ? row->result : otherwise;
}

constexpr SdkResult kOutOfMemory = QxSdk::OutOfMemory;
constexpr SdkResult kFile = QxSdk::FileError;
constexpr SdkResult kCalibration = QxSdk::CalibrationFailed;

}  // namespace

SdkResult OrmKestrelResult(unsigned short code) {
  // 18: "No supported scanner was found. ..."
  return Lookup({{18, QxSdk::ScannerError}}, code, QxSdk::InternalError);
}

SdkResult OrmTestResult(unsigned short code) {
  return Lookup(
      {
          // "User cancelled.": the calibration ended because the user asked it to.
          {120, QxSdk::Cancelled},
          {302, kCalibration},
          {829, kOutOfMemory}, {841, kOutOfMemory}, {876, kOutOfMemory}, {878, kOutOfMemory},
          {893, kOutOfMemory}, {906, kOutOfMemory}, {907, kOutOfMemory},
          {840, kCalibration}, {853, kCalibration}, {854, kCalibration}, {855, kCalibration},
          {856, kCalibration}, {857, kCalibration}, {858, kCalibration}, {859, kCalibration},
          {871, kCalibration}, {889, kCalibration}, {921, kCalibration}, {925, kCalibration},
          {937, kCalibration},
          {849, QxSdk::NoMedia},
          {850, QxSdk::PaperJam},
          {922, kFile}, {923, kFile},
      },
      code, QxSdk::InternalError);
}

SdkResult ScannerLibraryResult(unsigned short code) {
  // 78: "No scanner found. Please check that scanner is turned on and properly connected."
  return Lookup({{78, QxSdk::NoScanner}}, code, QxSdk::InternalError);
}

SdkResult TaskLibraryResult(unsigned short code) {
  if (code >= 4000 && code <= 4011) return QxSdk::InvalidArgument;  // option checks
  return Lookup(
      {
          {4012, QxSdk::InternalError},  // "Unhandled output format."
          {4013, QxSdk::InvalidArgument}, {4014, QxSdk::InvalidArgument},
          {4015, QxSdk::InternalError},  // "Unsupported scanner model."
          {4016, QxSdk::NoScanner},      // "No scanner found."
          {4017, QxSdk::InternalError},  // "Invalid auto width found."
      },
      code, QxSdk::InternalError);
}

SdkResult ImageLibraryResult(unsigned short code) {
  return Lookup(
      {
          {1002, QxSdk::FileLimitExceeded}, {1037, QxSdk::FileLimitExceeded},
          {1047, QxSdk::FileLimitExceeded}, {1048, QxSdk::FileLimitExceeded},
          {1006, kOutOfMemory}, {1011, kOutOfMemory}, {1032, kOutOfMemory}, {1053, kOutOfMemory},
          {1065, kOutOfMemory},
          {1003, kFile}, {1004, kFile}, {1010, kFile}, {1013, kFile}, {1016, kFile}, {1018, kFile},
          {1021, kFile}, {1024, kFile}, {1025, kFile}, {1026, kFile}, {1028, kFile}, {1029, kFile},
          {1033, kFile}, {1034, kFile}, {1035, kFile}, {1036, kFile}, {1038, kFile}, {1039, kFile},
          {1040, kFile}, {1041, kFile}, {1050, kFile}, {1051, kFile}, {1052, kFile}, {1054, kFile},
          {1055, kFile}, {1066, kFile}, {1068, kFile}, {1071, kFile}, {1078, kFile}, {1084, kFile},
          {1085, kFile}, {1086, kFile}, {1087, kFile}, {1091, kFile}, {1092, kFile}, {1093, kFile},
          {1097, kFile}, {1098, kFile}, {1099, kFile}, {1103, kFile}, {1104, kFile}, {1105, kFile},
          {1108, kFile}, {1109, kFile}, {1110, kFile}, {1111, kFile}, {1115, kFile}, {1116, kFile},
          {1117, kFile}, {1119, kFile},
          // The writers whose only failed-write or cannot-create number is not among the
          // above: PDF's line that cannot be written (a full disk), JPEG's fatal library
          // error (a failed write is the one a page can meet) and PNG's file that cannot be
          // created. A full disk is a file error whatever the format.
          {1059, kFile}, {1063, kFile}, {1113, kFile},
          // The JPEG 2000 reader and writer.
          {2001, kFile}, {2003, kFile}, {2004, kFile}, {2008, kFile}, {2009, kFile}, {2010, kFile},
      },
      code, QxSdk::InternalError);
}

SdkResult FilterLibraryResult(unsigned short code) {
  return Lookup(
      {
          {1021, kOutOfMemory}, {1037, kOutOfMemory}, {1040, kOutOfMemory}, {1042, kOutOfMemory},
          {1044, kOutOfMemory}, {1045, kOutOfMemory}, {1047, kOutOfMemory}, {1049, kOutOfMemory},
          {1051, kOutOfMemory}, {1076, kOutOfMemory}, {1108, kOutOfMemory},
          {1054, kFile}, {1067, kFile}, {1074, kFile}, {1077, kFile}, {1078, kFile}, {1079, kFile},
          {1081, kFile},
      },
      code, QxSdk::InternalError);
}

SdkResult ScannerResult(unsigned short code) {
  return Lookup({{1001, QxSdk::NoMedia}, {1006, QxSdk::PaperJam}}, code, QxSdk::ScannerError);
}

}  // namespace QxSdkImplementation::Convert
