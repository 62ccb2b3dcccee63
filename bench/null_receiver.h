#pragma once

// The end of a benchmarked chain: one line buffer, every line accepted, nothing kept.

#include <benchmark/benchmark.h>

#include <vector>

#include "image/image_transfer.h"

namespace qx::bench {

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
    return {};
  }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

 private:
  std::vector<unsigned char> m_line;
};

}  // namespace qx::bench
