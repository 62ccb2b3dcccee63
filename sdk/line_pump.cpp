#include "sdk/line_pump.h"

#include "sdk/implementation.h"

namespace QxSdkImplementation {

bool IsTransferOK(const QX::ImageTransferResult& result, const GuardedState& state) {
  if (result.code != 0) return false;
  if (state.CancelRequested()) return false;
  return result.state != QX::eTransferPageStopped;
}

namespace Transfer {

QX::ImageTransferResult SendDocument(QX::IImageTransferSource& source, const GuardedState& state, QX::IClock& clock) {
  QX::ImageTransferResult r;
  if (IsTransferOK(r, state)) r = source.OpenDocument();
  if (IsTransferOK(r, state)) r = SendPage(source, state, 0, clock);
  if (IsTransferOK(r, state)) {
    r = source.CloseDocument();
  } else {
    // Accepted also when nothing is open; its result would hide the cause.
    (void)source.CancelDocument();
  }
  QX::ImageTransferResult final;
  final.code = r.code;
  return final;
}

QX::ImageTransferResult SendPage(QX::IImageTransferSource& source, const GuardedState& state, int page,
                                 QX::IClock& clock) {
  QX::ImageTransferResult r;
  if (IsTransferOK(r, state)) r = source.OpenPage(page);
  if (IsTransferOK(r, state)) r = SendLines(source, state, clock);
  if (IsTransferOK(r, state)) r = source.SendFlush();
  if (IsTransferOK(r, state)) {
    r = source.ClosePage();
  } else {
    (void)source.CancelPage();
  }
  return r;
}

QX::ImageTransferResult SendLines(QX::IImageTransferSource& source, const GuardedState& state, QX::IClock& clock) {
  for (;;) {
    if (state.CancelRequested()) {
      QX::ImageTransferResult stopped;
      stopped.state = QX::eTransferPageStopped;
      return stopped;
    }
    const QX::ImageTransferResult r = source.SendLine();
    // Code 0 with a line sent, nearly every pass, in one test.
    static_assert(QX::eTransferLineSent == 0);
    if ((r.code | r.state) == 0) continue;
    if (r.code != 0) return r;
    if (r.state != QX::eTransferNoLineYet) return r;
    // The device has not delivered the next line: a pause, not a busy loop.
    clock.SleepMs(kNoLineYetPauseMs);
  }
}

}  // namespace Transfer
}  // namespace QxSdkImplementation
