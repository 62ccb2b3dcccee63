// The Control-RAM bitmap of a scan with the manager's padding and lost pixels, and the
// byte counts the engine expects per camera and per line.

#include <algorithm>

#include "access/models/conf_mgr.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

// One position of the bitmap, checked against its length.
class CBitmap {
 public:
  // The bitmap borrows the buffer and the error text, so both have to outlive it. Set, Clear and
  // Byte raise that text when a position lies outside the buffer.
  CBitmap(unsigned char* buffer, int length, const char* error) : m_pBuffer(buffer), m_iLength(length), m_error(error) {}
  long Bits() const { return 8L * m_iLength; }
  // A position outside the buffer reads as a clear bit instead of raising. Bit 0 is the lowest bit
  // of a byte, so position 10 is bit 2 of byte 1.
  bool Get(long p) const { return Inside(p) && ((m_pBuffer[p / 8] >> (p % 8)) & 1); }
  void Set(long p) {
    if (!Inside(p)) RAISE_ENGINE_ERROR(m_error);
    m_pBuffer[p / 8] |= static_cast<unsigned char>(1u << (p % 8));
  }
  void Clear(long p) {
    if (!Inside(p)) RAISE_ENGINE_ERROR(m_error);
    m_pBuffer[p / 8] &= static_cast<unsigned char>(~(1u << (p % 8)));
  }
  // Hands out a reference, so a caller can test a whole byte and change it in place.
  unsigned char& Byte(long b) {
    if (b < 0 || b >= m_iLength) RAISE_ENGINE_ERROR(m_error);
    return m_pBuffer[b];
  }

 private:
  bool Inside(long p) const { return p >= 0 && p < Bits(); }
  unsigned char* m_pBuffer;
  int m_iLength;
  const char* m_error;
};

bool IsOddEven(eOddEvenPixels order) { return order == eOE_PerCamera || order == eOE_PerSegment; }

}  // namespace

// The line mask first writes the bitmap and the byte counts per camera, then padding and lost
// pixels are laid over that result. The buffer is logged last so that the log shows the corrected
// bitmap.
void CSWS_Manager::CalcControlRAMBuffer(int iMaxNrCam, int* pOffset, int* pLength, unsigned char* pBuffer,
                                        int iBufferLength, bool bUpsampled, bool bLostPixels, bool bTwoCamerasPerBoard,
                                        eOddEvenPixels order, int iOddEvenExtraBits, int iBytesPerSample,
                                        unsigned char* pOddEvenMarks) {
  if (iMaxNrCam < 1 || iMaxNrCam > kMaxNrCameras * 2) RAISE_ENGINE_ERROR("Not enough cameras supported");
  const auto slots = static_cast<std::size_t>(iMaxNrCam);
  // Both vectors grow here and are not shrunk. GetBytesPerCamera takes the size of
  // m_pBytesPerCamera as the sign that this method has run.
  if (m_pControlRAMNrBytes.size() < slots) m_pControlRAMNrBytes.resize(slots, 0);
  if (m_pBytesPerCamera.size() < slots) m_pBytesPerCamera.resize(slots, 0);
  const bool bAllSensorPixels = m_bShowNonImagePixels && m_bAllRealPixelsRequested;
  m_pLineMask->CreateControlRAMBufferFromLineMask(iMaxNrCam, pOffset, pLength, m_pControlRAMNrBytes.data(), pBuffer,
                                                  iBufferLength, bUpsampled, bTwoCamerasPerBoard, bAllSensorPixels,
                                                  order, iOddEvenExtraBits, iBytesPerSample, pOddEvenMarks);
  AdjustControlRAMBufferForPadding(pBuffer, iBufferLength, bUpsampled, order);
  if (bLostPixels) AdjustControlRAMBufferForLostPixels(pBuffer, iBufferLength, bUpsampled);
  m_pLineMask->LogControlRAMBuffer(iMaxNrCam, pOffset, pLength, pBuffer, iBufferLength, bTwoCamerasPerBoard);
  LogNrBytes();
}

// Padding goes to one side: the left when it has any, otherwise the right. The byte count of the
// outermost camera on that side grows with it, camera 0 on the left or the last camera on the
// right.
void CSWS_Manager::AdjustControlRAMBufferForPadding(unsigned char* pBuffer, int iBufferLength, bool bUpsampled,
                                                    eOddEvenPixels order) {
  const int left = m_PaddingPixels[eLeft];
  const int right = m_PaddingPixels[eRight];
  if (left <= 0 && right <= 0) return;
  RequireCameras();
  if (m_pControlRAMNrBytes.size() < static_cast<std::size_t>(m_NrCam)) m_pControlRAMNrBytes.resize(m_NrCam, 0);
  CBitmap bitmap(pBuffer, iBufferLength, "Can not add padding pixels");
  // The lower bound of 1 keeps an unset colour or sample count from cancelling the padding bytes.
  // With 3 colours of 2 bytes, 4 padding pixels add 24 bytes.
  const int pixelBytes = std::max(ScanPar::ColorsPerPixel(m_ScanParameters), 1) *
                         std::max(ScanPar::BytesPerSample(m_ScanParameters), 1);
  // Upsampled data uses every second position of the bitmap, so padding has to keep the same
  // distance.
  const int step = bUpsampled ? 2 : 1;
  int first, firstBit, last, lastBit;
  m_pLineMask->GetFirstSetByteAndBitNr(&first, &firstBit);
  m_pLineMask->GetLastSetByteAndBitNr(&last, &lastBit);
  if (left > 0) {
    m_pControlRAMNrBytes[0] += left * pixelBytes;
    ENGINE_LOG(2) << "  Correcting Control RAM buffer for padding pixels at the left side, nr: " << left << "\n";
    // Right-to-left filling starts in the first non-empty byte of the first two, or in byte 2 when
    // both are empty, and works down to byte 0.
    if (IsOddEven(order) && m_pConfMgr->GetOddEvenPaddingRightToLeft()) {
      int byte = 0;
      if (bitmap.Byte(0) == 0 && bitmap.Byte(1) == 0) {
        byte = 2;
      } else if (bitmap.Byte(0) == 0) {
        byte = 1;
      }
      int missing = left;
      for (; byte >= 0 && missing > 0; --byte) {
        unsigned char& value = bitmap.Byte(byte);
        for (int k = 7; k >= 0 && missing > 0; --k) {
          // Bit k is free when it and the bits below it are clear, so padding lands directly under
          // the lowest set bit. With 0xF0 and 3 missing pixels, bits 3, 2 and 1 are set in turn
          // and the byte ends as 0xFE. What does not fit continues at bit 7 of the byte before.
          if ((value & ((2u << k) - 1)) == 0) {
            value |= static_cast<unsigned char>(1u << k);
            --missing;
          }
        }
      }
      if (missing > 0) RAISE_ENGINE_ERROR("Can not add padding pixels");
    } else if (IsOddEven(order)) {
      for (long p = 0; p < left; ++p) {
        // The check runs at the first bit of a byte, before this loop has written to it, so a byte
        // that already holds pixels is refused. Ten padding pixels need byte 0 and byte 1 empty.
        if (p % 8 == 0 && bitmap.Byte(p / 8) != 0) RAISE_ENGINE_ERROR("Can not add padding pixels");
        bitmap.Set(p);
      }
    } else {
      // Counts back from the first set bit of the line mask. For byte 2, bit 3 that is position
      // 19, so two pixels go to 18 and 17, or to 17 and 15 when upsampled. A position below 0
      // raises in Set.
      const long p = 8L * first + firstBit;
      for (int i = 1; i <= left; ++i) bitmap.Set(p - static_cast<long>(step) * i);
    }
  } else {
    m_pControlRAMNrBytes[m_NrCam - 1] += right * pixelBytes;
    ENGINE_LOG(2) << "  Correcting Control RAM buffer for padding pixels at the right side, nr: " << right << "\n";
    if (IsOddEven(order)) {
      // With odd/even ordering the right padding has to fit in the last byte, which must still be
      // empty. Three pixels give 0x07 and eight give 0xFF.
      unsigned char& value = bitmap.Byte(iBufferLength - 1);
      if (value != 0 || right > 8) RAISE_ENGINE_ERROR("Can not add padding pixels");
      value = static_cast<unsigned char>((1u << right) - 1);
    } else {
      const long q = 8L * last + lastBit;
      for (int i = 1; i <= right; ++i) bitmap.Set(q + static_cast<long>(step) * i);
    }
  }
}

// The sign of the lost pixel count picks the action at each end: a negative count clears that many
// set bits, a positive one sets new bits outside the end, and zero changes nothing. The byte
// counts per camera are not touched here.
void CSWS_Manager::AdjustControlRAMBufferForLostPixels(unsigned char* pBuffer, int iBufferLength, bool bUpsampled) {
  const eScanMode mode = ScanPar::ColorsPerPixel(m_ScanParameters) == 1 ? eGrayTone : eColorTone;
  const int front = m_pScannerData->GetLostPixels(mode, eFirstEnd);
  const int end = m_pScannerData->GetLostPixels(mode, eLastEnd);
  CBitmap bitmap(pBuffer, iBufferLength, "Can not add lost pixels");
  const long step = bUpsampled ? 2 : 1;
  int first, firstBit, last, lastBit;
  m_pLineMask->GetFirstSetByteAndBitNr(&first, &firstBit);
  m_pLineMask->GetLastSetByteAndBitNr(&last, &lastBit);
  const long p = 8L * first + firstBit;
  const long q = 8L * last + lastBit;
  auto logChange = [](const char* what, long position) {
    ENGINE_LOG(1) << what << position / 8 << ", iBitNr: " << position % 8 << "\n";
  };
  if (front < 0) {
    int cleared = 0;
    // Clear bits are passed over without counting, so the walk needs no step for upsampled data.
    // If there are fewer set bits than asked for, it stops at the end of the bitmap without an
    // error.
    for (long at = p; at < bitmap.Bits() && cleared < -front; ++at) {
      if (!bitmap.Get(at)) continue;
      // The cast makes the log print a number, since a stream would write an unsigned char as a
      // character.
      ENGINE_LOG(1) << "  CONTROL RAM BEFORE: " << int(bitmap.Byte(at / 8)) << "\n";
      bitmap.Clear(at);
      ENGINE_LOG(1) << "  CONTROL RAM AFTER: " << int(bitmap.Byte(at / 8)) << "\n";
      logChange("  Wiped out lost pixel at the front, iByteNr: ", at);
      ++cleared;
    }
  } else if (front > 0) {
    ENGINE_LOG(1) << "Correcting Control RAM buffer for lost pixels:" << "\n";
    ENGINE_LOG(1) << "  Nr lost pixels at the front: " << front << "\n";
    for (int i = 1; i <= front; ++i) {
      bitmap.Set(p - step * i);
      logChange("  Added lost pixel at the front, iByteNr: ", p - step * i);
    }
  }
  if (end < 0) {
    int cleared = 0;
    // Mirror of the front: the walk runs down from the last set bit of the line mask towards
    // position 0.
    for (long at = q; at >= 0 && cleared < -end; --at) {
      if (!bitmap.Get(at)) continue;
      bitmap.Clear(at);
      logChange("  Wiped out lost pixel at the end, iByteNr: ", at);
      ++cleared;
    }
  } else if (end > 0) {
    for (int i = 1; i <= end; ++i) {
      bitmap.Set(q + step * i);
      logChange("  Added lost pixel at the end, iByteNr: ", q + step * i);
    }
  }
}

// Returns a pointer into a member vector, so the next call overwrites the values and a resize in
// CalcControlRAMBuffer can invalidate the pointer. The caller must not free it.
int* CSWS_Manager::GetBytesPerCamera(eEnds end, int* pNrCam) {
  // Asking for at least one entry makes an empty vector fail here even when the camera count is 0.
  if (m_pBytesPerCamera.size() < static_cast<std::size_t>(std::max(m_NrCam, 1))) {
    RAISE_ENGINE_ERROR("Control RAM not yet calculated");
  }
  CImPar parameters;
  if (end == eLastEnd) {
    GetOutputParameters(&parameters);
  } else {
    GetInputParameters(&parameters);
  }
  const int colours = ScanPar::ColorsPerPixel(parameters);
  const int bytes = ScanPar::BytesPerSample(parameters);
  int total = 0;
  std::string values;
  for (int c = 0; c < m_NrCam; ++c) {
    m_pBytesPerCamera[c] = colours * parameters.GetPixelsPerCamera(c) * bytes;
    total += m_pBytesPerCamera[c];
    values += (c > 0 ? ", " : "") + std::to_string(m_pBytesPerCamera[c]);
  }
  if (g_iLogLevel > 1) {
    // The colour and sample counts are used as they come from the record, so the log guards its
    // division against a zero product.
    CLog::GetLog() << "CSWS_Manager::GetBytesPerCamera: " << values << " (TotalBytes: " << total
                   << ", TotalPixels: " << (colours * bytes > 0 ? total / colours / bytes : 0) << ")" << "\n";
  }
  *pNrCam = m_NrCam;
  return m_pBytesPerCamera.data();
}

// Sums the active pixels of the line mask, extends that sum for the engine's left padding and
// converts the result to bytes. The padding is asked from the engine at this moment and not taken
// from m_PaddingPixels.
int CSWS_Manager::GetExpectedBytesPerLine() {
  int pixels = 0;
  for (int c = 0; c < m_NrCam; ++c) pixels += m_pLineMask->GetNrActivePixels(c);
  const int colours = std::max(ScanPar::ColorsPerPixel(m_ScanParameters), 1);
  const int bytes = std::max(ScanPar::BytesPerSample(m_ScanParameters), 1);
  const int result = colours * bytes * AdjustForPaddingPerLine(EnginePadding(eLeft), pixels, bytes, colours);
  ENGINE_LOG(2) << "GetExpectedBytesPerLine (for ILI): " << result << "\n";
  return result;
}

void CSWS_Manager::LogNrBytes() {
  // The camera count is checked because the text below starts with camera 0 unconditionally.
  // Counts that have not been sized yet end the method quietly.
  if (g_iLogLevel <= 1 || m_NrCam < 1 || m_pControlRAMNrBytes.size() < static_cast<std::size_t>(m_NrCam)) return;
  int total = 0;
  for (int c = 0; c < m_NrCam; ++c) total += m_pControlRAMNrBytes[c];
  // The same choice of side as in AdjustControlRAMBufferForPadding, so the logged number is the
  // padding that was added to the counts.
  const int padding = m_PaddingPixels[eLeft] >= 1 ? m_PaddingPixels[eLeft] : m_PaddingPixels[eRight];
  CLog::GetLog() << "Total no. of bytes expected to be bursted: " << total << " (with " << padding
                 << " padding pixels added by SW)" << "\n";
  std::string line = "    Cam: 0 " + std::to_string(m_pControlRAMNrBytes[0]);
  for (int c = 1; c < m_NrCam; ++c) line += ", Cam: " + std::to_string(c) + " " + std::to_string(m_pControlRAMNrBytes[c]);
  const int pixelBytes = std::max(ScanPar::ColorsPerPixel(m_ScanParameters), 1) *
                         std::max(ScanPar::BytesPerSample(m_ScanParameters), 1);
  CLog::GetLog() << line << " (TotalBytes: " << total << ", TotalPixels: " << total / pixelBytes << ")" << "\n";
}
