// The Control-RAM bitmap: one bit per sensor position, least significant bit first
// (position p is bit p % 8 of byte p / 8). The scanner transfers the positions whose bit
// is set, in stream order. Every write below is checked against its buffer, so a layout
// that does not fit raises the engine error instead of writing past the bitmap.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/line_mask.h"

namespace {

// The per-segment layout: a region of 1536 bytes per camera, segment s at byte
// 10 + 512 s of it, with 226 bytes of odd positions and 225 of even ones.
constexpr int kSegmentRegionBytes = 1536;
// The third slot starts at 10 + 2 * 512 = 1034 and carries 226 + 225 = 451 bytes, so it ends at
// 1485, inside the region.
constexpr int kSegmentSlotStart = 10;
constexpr int kSegmentSlotBytes = 512;
constexpr int kSegmentOddBytes = 226;
constexpr int kSegmentEvenBytes = 225;
constexpr int kMaxSegmentsPerRegion = 3;
// A segment's sub-bitmaps hold half its positions each: at least 226 bytes per segment
// fill the odd part. A longer segment (4096 sensor positions on some CIS boards) fits as
// long as its selected positions lie within what the slot carries.
constexpr int kMinSegmentBytes = kSegmentOddBytes;

// Does no range check: the two reorder methods check their whole region against the buffer before
// they read through it.
bool BitAt(const unsigned char* buffer, long position) { return (buffer[position / 8] >> (position % 8)) & 1; }

}  // namespace

// State that one bitmap creation carries from camera to camera. The pointers belong to the caller.
// The creation fills the members up to scratch by position, so their order has to match that
// initialiser.
struct CLineMask::tBuild {
  unsigned char* pBuffer;
  int iBufferLength;
  int* pOffset;
  int* pLength;
  int* pNrBytes;
  bool bUpsampled;
  bool bAllSensorPixels;
  int iOddEvenExtraBits;
  unsigned char* pOddEvenMarks;
  // Receives the per-segment layout while pBuffer still holds the line-order stream. Slots written
  // straight into pBuffer would mix with stream bits that the next segment or camera has yet to
  // read.
  std::vector<unsigned char> scratch;
  long position = 0;  // stream position
  int seq = 0;        // line-order number of the next set bit the reorder visits
  int listBase = 0;
  bool firstRecorded = false;

  void Set(long p) {
    // Negative values need their own test, because integer division rounds toward zero: -1 / 8 is
    // 0 and would pass the length test.
    if (p < 0 || p / 8 >= iBufferLength) RAISE_ENGINE_ERROR("Control RAM buffer too small");
    pBuffer[p / 8] |= static_cast<unsigned char>(1u << (p % 8));
  }
};

// Dummy and rest positions do not count here: with 4 dummy positions shown and mask pixel 0
// selected, the result is position 4. The position is the one before any odd/even reordering. A
// mask without selected pixels gives 0 and 0, the same as a pixel at position 0.
void CLineMask::GetFirstSetByteAndBitNr(int* byte, int* bit) const {
  *byte = m_FirstSetByteNr;
  *bit = m_FirstSetBitNr;
}

void CLineMask::GetLastSetByteAndBitNr(int* byte, int* bit) const {
  *byte = m_LastSetByteNr;
  *bit = m_LastSetBitNr;
}

// Fills the list with the identity. An odd/even creation replaces it with a list of its own, while
// the other orders leave the list as it is.
void CLineMask::MakeDefaultListOfIndices() {
  constexpr int kEntries = 4194304;
  m_ListOfIndices.resize(kEntries);
  for (int i = 0; i < kEntries; ++i) m_ListOfIndices[i] = i;
}

// Mask pixels first to first + count - 1 of the camera at the build's stream position.
void CLineMask::SetImagePixelBits(int cam, int first, int count, tBuild& build) {
  const tCamMask& c = Cam(cam);
  if (first < 0 || count < 0 || first + count > static_cast<int>(c.Mask.size())) {
    RAISE_ENGINE_ERROR("Segment layout beyond the line mask");
  }
  const int shift = c.PixelShift[m_ScanMode];
  const long limit = 8L * build.iBufferLength;
  const unsigned char* bytes = c.Mask.data();
  long firstSet = -1;
  long last = -1;
  int set = 0;
  int i = first;
  // Upsampled pixels go to every second bitmap position, so eight neighbours do not form one byte
  // and cannot take the packed path.
  if (!build.bUpsampled) {
    // Eight mask bytes (each 0 or 1) at a time: the multiplication gathers their low bits
    // into one byte, least significant first, which lands at any bit of the bitmap.
    for (; i + 8 <= first + count && (build.position + 8) / 8 + 1 <= build.iBufferLength; i += 8, build.position += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      // Mask byte k sits at bit 8k (little-endian), and the factor's bit 56 - 7k moves it to 56 +
      // k, which the shift brings down to k. Byte 3, for instance, goes from bit 24 to bit 59 and
      // then to bit 3.
      const auto packed = static_cast<unsigned>(((word & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
      // Besides saving work, this keeps zero away from __builtin_ctz and __builtin_clz, which are
      // undefined for it.
      if (packed == 0) continue;
      const long byte = build.position >> 3;
      const int bit = static_cast<int>(build.position & 7);
      // Packed 0x21 (pixels 0 and 5) at bit 3 gives 0x108: 0x08 is stored here and 0x21 >> 5 =
      // 0x01 in the next byte, so positions 3 and 8 are set.
      build.pBuffer[byte] |= static_cast<unsigned char>(packed << bit);
      // The loop condition keeps byte + 1 inside the buffer. Pixels too near the end for that are
      // left to the single-pixel loop, which checks each bit it sets.
      if (bit != 0) build.pBuffer[byte + 1] |= static_cast<unsigned char>(packed >> (8 - bit));
      if (firstSet < 0) firstSet = build.position + __builtin_ctz(packed);
      last = build.position + 31 - __builtin_clz(packed);
      set += __builtin_popcount(packed);
    }
  }
  // The rest one pixel at a time (every pixel when upsampled).
  for (; i < first + count; ++i, ++build.position) {
    if (bytes[i] != 1) continue;
    // When upsampled, a stream position owns two bitmap positions and the shift picks one:
    // position 3 with shift 1 becomes bit 7.
    const long b = build.bUpsampled ? 2 * build.position + shift : build.position;
    if (b >= limit) RAISE_ENGINE_ERROR("Control RAM buffer too small");
    build.pBuffer[b >> 3] |= static_cast<unsigned char>(1u << (b & 7));
    if (firstSet < 0) firstSet = b;
    last = b;
    ++set;
  }
  build.pNrBytes[cam] += set;
  // The flag lives in the build, so a later segment or camera cannot replace the first position,
  // whereas the last one is overwritten by each call that sets a bit.
  if (firstSet >= 0 && !build.firstRecorded) {
    build.firstRecorded = true;
    m_FirstSetByteNr = static_cast<int>(firstSet / 8);
    m_FirstSetBitNr = static_cast<int>(firstSet % 8);
  }
  if (last >= 0) {
    m_LastSetByteNr = static_cast<int>(last / 8);
    m_LastSetBitNr = static_cast<int>(last % 8);
  }
}

// Lays the cameras one after another in the stream and reorders each one right after its own bits
// are set. The three int arrays need iMaxNrCam entries, and pOddEvenMarks, unless null,
// iBufferLength bytes. The marks are not cleared here: the per-camera reorder changes just the
// bits of the pixels it visits.
void CLineMask::CreateControlRAMBufferFromLineMask(int iMaxNrCam, int* pOffset, int* pLength, int* pNrBytes,
                                                   unsigned char* pBuffer, int iBufferLength, bool bUpsampled,
                                                   bool bTwoCamerasPerBoard, bool bAllSensorPixels,
                                                   eOddEvenPixels order, int iOddEvenExtraBits, int iBytesPerSample,
                                                   unsigned char* pOddEvenMarks) {
  if (m_NrCam < 1) RAISE_ENGINE_ERROR("No cameras in the line mask");
  if (m_NrCam > iMaxNrCam) RAISE_ENGINE_ERROR("Not enough cameras supported");
  if (pBuffer == nullptr || iBufferLength < 0) RAISE_ENGINE_ERROR("Control RAM buffer too small");
  // The per-camera reorder appends these bits as whole bytes and moves the stream position by
  // them, so the position has to stay on a byte boundary.
  if (iOddEvenExtraBits < 0 || iOddEvenExtraBits % 8 != 0) RAISE_ENGINE_ERROR("Unhandled odd/even extra bits");
  Applied();
  tBuild build{pBuffer, iBufferLength, pOffset, pLength, pNrBytes, bUpsampled, bAllSensorPixels,
               iOddEvenExtraBits, pOddEvenMarks, std::vector<unsigned char>(iBufferLength, 0)};
  if (order == eOE_PerCamera || order == eOE_PerSegment) {
    // The list gets the total pixels plus one entry per camera, 17 for one camera of 16 pixels.
    // The value -1 marks a free entry, which is how the reorder methods detect a second write to
    // the same place.
    long entries = m_NrCam;
    for (int cam = 0; cam < m_NrCam; ++cam) entries += Cam(cam).NrTotalPxs;
    m_ListOfIndices.assign(static_cast<std::size_t>(entries), -1);
  }
  std::memset(pBuffer, 0, static_cast<std::size_t>(iBufferLength));
  std::fill_n(pOffset, iMaxNrCam, 0);
  std::fill_n(pLength, iMaxNrCam, 0);
  std::fill_n(pNrBytes, iMaxNrCam, 0);
  m_FirstSetByteNr = m_FirstSetBitNr = m_LastSetByteNr = m_LastSetBitNr = 0;
  const int factor = bUpsampled ? 2 : 1;
  bool startsRegion = true;

  for (int cam = 0; cam < m_NrCam; ++cam) {
    const tCamMask& c = Cam(cam);
    pNrBytes[cam] = 0;
    if (startsRegion) {
      pOffset[cam] = static_cast<int>(build.position / 8) * factor;
    } else {
      // The second camera of a pair describes the shared region and the first is marked -1. Two
      // paired cameras of 12 positions end with offsets -1 and 0 and lengths -1 and 3.
      pOffset[cam] = pOffset[cam - 1];
      pOffset[cam - 1] = -1;
    }
    build.position += c.PipeLineOffset[m_ScanMode];
    if (bAllSensorPixels) {
      for (int i = 0; i < c.NrDummyStartPxs; ++i) build.Set(build.position + i);
      pNrBytes[cam] += c.NrDummyStartPxs;
      ENGINE_LOG(2) << "  Showing NrDummyStart : " << c.NrDummyStartPxs << "\n";
    }
    build.position += c.NrDummyStartPxs;
    if (c.NrSegments == 0) {
      SetImagePixelBits(cam, 0, c.NrPxs, build);
      const int rest = c.NrTotalPxs - c.NrDummyStartPxs - c.NrPxs;
      if (bAllSensorPixels && rest > 0) {
        for (int i = 0; i < rest; ++i) build.Set(build.position + i);
        pNrBytes[cam] += rest;
        ENGINE_LOG(2) << "  Showing RestPixels : " << rest << "\n";
      }
      build.position += std::max(rest, 0);
    } else if (c.NrSegments > 0) {
      // The mask holds image pixels without gaps, while the stream has reference and dummy
      // positions between the segments. With 4096 positions per segment, 229 of them before 3400
      // image pixels, mask pixel 3400 lies at 4096 + 229 = 4325.
      int maskIndex = 0;
      for (int s = 0; s < c.NrSegments; ++s) {
        const tSegmentLayout& layout = c.SegmentLayout[m_ScanMode][s];
        int bitPos = static_cast<int>(build.position);
        AddSegmentPartPixels(cam, s, eRef, bAllSensorPixels, pBuffer, iBufferLength, &bitPos, pNrBytes);
        AddSegmentPartPixels(cam, s, eDummyStart, bAllSensorPixels, pBuffer, iBufferLength, &bitPos, pNrBytes);
        build.position = bitPos;
        SetImagePixelBits(cam, maskIndex, layout.ImagePixels, build);
        maskIndex += layout.ImagePixels;
        bitPos = static_cast<int>(build.position);
        AddSegmentPartPixels(cam, s, eDummyEnd, bAllSensorPixels, pBuffer, iBufferLength, &bitPos, pNrBytes);
        build.position = bitPos;
      }
    }
    if (bTwoCamerasPerBoard && cam % 2 == 0) {
      pLength[cam] = -1;
      startsRegion = false;
    } else {
      // Offsets and lengths count bytes, so a region is closed on a byte boundary: 13 positions
      // become 16, or 2 bytes. Both reorder methods find their region by counting back from this
      // rounded position.
      build.position = (build.position + 7) / 8 * 8;
      const long end = build.position / 8 * factor;
      if (end > iBufferLength) RAISE_ENGINE_ERROR("Control RAM buffer too small");
      pLength[cam] = static_cast<int>(end) - pOffset[cam];
      startsRegion = true;
    }
    // Up to here the entry counts set positions, so the factors have to wait until all parts of
    // the camera are added: 2 positions in colour at one byte per sample give 6.
    if (m_ScanMode == eColorTone) pNrBytes[cam] *= 3;
    pNrBytes[cam] *= iBytesPerSample;
    if (order == eOE_PerCamera) {
      DoOddEvenPerCamera(cam, build);
    } else if (order == eOE_PerSegment) {
      // Replaces the offset and length of the stream by those of the fixed region. The reorder
      // still finds its input, because it starts from build.position.
      pLength[cam] = kSegmentRegionBytes;
      pOffset[cam] = kSegmentRegionBytes * cam;
      DoOddEvenPerSegment(cam, build);
    }
  }
  if (order == eOE_PerSegment) std::memcpy(pBuffer, build.scratch.data(), static_cast<std::size_t>(iBufferLength));

  if (g_iLogLevel > 3) {
    for (int cam = 0; cam < m_NrCam; ++cam) {
      CLog::GetLog() << "  pOffset[" << cam << "]    : " << pOffset[cam] << "\n";
      CLog::GetLog() << "  pLength[" << cam << "]    : " << pLength[cam] << "\n";
      CLog::GetLog() << "  pNrBytes[" << cam << "]   : " << pNrBytes[cam] << "\n";
    }
    if (order == eOE_PerCamera || order == eOE_PerSegment) {
      CLog::GetLog() << "ListOfIndices:" << "\n";
      for (std::size_t k = 0; k < m_ListOfIndices.size(); ++k) {
        const int v = m_ListOfIndices[k];
        if (v != -1) CLog::GetLog() << int(k) << " , " << v << ", " << (v % 2 != 0 ? "odd" : "even") << "\n";
      }
    }
    if (!bAllSensorPixels) {
      CLog::GetLog() << "  m_FirstSetByteNr: " << m_FirstSetByteNr << "\n";
      CLog::GetLog() << "  m_FirstSetBitNr: " << m_FirstSetBitNr << "\n";
      CLog::GetLog() << "  m_LastSetByteNr: " << m_LastSetByteNr << "\n";
      CLog::GetLog() << "  m_LastSetBitNr: " << m_LastSetBitNr << "\n";
    }
  }
}

// Moves *pBitPos past the part whether or not its bits are set, so the caller's position stays
// right when the part is hidden. Starting at 2 with 5 positions and a left padding of 4, positions
// 2 and 3 stay clear, 4 to 6 are set and counted, and the position ends at 7.
void CLineMask::AddSegmentPartPixels(int cam, int segment, eSegmentPart part, bool bSet, unsigned char* pBuffer,
                                     int iBufferLength, int* pBitPos, int* pNrBytes) {
  const tCamMask& c = Cam(cam);
  if (segment < 0 || segment >= c.NrSegments) RAISE_ENGINE_ERROR("invalid segment number");
  const tSegmentLayout& layout = c.SegmentLayout[m_ScanMode][segment];
  int n = 0;
  switch (part) {
    case eRef:
      n = layout.Ref;
      break;
    case eDummyStart:
      n = layout.DummyStart;
      break;
    case eDummyEnd:
      n = layout.DummyEnd;
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled SgPart");
  }
  if (bSet) {
    const int padding = GetPadding(eScanLinePadding, eLeft);
    bool omitted = false;
    for (int i = 0; i < n; ++i) {
      const long p = static_cast<long>(*pBitPos) + i;
      if (p < padding) {
        omitted = true;
        continue;
      }
      if (p < 0 || p / 8 >= iBufferLength) RAISE_ENGINE_ERROR("Control RAM buffer too small");
      pBuffer[p / 8] |= static_cast<unsigned char>(1u << (p % 8));
      ++pNrBytes[cam];
    }
    if (g_iLogLevel > 2) {
      CLog::GetLog() << "  Showing segment part " << ConvertSegmentPartToString(part) << " : " << n
                     << (omitted ? ", bPaddingBytesOmitted : true" : "") << "\n";
    }
  }
  *pBitPos += n;
}

// Splits the camera's region into its odd positions followed by its even ones, with the
// model's extra bits after them, and records where each transferred pixel belongs.
void CLineMask::DoOddEvenPerCamera(int cam, tBuild& build) {
  // The first camera of a pair has length -1 and is left alone; the second one's turn reorders the
  // region they share.
  const int L = build.pLength[cam];
  if (L <= 0) return;
  const long E = build.position / 8;
  const long regionStart = E * 8 - 8L * L;
  const int X = build.iOddEvenExtraBits / 8;
  if (regionStart < 0 || E + X > build.iBufferLength) RAISE_ENGINE_ERROR("Control RAM buffer too small");
  int nOdd = 0;
  int nEven = 0;
  for (long j = 0; j < 8L * L; ++j) {
    if (BitAt(build.pBuffer, regionStart + j)) ++(j % 2 ? nOdd : nEven);
  }
  std::vector<unsigned char> odd(L / 2 + 1, 0);
  std::vector<unsigned char> even(L / 2 + 1, 0);
  int oddSoFar = 0;
  int evenSoFar = 0;
  for (long j = 0; j < 8L * L; ++j) {
    if (!BitAt(build.pBuffer, regionStart + j)) continue;
    const bool isOdd = j % 2 != 0;
    const long bit = isOdd ? (j - 1) / 2 : j / 2;
    (isOdd ? odd : even)[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
    // The even entries start after the odd ones, which is why the first pass counts them.
    // Positions 0, 1, 2 and 5 have numbers 0 to 3 and nOdd = 2, so the list becomes 1, 3, 0, 2.
    const long entry = build.listBase + (isOdd ? oddSoFar++ : nOdd + evenSoFar++);
    if (entry >= static_cast<long>(m_ListOfIndices.size()) || m_ListOfIndices[entry] != -1) {
      RAISE_ENGINE_ERROR("May never occur");
    }
    m_ListOfIndices[entry] = build.seq;
    if (build.pOddEvenMarks != nullptr) {
      if (build.seq / 8 >= build.iBufferLength) RAISE_ENGINE_ERROR("Control RAM buffer too small");
      const auto mark = static_cast<unsigned char>(1u << (build.seq % 8));
      if (isOdd) {
        build.pOddEvenMarks[build.seq / 8] |= mark;
      } else {
        build.pOddEvenMarks[build.seq / 8] &= static_cast<unsigned char>(~mark);
      }
    }
    ++build.seq;
  }
  build.listBase += nOdd + nEven;
  std::memset(build.pBuffer + (E - L), 0, static_cast<std::size_t>(L));
  // The odd half at the region start, the even half so that it ends X bytes after the
  // region; where they meet, the even half is written last.
  const std::size_t half = static_cast<std::size_t>(L / 2 + 1);
  std::memcpy(build.pBuffer + (E - L), odd.data(), std::min<long>(half, build.iBufferLength - (E - L)));
  // The even half ends at byte E + X. With L = 2, E = 2 and X = 1 it fills bytes 1 and 2, and the
  // odd half's empty second byte is overwritten.
  const long evenStart = E + X - 1 - L / 2;
  std::memcpy(build.pBuffer + evenStart, even.data(), half);
  build.position += build.iOddEvenExtraBits;
  build.pLength[cam] += X;
}

// Writes the camera's segments, each as its odd and even positions, into the per-segment
// layout of the scratch bitmap.
void CLineMask::DoOddEvenPerSegment(int cam, tBuild& build) {
  const int L = build.pLength[cam];
  if (L <= 0) return;
  const tCamMask& c = Cam(cam);
  const int n = c.NrSegments;
  if (n < 1 || n > kMaxSegmentsPerRegion) RAISE_ENGINE_ERROR("Segment count does not fit the Control RAM");
  const int B = c.NrTotalPxs / n / 8;
  // The slot copies below read 226 bytes from vectors of B bytes, so a smaller B would read past
  // their end.
  if (B < kMinSegmentBytes) RAISE_ENGINE_ERROR("Segment length does not fit the Control RAM");
  const long S = 8L * B;
  if (static_cast<long>(kSegmentRegionBytes) * (cam + 1) > build.iBufferLength || build.position - n * S < 0) {
    RAISE_ENGINE_ERROR("Control RAM buffer too small");
  }
  for (int s = 0; s < n; ++s) {
    // Segments are counted back from the end of the camera's stream: at position 3616 with two
    // segments of 1808, they start at 0 and 1808.
    const long start = build.position - (n - s) * S;
    std::vector<unsigned char> odd(B, 0);
    std::vector<unsigned char> even(B, 0);
    int nOdd = 0;
    int nEven = 0;
    for (long j = 0; j < S; ++j) {
      if (BitAt(build.pBuffer, start + j)) ++(j % 2 ? nOdd : nEven);
    }
    int oddSoFar = 0;
    int evenSoFar = 0;
    for (long j = 0; j < S; ++j) {
      if (!BitAt(build.pBuffer, start + j)) continue;
      const bool isOdd = j % 2 != 0;
      // Odd position 7 goes to bit 3 and even position 232 to bit 115. Even positions 0 and 2 both
      // go to bit 0.
      const long bit = isOdd ? (j - 1) / 2 : (j == 0 ? 0 : j / 2 - 1);
      // The slot carries the odd sub-bitmap's first bytes and the even one's from its
      // second byte on: a position beyond them would never be sent.
      if (bit / 8 >= (isOdd ? kSegmentOddBytes : kSegmentEvenBytes + 1)) {
        // Bit 1808 is the first one refused, which is odd position 3617 or even position 3618.
        RAISE_ENGINE_ERROR("Segment length does not fit the Control RAM");
      }
      (isOdd ? odd : even)[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
      const long entry = build.listBase + (isOdd ? oddSoFar++ : nOdd + evenSoFar++);
      if (entry >= static_cast<long>(m_ListOfIndices.size()) || m_ListOfIndices[entry] != -1) {
        RAISE_ENGINE_ERROR("May never occur");
      }
      m_ListOfIndices[entry] = build.seq++;
    }
    build.listBase += nOdd + nEven;
    unsigned char* slot = build.scratch.data() + kSegmentRegionBytes * cam + kSegmentSlotStart + kSegmentSlotBytes * s;
    std::memcpy(slot, odd.data(), kSegmentOddBytes);
    // Leaves out the even sub-bitmap's byte 0, so even bit 115, in byte 14, arrives at byte 13 of
    // the slot's even part.
    std::memcpy(slot + kSegmentOddBytes, even.data() + 1, kSegmentEvenBytes);
  }
}

void CLineMask::LogControlRAMBuffer(int iMaxNrCam, const int* pOffset, const int* pLength,
                                    const unsigned char* pBuffer, int iBufferLength, bool bTwoCamerasPerBoard) {
  const bool dump = ReadCorvaneIniFile("EXTRAS", "LOG_CONTROL_RAM_MASK", 0) == 1;
  // With the dump switched on in the ini file, log level 1 is enough; without it the counts need
  // level 3.
  if (g_iLogLevel <= (dump ? 0 : 2)) return;
  int count = 0;
  for (int i = 0; i < iBufferLength; ++i) count += __builtin_popcount(pBuffer[i]);
  CLog::GetLog() << "Logging buffer, length: " << iBufferLength << "\n";
  CLog::GetLog() << "NrActivePixels in ControlRAM mask: " << count << "\n";
  if (!dump) return;
  const int cameras = std::min(m_NrCam, iMaxNrCam);
  std::vector<int> perCamera(static_cast<std::size_t>(std::max(cameras, 0)), 0);
  const int step = bTwoCamerasPerBoard ? 2 : 1;
  for (int c = 0; c < cameras; c += step) {
    // A pair's offset and length are stored with its second camera. The minimum makes a last
    // camera without a partner use its own entry.
    const int holder = bTwoCamerasPerBoard ? std::min(c + 1, cameras - 1) : c;
    const int offset = pOffset[holder];
    const int length = pLength[holder];
    if (offset < 0 || length <= 0) continue;
    CLog::GetLog() << "Camera: " << c << " (start)" << "\n";
    for (int first = offset; first < offset + length && first < iBufferLength; first += 8) {
      // The first address is the bit position and the second the byte number counted from 1, both
      // relative to the region: its second line shows 64 and 9.
      std::string line = " (adr " + std::to_string((first - offset) * 8) + ") (adr " +
                         std::to_string(first - offset + 1) + ")";
      int bits = 0;
      for (int b = first; b < first + 8 && b < offset + length && b < iBufferLength; ++b) {
        char hex[16];
        line += bTwoCamerasPerBoard ? " - " : " ";
        line += NumToStr(hex, pBuffer[b], 16);
        bits += __builtin_popcount(pBuffer[b]);
      }
      // The bits of a pair are added up under its first camera, so the second one is reported with
      // 0.
      perCamera[c] += bits;
      CLog::GetLog() << line << " - " << bits << " - " << perCamera[c] << "\n";
    }
    CLog::GetLog() << "Camera: " << c << " (end)" << "\n";
  }
  for (int c = 0; c < cameras; ++c) CLog::GetLog() << "NrPixels[" << c << "]: " << perCamera[c] << "\n";
}
