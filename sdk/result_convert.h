#pragma once

// Turns the composite result codes of the libraries beneath the SDK into the small
// QxSdk::Result a host sees, and keeps the exact code in the session log.

#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {

class Setup;

namespace Convert {

// 0 gives 0 and logs nothing. Any other code is split into library and code, converted,
// and, with a setup, logged at ERROR as "61-4005 (0x843d0fa5) --> 6".
QxSdk::Result Result(int code, Setup* setup);
// By library id; an id not listed gives 15.
QxSdk::Result Result(unsigned short library, unsigned short code);

QxSdk::Result OrmKestrelResult(unsigned short code);     // library 51
QxSdk::Result OrmTestResult(unsigned short code);        // library 55
QxSdk::Result ScannerLibraryResult(unsigned short code); // library 59
QxSdk::Result TaskLibraryResult(unsigned short code);    // library 61
QxSdk::Result ImageLibraryResult(unsigned short code);   // library 71
QxSdk::Result FilterLibraryResult(unsigned short code);  // library 72
QxSdk::Result ScannerResult(unsigned short code);        // library 100: unlisted codes give 14

}  // namespace Convert
}  // namespace QxSdkImplementation
