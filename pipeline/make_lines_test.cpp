/*
 * Drives CCalcMakeLines with raw buffers cut from a computed byte stream and checks the lines that
 * reach a collecting sink. SetUpScan must run before the first Feed, because it connects the sink
 * and fills in the padded and unpadded line lengths on which the buffer sizes and expected bytes
 * are based. Each Feed moves one stream position forward, so an expected line can be recomputed
 * from its number alone, however the stream was cut. NextScan repeats a scan on the same stage,
 * while Fresh starts again with a new one. Some tests also search the engine log, where dropped
 * bytes and scan summaries are reported.
 */
#include "pipeline/make_lines.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/raw_stream.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"

namespace {

using qx::testing::CLineSink;
using qx::testing::RaisedEngineError;

using tRaw = qx::testing::tRawBuffer;
// The value depends on the stream position alone, so Feed and StreamLine compute the same bytes
// without sharing a buffer.
constexpr auto StreamByte = qx::testing::RawStreamByte;

class MakeLines : public qx::testing::EngineLogFile {
 protected:
  MakeLines() : m_data(&m_listener) { qx::testing::FillScannerData(m_data, qx::testing::tDesignData{}); }

  // A scan of lines of `pixels` pixels per camera, padded by the scanner at one side.
  void SetUpScan(int pixels, int colours = 1, int bytesPerSample = 1, int leftPadding = 0, int rightPadding = 0) {
    // One flag serves all three depth arguments of Init, since the stage refuses a scan whose
    // depths differ (see RefusesWhatItCannotCut).
    const bool b16 = bytesPerSample == 2;
    m_stage->SetSuccessor(m_sink.get());
    m_stage->Init(&m_data, b16, b16, b16, eCalcNormal, false, eRegular);
    // The padding has to be known before SetupForScan, which works out the padded input length
    // that is read back below.
    m_stage->SetPadding(eScanLinePadding, eLeft, leftPadding);
    m_stage->SetPadding(eScanLinePadding, eRight, rightPadding);
    CImPar p;
    p.m_iNrColors = colours;
    p.m_iBytesPerSample = bytesPerSample;
    p.SetNrCam(m_data.GetNrCam());
    for (int c = 0; c < m_data.GetNrCam(); ++c) p.SetPixelsPerCamera(c, pixels);
    // The end-of-scan summary repeats this value, and the summary tests look for it in the log.
    ScanPar::DpiY(p) = 300;
    ASSERT_EQ(m_stage->SetupForScan(&p, nullptr), 0);
    CImPar q;
    m_stage->GetInputParameters(&q);
    // m_in counts the scanner's padding and m_out does not. With 10 pixels, one colour and one
    // byte for each of 3 cameras, m_out is 30; padding to a multiple of 16 makes m_in 32.
    m_in = ScanPar::BytesPerLine(q);
    m_stage->GetOutputParameters(&q);
    m_out = ScanPar::BytesPerLine(q);
  }

  // A new stage and sink, for a new SetUpScan.
  void Fresh() {
    // The new stage has no successor and no set-up yet, so SetUpScan must follow before anything
    // is fed.
    m_stage = std::make_unique<CCalcMakeLines>(nullptr);
    m_sink = std::make_unique<CLineSink>(1 << 16);
    m_position = 0;
  }
  // The next scan with the same set-up, into an empty sink.
  void NextScan() {
    // The assignment destroys the sink the stage still points to, so the new one must be set as
    // successor before the next buffer. References into the old sink's buffers end here too.
    m_sink = std::make_unique<CLineSink>(1 << 16);
    m_stage->SetSuccessor(m_sink.get());
    ASSERT_EQ(m_stage->QuickSetupForScan(), 0);
    m_position = 0;
  }

  // Hands the next `bytes` bytes of the raw stream to the stage as one buffer.
  void Feed(const tRaw& raw) {
    // The extra byte keeps the data pointer valid for a buffer of 0 bytes; the sizes below still
    // give the true count.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(raw.bytes) + 1);
    // Bytes continue where the previous buffer stopped, so a line cut in two by the buffer sizes
    // has the same content as an uncut one.
    for (int i = 0; i < raw.bytes; ++i) data[static_cast<std::size_t>(i)] = StreamByte(m_position + i);
    m_position += raw.bytes;
    tBuffer b;
    b.pData = data.data();
    b.lBufferSize = raw.bytes;
    b.lNrUsed = raw.bytes;
    b.bLastBuffer = raw.last;
    b.ReturnVal = raw.returnVal;
    b.ErrVal = raw.errVal;
    b.NrLineDelayLinesReset = raw.rewind;
    b.UsedExposuresPerLine = raw.exposures;
    m_stage->Process(&b);
  }
  void Feed(int bytes, bool last = false) { Feed(tRaw{bytes, last}); }
  // An empty buffer with the end flag; the codes tell a normal end from a failed scan, which
  // decides whether a stream out of step is refused.
  void FeedLast(int returnVal = 0, int errVal = 0) { Feed(tRaw{0, true, returnVal, errVal}); }

  // The unpadded line `i` of the raw stream: padding in front of the samples when the
  // left padding is set, else behind them.
  std::vector<std::uint8_t> StreamLine(int i, int offset = 0) const {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(m_out));
    for (int k = 0; k < m_out; ++k) {
      line[static_cast<std::size_t>(k)] = StreamByte(static_cast<std::int64_t>(i) * m_in + offset + k);
    }
    return line;
  }

  // The lines the sink received, checked against the stream; the last buffers apart.
  void ExpectStreamLines(int count, int offset = 0) {
    int lines = 0;
    for (const auto& b : m_sink->Buffers()) {
      // Only an empty last buffer is passed over. A last buffer with bytes must be a full line, so
      // a scan that ends with a raw incomplete line cannot be checked with this helper.
      if (b.bLastBuffer && b.lNrUsed == 0) continue;
      ASSERT_EQ(b.lNrUsed, m_out);
      EXPECT_EQ(b.data, StreamLine(lines, offset)) << "line " << lines;
      ++lines;
    }
    EXPECT_EQ(lines, count);
  }

  // Every scan that ends normally must give exactly 1 here; 0 means the stage did not pass the end
  // on.
  int LastBuffers() const {
    int n = 0;
    for (const auto& b : m_sink->Buffers()) n += b.bLastBuffer ? 1 : 0;
    return n;
  }

  // Declared before m_data, which receives its address on construction, and therefore destroyed
  // after it.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  std::unique_ptr<CCalcMakeLines> m_stage = std::make_unique<CCalcMakeLines>(nullptr);
  std::unique_ptr<CLineSink> m_sink = std::make_unique<CLineSink>(1 << 16);
  int m_in = 0;
  int m_out = 0;
  // Stream position of the next byte to feed; it must return to 0 with every new scan, or the
  // expected lines would not match.
  std::int64_t m_position = 0;
};

// One buffer of 90 bytes becomes three lines of 30. The codes belong to the buffer as a whole, so
// they travel on its third line and the first two carry 0.
TEST_F(MakeLines, WholeLinesGoOnOneByOneAndOnlyTheBuffersLastLineCarriesItsCodes) {
  SetUpScan(10);
  ASSERT_EQ(m_in, 30);
  Feed(tRaw{3 * m_in, false, 2, 0xE009});
  ASSERT_EQ(m_sink->Buffers().size(), 3u);
  ExpectStreamLines(3);
  for (int i = 0; i < 3; ++i) {
    const auto& h = m_sink->Buffers()[static_cast<std::size_t>(i)];
    EXPECT_FALSE(h.bLastBuffer);
    EXPECT_EQ(int{h.ReturnVal}, i == 2 ? 2 : 0);
    EXPECT_EQ(int{h.ErrVal}, i == 2 ? 0xE009 : 0);
    EXPECT_GT(double{h.dTimeStamp}, 0.0) << "every line carries the scan's start time";
  }
  // Nothing is left over after three whole lines, so the end goes on as an empty buffer.
  FeedLast();
  EXPECT_EQ(LastBuffers(), 1);
  EXPECT_EQ(m_sink->Buffers().back().lNrUsed, 0);
}

// Each case pads 30 sample bytes up to a multiple of the given number: 16 gives 32 and 7 gives 35.
// Only padding on the left moves the samples, by 32 - 30 = 2 bytes.
TEST_F(MakeLines, ScannerPaddingIsStrippedFromTheSideItStandsOn) {
  struct Case {
    int left, right;
    int in, offset;
  } cases[] = {
      {0, 0, 30, 0},
      {16, 0, 32, 2},  // 30 bytes padded to 32, samples behind the padding
      {0, 16, 32, 0},
      {0, 7, 35, 0},  // a multiple of 7 that is a whole number of pixels
  };
  for (const Case& c : cases) {
    // The padding changes the line length, so each case starts with a new stage and stream
    // position 0.
    Fresh();
    SetUpScan(10, 1, 1, c.left, c.right);
    EXPECT_EQ(m_in, c.in);
    EXPECT_EQ(m_out, 30);
    Feed(4 * m_in);
    FeedLast();
    ExpectStreamLines(4, c.offset);
    EXPECT_EQ(LastBuffers(), 1);
  }
}

// 105 bytes hold three lines and 15 bytes more. The odd buffer, counted from 1, is also the last
// one with data, so its tail is dropped with a log entry instead of an error.
TEST_F(MakeLines, ThreeAndAHalfLinesThenTheEndDropTheHalfLine) {
  SetUpScan(10);
  Feed(3 * m_in + m_in / 2);
  EXPECT_EQ(m_stage->GetFirstWrongSizeBuffer(), 1);
  FeedLast();
  ExpectStreamLines(3);
  ASSERT_EQ(LastBuffers(), 1);
  EXPECT_EQ(m_sink->Buffers().back().lNrUsed, 0);
  EXPECT_NE(Text().find("Error buffer seen, but ignored since it was the last one"), std::string::npos);
}

TEST_F(MakeLines, LinesSplitAcrossBuffersAreJoined) {
  SetUpScan(10);
  // The lists add up to 150, 150 and 90 bytes, or 5, 5 and 3 lines. In the first, 75 bytes give
  // two lines and keep 15; those 15 plus the next 75 make exactly three more.
  for (const std::vector<int>& sizes : std::vector<std::vector<int>>{{75, 75}, {15, 15, 30, 7, 83}, {1, 29, 59, 1}}) {
    // 2.5 + 2.5 lines; a line in pieces; a buffer with less than one line between others.
    NextScan();
    int total = 0;
    for (int s : sizes) {
      Feed(s);
      total += s;
    }
    FeedLast(2, 0xE000);  // an error at the end: the scan is not refused for the odd buffers
    ExpectStreamLines(total / m_in);
    EXPECT_EQ(LastBuffers(), 1);
  }
}

// The first 10 bytes wait in the remainder and nothing goes on. The next 50 complete them to 60,
// which is two lines with nothing left.
TEST_F(MakeLines, ABufferShorterThanALineIsKeptNotDiscarded) {
  SetUpScan(10);
  Feed(m_in / 3);
  EXPECT_EQ(m_stage->GetNrRemainingBytes(), m_in / 3);
  EXPECT_TRUE(m_sink->Buffers().empty());
  Feed(2 * m_in - m_in / 3);
  ExpectStreamLines(2);
  EXPECT_EQ(m_stage->GetNrRemainingBytes(), 0);
}

// The first buffer of 15 bytes shifts all that follow: each 60 bytes then yield two lines and
// leave 15 again. As the odd buffer came before the last ones, the end is refused rather than the
// tail quietly dropped.
TEST_F(MakeLines, StreamOutOfStepEarlierThanTheLastBuffersIsRefusedAtTheEndUnlessTheScanFailed) {
  SetUpScan(10);
  Feed(m_in / 2);
  Feed(2 * m_in);
  Feed(2 * m_in);
  EXPECT_EQ(RaisedEngineError([&] { FeedLast(); }),
            "Error : Buffer should always contain a whole number of lines; not ignored since it was not the last one.");
  EXPECT_EQ(LastBuffers(), 0) << "the processor ends the stream with its error buffer";

  // With the scan's error on the last buffer the scan ends as received: the kept bytes
  // (an incomplete line) go on raw in the last buffer with the codes.
  NextScan();
  Feed(m_in / 2);
  Feed(2 * m_in);
  Feed(2 * m_in);
  FeedLast(2, 0xE000);
  ASSERT_EQ(LastBuffers(), 1);
  const auto& last = m_sink->Buffers().back();
  EXPECT_EQ(last.lNrUsed, m_in / 2);
  EXPECT_EQ(last.ReturnVal, 2);
  EXPECT_EQ(last.ErrVal, 0xE000);
}

// Of 75 bytes, 60 go on as two lines and 15 are dropped. The checks allow the end flag to sit on
// the second line or on an empty buffer after it, but it must come once.
TEST_F(MakeLines, LastBufferWithAnIncompleteLineEndsTheScanOnceWithItsWholeLines) {
  SetUpScan(10);
  Feed(tRaw{2 * m_in + m_in / 2, true, 0, 0});
  ExpectStreamLines(2);
  ASSERT_EQ(LastBuffers(), 1);
  EXPECT_TRUE(m_sink->Buffers().back().bLastBuffer);
  EXPECT_EQ(m_stage->GetNrRemainingBytes(), 0);

  // Less than a line in the last buffer: an empty last buffer still ends the scan.
  NextScan();
  Feed(tRaw{m_in / 2, true, 0, 0});
  EXPECT_EQ(LastBuffers(), 1);
}

// Empty buffers do not raise the received count. The odd buffer therefore still ranks as the last
// one received, and its half line is dropped without an error.
TEST_F(MakeLines, HalfLineThenEmptyBuffersThenTheEndDropsTheHalfLine) {
  SetUpScan(10);
  Feed(2 * m_in + m_in / 2);
  for (int i = 0; i < 3; ++i) Feed(0);
  FeedLast();
  EXPECT_EQ(m_stage->GetNrBuffersReceived(), 1);
  ExpectStreamLines(2);
  EXPECT_EQ(m_sink->Buffers().back().lNrUsed, 0);
}

TEST_F(MakeLines, LineLimitKeepsTheTrueTailOfTheBuffer) {
  SetUpScan(10);
  m_stage->SetMaxNrLines(2);
  Feed(3 * m_in + m_in / 2);  // line 2 goes beyond the limit; the half line 3 stays
  ASSERT_EQ(m_sink->Buffers().size(), 2u);
  EXPECT_EQ(m_stage->GetNrRemainingBytes(), m_in / 2);
  Feed(m_in / 2);  // completes line 3
  ASSERT_EQ(m_sink->Buffers().size(), 3u);
  EXPECT_EQ(m_sink->Buffers()[2].data, StreamLine(3));
  EXPECT_NE(Text().find("1 lines beyond the line limit of 2 dropped"), std::string::npos);
  // A limit below 1 means no limit and is stored as -1.
  m_stage->SetMaxNrLines(0);
  EXPECT_EQ(m_stage->GetMaxNrLines(), -1);
}

TEST_F(MakeLines, RemainderHoldsAPaddedLineLongerThanTheWidestUnpaddedLine) {
  // The widest line of the design, padded to a multiple of 4096 bytes: 24576 bytes where
  // the widest unpadded line has 3 x the largest pixel count.
  const int perCamera = m_data.GetMaxTotalPixels() / m_data.GetNrCam();
  SetUpScan(perCamera, 3, 1, 0, 4096);
  ASSERT_GT(m_in, 3 * m_data.GetMaxTotalPixels());
  // One byte short of a line is the largest remainder that can occur, so this fills the kept bytes
  // to their maximum; the next buffer completes that line and brings one more.
  Feed(m_in - 1);
  Feed(m_in + 1);
  FeedLast();
  ExpectStreamLines(2);
}

// Samples of 16 bits are mirrored around 65280 (0xFF00), not 65535, and wrap below zero: 65535
// becomes 65280 - 65535 + 65536 = 65281. Samples of 8 bits become 255 minus the value, so 100
// gives 155.
TEST_F(MakeLines, InvertMirrorsEightAndSixteenBitSamples) {
  qx::testing::ScopedSettingsFolders folders;
  // Must be written before SetUpScan, during which the stage picks the setting up.
  folders.WriteFixedIni("[PROCESSOR]\nINVERT=1\n");
  SetUpScan(2, 1, 2);  // 6 samples of 16 bits
  ASSERT_TRUE(m_stage->GetInvert());
  const std::uint16_t samples[6] = {0, 65280, 65535, 1, 256, 0x1234};
  tBuffer b;
  b.pData = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(samples));
  b.lBufferSize = b.lNrUsed = sizeof samples;
  m_stage->Process(&b);
  ASSERT_EQ(m_sink->Buffers().size(), 1u);
  std::uint16_t out[6];
  std::memcpy(out, m_sink->Buffers()[0].data.data(), sizeof out);
  const std::uint16_t expected[6] = {65280, 0, 65281, 65279, 65024, static_cast<std::uint16_t>(0xFF00 - 0x1234)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;

  // The fixture's stage is set up for 16 bits, so the 8-bit half needs a stage and sink of its
  // own.
  CCalcMakeLines eight(nullptr);
  CLineSink sink;
  eight.SetSuccessor(&sink);
  eight.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  CImPar p;
  p.m_iNrColors = 1;
  p.m_iBytesPerSample = 1;
  p.SetNrCam(3);
  for (int c = 0; c < 3; ++c) p.SetPixelsPerCamera(c, 1);
  ASSERT_EQ(eight.SetupForScan(&p, nullptr), 0);
  unsigned char bytes[3] = {0, 255, 100};
  tBuffer e;
  e.pData = bytes;
  e.lBufferSize = e.lNrUsed = 3;
  eight.Process(&e);
  ASSERT_EQ(sink.Buffers().size(), 1u);
  EXPECT_EQ(sink.Buffers()[0].data, (std::vector<std::uint8_t>{255, 0, 155}));
}

// The scanner went back 12 lines, so 12 of the 20 lines repeat earlier ones: all 20 go on, but
// only 20 - 12 = 8 are counted. The notice sits on the first line alone, or a successor would see
// the rewind more than once.
TEST_F(MakeLines, RewindGoesOnTheNextLineAndRepeatedLinesAreNotCounted) {
  SetUpScan(10);
  Feed(tRaw{20 * m_in, false, 0, 0, 12});
  ASSERT_EQ(m_sink->Buffers().size(), 20u);
  EXPECT_EQ(m_sink->Buffers()[0].NrLineDelayLinesReset, 12);
  EXPECT_EQ(m_sink->Buffers()[1].NrLineDelayLinesReset, 0);
  tProcessedInfo info;
  m_stage->GetProcessedInfo(&info);
  EXPECT_EQ(info.NrLines, 8);
}

// The empty buffer leaves 3 waiting for a line. When 5 arrives with two lines, the first takes the
// waiting 3, the second carries -1 for no notice, and the clash is logged.
TEST_F(MakeLines, SubModeWaitingForALineKeepsTheOlderValue) {
  SetUpScan(10);
  Feed(tRaw{0, false, 0, 0, 0, 3});  // no line yet: the value waits
  Feed(tRaw{2 * m_in, false, 0, 0, 0, 5});
  ASSERT_EQ(m_sink->Buffers().size(), 2u);
  EXPECT_EQ(m_sink->Buffers()[0].UsedExposuresPerLine, 3);
  EXPECT_EQ(m_sink->Buffers()[1].UsedExposuresPerLine, -1);
  EXPECT_NE(Text().find("A new subimode received, while the other one has not been handled yet."),
            std::string::npos);
}

// The callback is a plain function pointer without a context argument, so the count has to be
// global.
int g_errorCallbacks = 0;
int CountErrorCallback(int, char*) { return ++g_errorCallbacks; }

// A run is logged once it passes 100 empty buffers, so the 101st brings the first message. The
// host callback comes with the 200th: 100 + 1 + 99.
TEST_F(MakeLines, LongRunsOfEmptyBuffersAreReportedAndEveryTwoHundredthReachesTheHost) {
  g_errorCallbacks = 0;
  CLog::SetRefToOrmErrors(CountErrorCallback, 1);
  SetUpScan(10);
  for (int i = 0; i < 100; ++i) Feed(0);
  EXPECT_EQ(Text().find("has not received image data"), std::string::npos);
  Feed(0);
  EXPECT_NE(Text().find("SW-scanner has not received image data in the last 101 buffers"), std::string::npos);
  EXPECT_EQ(g_errorCallbacks, 0);
  for (int i = 0; i < 99; ++i) Feed(0);
  EXPECT_EQ(g_errorCallbacks, 1);
  Feed(m_in);  // data ends the run
  EXPECT_EQ(m_stage->GetNrEmptyBuffers(), 0);
  // Takes the callback out again so that errors in later tests do not reach the counter.
  CLog::SetRefToOrmErrors(nullptr, 0);
}

// The end marker on a scan without a single line is replaced by the no-data code, so the receiver
// can tell an empty scan from a finished one.
TEST_F(MakeLines, ScanWithoutDataEndingWithTheEndMarkerReportsNoData) {
  SetUpScan(10);
  FeedLast(0, qx::pipeline::kAscEndOfData);
  ASSERT_EQ(LastBuffers(), 1);
  EXPECT_EQ(m_sink->Buffers().back().ReturnVal, qx::pipeline::kCheckCondition);
  EXPECT_EQ(m_sink->Buffers().back().ErrVal, qx::pipeline::kAscNoDataInScan);
}

// Covers a null buffer, a used count above the buffer's size, and an Init with differing sample
// depths.
TEST_F(MakeLines, RefusesWhatItCannotCut) {
  SetUpScan(10);
  EXPECT_EQ(RaisedEngineError([&] { m_stage->Process(nullptr); }), "CalcMakeLines must be the first in a processor");
  unsigned char byte = 0;
  tBuffer b;
  b.pData = &byte;
  b.lBufferSize = 1;
  b.lNrUsed = 2;  // more than the buffer holds
  EXPECT_NE(RaisedEngineError([&] { m_stage->Process(&b); }), "");
  CCalcMakeLines mixed(nullptr);
  EXPECT_EQ(RaisedEngineError([&] { mixed.Init(&m_data, true, true, false, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcMakeLines");
}

// The empty end buffer is not counted as received, so the summary shows one buffer, 90 bytes and
// three lines.
TEST_F(MakeLines, EndOfScanSummaryCountsTheLines) {
  SetUpScan(10);
  Feed(3 * m_in);
  FeedLast();
  const std::string log = Text();
  EXPECT_NE(log.find("START TIMING OF SCAN : 1"), std::string::npos);
  EXPECT_NE(log.find("STOP TIMING OF SCAN IN CALCMAKELINES:"), std::string::npos);
  EXPECT_NE(log.find("  Scanned 90 (bytes) in "), std::string::npos);
  EXPECT_NE(log.find("  And : 3 (lines) at 300 (dpi in transport direction)"), std::string::npos);
  EXPECT_NE(log.find("  In Gray Tone "), std::string::npos);
  EXPECT_NE(log.find("    NrBuffersReceived: 1"), std::string::npos);
}

TEST_F(MakeLines, EndOfScanSummaryText) {
  SetUpScan(10);
  Feed(3 * m_in);
  FeedLast();
  // T and <speeds> stand in place of values that change from run to run. Three lines at 300 dpi
  // are a hundredth of an inch, which the summary prints as 0.
  const std::string expected =
      "STOP TIMING OF SCAN IN CALCMAKELINES:\n"
      "  Scanned 90 (bytes) in T (seconds) (number of bytes per line: 30)\n"
      "  And : 3 (lines) at 300 (dpi in transport direction)\n"
      "  Or : 0 (inch) in transport direction\n"
      "     Received: m_NrLines: 3\n"
      "  In Gray Tone \n"
      "  <speeds>\n"
      "    NrBuffersReceived: 1\n";
  EXPECT_EQ(ScanSummary("STOP TIMING OF SCAN IN CALCMAKELINES:").substr(0, expected.size()), expected);
}

// Two colours are neither gray nor full colour for the summary. Its error must stay in the log,
// because the successor still needs the last buffer.
TEST_F(MakeLines, SummaryOfAnUnexpectedColourCountFailsAloneAndTheScanStillEnds) {
  SetUpScan(10, 2);
  Feed(m_in);
  FeedLast();
  EXPECT_EQ(LastBuffers(), 1);
  EXPECT_NE(Text().find("Error using critical sections in make lines"), std::string::npos);
}

}  // namespace
