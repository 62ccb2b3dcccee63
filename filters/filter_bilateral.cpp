#include "filters/filter_bilateral.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "runtime/port_thread.h"
#include "runtime/spin_wait.h"

namespace QX {

namespace {

enum : int {
  eBilateralInvalidArg = 1092,  // "Bilateral filter invalid arg"
};

// The frame the composite puts around a page, or the window radius when that is larger:
// no pixel of the page then lies in the core's unfiltered margins.
constexpr std::int32_t kBilateralFrame = 10;

// Parts of one output line, taken one by one by whichever thread is free: more parts
// than workers, so that a worker the system runs late holds the line up by a small part.
constexpr int kLineParts = 4 * CFilterBilateralX::kWorkers;

// How long the end of a page waits for its workers to end. They end within
// microseconds of the request; only a host that never ran a thread it was asked to
// start keeps them waiting.
constexpr std::int64_t kWorkerEndWaitMs = 5000;
// Rounds of yielding before the wait sleeps in millisecond steps.
constexpr int kWorkerEndYields = 200;

}  // namespace

// What the workers of one page share with the core. It lives apart from the core so
// that a worker that does not end when asked can be left this block (then never freed)
// while the core goes: a worker touches the core only while computing a part it took,
// and parts are handed out only while the core waits for them.
struct CFilterBilateralX::_thread_info {
  WorkerPool* pool = nullptr;
  int index = 0;
  CPortThread thread;
};

struct CFilterBilateralX::WorkerPool {
  explicit WorkerPool(CFilterBilateralX* core) : owner(core) {
    for (int i = 0; i < kWorkers; ++i) {
      workers[i].pool = this;
      workers[i].index = i;
    }
  }

  CFilterBilateralX* owner;
  std::mutex mutex;
  std::condition_variable start;  // workers: a new line or the stop
  std::condition_variable done;   // the core: the line's last part is done
  // Changed under the mutex, read also without it by a thread that watches for a
  // change before it sleeps.
  std::atomic<std::uint64_t> line{0};  // counts the lines handed out
  std::atomic<int> partsLeft{0};       // parts of the current line not yet computed
  std::atomic<bool> stop{false};
  int alive = 0;  // workers that run and have not ended; under the mutex
  // The next part of the current line to take; kLineParts and above: none left.
  std::atomic<int> nextPart{kLineParts};
  _thread_info workers[kWorkers];
};

namespace {

// The blocks of workers that did not end when asked. They are kept for the life of the
// process: such a worker may still read its block whenever it runs.
std::mutex g_abandonedMutex;
std::vector<CFilterBilateralX::WorkerPool*>& AbandonedBlocks() {
  static auto* blocks = new std::vector<CFilterBilateralX::WorkerPool*>;
  return *blocks;
}

}  // namespace

namespace {

// The window radius in pixels as a number: `radius`, or 1.5 x `spatialSigma` when
// `radius` is below 1.
float WindowRadius(const FilterBilateralOptions& options) {
  return options.radius >= 1 ? static_cast<float>(options.radius) : 1.5f * options.spatialSigma;
}

}  // namespace

std::int32_t BilateralRadius(const FilterBilateralOptions& options) {
  const float range = options.rangeSigma;
  const float spatial = options.spatialSigma;
  if (!std::isfinite(range) || !(range > 0.0f) || !std::isfinite(-0.5f / (range * range))) return -1;
  if (!std::isfinite(spatial) || spatial < 0.0f) return -1;
  if (options.reduction != 1) return -1;
  const float r = WindowRadius(options);
  if (!(r <= static_cast<float>(kBilateralMaxRadius))) return -1;
  return static_cast<std::int32_t>(r);
}

// ---- Core ----

CFilterBilateralX::~CFilterBilateralX() { Cleanup(); }

ImageTransferResult CFilterBilateralX::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    Cleanup();
    const bool colour = header.colorDepth == eColorDepthRGB24;
    if ((header.colorDepth != eColorDepthGray8 && !colour) ||
        UsableLineBytes(header.colorDepth, header.width) == 0) {
      return FilterError(eBilateralInvalidArg);
    }
    const std::int32_t radius = BilateralRadius(m_options);
    if (radius < 0) return FilterError(eBilateralInvalidArg);
    m_header = header;

    // Range weights: a colour difference is the sum of three channel differences, so
    // dividing the coefficient by 9 gives the weight of their mean.
    m_iBytesPerPixel = colour ? 3 : 1;
    float c = -0.5f / (m_options.rangeSigma * m_options.rangeSigma);
    if (colour) c /= 9.0f;
    for (int i = 0; i <= 255 * m_iBytesPerPixel; ++i) {
      m_rangeTable[i] = i == 0 ? 1.0f : static_cast<float>(std::exp(static_cast<double>(static_cast<float>(i * i) * c)));
    }

    // Spatial weights over the disc. A spatial sigma of 0 leaves the Gaussian undefined
    // (0 for every neighbour, 0 x infinity at the centre): every pixel of the disc then
    // weighs 1, and the stage is the plain range filter of the radius. The centre
    // weighs 1 in any case, also where a tiny sigma makes the coefficient infinite.
    const float r = WindowRadius(m_options);
    m_iRadius = radius;
    m_iWindowLines = 2 * radius + 1;
    m_iWidth = header.width;
    m_iLineBytes = UsableLineBytes(header.colorDepth, header.width);
    const int n = m_iWindowLines;
    const float sigma = m_options.spatialSigma;
    const float k = sigma > 0.0f ? -0.5f / (sigma * sigma) : 0.0f;
    m_spatial.assign(static_cast<std::size_t>(n) * n, 1.0f);
    m_halfWidths.assign(static_cast<std::size_t>(n), 0);
    for (int dy = -radius; dy <= radius; ++dy) {
      const double h = std::sqrt(static_cast<double>(r * r - static_cast<float>(dy * dy)));
      m_halfWidths[static_cast<std::size_t>(dy + radius)] = std::min(radius, static_cast<std::int32_t>(h));
      if (sigma <= 0.0f) continue;
      for (int dx = -radius; dx <= radius; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const float s = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        m_spatial[static_cast<std::size_t>((dy + radius) * n + dx + radius)] =
            static_cast<float>(std::exp(static_cast<double>(s * s * k)));
      }
    }
    m_tables.radius = radius;
    m_tables.halfWidths = m_halfWidths.data();
    m_tables.spatial = m_spatial.data();
    m_tables.range = m_rangeTable;
    FillSignedRange(m_rangeTable, m_signedRangeTable);
    m_tables.signedRange = m_signedRangeTable;

    const bool sse = m_cpu.HasSseRoutines();
    m_pLinePart = colour ? (sse ? &BilateralRgbSSE : &BilateralRgbScalar)
                         : (sse ? &BilateralGraySSE : &BilateralGrayScalar);

    m_ring = AllocateStageBuffer(std::int64_t{n} * m_iLineBytes + kBilateralLineSlack, 0);
    m_window.assign(static_cast<std::size_t>(n), nullptr);
    m_iLinesReceived = 0;
    m_iLinesPassed = 0;

    // The columns R .. width - R - 1 have their whole disc within the line; narrower
    // lines have none and pass unchanged.
    const std::int32_t inner = std::max(0, m_iWidth - 2 * radius);
    m_partFirst.assign(kLineParts + 1, 0);
    for (int t = 0; t <= kLineParts; ++t) {
      m_partFirst[static_cast<std::size_t>(t)] =
          radius + static_cast<std::int32_t>(std::int64_t{inner} * t / kLineParts);
    }

    const ImageTransferResult opened = NextReceiver().OpenPage(header);
    if (opened.Failed()) {
      Cleanup();
      return opened;
    }
    if (radius > 0 && inner > 0) StartWorkers();
    return opened;
  });
}

unsigned char* CFilterBilateralX::GetLine() {
  if (m_iWindowLines == 0) return nullptr;
  return Slot(m_iLinesReceived);
}

ImageTransferResult CFilterBilateralX::PassLine(std::int64_t line) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  std::memcpy(out, Slot(line), static_cast<std::size_t>(m_iLineBytes));
  ++m_iLinesPassed;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterBilateralX::FilterLine(std::int64_t centre) {
  const ImageTransferResult r = TakeNextLine(NextReceiver(), m_pOutputLine);
  if (r.Failed()) return r;
  const int radius = m_iRadius;
  for (int k = 0; k < m_iWindowLines; ++k) {
    m_window[static_cast<std::size_t>(k)] = Slot(centre - radius + k);
  }
  const std::uint8_t* line = m_window[static_cast<std::size_t>(radius)];
  const std::size_t margin = static_cast<std::size_t>(radius) * static_cast<std::size_t>(m_iBytesPerPixel);
  if (m_iWidth <= 2 * radius) {
    std::memcpy(m_pOutputLine, line, static_cast<std::size_t>(m_iLineBytes));
  } else {
    std::memcpy(m_pOutputLine, line, margin);
    std::memcpy(m_pOutputLine + m_iLineBytes - margin, line + m_iLineBytes - margin, margin);
    RunLineParts();
  }
  m_pOutputLine = nullptr;
  ++m_iLinesPassed;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterBilateralX::SubmitLine() {
  return GuardStage([&] {
    if (m_iWindowLines == 0) throw std::logic_error("CFilterBilateralX::SubmitLine without an open page");
    const std::int64_t n = m_iLinesReceived++;
    // A window of one line leaves every pixel as it is.
    if (m_iRadius == 0) return PassLine(n);
    if (n < 2 * m_iRadius) {
      return n < m_iRadius ? PassLine(n) : ImageTransferResult{};
    }
    return FilterLine(n - m_iRadius);
  });
}

ImageTransferResult CFilterBilateralX::Flush() {
  return GuardStage([&] {
    while (m_iWindowLines != 0 && m_iLinesPassed < m_iLinesReceived) {
      const ImageTransferResult r = PassLine(m_iLinesPassed);
      if (r.Failed()) return r;
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterBilateralX::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterBilateralX::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterBilateralX::Cleanup() {
  StopWorkers();
  m_ring.reset();
  m_window.clear();
  m_window.shrink_to_fit();
  m_spatial.clear();
  m_spatial.shrink_to_fit();
  m_halfWidths.clear();
  m_halfWidths.shrink_to_fit();
  m_tables = BilateralTables{};
  m_iWindowLines = 0;
  m_iLinesReceived = 0;
  m_iLinesPassed = 0;
  m_pOutputLine = nullptr;
}

// ---- Workers ----

void CFilterBilateralX::ComputePart(int part) {
  m_pLinePart(m_tables, m_window.data(), m_pOutputLine, m_partFirst[static_cast<std::size_t>(part)],
              m_partFirst[static_cast<std::size_t>(part) + 1]);
}

int CFilterBilateralX::TakeParts(WorkerPool& pool) {
  int taken = 0;
  // The core is touched only for a part taken, and parts are handed out only while the
  // core waits for its line.
  for (int part; (part = pool.nextPart.fetch_add(1, std::memory_order_acq_rel)) < kLineParts; ++taken) {
    pool.owner->ComputePart(part);
  }
  return taken;
}

void CFilterBilateralX::RunLineParts() {
  WorkerPool* pool = m_pWorkers;
  if (pool == nullptr) {
    for (int part = 0; part < kLineParts; ++part) ComputePart(part);
    return;
  }
  bool help = false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->partsLeft.store(kLineParts, std::memory_order_relaxed);
    // Published after the window and the output line are set: a worker that takes a
    // part sees them.
    pool->nextPart.store(0, std::memory_order_release);
    pool->line.fetch_add(1, std::memory_order_acq_rel);
    // Read with the line count: a worker counted here has not yet seen this line and
    // will take parts of it.
    help = pool->alive < kWorkers;
  }
  pool->start.notify_all();
  if (help) {
    const int taken = TakeParts(*pool);
    pool->partsLeft.fetch_sub(taken, std::memory_order_acq_rel);
  }
  // Every part left was taken by a running worker and is being computed; the last
  // part is usually microseconds away.
  auto lineDone = [pool] { return pool->partsLeft.load(std::memory_order_acquire) == 0; };
  if (SpinUntil(lineDone)) return;
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->done.wait(lock, lineDone);
}

void CFilterBilateralX::ThreadFunc(void* record) {
  _thread_info* info = static_cast<_thread_info*>(record);
  WorkerPool& pool = *info->pool;
  try {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      ++pool.alive;
      seen = pool.line.load(std::memory_order_acquire);
    }
    auto called = [&] {
      return pool.stop.load(std::memory_order_acquire) || pool.line.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
      // The core's next line is usually microseconds away.
      if (!SpinUntil(called)) {
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.start.wait(lock, called);
      }
      if (pool.stop.load(std::memory_order_acquire)) break;
      seen = pool.line.load(std::memory_order_acquire);
      const int taken = TakeParts(pool);
      if (taken > 0 && pool.partsLeft.fetch_sub(taken, std::memory_order_acq_rel) == taken) {
        // The core checks for the end of its line under the mutex before it sleeps.
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.done.notify_one();
      }
    }
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.alive;
  } catch (...) {
    // Only a mutex that cannot be taken throws here; the thread ends.
  }
}

void CFilterBilateralX::StartWorkers() {
  auto* pool = new WorkerPool(this);
  int started = 0;
  for (_thread_info& worker : pool->workers) {
    // Without a create-thread callback no thread starts, and the others would not.
    if (!worker.thread.Start(&CFilterBilateralX::ThreadFunc, &worker, "QX.Bilateral", eOrmThreadPriorityNormal, 0)) {
      break;
    }
    ++started;
  }
  if (started == 0) {
    delete pool;
    return;
  }
  m_pWorkers = pool;
}

void CFilterBilateralX::StopWorkers() {
  WorkerPool* pool = m_pWorkers;
  if (pool == nullptr) return;
  m_pWorkers = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stop.store(true, std::memory_order_release);
  }
  pool->start.notify_all();
  IClock& clock = *m_pClock;
  const std::int64_t deadline = clock.NowMs() + kWorkerEndWaitMs;
  for (int round = 0;; ++round) {
    const bool running = std::any_of(std::begin(pool->workers), std::end(pool->workers),
                                     [](const _thread_info& w) { return w.thread.IsRunning(); });
    if (!running) {
      delete pool;
      return;
    }
    if (clock.NowMs() >= deadline) break;
    clock.SleepMs(round < kWorkerEndYields ? 0 : 1);
  }
  // A thread that has not ended cannot be stopped: it keeps its block. It finds the stop
  // request whenever it runs and ends without touching the core.
  std::lock_guard<std::mutex> lock(g_abandonedMutex);
  AbandonedBlocks().push_back(pool);
}

int CFilterBilateralX::RunningWorkers() const {
  if (m_pWorkers == nullptr) return 0;
  return static_cast<int>(std::count_if(std::begin(m_pWorkers->workers), std::end(m_pWorkers->workers),
                                        [](const _thread_info& w) { return w.thread.IsRunning(); }));
}

int CFilterBilateralX::AbandonedWorkerBlocks() {
  std::lock_guard<std::mutex> lock(g_abandonedMutex);
  return static_cast<int>(AbandonedBlocks().size());
}

// ---- Composite ----

ImageTransferResult CFilterBilateral::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_border.SetReceiver(&m_bilateral);
    m_bilateral.SetReceiver(&m_crop);
    m_crop.SetReceiver(&NextReceiver());
    const std::int32_t frame = std::max(kBilateralFrame, BilateralRadius(m_bilateral.m_options));
    m_border.m_options = FilterBorderOptions{frame, frame, frame, frame, true};
    m_crop.m_options = FilterCropOptions{frame, frame, frame, frame};
    m_pEntry = &m_border;
    return m_border.OpenPage(header);
  });
}

unsigned char* CFilterBilateral::GetLine() {
  return GuardGetLine([&] { return m_pEntry != nullptr ? m_pEntry->GetLine() : nullptr; });
}

namespace {

CFilter& Entry(CFilter* entry) {
  if (entry == nullptr) throw std::logic_error("CFilterBilateral driven before OpenPage");
  return *entry;
}

}  // namespace

ImageTransferResult CFilterBilateral::SubmitLine() {
  return GuardStage([&] { return Entry(m_pEntry).SubmitLine(); });
}

ImageTransferResult CFilterBilateral::Flush() {
  return GuardStage([&] { return Entry(m_pEntry).Flush(); });
}

ImageTransferResult CFilterBilateral::ClosePage() {
  return GuardStage([&] { return Entry(m_pEntry).ClosePage(); });
}

ImageTransferResult CFilterBilateral::CancelPage() {
  return GuardStage([&] { return Entry(m_pEntry).CancelPage(); });
}

}  // namespace QX
