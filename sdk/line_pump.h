#pragma once

// Moves one document of one page from a line source through the image chain: open
// document, open page, lines, flush, close page, close document. After each step the
// result and the session's cancel flag decide whether to go on; otherwise the page and
// the document are cancelled. A host's cancel ends the transfer with code 0: the worker
// reports it from the cancel flag.

#include "image/image_transfer.h"
#include "runtime/clock.h"

namespace QxSdkImplementation {

class GuardedState;

// The code is 0, the cancel flag is clear and the source did not stop (in this order).
bool IsTransferOK(const QX::ImageTransferResult& result, const GuardedState& state);

namespace Transfer {

// The final code only. `clock` paces the polls of a source that has no line ready yet.
QX::ImageTransferResult SendDocument(QX::IImageTransferSource& source, const GuardedState& state,
                                     QX::IClock& clock = QX::SystemClock());
// The last result kept, whole.
QX::ImageTransferResult SendPage(QX::IImageTransferSource& source, const GuardedState& state, int page,
                                 QX::IClock& clock = QX::SystemClock());
// The result that ended the line loop, whole: state 1 at the end of the page, state 3
// after a cancel or a stop, or a failure.
QX::ImageTransferResult SendLines(QX::IImageTransferSource& source, const GuardedState& state,
                                  QX::IClock& clock = QX::SystemClock());

// Pause between two polls of a source that has no line ready.
inline constexpr int kNoLineYetPauseMs = 10;

}  // namespace Transfer
}  // namespace QxSdkImplementation
