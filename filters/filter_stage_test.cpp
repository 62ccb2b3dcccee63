// The shared stage conventions: the processor-path choice with injected processor
// features, the simple / SSE / compare dispatch on a small stage built the way the
// vectorised stages are, and the exception guard.

#include "filters/filter_stage.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/scripted_source.h"

namespace {

using QX::AlgorithmType;
using QX::CAlgorithmSelector;
using QX::CpuFeatures;
using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::ScriptedSource;

constexpr int kInvalidRow = 17;       // "Dummy-filter invalid argument"
constexpr int kMismatchRow = 18;      // the sample stage's compare failure

using LineRoutine = void (*)(const std::uint8_t* in, std::uint8_t* out, int bytes);

void InvertSimple(const std::uint8_t* in, std::uint8_t* out, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(255 - in[i]);
}

__attribute__((target("sse4.1"))) void InvertSse(const std::uint8_t* in, std::uint8_t* out, int bytes) {
  // XOR with all ones equals 255 - v for a byte: 0x0F becomes 0xF0, and 255 - 15 is 240 as well.
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  int i = 0;
  // Takes whole 16-byte blocks only, so nothing past the line is read or written. A 40-byte line
  // runs twice, stops at i = 32 and leaves 8 bytes to the simple routine. The unaligned load and
  // store accept any buffer address.
  for (; i + 16 <= bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(v, ones));
  }
  InvertSimple(in + i, out + i, bytes - i);
}

// An SSE routine with a fault in its tail, for the compare mode to catch.
void InvertFaulty(const std::uint8_t* in, std::uint8_t* out, int bytes) {
  InvertSimple(in, out, bytes);
  // Lines of 17 bytes or fewer come out right, so a test must use a wider one. Flipping the lowest
  // bit changes the value by 1, the smallest difference a tolerance of 0 can report.
  if (bytes > 17) out[17] ^= 1;
}

// A small own-buffer stage (inverts 8-bit lines) with the vectorised stages' shape.
class CSampleFilter : public QX::CFilter {
 public:
  std::int32_t algorithm = QX::eAlgorithmAutomatic;
  CAlgorithmSelector selector;
  // Replaceable, so a test can plant a routine whose result shows whether it was run.
  LineRoutine sse = InvertSse;
  // Set by OpenPage and read for each line, so changing `algorithm` in mid-page has no effect
  // until the next page.
  AlgorithmType chosen = QX::eAlgorithmSimple;

  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    return QX::GuardStage([&] {
      // The selector comes last in the condition, so `chosen` is written only for a header that
      // has passed.
      if (header.colorDepth != QX::eColorDepthGray8 || header.width <= 0 ||
          !selector.DetermineAlgorithm(algorithm, chosen)) {
        return QX::FilterError(kInvalidRow);
      }
      m_bytes = header.width;
      m_in.assign(static_cast<std::size_t>(m_bytes), 0);
      m_scratch.assign(static_cast<std::size_t>(m_bytes), 0);
      return NextReceiver().OpenPage(header);
    });
  }
  // Each line of a page gets the same buffer, so it has to be submitted before the next one is
  // written.
  unsigned char* GetLine() override { return m_in.data(); }
  QX::ImageTransferResult SubmitLine() override {
    return QX::GuardStage([&] {
      unsigned char* out = nullptr;
      QX::ImageTransferResult r = QX::TakeNextLine(NextReceiver(), out);
      if (r.Failed()) return r;
      switch (chosen) {
        case QX::eAlgorithmSSE: sse(m_in.data(), out, m_bytes); break;
        case QX::eAlgorithmCompare:
          // The simple result goes straight into the receiver's buffer and the SSE result into the
          // scratch line. What is delivered is therefore the simple line, and on a mismatch the
          // stage returns before submitting it.
          InvertSimple(m_in.data(), out, m_bytes);
          sse(m_in.data(), m_scratch.data(), m_bytes);
          if (QX::FirstDifference(out, m_scratch.data(), static_cast<std::size_t>(m_bytes)) >= 0) {
            return QX::FilterError(kMismatchRow);
          }
          break;
        default: InvertSimple(m_in.data(), out, m_bytes); break;
      }
      return NextReceiver().SubmitLine();
    });
  }
  // SubmitLine keeps no line back, so the page-end calls have nothing of their own to send and
  // just forward.
  QX::ImageTransferResult Flush() override {
    return QX::GuardStage([&] { return NextReceiver().Flush(); });
  }
  QX::ImageTransferResult ClosePage() override {
    return QX::GuardStage([&] { return NextReceiver().ClosePage(); });
  }
  QX::ImageTransferResult CancelPage() override {
    return QX::GuardStage([&] { return NextReceiver().CancelPage(); });
  }

 private:
  // Gray8 has one byte per pixel, so the width serves as the byte count of the input and scratch
  // lines.
  int m_bytes = 0;
  std::vector<std::uint8_t> m_in;
  std::vector<std::uint8_t> m_scratch;
};

TEST(CAlgorithmSelector, SupportsTheSseTypesOnlyWithEveryNeededSet) {
  CAlgorithmSelector full(CpuFeatures::All());
  CAlgorithmSelector none(CpuFeatures::None());
  // One missing set must count the same as having none.
  CAlgorithmSelector noSse41({true, true, true, false});
  for (std::int32_t type : {0, 1}) {
    EXPECT_TRUE(none.SupportsAlgorithm(type));
    EXPECT_TRUE(full.SupportsAlgorithm(type));
  }
  for (std::int32_t type : {2, 4}) {
    EXPECT_TRUE(full.SupportsAlgorithm(type));
    EXPECT_FALSE(noSse41.SupportsAlgorithm(type));
    EXPECT_FALSE(none.SupportsAlgorithm(type));
  }
  for (std::int32_t type : {3, 5, -1}) EXPECT_FALSE(full.SupportsAlgorithm(type));
}

TEST(CAlgorithmSelector, DeterminesTheTypeOrRefuses) {
  struct Row {
    CpuFeatures cpu;
    std::int32_t option;
    bool accepted;
    AlgorithmType chosen;
  };
  const Row rows[] = {
      {CpuFeatures::All(), 0, true, QX::eAlgorithmSSE},
      {CpuFeatures::None(), 0, true, QX::eAlgorithmSimple},
      {{true, true, true, false}, 0, true, QX::eAlgorithmSimple},
      {CpuFeatures::All(), 1, true, QX::eAlgorithmSimple},
      {CpuFeatures::None(), 1, true, QX::eAlgorithmSimple},
      {CpuFeatures::All(), 2, true, QX::eAlgorithmSSE},
      {CpuFeatures::None(), 2, false, QX::eAlgorithmSimple},
      {CpuFeatures::All(), 4, true, QX::eAlgorithmCompare},
      {CpuFeatures::None(), 4, false, QX::eAlgorithmSimple},
      {CpuFeatures::All(), 3, false, QX::eAlgorithmSimple},
      {CpuFeatures::All(), 9, true, QX::eAlgorithmSimple},
  };
  for (const Row& row : rows) {
    AlgorithmType chosen = QX::eAlgorithmSimple;
    EXPECT_EQ(CAlgorithmSelector(row.cpu).DetermineAlgorithm(row.option, chosen), row.accepted) << row.option;
    // A refusal leaves the out parameter unwritten, so the last column means nothing in the
    // refused rows and is not compared.
    if (row.accepted) {
      EXPECT_EQ(chosen, row.chosen) << row.option;
    }
  }
}

// The answer depends on the machine, so the test can only check that a default-constructed
// selector agrees with the detection, not which sets are present.
TEST(CAlgorithmSelector, DetectsThisProcessorThroughTheParser) {
  const CpuFeatures cpu = CpuFeatures::Detected();
  EXPECT_EQ(CAlgorithmSelector().GetCpuFeatures().HasSseRoutines(), cpu.HasSseRoutines());
}

// The differences are 0, 1, 0 and 2. Tolerance 0 stops at index 1, tolerance 1 lets that pass and
// stops at index 3, and tolerance 2 accepts the whole line.
TEST(FirstDifference, HonoursTheTolerance) {
  const std::uint8_t a[] = {1, 2, 3, 4};
  const std::uint8_t b[] = {1, 3, 3, 6};
  EXPECT_EQ(QX::FirstDifference(a, a, 4), -1);
  EXPECT_EQ(QX::FirstDifference(a, b, 4), 1);
  EXPECT_EQ(QX::FirstDifference(a, b, 4, 1), 3);
  EXPECT_EQ(QX::FirstDifference(a, b, 4, 2), -1);
}

// The lines a sample stage delivers for a page of `width` pixels, or the failure.
std::vector<std::uint8_t> RunSample(std::int32_t algorithm, CpuFeatures cpu, int width, QX::ImageTransferResult* result,
                              LineRoutine sse = InvertSse) {
  CSampleFilter stage;
  stage.algorithm = algorithm;
  stage.selector.SetCpuFeatures(cpu);
  stage.sse = sse;
  CaptureReceiver receiver;
  // Three lines per page. The arguments depend on the width alone, so runs of equal width can be
  // compared with each other.
  ScriptedSource source(QX::eColorDepthGray8, width, 3, static_cast<std::uint32_t>(width));
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  *result = qx::testing::RunDocument(source);
  return receiver.Bytes();
}

TEST(AlgorithmDispatch, SimpleSseAndCompareGiveTheSameLines) {
  // The runs below inject All(), which turns off the selector's own protection, so the real
  // processor has to be asked first or the SSE routine could fault.
  if (!CpuFeatures::Detected().HasSseRoutines()) GTEST_SKIP() << "no SSE4.1 on this processor";
  std::vector<int> widths;
  // Widths 1 to 64 cover every tail length from 0 to 15 behind zero to three or more full blocks.
  // 10007 adds a long line of 625 blocks and a tail of 7.
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(10007);
  for (int width : widths) {
    QX::ImageTransferResult r1, r2, r4;
    const auto simple = RunSample(1, CpuFeatures::All(), width, &r1);
    const auto sse = RunSample(2, CpuFeatures::All(), width, &r2);
    const auto compare = RunSample(4, CpuFeatures::All(), width, &r4);
    // The OR is zero only when all three codes are zero. A failed run ends the test here, since
    // its lines would not be worth comparing.
    ASSERT_EQ(r1.code | r2.code | r4.code, 0) << width;
    ASSERT_EQ(simple.size(), static_cast<std::size_t>(3 * width));
    EXPECT_EQ(sse, simple) << width;
    EXPECT_EQ(compare, simple) << width;
  }
}

TEST(AlgorithmDispatch, WithoutSseTheSimpleRoutineRunsAndExplicitSseIsRefused) {
  QX::ImageTransferResult result;
  // The SSE routine must not be reached: a faulty one would change the line.
  const auto automatic = RunSample(0, CpuFeatures::None(), 40, &result, InvertFaulty);
  EXPECT_EQ(result.code, 0);
  // Option 1 runs the simple routine even with every set injected, so this needs no SSE processor
  // and gives the expected lines.
  const auto simple = RunSample(1, CpuFeatures::All(), 40, &result);
  EXPECT_EQ(automatic, simple);
  // Types 2 and 4 are refused for the missing sets, type 3 whatever the processor has. The refusal
  // comes in OpenPage, so no line reaches the receiver.
  for (std::int32_t option : {2, 3, 4}) {
    const auto none = RunSample(option, CpuFeatures::None(), 40, &result);
    EXPECT_EQ(result.code, QX::FilterErrorCode(kInvalidRow)) << option;
    EXPECT_TRUE(none.empty());
  }
}

TEST(AlgorithmDispatch, CompareModeCatchesADifferentSseResult) {
  QX::ImageTransferResult result;
  // The faulty routine is plain C++, so injecting All() does no harm on any machine and no skip is
  // needed. At width 40 byte 17 already differs on the first line, which is why nothing is
  // delivered.
  const auto lines = RunSample(4, CpuFeatures::All(), 40, &result, InvertFaulty);
  EXPECT_EQ(result.code, QX::FilterErrorCode(kMismatchRow));
  EXPECT_TRUE(lines.empty());
}

TEST(GuardStage, TurnsAnExceptionInto1017AndGetLineIntoNull) {
  EXPECT_EQ(QX::GuardStage([]() -> QX::ImageTransferResult { throw std::bad_alloc(); }).code,
            QX::FilterErrorCode(QX::eFilterThreadExceptionCaught));
  EXPECT_EQ(QX::GuardGetLine([]() -> unsigned char* { throw std::logic_error("x"); }), nullptr);
  // A failure that is returned rather than thrown keeps its own code.
  EXPECT_EQ(QX::GuardStage([] { return QX::ImageTransferResult{5, 1}; }).code, 5);
}

TEST(GuardStage, AStageWithoutAReceiverAnswersACode) {
  CSampleFilter stage;
  QX::ImageTransferHeader header;
  header.colorDepth = QX::eColorDepthGray8;
  header.width = 4;
  // The header is valid, so OpenPage gets as far as asking for the next receiver. The exception
  // for the missing one is what the guard turns into the code; a bad header would have answered
  // the invalid-argument row instead.
  EXPECT_EQ(stage.OpenPage(header).code, QX::FilterErrorCode(QX::eFilterThreadExceptionCaught));
}

qx::testing::FilterContractCase SampleCase() {
  qx::testing::FilterContractCase c;
  c.name = "Sample";
  c.make = [] { return std::make_unique<CSampleFilter>(); };
  c.page.colorDepth = QX::eColorDepthGray8;
  // 33 pixels make two SSE blocks and a tail of one byte.
  c.page.width = 33;
  c.lines = 5;
  // Copied from the good page with only the depth changed, so the refusal can have no other cause.
  c.refused = c.page;
  c.refused.colorDepth = QX::eColorDepthRGB24;
  c.refusedRow = kInvalidRow;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Sample, FilterContract, ::testing::Values(SampleCase()),
                         qx::testing::FilterContractName);

}  // namespace

// Sizes around a cache line: the line starts one, holds the fill, and (under the
// sanitizers) every byte of it lies inside the allocation.
TEST(AllocateStageLine, StartsACacheLineFilledWithTheFill) {
  for (const std::int64_t bytes : {std::int64_t{0}, std::int64_t{1}, std::int64_t{63}, std::int64_t{64},
                                   std::int64_t{75}, std::int64_t{4097}}) {
    const QX::StageLine line = QX::AllocateStageLine(bytes, 0xA5);
    ASSERT_NE(line.line, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.line) % 64, 0u) << bytes;
    // A request for 0 bytes still gets a line of one byte, and that byte is filled too.
    const std::int64_t held = bytes > 0 ? bytes : 1;
    for (std::int64_t i = 0; i < held; ++i) ASSERT_EQ(line.line[i], 0xA5) << bytes << " at " << i;
  }
}
