#pragma once

// Where the colour matching tables are kept between scans and stage instances, and the
// files written there: the two table files, their text dumps and the tile log.
//
// The folder is one per scanner inside the engine's per-user settings folder
// (HOME + "/qx_sdk"), named after the scanner's serial number, so that tables learned on
// one scanner never correct another. Both folders are made with mode 0700 when missing;
// a scanner folder that is a symbolic link, belongs to someone else or may be written by
// others, or lies in a folder others may write to, is not used. Every file is saved whole
// with mode 0600 (written to a temporary of its own, then renamed), so two engines on the
// same scanner never mix their bytes in one file: the last complete save wins.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matching/color_luts.h"

namespace qx::matching {

constexpr const char* kColorLutFile = "cm_color_luts.bin";
constexpr const char* kGrayLutFile = "cm_gray_luts.bin";
constexpr const char* kTileLogFile = "cm_log.txt";

// The folder the scanner folders are made in; null restores HOME + "/qx_sdk". For tests,
// which must not write into the user's settings.
void SetLutStorageRoot(const char* root);
// The folder in use; empty when none is set and HOME is not.
std::string LutStorageRoot();

// A scanner folder's name from the scanner's serial number (at most `size` bytes, up to
// the first NUL): letters, digits, '-' and '_' are kept, every other byte becomes '_', so
// the name can never leave the root; no serial gives "unknown".
std::string ScannerFolderName(const char* serial, std::size_t size);

// The scanner folder `name` inside the root, made when missing, with a trailing '/'; empty
// when there is no root or the folder cannot be made or used safely.
std::string FindOrCreateLutFolder(const std::string& name);

// Reads at most `wanted` bytes of the file at `path` (never through a symbolic link) into
// `bytes`. False when the file cannot be opened; `longer` tells whether bytes follow.
bool ReadLutFile(const std::string& path, std::size_t wanted, std::vector<std::uint8_t>& bytes, bool& longer);

// Saves `bytes` whole at `path` with mode 0600; false when any step failed (the old file
// is then left as it was).
bool SaveLutFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The text dump of one table: a line per node with a count, in node order, giving the
// node centre and the centre moved by the difference, both in 8-bit levels, and the count.
std::string ColorDumpText(const tColorNode* block);
std::string GrayDumpText(const tGrayNode* block);

// Whether every node of a table is zero.
bool IsEmpty(const tColorNode* block);
bool IsEmpty(const tGrayNode* block);

}  // namespace qx::matching
