#pragma once

// The program's two folder texts: the application path and the user path (the folder the
// live alignment's debug files go to). Nothing in the library fills them, so both read
// as empty texts, and a file name joined to one names a file in the current directory.

class CGeneralInfo {
 public:
  static constexpr int kPathSize = 512;

  static char* GetPath();
  static char* GetUserPath();
};
