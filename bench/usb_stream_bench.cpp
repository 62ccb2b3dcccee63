// The USB stream protocol: building a 65,600-byte request frame and checking a response
// frame of a 4 MiB receive buffer, each beside zlib's crc32 over the same bytes timed in
// the same loop, taking turns at going first so that neither finds the bytes warmer (the
// ratio is ours / zlib; the goal is at most 1.2); and image data pushed by the fake
// stream-mode scanner through the stream, in MB/s.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "access/transport/kusb.h"
#include "access/transport/stream_frame.h"
#include "access/transport/usb_stream.h"
#include "runtime/clock.h"
#include "testing/fake_usb_scanner.h"
#include "bench/bench_clock.h"

namespace {

// Times ours and the peer alternately, each going first every other round, in this
// thread's processor time, so neither gains from warm caches or loses to preemption.
template <typename Ours, typename Peer>
void Alternate(benchmark::State& state, double& ours, double& peer, Ours&& oursWork,
               Peer&& peerWork) {
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      ours += qx::bench::Seconds(oursWork);
      peer += qx::bench::Seconds(peerWork);
    } else {
      peer += qx::bench::Seconds(peerWork);
      ours += qx::bench::Seconds(oursWork);
    }
    oursFirst = !oursFirst;
  }
}

void Report(benchmark::State& state, double ours, double zlib, std::size_t bytes) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = n * static_cast<double>(bytes) / ours / 1e6;
  state.counters["zlib_MB/s"] = n * static_cast<double>(bytes) / zlib / 1e6;
  state.counters["ratio"] = ours / zlib;
  state.counters["goal"] = 1.2;
}

void BM_RequestFrameBuild(benchmark::State& state) {
  std::vector<std::uint8_t> frame(QX::kRequestFrameSize);
  std::vector<std::uint8_t> payload(QX::kMaxRequestPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint8_t block[16] = {0x2A, 0, 0x80};
  double ours = 0;
  double zlib = 0;
  std::uint32_t counter = 0;
  auto build = [&]() {
    QX::BuildRequestFrame(frame.data(), block, ++counter, false, payload.data(), payload.size());
    benchmark::DoNotOptimize(frame.data());
  };
  auto peer = [&]() {
    uLong crc = crc32(0L, frame.data(), static_cast<uInt>(frame.size()));
    benchmark::DoNotOptimize(crc);
  };
  Alternate(state, ours, zlib, build, peer);
  Report(state, ours, zlib, QX::kRequestFrameSize);
}
BENCHMARK(BM_RequestFrameBuild);

void BM_ResponseFrameCheck(benchmark::State& state) {
  std::vector<std::uint8_t> payload(QX::kMaxResponsePayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const std::vector<std::uint8_t> frame =
      qx::testing::MakeResponseFrame(3, 1, qx::testing::MakeStatusBlock(), payload);
  double ours = 0;
  double zlib = 0;
  bool ok = true;
  auto check = [&]() {
    QX::ResponseFrame parsed;
    ok = ok && QX::ParseResponseFrame(frame.data(), frame.size(), parsed) ==
                   QX::FrameError::kNone &&
         QX::ResponsePayloadIntact(parsed);
    benchmark::DoNotOptimize(ok);
  };
  auto peer = [&]() {
    uLong crc = crc32(0L, frame.data(), static_cast<uInt>(frame.size()));
    benchmark::DoNotOptimize(crc);
  };
  Alternate(state, ours, zlib, check, peer);
  if (!ok) state.SkipWithError("frame refused");
  Report(state, ours, zlib, frame.size());
}
BENCHMARK(BM_ResponseFrameCheck);

// A scan of 64 frames of pushed image data, each read whole by an image read.
void BM_StreamImageThroughput(benchmark::State& state) {
  const std::size_t frameBytes = static_cast<std::size_t>(state.range(0));
  constexpr int kFrames = 64;
  std::vector<std::uint8_t> image(frameBytes * kFrames);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i >> 5);
  qx::testing::FakeUsbScanner scanner(QX::SystemClock(), QX::kScannerVendorId, QX::kStreamProductId);
  scanner.SetImage(image, frameBytes);
  scanner.Init();
  scanner.GetDeviceList();
  scanner.Open(0);
  scanner.ClaimInterface(0);
  QX::CUsbStream stream(scanner, QX::SystemClock(), 0x81, 0x02);
  if (!stream.Start()) {
    state.SkipWithError("stream did not start");
    return;
  }
  std::vector<std::uint8_t> data(frameBytes);
  const auto n = static_cast<std::uint32_t>(frameBytes);
  const std::uint8_t imageRead[16] = {0x28, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::uint8_t scan[16] = {0x1B, 0, 0, 0, 1};
  std::uint8_t window = 1;
  for (auto _ : state) {
    if (stream.Request(scan, true, nullptr, 0, &window, 1) != 1) state.SkipWithError("SCAN failed");
    for (int i = 0; i < kFrames; ++i) {
      if (stream.Request(imageRead, false, nullptr, 0, data.data(), static_cast<int>(n)) !=
          static_cast<int>(n)) {
        state.SkipWithError("image read failed");
        break;
      }
    }
  }
  stream.Stop();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_StreamImageThroughput)->Arg(65536)->Arg(QX::kMaxResponsePayload)->UseRealTime();

}  // namespace
