// Network discovery of the QxSdk interface: finds scanners that other computers share on
// the local network and lists them by their computers' IPv4 addresses, which a host puts
// into SelectOptions::id to select one. GetScannerList does not include them.
#ifndef QX_SDK_QX_SDK_DISCOVERY_H
#define QX_SDK_QX_SDK_DISCOVERY_H

#include "qx_sdk.h"

namespace QxSdkImplementation {

class Setup;

class Broadcast {
 public:
  // Broadcasts one request on UDP port 58169 and collects the replies for one second.
  // Each shared scanner fills the next entry of the list (from entry 1 when entry 0 holds
  // the USB scanner, else from entry 0; at most 16 entries), its id the sender's address
  // and its name the scanner's; the list is not cleared first. The setup, which may be
  // null, serves only the session log. 0, or 1 when a socket could not be created, bound
  // or used to send (the list is then unchanged).
  QX_EXPORT static int Run(Setup* setup, QxSdk::ScannerList& list);
};

}  // namespace QxSdkImplementation

#endif
