#include "filters/filter_bilateral.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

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

using LinePartRoutine = void (*)(const BilateralTables&, const std::uint8_t* const*, std::uint8_t*, int,
                                 int) noexcept;

}  // namespace

struct CFilterBilateralX::PageData {
  LinePartRoutine routine = nullptr;
  std::int32_t radius = 0;       // R
  std::int32_t windowLines = 0;  // 2R + 1
  std::int32_t ringLines = 0;    // 2R + 1 + kLinesInFlight
  std::int32_t bytesPerPixel = 0;
  std::int32_t width = 0;
  std::int32_t lineBytes = 0;
  float range[kBilateralRangeEntries] = {};
  float signedRange[kBilateralSignedRangeEntries] = {};
  std::vector<float> spatial;            // (2R + 1) x (2R + 1)
  std::vector<std::int32_t> halfWidths;  // 2R + 1
  BilateralTables tables;
  // The last ringLines input lines (line n in slot n mod ringLines), each followed by
  // kBilateralLineSlack bytes that upstream never writes: the colour routine reads past
  // a line's last pixel while upstream writes the next slot. kLinesInFlight output
  // lines (line o in slot o mod
  // kLinesInFlight) and the window of each, the ring's lines o - R .. o + R.
  StageBuffer ring;
  StageBuffer outputs;
  std::vector<const std::uint8_t*> windows;
  std::vector<std::int32_t> partFirst;  // kLineParts + 1: the columns of each part
  // Parts of each output line in flight not yet computed; 0 once it is done.
  std::atomic<int> partsLeft[kLinesInFlight] = {};

  std::uint8_t* Slot(std::int64_t line) const {
    return ring.get() + (line % ringLines) * (std::int64_t{lineBytes} + kBilateralLineSlack);
  }
  std::uint8_t* Output(std::int64_t line) const { return outputs.get() + (line % kLinesInFlight) * lineBytes; }
  const std::uint8_t** Window(std::int64_t line) {
    return windows.data() + (line % kLinesInFlight) * windowLines;
  }
  void ComputePart(std::int64_t line, int part) {
    routine(tables, Window(line), Output(line), partFirst[static_cast<std::size_t>(part)],
            partFirst[static_cast<std::size_t>(part) + 1]);
  }
};

// One worker: its block, its number, its thread, and whether it is computing a part.
struct CFilterBilateralX::_thread_info {
  WorkerPool* pool = nullptr;
  int index = 0;
  CPortThread thread;
  std::atomic<bool> busy{false};
};

// What the workers of one page share with the core. It lives apart from the core so
// that a worker that does not end when asked can be left this block (then never freed)
// while the core goes. The parts of the page's output lines are numbered in order
// (tickets: part p of output line R + t is ticket t x kLineParts + p); the core raises
// the limit as it hands lines out and every thread takes the next ticket below it.
struct CFilterBilateralX::WorkerPool {
  explicit WorkerPool(PageData* data) : page(data) {
    for (int i = 0; i < kWorkers; ++i) {
      workers[i].pool = this;
      workers[i].index = i;
    }
  }

  PageData* page;
  std::mutex mutex;
  std::condition_variable start;  // workers: parts to take, or the stop
  std::condition_variable done;   // the core: a line's last part is done
  std::atomic<std::int64_t> next{0};   // the next ticket to take
  std::atomic<std::int64_t> limit{0};  // tickets below it are handed out
  std::atomic<bool> stop{false};
  int alive = 0;  // workers that run and have not ended; under the mutex
  _thread_info workers[kWorkers];

  bool PartsToTake() const { return next.load(std::memory_order_acquire) < limit.load(std::memory_order_acquire); }
};

namespace {

// The blocks of workers that did not end when asked, and the page data such a worker
// was still computing in. They are kept for the life of the process: the worker may
// still use them whenever it runs.
std::mutex g_abandonedMutex;
std::vector<void*>& AbandonedBlocks() {
  static auto* blocks = new std::vector<void*>;
  return *blocks;
}
int g_abandonedPools = 0;

// The window radius in pixels as a number: `radius`, or 1.5 x `spatialSigma` when
// `radius` is below 1.
float WindowRadius(const FilterBilateralOptions& options) {
  return options.radius >= 1 ? static_cast<float>(options.radius) : 1.5f * options.spatialSigma;
}

// Takes the next ticket below the limit and computes its part; false when there is
// none, or (for a worker, which passes its busy flag) when the pool is stopping. The
// flag is set before the stop request is read, and the stop request is set before the
// flags are read, so a part is either not begun or seen by the thread that stops.
bool TakePart(CFilterBilateralX::WorkerPool& pool, std::atomic<bool>* busy) {
  struct BusyFlag {
    std::atomic<bool>* flag;
    ~BusyFlag() {
      if (flag != nullptr) flag->store(false, std::memory_order_release);
    }
  } guard{busy};
  if (busy != nullptr) {
    busy->store(true, std::memory_order_seq_cst);
    if (pool.stop.load(std::memory_order_seq_cst)) return false;
  }
  CFilterBilateralX::PageData& page = *pool.page;
  std::int64_t ticket = pool.next.load(std::memory_order_acquire);
  while (ticket < pool.limit.load(std::memory_order_acquire)) {
    if (!pool.next.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      continue;
    }
    const std::int64_t line = page.radius + ticket / kLineParts;
    page.ComputePart(line, static_cast<int>(ticket % kLineParts));
    if (page.partsLeft[line % CFilterBilateralX::kLinesInFlight].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The core checks for the end of its line under the mutex before it sleeps.
      std::lock_guard<std::mutex> lock(pool.mutex);
      pool.done.notify_all();
    }
    return true;
  }
  return false;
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
    m_pPage = new PageData;
    PageData& page = *m_pPage;

    // Range weights: a colour difference is the sum of three channel differences, so
    // dividing the coefficient by 9 gives the weight of their mean.
    page.bytesPerPixel = colour ? 3 : 1;
    float c = -0.5f / (m_options.rangeSigma * m_options.rangeSigma);
    if (colour) c /= 9.0f;
    for (int i = 0; i <= 255 * page.bytesPerPixel; ++i) {
      page.range[i] = i == 0 ? 1.0f : static_cast<float>(std::exp(static_cast<double>(static_cast<float>(i * i) * c)));
    }
    FillSignedRange(page.range, page.signedRange);

    // Spatial weights over the disc. A spatial sigma of 0 leaves the Gaussian undefined
    // (0 for every neighbour, 0 x infinity at the centre): every pixel of the disc then
    // weighs 1, and the stage is the plain range filter of the radius. The centre
    // weighs 1 in any case, also where a tiny sigma makes the coefficient infinite.
    const float r = WindowRadius(m_options);
    page.radius = radius;
    page.windowLines = 2 * radius + 1;
    page.ringLines = page.windowLines + kLinesInFlight;
    page.width = header.width;
    page.lineBytes = UsableLineBytes(header.colorDepth, header.width);
    const int n = page.windowLines;
    const float sigma = m_options.spatialSigma;
    const float k = sigma > 0.0f ? -0.5f / (sigma * sigma) : 0.0f;
    page.spatial.assign(static_cast<std::size_t>(n) * n, 1.0f);
    page.halfWidths.assign(static_cast<std::size_t>(n), 0);
    for (int dy = -radius; dy <= radius; ++dy) {
      const double h = std::sqrt(static_cast<double>(r * r - static_cast<float>(dy * dy)));
      page.halfWidths[static_cast<std::size_t>(dy + radius)] = std::min(radius, static_cast<std::int32_t>(h));
      if (sigma <= 0.0f) continue;
      for (int dx = -radius; dx <= radius; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const float s = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        page.spatial[static_cast<std::size_t>((dy + radius) * n + dx + radius)] =
            static_cast<float>(std::exp(static_cast<double>(s * s * k)));
      }
    }
    page.tables.radius = radius;
    page.tables.halfWidths = page.halfWidths.data();
    page.tables.spatial = page.spatial.data();
    page.tables.range = page.range;
    page.tables.signedRange = page.signedRange;

    const bool sse = m_cpu.HasSseRoutines();
    page.routine = colour ? (sse ? &BilateralRgbSSE : &BilateralRgbScalar)
                          : (sse ? &BilateralGraySSE : &BilateralGrayScalar);

    const std::int64_t ringStride = std::int64_t{page.lineBytes} + kBilateralLineSlack;
    page.ring = AllocateStageBuffer(std::int64_t{page.ringLines} * ringStride, 0);
    page.outputs = AllocateStageBuffer(std::int64_t{kLinesInFlight} * page.lineBytes, 0);
    page.windows.assign(static_cast<std::size_t>(kLinesInFlight) * n, nullptr);
    m_iLinesReceived = 0;
    m_iLinesPassed = 0;
    m_iLinesStarted = radius;

    // The columns R .. width - R - 1 have their whole disc within the line. Without
    // such columns, or with a window of one pixel, every line passes unchanged.
    const std::int32_t inner = std::max(0, page.width - 2 * radius);
    m_bPassAll = radius == 0 || inner == 0;
    page.partFirst.assign(kLineParts + 1, 0);
    for (int t = 0; t <= kLineParts; ++t) {
      page.partFirst[static_cast<std::size_t>(t)] =
          radius + static_cast<std::int32_t>(std::int64_t{inner} * t / kLineParts);
    }

    const ImageTransferResult opened = NextReceiver().OpenPage(header);
    if (opened.Failed()) {
      Cleanup();
      return opened;
    }
    if (!m_bPassAll) StartWorkers();
    return opened;
  });
}

unsigned char* CFilterBilateralX::GetLine() {
  if (m_pPage == nullptr) return nullptr;
  return m_pPage->Slot(m_iLinesReceived);
}

ImageTransferResult CFilterBilateralX::PassLine(std::int64_t line) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  std::memcpy(out, m_pPage->Slot(line), static_cast<std::size_t>(m_pPage->lineBytes));
  ++m_iLinesPassed;
  return NextReceiver().SubmitLine();
}

void CFilterBilateralX::StartLine(std::int64_t line) {
  PageData& page = *m_pPage;
  const int radius = page.radius;
  const std::uint8_t** window = page.Window(line);
  for (int k = 0; k < page.windowLines; ++k) window[k] = page.Slot(line - radius + k);
  // The R pixels at each end of the line leave unchanged.
  const std::uint8_t* centre = window[radius];
  std::uint8_t* out = page.Output(line);
  const std::size_t margin = static_cast<std::size_t>(radius) * static_cast<std::size_t>(page.bytesPerPixel);
  const std::size_t lineBytes = static_cast<std::size_t>(page.lineBytes);
  std::memcpy(out, centre, margin);
  std::memcpy(out + lineBytes - margin, centre + lineBytes - margin, margin);
  std::atomic<int>& left = page.partsLeft[line % kLinesInFlight];
  WorkerPool* pool = m_pWorkers;
  if (pool == nullptr) {
    for (int part = 0; part < kLineParts; ++part) page.ComputePart(line, part);
    left.store(0, std::memory_order_relaxed);
    ++m_iLinesStarted;
    return;
  }
  left.store(kLineParts, std::memory_order_relaxed);
  {
    // Published after the window, the margins and the count: a thread that takes one
    // of these parts sees them.
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->limit.fetch_add(kLineParts, std::memory_order_acq_rel);
  }
  // Counted once handed out: a line that is waited for is one whose parts are taken.
  ++m_iLinesStarted;
  pool->start.notify_all();
}

std::int64_t CFilterBilateralX::LinesInFlight() const {
  // Output lines are handed out from line R on, after the top R lines went on.
  return m_iLinesStarted > m_pPage->radius ? m_iLinesStarted - m_iLinesPassed : 0;
}

bool CFilterBilateralX::OldestLineDone() const {
  return m_pPage->partsLeft[m_iLinesPassed % kLinesInFlight].load(std::memory_order_acquire) == 0;
}

ImageTransferResult CFilterBilateralX::SendOldestLine() {
  const std::int64_t line = m_iLinesPassed;
  WorkerPool* pool = m_pWorkers;
  if (pool != nullptr && !OldestLineDone()) {
    bool help = false;
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      help = pool->alive < kWorkers;
    }
    // With fewer workers running than started, the calling thread takes parts too (the
    // oldest line's come first): the line never waits on a worker that is not there.
    // Every part it leaves is being computed by a running worker.
    while (help && !OldestLineDone() && TakePart(*pool, nullptr)) {
    }
    if (!SpinUntil([this] { return OldestLineDone(); })) {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->done.wait(lock, [this] { return OldestLineDone(); });
    }
  }
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  std::memcpy(out, m_pPage->Output(line), static_cast<std::size_t>(m_pPage->lineBytes));
  ++m_iLinesPassed;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterBilateralX::SubmitLine() {
  return GuardStage([&] {
    if (m_pPage == nullptr) throw std::logic_error("CFilterBilateralX::SubmitLine without an open page");
    const std::int64_t n = m_iLinesReceived++;
    const int radius = m_pPage->radius;
    if (m_bPassAll || n < radius) return PassLine(n);
    if (n < 2 * radius) return ImageTransferResult{};  // held until its window is in
    // Line n completes the window of output line n - R. A slot for it first: the
    // ring keeps the lines of kLinesInFlight output lines beyond the oldest one's.
    if (LinesInFlight() == kLinesInFlight) {
      const ImageTransferResult r = SendOldestLine();
      if (r.Failed()) return r;
    }
    StartLine(n - radius);
    // Lines computed already go on at once.
    while (LinesInFlight() > 0 && OldestLineDone()) {
      const ImageTransferResult r = SendOldestLine();
      if (r.Failed()) return r;
    }
    return ImageTransferResult{};
  });
}

ImageTransferResult CFilterBilateralX::Flush() {
  return GuardStage([&] {
    if (m_pPage != nullptr) {
      while (LinesInFlight() > 0) {
        const ImageTransferResult r = SendOldestLine();
        if (r.Failed()) return r;
      }
      // The bottom lines, and the held lines of a page shorter than the window.
      while (m_iLinesPassed < m_iLinesReceived) {
        const ImageTransferResult r = PassLine(m_iLinesPassed);
        if (r.Failed()) return r;
      }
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
  delete m_pPage;  // null when a worker that did not end keeps it
  m_pPage = nullptr;
  m_bPassAll = false;
  m_iLinesReceived = 0;
  m_iLinesPassed = 0;
  m_iLinesStarted = 0;
}

// ---- Workers ----

void CFilterBilateralX::ThreadFunc(void* record) {
  _thread_info* info = static_cast<_thread_info*>(record);
  WorkerPool& pool = *info->pool;
  try {
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      ++pool.alive;
    }
    auto called = [&] { return pool.stop.load(std::memory_order_acquire) || pool.PartsToTake(); };
    for (;;) {
      if (TakePart(pool, &info->busy)) continue;
      if (pool.stop.load(std::memory_order_acquire)) break;
      // The core's next line is usually microseconds away.
      if (!SpinUntil(called)) {
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.start.wait(lock, called);
      }
    }
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.alive;
  } catch (...) {
    // Only a mutex that cannot be taken throws here; the thread ends.
  }
}

void CFilterBilateralX::StartWorkers() {
  auto* pool = new WorkerPool(m_pPage);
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
    pool->stop.store(true, std::memory_order_seq_cst);
  }
  pool->start.notify_all();
  // Parts under way are finished, then the workers end.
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
  // A thread that has not ended cannot be stopped: it keeps its block, and the page's
  // data too while it is computing a part. It finds the stop request whenever it runs
  // and ends without touching the core.
  const bool computing = std::any_of(std::begin(pool->workers), std::end(pool->workers),
                                     [](const _thread_info& w) { return w.busy.load(std::memory_order_seq_cst); });
  std::lock_guard<std::mutex> lock(g_abandonedMutex);
  AbandonedBlocks().push_back(pool);
  ++g_abandonedPools;
  if (computing) {
    AbandonedBlocks().push_back(m_pPage);
    m_pPage = nullptr;
  }
}

int CFilterBilateralX::RunningWorkers() const {
  if (m_pWorkers == nullptr) return 0;
  return static_cast<int>(std::count_if(std::begin(m_pWorkers->workers), std::end(m_pWorkers->workers),
                                        [](const _thread_info& w) { return w.thread.IsRunning(); }));
}

int CFilterBilateralX::AbandonedWorkerBlocks() {
  std::lock_guard<std::mutex> lock(g_abandonedMutex);
  return g_abandonedPools;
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
