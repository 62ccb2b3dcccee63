#pragma once

// "Corvane.ini", the engine's service and debug settings. Nothing in it is required:
// without the file every key takes its built-in default, the setting for normal scanning.
// Every key is an integer read with ReadCorvaneIniFile.
//
// The settings folder is looked up in this order: the fixed folder "/orm" when it holds
// the file, else HOME + "/qx_sdk" when that holds it, else the shared folder "/tmp/ocv".
// The shared folder is used only while it is a real folder owned by the user running the
// library (or by root) that no other user can write, and its "Corvane.ini" only when it
// is a regular file no other user can write: otherwise any local user could change the
// engine's settings or redirect its debug files.
//
// The location of the file is decided on the first read of the process; the file itself
// is read again on every call, so edits to a found file take effect at the next read.

#include <string>

// Writes the settings folder for the named file into `folder` and returns true. Returns
// false, with an empty folder, when only the shared folder is left and it cannot be used
// safely (missing, a symbolic link, or writable by others), or when the folder does not
// fit into *size characters (260 when size is null). Callers writing debug files into the
// folder must skip them on false.
bool FindPathOfIniFile(const char* name, char* folder, int* size);

// The integer value of a key, or defaultValue when the file, the section or the key is
// missing or the value is empty. Sections and keys compare without regard to case; a
// blank before "=" makes the key a different one. The value is read as a decimal number
// from its beginning (no digits give 0, reported on standard error and in the engine log);
// a value beyond the range of int saturates at INT_MAX or INT_MIN.
int ReadCorvaneIniFile(const char* section, const char* key, int defaultValue);

namespace qx::engine {

// Where the lookup starts and ends: the fixed folder (default "/orm") and the shared
// fallback folder (default "/tmp/ocv"); null restores a default. Also forgets the
// location decided by an earlier read, so that the next read looks again. For tests,
// which must not depend on the machine's folders.
void SetSettingsFolders(const char* fixedFolder, const char* fallbackFolder);

// The folders in use (see SetSettingsFolders).
std::string FixedSettingsFolder();
std::string SharedSettingsFolder();

}  // namespace qx::engine
