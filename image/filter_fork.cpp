/*
 * Holds one line per page and copies it into each receiver's own buffer. OpenDocument and OpenPage
 * record the receivers as they call them, and later calls follow those records, so a receiver that
 * was not asked to open hears nothing more. Opening, lines and flush stop at the first failure;
 * close and cancel go on to the end, then empty the record.
 */
#include "image/filter_fork.h"

#include <cstring>
#include <stdexcept>

#include "image/image_result_codes.h"
#include "image/line_buffer.h"

namespace QX {

CFilterFork::~CFilterFork() { CleanupDocument(); }

int CFilterFork::SetReceivers(const std::vector<IImageTransferReceiver*>& receivers) {
  // Between pages the list may change: the next OpenPage uses the new one, while closing the
  // document still goes to the receivers recorded by OpenDocument.
  if (!m_pageReceivers.empty()) {
    return FilterErrorCode(eFilterForkReceiversWhilePageOpen);
  }
  m_receivers = receivers;
  return 0;
}

void CFilterFork::SetReceiver(IImageTransferReceiver* /*receiver*/) {
  throw std::runtime_error("Do not use this function (CFilterFork::SetReceiver).");
}

ImageTransferResult CFilterFork::StopAtFirstFailure(const std::vector<IImageTransferReceiver*>& receivers,
                                                    Call call) {
  ImageTransferResult result;
  for (IImageTransferReceiver* receiver : receivers) {
    result = (receiver->*call)();
    if (result.Failed()) break;
  }
  return result;
}

ImageTransferResult CFilterFork::ServeAll(const std::vector<IImageTransferReceiver*>& receivers, Call call) {
  ImageTransferResult first;
  ImageTransferResult last;
  for (IImageTransferReceiver* receiver : receivers) {
    try {
      last = (receiver->*call)();
    } catch (...) {
      // Turning the exception into a result lets the loop reach the remaining receivers and the
      // caller reach its cleanup.
      last = FilterError(eFilterForkExceptionCaught);
    }
    // With results ok, failed, ok, the second is returned, not the third.
    if (last.Failed() && !first.Failed()) first = last;
  }
  return first.Failed() ? first : last;
}

ImageTransferResult CFilterFork::OpenDocument() {
  CleanupDocument();
  ImageTransferResult result;
  for (IImageTransferReceiver* receiver : m_receivers) {
    // Recorded before the call, so a receiver whose OpenDocument fails still gets CancelDocument.
    m_documentReceivers.push_back(receiver);
    result = receiver->OpenDocument();
    if (result.Failed()) break;
  }
  return result;
}

ImageTransferResult CFilterFork::OpenPage(const ImageTransferHeader& header) {
  m_iLineBytes = UsableLineBytes(header.colorDepth, header.width);
  if (m_iLineBytes == 0) {
    return FilterError(eFilterForkInvalidColorDepth);
  }
  CleanupPage();
  m_pLine = AllocateLineBuffer(m_iLineBytes);
  std::memset(m_pLine, 0, static_cast<std::size_t>(m_iLineBytes));

  ImageTransferResult result;
  for (IImageTransferReceiver* receiver : m_receivers) {
    m_pageReceivers.push_back(receiver);
    result = receiver->OpenPage(header);
    if (result.Failed()) return result;
  }
  return result;
}

unsigned char* CFilterFork::GetLine() { return m_pLine; }

ImageTransferResult CFilterFork::SubmitLine(IImageTransferReceiver* receiver) {
  unsigned char* buffer = receiver->GetLine();
  if (buffer == nullptr) {
    return FilterError(eFilterNextBufferNull);
  }
  // The receiver's buffer must hold m_iLineBytes; the fork's own line stays unchanged for the next
  // receiver.
  std::memcpy(buffer, m_pLine, static_cast<std::size_t>(m_iLineBytes));
  return receiver->SubmitLine();
}

ImageTransferResult CFilterFork::SubmitLine() {
  ImageTransferResult result;
  for (IImageTransferReceiver* receiver : m_pageReceivers) {
    result = SubmitLine(receiver);
    // If the second of three receivers fails, the first already has this line and the third does
    // not get it.
    if (result.Failed()) break;
  }
  return result;
}

ImageTransferResult CFilterFork::Flush() { return StopAtFirstFailure(m_pageReceivers, &IImageTransferReceiver::Flush); }

ImageTransferResult CFilterFork::ClosePage() {
  const ImageTransferResult result = ServeAll(m_pageReceivers, &IImageTransferReceiver::ClosePage);
  // Must come after ServeAll, which walks this same list by reference.
  CleanupPage();
  return result;
}

ImageTransferResult CFilterFork::CancelPage() {
  const ImageTransferResult result = ServeAll(m_pageReceivers, &IImageTransferReceiver::CancelPage);
  CleanupPage();
  return result;
}

ImageTransferResult CFilterFork::CloseDocument() {
  const ImageTransferResult result = ServeAll(m_documentReceivers, &IImageTransferReceiver::CloseDocument);
  CleanupDocument();
  return result;
}

ImageTransferResult CFilterFork::CancelDocument() {
  const ImageTransferResult result = ServeAll(m_documentReceivers, &IImageTransferReceiver::CancelDocument);
  CleanupDocument();
  return result;
}

void CFilterFork::CleanupPage() {
  FreeLineBuffer(m_pLine);
  // CleanupDocument runs this again after a closed page; without the reset the line would be freed
  // twice.
  m_pLine = nullptr;
  m_pageReceivers.clear();
}

void CFilterFork::CleanupDocument() {
  m_documentReceivers.clear();
  CleanupPage();
}

}  // namespace QX
