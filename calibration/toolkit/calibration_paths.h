#pragma once

// The file-system functions of the calibration layer. Folders and files that the layer
// makes are made for real (folders private to the user, mode 0700); the operations that
// would remove or move whole folders, or time-stamp files, are not offered here and say
// so (false, 0), so no caller takes a folder as moved or removed when it is not.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Path {

// True when something exists at the path (a folder or a file).
bool PathExists(const char* path);
// Creates the folder and every missing folder above it, each with mode 0700. True when
// the path is a folder afterwards.
bool CreateFolder(const char* path);
// Not offered: false, nothing is deleted.
bool DeleteFolder(const char* path);
// Creates an empty file when none is there (an existing file is left as it is), never
// through a symbolic link, and in a folder others can write to only a file of our own.
// True when the path is a regular file afterwards.
bool CreateFile(const char* path);
// Not offered: false, nothing is moved.
bool StepwiseMoveFolder(const char* source, const char* target, int count);
// Not offered: 0.
std::int64_t GetUtcTimestamp(const char* path);
// The current time in seconds since 1970.
std::int64_t GetOldestFileUtcTimestamp(const char* folder, int count);
std::string ReplaceVirtualPath(const char* path);

// The text when it can stand as one element of a file or folder name: 1 to maxLength
// characters, each a letter, a digit, '-' or '_'. Otherwise the empty text, so that a
// name read from a device or a scanned sheet can neither leave its folder nor name a
// hidden or special file.
std::string SafeNamePart(const std::string& text, std::size_t maxLength);

}  // namespace Path
