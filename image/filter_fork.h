#pragma once

// A stage that splits a chain: every document and page event and every line is
// repeated to several receivers, always in the order of the receiver list. The fork
// has no thread of its own; to let the branches run side by side, its receivers are
// thread stages.

#include <vector>

#include "image/filter.h"

namespace QX {

class CFilterFork : public CFilter {
 public:
  CFilterFork() = default;
  ~CFilterFork() override;
  CFilterFork(const CFilterFork&) = delete;
  CFilterFork& operator=(const CFilterFork&) = delete;

  // Replaces the receivers (not owned). Refused with the composite code of filter
  // error 1061, and nothing changed, while a page is open; 0 otherwise.
  int SetReceivers(const std::vector<IImageTransferReceiver*>& receivers);
  // A fork has a list of receivers, not one: always throws std::runtime_error.
  void SetReceiver(IImageTransferReceiver* receiver) override;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

  // Copies the fork's line into one receiver's buffer and submits it there.
  ImageTransferResult SubmitLine(IImageTransferReceiver* receiver);

  void CleanupPage();
  void CleanupDocument();

 private:
  using Call = ImageTransferResult (IImageTransferReceiver::*)();
  // Calls every receiver of the list, stopping at the first failure.
  static ImageTransferResult StopAtFirstFailure(const std::vector<IImageTransferReceiver*>& receivers, Call call);
  // Calls every receiver of the list, also after a failure; an exception of a receiver
  // counts as filter error 1005. Returns the first failure, else the last result.
  static ImageTransferResult ServeAll(const std::vector<IImageTransferReceiver*>& receivers, Call call);

  std::vector<IImageTransferReceiver*> m_receivers;
  std::int32_t m_iLineBytes = 0;
  unsigned char* m_pLine = nullptr;  // owned
  std::vector<IImageTransferReceiver*> m_documentReceivers;
  // Non-empty while a page is open: receivers are recorded before their OpenPage, so
  // one whose OpenPage failed still gets the page's CancelPage.
  std::vector<IImageTransferReceiver*> m_pageReceivers;
};

}  // namespace QX
