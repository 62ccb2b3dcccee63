#pragma once

// A receiver at the end of a chain under test: records every call and every line, and
// fails, throws or withholds its buffer on the call the test names. Calls may come
// from different threads one after the other (a thread stage in front of it), so the
// records are guarded; read them once the page has been flushed, closed or cancelled.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "image/image_transfer.h"

namespace qx::testing {

enum class Call {
  OpenDocument,
  OpenPage,
  GetLine,
  SubmitLine,
  Flush,
  ClosePage,
  CancelPage,
  CloseDocument,
  CancelDocument,
};

const char* CallName(Call call);

class CaptureReceiver : public QX::IImageTransferReceiver {
 public:
  // The byte a buffer holds when it is handed out, so a line the upstream did not
  // write whole shows.
  static constexpr std::uint8_t kPoison = 0xCD;

  CaptureReceiver() = default;
  explicit CaptureReceiver(std::string name) : m_name(std::move(name)) {}

  // The nth call (from 1, counted per kind since construction or Reset) returns a
  // result with `code` (and `state`) instead of succeeding. For GetLine, use
  // NullBufferAt. A line whose SubmitLine fails is not recorded.
  void FailAt(Call call, int nth, std::int32_t code, std::int32_t state = 0);
  // The nth call of that kind throws std::runtime_error.
  void ThrowAt(Call call, int nth);
  // The nth GetLine returns null.
  void NullBufferAt(int nth);
  // When a shared journal is given, every call is also appended there as
  // "<name>.<call>", so the order across several receivers can be checked.
  void SetJournal(std::vector<std::string>* journal, std::mutex* journalMutex);

  QX::ImageTransferResult OpenDocument() override;
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  QX::ImageTransferResult SubmitLine() override;
  QX::ImageTransferResult Flush() override;
  QX::ImageTransferResult ClosePage() override;
  QX::ImageTransferResult CancelPage() override;
  QX::ImageTransferResult CloseDocument() override;
  QX::ImageTransferResult CancelDocument() override;

  std::vector<Call> Calls() const;
  // The calls as names separated by blanks, each run of GetLine/SubmitLine pairs
  // shortened to "Line*<n>".
  std::string Summary() const;
  int Count(Call call) const;
  std::vector<QX::ImageTransferHeader> Headers() const;
  // Line size of the page opened last.
  std::size_t LineBytes() const;
  // The lines received since the page opened last, one after the other.
  std::vector<std::uint8_t> Bytes() const;
  int LineCount() const;
  std::vector<std::uint8_t> Line(int index) const;
  void Reset();

 private:
  struct Fault {
    Call call;
    int nth;
    bool doThrow;
    std::int32_t code;
    std::int32_t state;
  };

  // Records the call and returns its scripted result; throws when scripted to.
  QX::ImageTransferResult Record(Call call);

  std::string m_name = "receiver";
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  int m_counts[9] = {};
  std::vector<Fault> m_faults;
  std::vector<int> m_nullBuffers;
  std::vector<std::string>* m_pJournal = nullptr;
  std::mutex* m_pJournalMutex = nullptr;
  std::vector<QX::ImageTransferHeader> m_headers;
  std::size_t m_lineBytes = 0;
  std::vector<std::uint8_t> m_buffer;
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace qx::testing
