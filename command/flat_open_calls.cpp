#include "command/flat_open_calls.h"

#include <atomic>

#include "access/scan_api.h"

namespace nsTAVI {

namespace {

constexpr FlatOpenCalls kAccessLibrary{scanOpenScanner, scanCloseScanner, scanGetHardwareType,
                                       scanGetHostIp, scanGetHostName};

std::atomic<const FlatOpenCalls*> g_pFlatOpenCalls{&kAccessLibrary};

}  // namespace

const FlatOpenCalls& GetFlatOpenCalls() { return *g_pFlatOpenCalls.load(); }

void SetFlatOpenCalls(const FlatOpenCalls* calls) {
  g_pFlatOpenCalls.store(calls != nullptr ? calls : &kAccessLibrary);
}

}  // namespace nsTAVI
