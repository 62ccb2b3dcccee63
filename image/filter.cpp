/*
 * Forwards the document calls and returns the next receiver's result unchanged, so filters without
 * document state need no override.
 */
#include "image/filter.h"

namespace QX {

ImageTransferResult CFilter::OpenDocument() { return NextReceiver().OpenDocument(); }

ImageTransferResult CFilter::CloseDocument() { return NextReceiver().CloseDocument(); }

ImageTransferResult CFilter::CancelDocument() { return NextReceiver().CancelDocument(); }

}  // namespace QX
