/*
 * Keeps one atomic pointer to the table of calls in use, starting at a built-in table of stubs. A
 * null argument is swapped for that table, because GetFlatOpenCalls dereferences the pointer
 * unchecked.
 */
#include "command/flat_open_calls.h"

#include <atomic>

#include "access/scan_api.h"

namespace nsTAVI {

namespace {

int NoLibrary(int) { return SCAN_RESULT_NOT_SUPPORTED; }
int NoConnection(int) { return 0; }
int NoHostText(int, char*, unsigned char) { return SCAN_RESULT_NOT_SUPPORTED; }

constexpr FlatOpenCalls kNotExported{NoLibrary, NoLibrary, NoConnection, NoHostText, NoHostText};

std::atomic<const FlatOpenCalls*> g_pFlatOpenCalls{&kNotExported};

}  // namespace

const FlatOpenCalls& GetFlatOpenCalls() { return *g_pFlatOpenCalls.load(); }

void SetFlatOpenCalls(const FlatOpenCalls* calls) {
  g_pFlatOpenCalls.store(calls != nullptr ? calls : &kNotExported);
}

}  // namespace nsTAVI
