#pragma once

// The inner loops of the write-time corrections of a byte profile: the median filter, the
// order counts of the reduced-intensity check, the byte sum of the special areas. One
// entry point each picks the widest kernel the processor runs (AVX-512BW, AVX2 or SSE2,
// checked at run time); the twins are there for the tests, and the plain moving median is
// the rule the faster forms must equal byte for byte, log line for log line.

#include <cstdint>

namespace basic_calibration {

// True when the calibration log takes a line at all: formatting a line nobody reads costs
// more than the filter work around it.
bool CalibrationLogIsOn();

// The median filter over elements s .. e of a profile whose elements end before `end`:
// an element more than `threshold` from the median of its window x - half .. x + half
// (the values as earlier elements left them) becomes that median, with a log line when
// `logging`. Returns the number of elements changed. The plain form walks a histogram
// along the elements and clips the window at 0 and `end`; the block forms need the window
// inside 0 .. end - 1 and fall back to the plain form otherwise.
int MedianFilterRangePlain(std::uint8_t* profile, int s, int e, int half, int end, int threshold, bool logging);
int MedianFilterRangeSse2(std::uint8_t* profile, int s, int e, int half, int end, int threshold, bool logging);
// Each falls back to the next narrower form on a processor without its instructions.
int MedianFilterRangeAvx2(std::uint8_t* profile, int s, int e, int half, int end, int threshold, bool logging);
int MedianFilterRangeAvx512(std::uint8_t* profile, int s, int e, int half, int end, int threshold, bool logging);
int MedianFilterRangeFast(std::uint8_t* profile, int s, int e, int half, int end, int threshold, bool logging);

// The sum of n bytes. AVX-512 adds nothing here: the sum is bound by the loads.
std::int64_t ByteSum(const std::uint8_t* p, std::int64_t n);
std::int64_t ByteSumScalar(const std::uint8_t* p, std::int64_t n);
std::int64_t ByteSumSse2(const std::uint8_t* p, std::int64_t n);
std::int64_t ByteSumAvx2(const std::uint8_t* p, std::int64_t n);

// counts[j] = number of the n bytes at most levels[j], for four levels in 0 .. 254; returns
// the highest byte (0 for none).
int CountAtMost4(const std::uint8_t* p, std::int64_t n, const int levels[4], std::int64_t counts[4]);
int CountAtMost4Scalar(const std::uint8_t* p, std::int64_t n, const int levels[4], std::int64_t counts[4]);
int CountAtMost4Sse2(const std::uint8_t* p, std::int64_t n, const int levels[4], std::int64_t counts[4]);
int CountAtMost4Avx2(const std::uint8_t* p, std::int64_t n, const int levels[4], std::int64_t counts[4]);
int CountAtMost4Avx512(const std::uint8_t* p, std::int64_t n, const int levels[4], std::int64_t counts[4]);

// The sum of the squares of n bytes.
std::int64_t ByteSquares(const std::uint8_t* p, std::int64_t n);

// The first value v whose count of bytes at most v reaches `rank` (1 .. n), found with a
// few counting passes around `guess` instead of a histogram; 0 when rank is below 1.
// `high` gets the highest byte.
int ByteRankValue(const std::uint8_t* p, std::int64_t n, std::int64_t rank, int guess, int& high);
// The rounded mean of about 64 of the n bytes, evenly spread: a guess for the median.
int ByteSampleMean(const std::uint8_t* p, std::int64_t n);

}  // namespace basic_calibration
