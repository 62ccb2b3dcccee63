// Writes an A0 page at 600 dpi (19,866 x 28,087 pixels) into the page store, in gray and
// in colour, once with a budget that holds the whole page and once with a budget of a
// tenth of it, and reports the write rate, the peak resident memory the page added and
// the bytes that went to the cache file.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "image/store/memory.h"
#include "runtime/port_file.h"

namespace {

constexpr int kWidth = 19866;
constexpr int kLength = 28087;

// Tile buffers are freed back to the system at once, so that the resident figure shows
// what the store holds rather than what the allocator keeps for later.
const int g_mallocSetup = [] { return mallopt(M_MMAP_THRESHOLD, 128 * 1024); }();

std::int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

std::string PrivateFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx_page_store_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  return pattern;
}

// The floor under the page's writing: the same bytes as fresh 1 MiB blocks, written
// once and freed (on a virtual machine, first-touch page faults dominate both). With
// `huge`, the blocks are 2 MiB, aligned to 2 MiB and marked MADV_HUGEPAGE before the
// first touch, so that one fault maps a whole block where the system grants huge pages.
double TouchFreshMemory(std::int64_t pageBytes, bool huge = false) {
  const std::size_t block = huge ? 2 << 20 : 1 << 20;
  std::vector<void*> blocks;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t done = 0; done < pageBytes; done += static_cast<std::int64_t>(block)) {
    void* memory = huge ? std::aligned_alloc(block, block) : std::malloc(block);
    if (memory == nullptr) break;
    if (huge) madvise(memory, block, MADV_HUGEPAGE);
    blocks.push_back(memory);
    std::memset(memory, 1, block);
  }
  const auto end = std::chrono::steady_clock::now();
  for (void* block : blocks) {
    std::free(block);
  }
  return std::chrono::duration<double>(end - start).count();
}

// depth: QX::ColorDepthType; budgetTenths: the budget in tenths of the page's bytes.
// Each iteration writes the page and touches the same bytes of fresh memory, plain and
// marked for huge pages, each pair in turn; ratio = fresh memory's time / the
// page's, huge_ratio = plain fresh memory's time / huge-page memory's.
void BM_WriteA0Page(benchmark::State& state) {
  const auto depth = static_cast<QX::ColorDepthType>(state.range(0));
  const std::int64_t budgetTenths = state.range(1);
  const std::int64_t lineBytes = QX::LineBytes(depth, kWidth);
  const std::int64_t pageBytes = lineBytes * kLength;
  const std::int64_t budget = pageBytes * budgetTenths / 10;
  const std::string folder = PrivateFolder();
  const std::string cachePath = folder + "/page.cache";

  std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
  for (std::size_t b = 0; b < line.size(); ++b) {
    line[b] = static_cast<unsigned char>(b * 131 + 7);
  }

  std::int64_t peakAdded = 0;
  std::int64_t cacheBytes = 0;
  double ours = 0, fresh = 0, huge = 0;
  bool peerFirst = false, hugeFirst = false;
  for (auto _ : state) {
    bool opened = true;
    const auto writePage = [&] {
      // The budget is 50 % of the total memory the store is told.
      QX::SetPageStoreTotalMemory(static_cast<std::uint64_t>(2 * budget));
      QX::CMemory memory;
      memory.m_writer.m_options.SetCachePath(cachePath);
      QX::ImageTransferHeader header;
      header.colorDepth = depth;
      header.width = kWidth;
      header.length = kLength;
      header.dpiX = header.dpiY = 600;

      const std::int64_t baseline = ResidentBytes();
      const auto start = std::chrono::steady_clock::now();
      if (memory.m_writer.OpenPage(header).code != 0) {
        opened = false;
        return;
      }
      int codes = 0;
      for (int y = 0; y < kLength; ++y) {
        std::memcpy(memory.m_writer.GetLine(), line.data(), line.size());
        codes |= memory.m_writer.SubmitLine().code;
        if (y % 256 == 255) {
          peakAdded = std::max(peakAdded, ResidentBytes() - baseline);
        }
      }
      codes |= memory.m_writer.Flush().code;
      codes |= memory.m_writer.ClosePage().code;
      if (codes != 0) {
        opened = false;
        return;
      }
      const auto end = std::chrono::steady_clock::now();
      peakAdded = std::max(peakAdded, ResidentBytes() - baseline);
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      ours += std::chrono::duration<double>(end - start).count();
      cacheBytes = std::max<std::int64_t>(CPortFile::Size(cachePath), 0);
      QX::SetPageStoreTotalMemory(0);
    };
    qx::bench::InTurn(peerFirst, writePage, [&] {
      qx::bench::InTurn(
          hugeFirst, [&] { fresh += TouchFreshMemory(pageBytes); }, [&] { huge += TouchFreshMemory(pageBytes, true); });
    });
    if (!opened) {
      state.SkipWithError("OpenPage failed");
      break;
    }
  }
  std::filesystem::remove_all(folder);

  constexpr double kMB = 1e6;
  state.SetBytesProcessed(state.iterations() * pageBytes);
  state.counters["page_MB"] = static_cast<double>(pageBytes) / kMB;
  state.counters["budget_MB"] = static_cast<double>(budget) / kMB;
  state.counters["peak_added_rss_MB"] = static_cast<double>(peakAdded) / kMB;
  state.counters["cache_file_MB"] = static_cast<double>(cacheBytes) / kMB;
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["fresh_memory_s"] = fresh / static_cast<double>(state.iterations());
  state.counters["ratio"] = fresh / ours;
  state.counters["fresh_huge_s"] = huge / static_cast<double>(state.iterations());
  state.counters["huge_ratio"] = fresh / huge;
}

BENCHMARK(BM_WriteA0Page)
    ->ArgNames({"depth", "budget_tenths"})
    ->Args({QX::eColorDepthGray8, 20})
    ->Args({QX::eColorDepthGray8, 1})
    ->Args({QX::eColorDepthRGB24, 20})
    ->Args({QX::eColorDepthRGB24, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
