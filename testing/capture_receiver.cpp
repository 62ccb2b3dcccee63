/*
 * Plays the last receiver of an image transfer, with faults scripted by the test. The nine
 * transfer methods lock m_mutex and go through Record, which logs and counts the call before it
 * looks for a fault to return or throw. OpenPage sizes one line buffer, GetLine hands it out
 * filled with the poison byte, and SubmitLine appends its contents to m_bytes, so a page's lines
 * lie there end to end.
 */
#include "testing/capture_receiver.h"

#include <algorithm>
#include <stdexcept>

namespace qx::testing {

const char* CallName(Call call) {
  switch (call) {
    case Call::OpenDocument: return "OpenDocument";
    case Call::OpenPage: return "OpenPage";
    case Call::GetLine: return "GetLine";
    case Call::SubmitLine: return "SubmitLine";
    case Call::Flush: return "Flush";
    case Call::ClosePage: return "ClosePage";
    case Call::CancelPage: return "CancelPage";
    case Call::CloseDocument: return "CloseDocument";
    case Call::CancelDocument: return "CancelDocument";
  }
  return "?";
}

// Entries add up and are not removed when they fire. Record compares nth with the running count,
// so an entry for a number already passed stays silent, and Reset drops it.
void CaptureReceiver::FailAt(Call call, int nth, std::int32_t code, std::int32_t state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.push_back({call, nth, false, code, state});
}

void CaptureReceiver::ThrowAt(Call call, int nth) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.push_back({call, nth, true, 0, 0});
}

void CaptureReceiver::NullBufferAt(int nth) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nullBuffers.push_back(nth);
}

void CaptureReceiver::SetJournal(std::vector<std::string>* journal, std::mutex* journalMutex) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pJournal = journal;
  m_pJournalMutex = journalMutex;
}

QX::ImageTransferResult CaptureReceiver::Record(Call call) {
  // Caller holds m_mutex.
  m_calls.push_back(call);
  // Counting before the search makes the first call number 1. The enum value is the index, so
  // m_counts needs an entry for every Call.
  const int nth = ++m_counts[static_cast<int>(call)];
  // The journal's mutex is taken while m_mutex is held, so code holding the journal mutex must not
  // call into this receiver, or the two locks can deadlock.
  if (m_pJournal != nullptr) {
    std::lock_guard<std::mutex> lock(*m_pJournalMutex);
    m_pJournal->push_back(m_name + "." + CallName(call));
  }
  // The first matching entry in order of registration wins: FailAt and then ThrowAt for the same
  // call and number returns the code and does not throw.
  for (const Fault& fault : m_faults) {
    if (fault.call == call && fault.nth == nth) {
      if (fault.doThrow) {
        throw std::runtime_error(m_name + " throws in " + CallName(call));
      }
      return {fault.code, fault.state};
    }
  }
  return {};
}

QX::ImageTransferResult CaptureReceiver::OpenDocument() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::OpenDocument);
}

QX::ImageTransferResult CaptureReceiver::OpenPage(const QX::ImageTransferHeader& header) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The page state is replaced before Record runs, so an OpenPage scripted to fail still leaves
  // its header here and drops the previous page's bytes.
  m_headers.push_back(header);
  const std::int32_t bytes = QX::UsableLineBytes(header.colorDepth, header.width);
  m_lineBytes = static_cast<std::size_t>(bytes);
  m_buffer.assign(m_lineBytes, kPoison);
  m_bytes.clear();
  return Record(Call::OpenPage);
}

unsigned char* CaptureReceiver::GetLine() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The result is dropped because a pointer return cannot carry a code: FailAt has no effect here,
  // while ThrowAt still throws.
  Record(Call::GetLine);
  const int nth = m_counts[static_cast<int>(Call::GetLine)];
  if (m_buffer.empty() || std::find(m_nullBuffers.begin(), m_nullBuffers.end(), nth) != m_nullBuffers.end()) {
    return nullptr;
  }
  std::fill(m_buffer.begin(), m_buffer.end(), kPoison);
  return m_buffer.data();
}

QX::ImageTransferResult CaptureReceiver::SubmitLine() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const QX::ImageTransferResult result = Record(Call::SubmitLine);
  if (!result.Failed()) {
    m_bytes.insert(m_bytes.end(), m_buffer.begin(), m_buffer.end());
  }
  return result;
}

QX::ImageTransferResult CaptureReceiver::Flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::Flush);
}

QX::ImageTransferResult CaptureReceiver::ClosePage() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::ClosePage);
}

QX::ImageTransferResult CaptureReceiver::CancelPage() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::CancelPage);
}

QX::ImageTransferResult CaptureReceiver::CloseDocument() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::CloseDocument);
}

QX::ImageTransferResult CaptureReceiver::CancelDocument() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Record(Call::CancelDocument);
}

std::vector<Call> CaptureReceiver::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::string CaptureReceiver::Summary() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  auto append = [&text](const std::string& word) {
    if (!text.empty()) text += ' ';
    text += word;
  };
  int lines = 0;
  auto endRun = [&] {
    if (lines > 0) append("Line*" + std::to_string(lines));
    lines = 0;
  };
  for (std::size_t i = 0; i < m_calls.size(); ++i) {
    // Only a GetLine directly followed by SubmitLine counts as a line, and the extra increment
    // steps over the SubmitLine. OpenPage, GetLine, SubmitLine, GetLine, SubmitLine, Flush gives
    // "OpenPage Line*2 Flush"; a GetLine without its partner is printed by name.
    if (m_calls[i] == Call::GetLine && i + 1 < m_calls.size() && m_calls[i + 1] == Call::SubmitLine) {
      ++lines;
      ++i;
      continue;
    }
    endRun();
    append(CallName(m_calls[i]));
  }
  endRun();
  return text;
}

int CaptureReceiver::Count(Call call) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts[static_cast<int>(call)];
}

std::vector<QX::ImageTransferHeader> CaptureReceiver::Headers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_headers;
}

std::size_t CaptureReceiver::LineBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lineBytes;
}

std::vector<std::uint8_t> CaptureReceiver::Bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

int CaptureReceiver::LineCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lineBytes == 0 ? 0 : static_cast<int>(m_bytes.size() / m_lineBytes);
}

std::vector<std::uint8_t> CaptureReceiver::Line(int index) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::size_t begin = static_cast<std::size_t>(index) * m_lineBytes;
  if (index < 0 || begin + m_lineBytes > m_bytes.size()) {
    throw std::out_of_range("no such line");
  }
  return {m_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
          m_bytes.begin() + static_cast<std::ptrdiff_t>(begin + m_lineBytes)};
}

// The name and the journal stay set. With the buffer cleared, GetLine returns null until the next
// OpenPage.
void CaptureReceiver::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
  std::fill(std::begin(m_counts), std::end(m_counts), 0);
  m_faults.clear();
  m_nullBuffers.clear();
  m_headers.clear();
  m_lineBytes = 0;
  m_buffer.clear();
  m_bytes.clear();
}

}  // namespace qx::testing
