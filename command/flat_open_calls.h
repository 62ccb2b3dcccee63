// The calls of the access library's flat interface that open and close a scanner handle and
// describe its connection. The access library does not export them yet, so the command
// object reaches them through this table: until they exist each answers that there is no
// library to ask (-115; 0, "no connection", for the hardware type), never a success.
// Tests hand in their own table; the access library's entry points take its place once
// they are exported.
#pragma once

namespace nsTAVI {

struct FlatOpenCalls {
  int (*scanOpenScanner)(int handle);
  int (*scanCloseScanner)(int handle);
  int (*scanGetHardwareType)(int handle);
  int (*scanGetHostIp)(int handle, char* text, unsigned char size);
  int (*scanGetHostName)(int handle, char* text, unsigned char size);
};

// The table in use.
const FlatOpenCalls& GetFlatOpenCalls();
// Replaces the table; null restores the one above. The table must outlive its use.
void SetFlatOpenCalls(const FlatOpenCalls* calls);

}  // namespace nsTAVI
