#pragma once

// The base of every filter stage: a receiver towards its upstream and a connection to
// one downstream receiver. The page operations are each filter's own; the document
// operations pass straight through to the next receiver.

#include "image/image_transfer.h"

namespace QX {

class CFilter : public IImageTransferReceiver, public IImageTransferConnection {
 public:
  ~CFilter() override = default;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;
};

}  // namespace QX
