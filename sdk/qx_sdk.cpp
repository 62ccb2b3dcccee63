// The exported functions: each hands its argument to the session object.

#include "sdk/qx_sdk.h"

#include "sdk/implementation.h"

using QxSdkImplementation::Implementation;

namespace QxSdk {

// These functions share the one object Instance() returns, so what one call leaves behind decides
// what the next may do: Select needs an earlier Open, and ScanAsync an earlier Select. No state is
// checked here and no exception is caught; both are left to the methods called, whose results go
// back unchanged.
Result GetLibraryInfo(LibraryInfo& info) { return Implementation::Instance().GetLibraryInfo(info); }
Result GetScannerList(ScannerList& list) { return Implementation::Instance().GetScannerList(list); }
Result Open(OpenOptions const& options) { return Implementation::Instance().Open(options); }
Result Select(SelectOptions const& options) { return Implementation::Instance().Select(options); }
Result Close() { return Implementation::Instance().Close(); }
Result GetScannerInfo(ScannerInfo& info) { return Implementation::Instance().GetScannerInfo(info); }
Result CalibrateAsync(CalibrateOptions const& options) { return Implementation::Instance().CalibrateAsync(options); }
Result ScanAsync(ScanOptions const& options) { return Implementation::Instance().ScanAsync(options); }
Result GetProgress(int& progress) { return Implementation::Instance().GetProgress(progress); }
Result Cancel() { return Implementation::Instance().Cancel(); }

}  // namespace QxSdk
