#pragma once

// A scanner's pages, one per SCAN: the first SCAN starts the first page, each later SCAN
// the next one, and the last page repeats. Image READs hand out the current page in
// order, whole lines of `lineBytes` at a time as a scanner sends them, and end it with the
// end-of-medium sense, as the fake's scan page does. For tests
// where each scan of a run sees another sheet (a target found only on the third scan).

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/fake_network_scanner.h"

namespace qx::testing {

class ScanPageSequence : public FakeScanSource {
 public:
  ScanPageSequence(std::vector<Bytes> pages, std::size_t lineBytes)
      : m_pages(std::move(pages)), m_lineBytes(std::max<std::size_t>(lineBytes, 1)) {}

  void Observe(const ReceivedCommand& command) override {
    if (command.cdb[0] != 0x1B) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_scans > 0 && m_page + 1 < m_pages.size()) ++m_page;
    ++m_scans;
    m_at = 0;
  }
  std::optional<Bytes> Read(std::size_t asked) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pages.empty() || m_scans == 0) return std::nullopt;
    const Bytes& page = m_pages[m_page];
    if (m_at >= page.size()) return std::nullopt;
    std::size_t n = std::min(asked, page.size() - m_at);
    if (n > m_lineBytes) n -= n % m_lineBytes;
    Bytes out(page.begin() + static_cast<std::ptrdiff_t>(m_at), page.begin() + static_cast<std::ptrdiff_t>(m_at + n));
    m_at += n;
    return out;
  }
  // Every byte of the current page was handed out (or no scan has started).
  bool Exhausted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pages.empty() || m_scans == 0 || m_at >= m_pages[m_page].size();
  }
  int Scans() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scans;
  }

 private:
  std::vector<Bytes> m_pages;
  std::size_t m_lineBytes;
  mutable std::mutex m_mutex;
  std::size_t m_page = 0;
  std::size_t m_at = 0;
  int m_scans = 0;
};

}  // namespace qx::testing
