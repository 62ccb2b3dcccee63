// The scanner that exists only in software: the command object sends every primitive of
// access-library handle 0 here instead of to the flat interface. It answers the scanner's
// commands from a demo image (any format the automatic file reader reads) whose path a
// host sets with QX::CGlobalVars::SetDemoImage.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "command/demo_inquiry_pages.h"
#include "command/demo_scanner_reader.h"
#include "command/demo_scanner_status.h"
#include "command/demo_setup_reader.h"
#include "runtime/clock.h"

namespace nsTAVI {

// The answers that can be told to fail (by the setup sections of the same names).
enum ErrorLocationType : int {
  eErrorInquiry = 0,
  eErrorInquiry00 = 1,
  eErrorInquiryC0 = 2,
  eErrorInquiryC1 = 3,
  eErrorInquiryC2 = 4,
  eErrorInquiryC3 = 5,
  eErrorInquiryC4 = 6,
  eErrorInquiryC5 = 7,
  eErrorScanScan = 8,
  eErrorReadImageData = 9,
  eErrorScanReadPixelsPerCamera = 10,
  eErrorScanReadStatus = 11,
  eErrorScanSendBWPoint = 12,
  eErrorScanSendGamma = 13,
  eErrorObjectPosition = 14,
  eErrorReadBufferVerticalAdjust = 15,
  eErrorReadBufferPaperHandling = 16,
  eErrorReadBufferStitchValues = 17,
  eErrorWriteBufferVerticalAdjust = 18,
  eErrorWriteBufferStitchValues = 19,
};
inline constexpr int kErrorLocationCount = 20;

// The sense (ASC * 256 + ASCQ) the simulated scanner leaves when a READ passes the end of
// the page.
inline constexpr int kDemoSenseEndOfMedium = 0x3B09;

// The setup section of a location; null outside 0 to 19.
const char* ErrorLocationSection(int location);

class CDemoScanner {
 public:
  CDemoScanner();
  // Times the media status on `clock` (tests hand in a fake one).
  explicit CDemoScanner(QX::IClock& clock);
  ~CDemoScanner();
  CDemoScanner(const CDemoScanner&) = delete;
  CDemoScanner& operator=(const CDemoScanner&) = delete;

  // Each answer: 0 good, 2 CHECK CONDITION with the reason left as the pending sense, or
  // another failure code. The command object judges handle 0 by the pending sense alone.
  int scanInquiry(std::uint8_t* buffer, std::uint8_t length);
  int scanInquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode);
  int scanSetWindow(std::uint8_t* block, std::uint16_t length);
  int scanScan(std::uint8_t* buffer, std::uint8_t length);
  int scanRead(std::uint8_t* buffer, int length, std::uint8_t dataType, std::uint16_t qualifier,
               int* count);
  int scanSend(std::uint8_t* data, int length, std::uint8_t dataType, std::uint16_t qualifier);
  int scanReceiveDiagnostic(std::uint8_t* buffer, std::uint16_t length);
  int scanObjectPosition(int type, int count);
  int scanReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                     std::uint32_t offset, std::uint32_t length);
  int scanWriteBuffer(const std::uint8_t* data, std::uint8_t mode, std::uint8_t bufferId,
                      std::uint32_t offset, std::uint32_t length);
  // ASC * 256 + ASCQ of the pending sense, which it clears. The sense is kept per calling
  // thread, so the answer read is the one of the command this thread ran last.
  int scanGetLastAsc();
  // Prepares the inquiry pages, status and statistics from the demo image and the setup.
  void defineScannerProperties();
  void resetScan();

 private:
  // Every answer holds m_mutex; the helpers below expect it held.
  void ResetScanLocked();
  void SetupGeneral();
  int Fail(int sense);
  void SetSense(int sense);
  int BuildErrorAndReturnCode(int location);
  bool OpenR();
  bool ReadLine(std::uint8_t* buffer);
  void CloseR();
  int ReadImage(std::uint8_t* buffer, int length, int* count);
  void ProduceLine(std::uint8_t* out);
  void AdvanceImageLine();
  int ReadPixelsPerCamera(std::uint8_t* buffer, int length);

  std::mutex m_mutex;
  std::unordered_map<std::thread::id, std::uint16_t> m_senses;

  CDemoSetupReader m_setup;
  CDemoFixedPage m_inquiry{DemoStandardInquiryLayout()};
  CDemoFixedPage m_page00{DemoPage00Layout()};
  CDemoFixedPage m_pageC0{DemoPageC0Layout()};
  CDemoInquiryPageC1 m_pageC1;
  CDemoFixedPage m_pageC2{DemoPageC2Layout()};
  CDemoInquiryPageC3 m_pageC3;
  CDemoFixedPage m_pageC4{DemoPageC4Layout()};
  CDemoScannerStatistics m_statistics;
  CDemoScannerStatus m_status;
  CDemoScannerImageAdjustments m_adjustments;

  // The window of the last SET WINDOW (units of 1/1200 inch, dpi).
  std::uint32_t m_linesDelivered = 0;
  std::uint32_t m_scanLengthMax = 0;
  std::uint16_t m_xResolution = 0;
  std::uint16_t m_yResolution = 0;
  std::uint32_t m_upperLeftX = 0;
  std::uint32_t m_upperLeftY = 0;
  std::uint32_t m_windowLength = 0;
  std::uint8_t m_bitsPerPixel = 0;
  std::uint8_t m_imageComposition = 0;
  std::uint8_t m_colourComposition = 0;
  std::uint32_t m_outputBytesPerLine = 0;
  bool m_scanning = false;
  bool m_windowSet = false;

  // Settings of section "GENERAL".
  std::int16_t m_adjustments4[4] = {};  // top, bottom, left, right
  std::int32_t m_stitchMin = 0;
  std::int32_t m_stitchMax = 0;
  std::uint8_t m_stitchValues[30] = {};
  std::uint32_t m_verticalCorrectionFactor = 0;
  std::uint8_t m_paperHandling = 0;
  std::uint8_t m_paperLoad[2] = {};  // timeout, type

  // The demo image as the preparation found it; valid only for a readable 8- or 24-bit
  // image with a resolution.
  std::string m_demoImagePath;
  QX::CDemoScannerReader m_reader;
  bool m_imageValid = false;
  std::int32_t m_imageDepth = 0;
  std::uint32_t m_imageBytesPerLine = 0;
  std::uint32_t m_imageWidth = 0;
  std::uint32_t m_imageHeight = 0;  // lines
  std::uint32_t m_imageLength = 0;  // units

  // Production of the current window.
  double m_step = 0;
  double m_verticalPosition = 0;
  std::uint32_t m_startPixel = 0;
  std::uint32_t m_skipLines = 0;
  std::uint32_t m_outputPixels = 0;
  std::uint32_t m_outputLines = 0;
  int m_windowImageDepth = 0;               // depth of the image lines of this window
  bool m_imageExhausted = false;            // the demo image gave its last line
  std::vector<std::uint32_t> m_pixelIndex;  // image pixel of each output pixel
  std::vector<std::uint8_t> m_currentLine;
  std::vector<std::uint8_t> m_nextLine;
  std::vector<std::uint8_t> m_outputLine;
};

// The one process-wide simulated scanner.
extern CDemoScanner g_DemoScanner;

}  // namespace nsTAVI
