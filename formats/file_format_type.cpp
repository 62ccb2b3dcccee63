/*
 * Picks a file format from the ending of a path by walking a fixed table in order and taking the
 * first row that matches; an explicit type bypasses the table and the log.
 */
#include "formats/file_format_type.h"

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/file_log.h"

namespace QX {
namespace {

using ExtensionRow = std::pair<std::string, FileFormatType>;

const std::vector<ExtensionRow>& ExtensionTable() {
  static const std::vector<ExtensionRow> table = {
      {".bmp", eFileFormatBMP}, {".cal", eFileFormatCALS},    {".vsr", eFileFormatVSR},
      {".jpg", eFileFormatJPG}, {".jp2", eFileFormatJPG2000}, {".jpx", eFileFormatJPG2000},
      {".pdf", eFileFormatPDF}, {".png", eFileFormatPNG},     {".tif", eFileFormatTIF},
      {".tiff", eFileFormatTIF}, {".set", eFileFormatSet},
  };
  return table;
}

// Compared from the last characters backwards; a path shorter than the extension
// does not match.
bool EndsWithNoCase(std::string_view path, std::string_view extension) {
  // Without this test the unsigned subtraction below would wrap around for a short path.
  if (path.size() < extension.size()) return false;
  const std::size_t start = path.size() - extension.size();
  // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
  // index ends the loop cleanly.
  for (std::size_t i = extension.size(); i-- > 0;) {
    // toupper is undefined for negative values, which a plain char above 127 can be.
    const int a = std::toupper(static_cast<unsigned char>(path[start + i]));
    const int b = std::toupper(static_cast<unsigned char>(extension[i]));
    if (a != b) return false;
  }
  return true;
}

}  // namespace

FileFormatType GetFormat(FileFormatType type, const std::string& path) {
  if (type != eFileFormatByExtension) return type;
  for (const ExtensionRow& row : ExtensionTable()) {
    if (EndsWithNoCase(path, row.first)) {
      FileLogW("GetFormat format=%d %s", static_cast<int>(row.second), path.c_str());
      return row.second;
    }
  }
  FileLogW("GetFormat unknown extension %s", path.c_str());
  return eFileFormatByExtension;
}

}  // namespace QX
