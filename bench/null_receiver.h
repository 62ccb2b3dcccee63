#pragma once

// The end of a benchmarked chain: one line buffer, every line accepted, nothing kept.

#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "image/image_transfer.h"

namespace qx::bench {

// A line buffer whose first byte starts a cache line. Every side of a comparison gets
// its lines placed alike: where the allocator put a short line (across a page, or late
// in a cache line) moved one side's figure by up to a half between runs.
class AlignedLine {
 public:
  explicit AlignedLine(std::size_t bytes = 0) { assign(bytes, 0); }
  void assign(std::size_t bytes, unsigned char fill) {
    constexpr std::size_t kCacheLine = 64;
    const std::size_t size = (std::max<std::size_t>(bytes, 1) + kCacheLine - 1) / kCacheLine * kCacheLine;
    m_line.reset(static_cast<unsigned char*>(std::aligned_alloc(kCacheLine, size)));
    if (!m_line) throw std::bad_alloc();
    std::memset(m_line.get(), fill, size);
  }
  unsigned char* data() const { return m_line.get(); }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char[], Free> m_line;
};

class NullReceiver : public QX::IImageTransferReceiver {
 public:
  QX::ImageTransferResult OpenDocument() override { return {}; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_line.assign(static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width)), 0);
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override {
    benchmark::DoNotOptimize(m_line.data());
    benchmark::ClobberMemory();
    ++m_lines;
    return {};
  }
  // Lines submitted since it was made, for a benchmark's check that its lines arrived.
  long long Lines() const { return m_lines; }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

 private:
  AlignedLine m_line;
  long long m_lines = 0;
};

}  // namespace qx::bench
