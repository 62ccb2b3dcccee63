#pragma once

// Edge-preserving smoothing of 8-bit gray and 24-bit colour pages: every pixel becomes
// the weighted mean of the pixels in a disc of radius R around it, a neighbour's weight
// being a spatial Gaussian of its distance times a range Gaussian of its difference
// from the centre pixel (for colour the sum of the three channel differences, the
// Gaussian taken of their mean). Flat areas are smoothed, edges stay sharp.
//
// CFilterBilateralX, the core (buffering): upstream writes each line straight into a
// ring of input lines; once line n is in, output line n - R can be computed. The top
// and bottom R lines and the R pixels at each end of a line leave unchanged. Four
// worker threads compute the output lines in parts, up to kLinesInFlight lines ahead
// of the one the core sends on next, so that they keep working while the calling
// thread passes lines; the core waits only for the line it sends. The workers are
// started through the runtime's thread layer (the host's create-thread callback) when
// a page opens and are ended, cooperatively and within a bounded wait, when it closes
// or is cancelled and when the core is destroyed. Where the host starts no thread, the
// calling thread computes the parts that no running worker takes, so a page never
// waits on a worker that is not there.
//
// CFilterBilateral, the stage the collection inserts: border -> core -> crop, the
// border adding a frame of repeated edge pixels (10 pixels, or R when larger) that the
// crop removes again, so that the core's unfiltered margins fall outside the page and
// every pixel of the page is filtered.

#include <cstdint>

#include "filters/bilateral_kernels.h"
#include "filters/filter_border.h"
#include "filters/filter_crop.h"
#include "filters/filter_stage.h"
#include "runtime/clock.h"

namespace QX {

struct FilterBilateralOptions {
  float rangeSigma = 1.0f;    // sigma of the range Gaussian in levels; must be positive
  float spatialSigma = 0.0f;  // sigma of the spatial Gaussian in pixels; 0: every
                              // pixel of the disc weighs the same (the range filter)
  std::int32_t radius = 0;    // window radius in pixels; below 1: 1.5 x spatialSigma
  std::int32_t reduction = 1; // only 1 is served
};

// The largest window radius served: the work per pixel grows with the square of it.
inline constexpr std::int32_t kBilateralMaxRadius = 100;

// The window radius R the options give, or -1 when they are refused (a sigma that is
// not a finite number, a range sigma that is not positive, a negative spatial sigma, a
// reduction other than 1, a radius beyond kBilateralMaxRadius).
std::int32_t BilateralRadius(const FilterBilateralOptions& options);

class CFilterBilateralX : public CFilter {
 public:
  static constexpr int kWorkers = 4;
  // Output lines handed to the workers and not yet sent on, at most.
  static constexpr int kLinesInFlight = 8;

  FilterBilateralOptions m_options;  // read at OpenPage

  CFilterBilateralX() = default;
  ~CFilterBilateralX() override;
  CFilterBilateralX(const CFilterBilateralX&) = delete;
  CFilterBilateralX& operator=(const CFilterBilateralX&) = delete;

  // Depth 2 or 3 and the options, else 1092 "Bilateral filter invalid arg"; makes the
  // weight tables and the ring, opens the next receiver with the unchanged header and,
  // when that succeeds, starts the workers.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  // The ring slot of the next line: upstream writes straight into the ring.
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  // Sends the output lines still being computed, then every line not yet sent on
  // unchanged (the bottom lines), then forwards.
  ImageTransferResult Flush() override;
  // Flush, end the workers, free the page; the next receiver's ClosePage, or its
  // CancelPage and the failure when the flush failed.
  ImageTransferResult ClosePage() override;
  // Ends the workers, frees the page, forwards.
  ImageTransferResult CancelPage() override;

  // Ends the workers and frees the page's tables and lines.
  void Cleanup();

  // Processor features the routine is chosen for; tests set them.
  void SetCpuFeatures(CpuFeatures cpu) { m_cpu = cpu; }
  // The clock of the bounded wait for the workers to end; tests hand in a fake.
  void SetClock(IClock& clock) { m_pClock = &clock; }
  // Workers started for the open page and not yet ended (0 between pages).
  int RunningWorkers() const;
  // Worker blocks given up on since the process started: a worker that did not end
  // within the wait keeps its block, which is never freed.
  static int AbandonedWorkerBlocks();

  // One worker: its block, its number, its thread, whether it is computing.
  struct _thread_info;
  // What the workers of one page share.
  struct WorkerPool;
  // What the computation of a page reads and writes: the weight tables, the ring of
  // input lines, the output lines being computed and their windows. It lives apart
  // from the core so that it can be left, with the workers' block, to a worker that
  // does not end while computing.
  struct PageData;

 private:
  // Line `line` of the ring to the next receiver unchanged.
  ImageTransferResult PassLine(std::int64_t line);
  // Hands output line `line`, whose window is complete, to the workers (or computes it
  // when none runs).
  void StartLine(std::int64_t line);
  // Sends the oldest output line handed out to the next receiver once it is computed.
  ImageTransferResult SendOldestLine();
  // Output lines handed out and not yet sent on.
  std::int64_t LinesInFlight() const;
  bool OldestLineDone() const;
  void StartWorkers();
  void StopWorkers();
  static void ThreadFunc(void* record);

  CpuFeatures m_cpu = CpuFeatures::Detected();
  IClock* m_pClock = &SystemClock();

  ImageTransferHeader m_header;
  std::int64_t m_iLinesReceived = 0;
  std::int64_t m_iLinesPassed = 0;   // lines sent on, unchanged or filtered
  std::int64_t m_iLinesStarted = 0;  // the next output line to hand out
  bool m_bPassAll = false;           // no pixel has its whole disc on the page's lines
  PageData* m_pPage = nullptr;       // null while no page is open
  WorkerPool* m_pWorkers = nullptr;  // null while no worker runs
};

class CFilterBilateral : public CFilter {
 public:
  // The core's options; the owner writes them before OpenPage.
  FilterBilateralOptions& Options() { return m_bilateral.m_options; }
  CFilterBilateralX& Core() { return m_bilateral; }

  // Wires border -> core -> crop -> next receiver with the frame set, then opens the
  // border (which passes the core's refusal of a depth on).
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  CFilterBorder m_border;
  CFilterBilateralX m_bilateral;
  CFilterCrop m_crop;
  CFilter* m_pEntry = nullptr;  // the border once a page is opened
};

}  // namespace QX
