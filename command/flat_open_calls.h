// The calls of the access library's flat interface that open and close a scanner handle and
// describe its connection. The command object reaches them through this table, which by
// default holds the access library's own entry points; tests may hand in their own table to
// count the calls or script their results.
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
