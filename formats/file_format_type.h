#pragma once

// File format types and the one table that maps a file extension to a format.

#include <cstdint>
#include <string>

namespace QX {

enum FileFormatType : std::int32_t {
  eFileFormatByExtension = -1,
  eFileFormatNone = 0,        // the void sink
  eFileFormatBMP = 1,
  eFileFormatCALS = 2,
  eFileFormatJPG = 3,
  eFileFormatPDF = 4,
  eFileFormatTIF = 5,
  eFileFormatVSR = 6,         // the simulated scanner's demo image
  eFileFormatPNG = 7,
  eFileFormatDWF = 8,
  eFileFormatJPG2000 = 9,
  eFileFormatCLC = 10,
  eFileFormatStitchPages = 11,
  eFileFormatSet = 12,        // a list of image files
  eFileFormatNesting = 13,
};

// `type` unless it is -1; for -1 the format of the first extension (".bmp", ".cal",
// ".vsr", ".jpg", ".jp2", ".jpx", ".pdf", ".png", ".tif", ".tiff", ".set", in this
// order) that ends `path`, compared without regard to case, else -1. Logs the outcome
// of a lookup to "File.log". The automatic reader's GetFormat is this function.
FileFormatType GetFormat(FileFormatType type, const std::string& path);

}  // namespace QX
