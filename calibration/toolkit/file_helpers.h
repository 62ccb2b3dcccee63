#pragma once

// File and text helpers the calibration layer shares: the program folder, time
// stamps, the last-error file, file names and copies, and the hooks of a factory
// add-on that this system does not have. Path buffers hold kPathBuffer characters.

#include <cstddef>

inline constexpr std::size_t kPathBuffer = 512;

// Copies the program folder (ending in a separator) into out; true when not empty.
bool GetProgramPath(char* out);
// The program folder; the application name is not used. 0.
int GetApplicationDataFolder(char* out, char* application);
// "dd/mm-yyyy" (at least 11 characters) and "hh:mm:ss" (at least 9) of the local time.
void GetTimeStamp(char* date, char* time);
// The date text, a blank and the time text (at least 20 characters).
void GetDateTime(char* out);

// Logs the text of an error (empty in this system) with a time stamp, and hands a
// record of it to the scanner log when the factory test settings file is present.
void GetErrorText(int error, int handle, char* location);
// The hook for the text of an error: leaves it empty.
void GetErrorTextReturn(int error, int handle, char* text, char* extra);
bool UsesFctTest_INI();
bool WriteScannerLog(char* text);
bool PathToScannerLog(char* path);
void GetTranslatedTextForTaskUse(int id, char* text);

// Appends "<date time> - <text>" and a line feed to "LastError.txt" in the program
// folder; nothing for a null text or a file that cannot be opened.
void SaveLastErrorText(const char* text);
void RemoveLastErrorText();
// True when the program folder's file of that name can be opened for reading.
bool FileExistsInDir(const char* name);

// The part after the last '/' or '\\' (out holds kPathBuffer characters).
void GetFileName(const char* path, char* out);
// The file's length in bytes; 0 when it cannot be opened.
long GetFileLength(const char* path);
// Copies the file (only its last maxBytes when 0 < maxBytes < length) into folder, under
// its own name with "prefix_" in front when a prefix is given. An empty file gives true
// and creates nothing.
bool CopyFileToFolder(const char* path, const char* folder, int maxBytes, const char* prefix);
// The first free name "stem-n.ext" (n 1 to 999) when folder/name exists; name is a
// buffer of kPathBuffer characters. False, name unchanged, when all are taken.
bool IncrementFileName(const char* folder, char* name);
// The first free folder path among path, path_1 ... path_999, with a trailing
// separator (path is a buffer of kPathBuffer characters).
bool IncrementPathName(char* path);
// Shortens "\.\" to "\" and removes each element followed by "..", in place.
void RemoveInternalRelativePath(char* path);

int ReadTrovix6__ini(...);
int WriteTrovix6__ini(...);
int ReadFct_trv6__ini(...);

// Stands for a factory add-on that is absent: no factory mode is ever entered.
class CFactoryAddOn_Mode {
 public:
  explicit CFactoryAddOn_Mode(int mode) : m_iMode(mode) {}
  ~CFactoryAddOn_Mode() = default;
  void Load_DLL() {}
  bool HasFactoryMode() const { return false; }
  int EnterZelvaFactoryMode() { return 0; }
  int Mode() const { return m_iMode; }

 private:
  int m_iMode;
};
