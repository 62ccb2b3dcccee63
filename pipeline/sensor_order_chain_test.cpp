// End to end on the synthetic staggered-camera scanner: raw lines of a known page, with
// cameras staggered along the paper, odd and even pixels transferred apart, colour rows
// delayed and two sensor pixels not delivered, go through the first stage, the camera
// delay, the odd/even order, the colour line delay (or, for gray, the odd/even
// interpolation), the missing pixels and the last stage, on processor threads, and come
// out as the page.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/buffer_system.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/camera_delay.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/line_delay.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/missing_pixels.h"
#include "pipeline/odd_even.h"
#include "pipeline/processor.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/missing_pixels_lines.h"
#include "testing/settings_folders.h"
#include "testing/staggered_cameras.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::CStaggeredCameras;
using qx::testing::LineBytes;
using qx::testing::tStaggerLayout;

constexpr int kHeight = 24;

class SensorOrderChain : public qx::testing::EngineLogFile {
 protected:
  SensorOrderChain() {
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    m_mask.SetNrModes(1);
    m_mask.SetNrCam(3);
    m_mask.ApplyModeByIndex(0);
  }
  ~SensorOrderChain() override { CPortThread::SetCallBacks(nullptr); }

  // The scanner data of the layout's delays, at 600 dpi.
  void ScannerData(const tStaggerLayout& layout) {
    m_data = std::make_unique<CScannerData>(&m_listener);
    qx::testing::FillScannerData(*m_data, qx::testing::tDesignData{});
    ASSERT_TRUE(m_data->ApplyMode(600));
    m_data->SetMaxDpiY(600);
    for (int c = 0; c < 3; ++c) {
      m_data->SetCameraCoarseDelay(c, layout.camDelay[static_cast<std::size_t>(c)]);
      m_data->SetCameraFineDelay(c, 0);
      for (int k = 0; k < 3; ++k) {
        m_data->SetLineDelay(c, k, layout.lineDelay.empty() ? 0 : layout.lineDelay[static_cast<std::size_t>(c)][k]);
      }
    }
  }

  // The scanner's gaps as the line mask describes them: one missing pixel after the
  // delivered pixel before it.
  void MaskFor(const CStaggeredCameras& scanner) {
    m_mask.SetListOfIndices(scanner.ListOfIndices());
    std::vector<qx::testing::tGap> gaps;
    int first = 0;
    for (std::size_t c = 0; c < scanner.Layout().pixels.size(); ++c) {
      int delivered = 0;
      for (int x = first; x < first + scanner.Layout().pixels[c]; ++x) {
        if (scanner.IsGap(x)) gaps.emplace_back(static_cast<int>(c), delivered - 1, 1);
        if (!scanner.IsGap(x)) ++delivered;
      }
      first += scanner.Layout().pixels[c];
    }
    qx::testing::MakeMissingPixelsLine(scanner.Layout().pixels, scanner.Layout().colours, gaps,
                                       [](int, int, int) { return 0; })
        .AddSetsTo(m_mask);
  }

  // The chain first stage, `middle`, missing pixels, last stage; `split` stages per
  // processor. Runs every raw line of the scanner through it and returns what the reader
  // of the output ring got.
  std::vector<std::uint8_t> Run(const CStaggeredCameras& scanner, std::vector<CCalculation*> middle,
                                const std::vector<int>& split) {
    std::vector<CCalculation*> stages = {new CCalcMakeLines(nullptr)};
    stages.insert(stages.end(), middle.begin(), middle.end());
    stages.push_back(new CCalcAddPixels);
    stages.push_back(new CCalcMakeBuffers(nullptr));
    std::vector<std::unique_ptr<CProcessor>> processors;
    std::size_t next = 0;
    for (std::size_t p = 0; p < split.size(); ++p) {
      processors.push_back(std::make_unique<CProcessor>(static_cast<int>(p)));
      for (int i = 0; i < split[p]; ++i) processors.back()->AddCalculation(stages[next++]);
    }
    EXPECT_EQ(next, stages.size());
    processors.front()->SetFirstProcessor();
    CBufferSystem output{"SWS"};
    for (std::size_t p = 0; p < processors.size(); ++p) {
      processors[p]->SetSuccessor(p + 1 < processors.size() ? static_cast<CUnit*>(processors[p + 1].get())
                                                            : static_cast<CUnit*>(&output));
    }
    output.SetSharedMemory(&m_memory);
    output.Init(nullptr, false, eCalcNormal, false, 3, 1 << 16);
    bool chain16 = false;
    bool added[NR_CALCULATIONS] = {};
    bool enable[NR_CALCULATIONS];
    for (bool& e : enable) e = true;
    for (auto& p : processors) {
      p->Init(m_data.get(), true, true, &chain16, eCalcNormal, 4, 1 << 16, added, &m_memory, eRegular);
      EXPECT_TRUE(p->EnableCalculations(enable));
    }
    for (CCalculation* stage : stages) stage->Notify(eMode);
    std::vector<unsigned char> table = scanner.OddEvenTable();
    processors.front()->SetOddEvenPixels(eOE_PerCamera, table.data(), static_cast<int>(table.size()));
    CImPar in = qx::testing::StaggeredScanParameters(scanner.Layout(), 600, 600, 0, true);
    EXPECT_EQ(processors.front()->SetupForScan(&in, &m_mask), 0);
    for (auto& p : processors) p->ResetBufferSystem();
    output.ResetBufferSystem();
    for (auto& p : processors) p->Start();
    std::thread retriever([&] {
      const int raws = scanner.NrRawLines(kHeight);
      for (int t = 0; t <= raws; ++t) {
        tBuffer* b = processors.front()->AllocateWriteBuffer();
        if (b == nullptr) return;
        const std::vector<std::uint8_t> bytes =
            t < raws ? LineBytes(scanner.RawLine(t), true) : std::vector<std::uint8_t>{};
        std::copy(bytes.begin(), bytes.end(), b->pData);
        b->lNrUsed = static_cast<int>(bytes.size());
        b->bLastBuffer = t == raws;
        processors.front()->SubmitWriteBuffer();
      }
    });
    std::vector<std::uint8_t> read;
    for (;;) {
      tBuffer* b = output.AllocateReadBuffer();
      if (b == nullptr) break;
      read.insert(read.end(), b->pData, b->pData + b->lNrUsed);
      const bool last = b->bLastBuffer;
      EXPECT_EQ(int{b->ErrVal}, 0);
      output.SubmitReadBuffer();
      if (last) break;
    }
    retriever.join();
    for (auto& p : processors) EXPECT_TRUE(p->Stop());
    return read;
  }

  qx::testing::ScopedSettingsFolders m_folders;
  qx::testing::CountingListener m_listener;
  std::unique_ptr<CScannerData> m_data;
  CSharedMemory m_memory{0, "test"};
  CLineMask m_mask;
};

tStaggerLayout Staggered(int colours) {
  tStaggerLayout layout = qx::testing::CameraLayout({12, 9, 14}, colours);
  layout.camDelay = {0, 3, 1};
  layout.oddEven = true;
  layout.gaps = {4, 12 + 9 + 6};  // one in camera 0, one in camera 2
  return layout;
}

TEST_F(SensorOrderChain, ColourPageComesBackExactlyOnOneOrManyProcessors) {
  tStaggerLayout layout = Staggered(3);
  layout.lineDelay = {{0, 4, 8}, {0, 2, 4}, {1, 2, 3}};
  const CStaggeredCameras scanner(layout);
  ScannerData(layout);
  MaskFor(scanner);
  std::vector<std::uint8_t> page;
  for (int y = 0; y < kHeight; ++y) {
    const std::vector<std::uint8_t> line = LineBytes(scanner.TruthLine(y), true);
    page.insert(page.end(), line.begin(), line.end());
  }
  for (const std::vector<int>& split : {std::vector<int>{6}, std::vector<int>{1, 1, 1, 1, 1, 1}}) {
    const std::vector<std::uint8_t> read =
        Run(scanner, {new CCalcCamDelay(&m_memory), new CCalcOddEven, new CCalcLineDelay}, split);
    EXPECT_EQ(read.size(), page.size()) << split.size() << " processors";
    EXPECT_TRUE(read == page) << split.size() << " processors";
  }
}

TEST_F(SensorOrderChain, GrayPageComesBackMixedWithItsPreviousLine) {
  const tStaggerLayout layout = Staggered(1);
  const CStaggeredCameras scanner(layout);
  ScannerData(layout);
  MaskFor(scanner);
  // Default weights 16/16: each line is the mean (rounded down) of itself and the line
  // before it, then the gaps are the rounded mean of their mixed neighbours.
  std::vector<std::uint8_t> want;
  for (int y = 1; y < kHeight; ++y) {
    std::vector<std::uint16_t> line(static_cast<std::size_t>(scanner.Width()));
    for (int x = 0; x < scanner.Width(); ++x) {
      auto mixed = [&](int at) { return (CStaggeredCameras::Truth(at, y, 3) + CStaggeredCameras::Truth(at, y - 1, 3)) >> 1; };
      line[static_cast<std::size_t>(x)] =
          static_cast<std::uint16_t>(scanner.IsGap(x) ? (mixed(x - 1) + mixed(x + 1) + 1) / 2 : mixed(x));
    }
    const std::vector<std::uint8_t> bytes = LineBytes(line, true);
    want.insert(want.end(), bytes.begin(), bytes.end());
  }
  const std::vector<std::uint8_t> read =
      Run(scanner, {new CCalcCamDelay(&m_memory), new CCalcOddEven, new CCalcInterpolationOddEven}, {3, 3});
  EXPECT_EQ(read.size(), want.size());
  EXPECT_TRUE(read == want);
}

}  // namespace
