#pragma once

// The low-level driver of the second brand's wide-format scanners (RT and RV series) over
// USB: identification from the inquiry block, scan window, tone curve, start and stop,
// image data read on a thread into two alternating line buffers, paper state, and the
// scanner's normalisation and stitching calibrations. Resolutions the scanner does not
// scan natively are scanned at 600 dpi and enlarged with CInterpolateData.
//
// One scanner per process: the USB device (handle and device list) is shared by every
// driver object, so the object that lists the scanners and the one that scans use the
// same device. The object that opened the device owns it: only the owner closes it, and
// another object that lists the scanners while the device is open takes the open
// scanner's identity instead of reopening it, so listing never breaks a scan or a
// calibration under way. One scan at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "scanners/interpolate_data.h"

namespace QX {
class IUsbHost;
struct VelmoraPaperStatus;

// Where the second brand's driver reaches USB and time; null restores libusb (an
// instance of its own, apart from the main brand's) and the system clock. Set while no
// second-brand device is open.
void SetVelmoraUsbPlatform(IUsbHost* host, IClock* clock);
}  // namespace QX

// The data type asked of SetScanWindow.
enum PKF_DATA_TYPE : std::int32_t {
  ePkfColour = 0,  // 24 bits a pixel, three bytes in the order the scanner sends them
  ePkfGray = 1,    // 8 bits a pixel
};

// One entry of the scanner list; only the name is used.
struct ScannerListItemInfo {
  char name[40];
  char reserved[24];
};

class CVelmoraRVScanner {
 public:
  // ReadLine's results.
  enum : int {
    kLineRead = 0,   // a line was copied
    kPageEnded = 1,  // no line: the page has ended
    kNoLineYet = 2,  // no line yet: ask again
    kEndOfData = 3,  // the read thread has ended and every line was handed out
  };
  // Internal data types (by SetScanWindow).
  enum : int { kColourNative = 0, kColourInterpolated = 1, kGrayNative = 2, kGrayInterpolated = 3 };

  // Pause between two data-status requests and between two paper-status requests of a
  // calibration (the clock's step).
  static constexpr std::int64_t kPollMs = 1;
  // How long the data-status poll goes on while the scanner reports nothing new before
  // the read thread gives up with LIBUSB_ERROR_TIMEOUT.
  static constexpr std::int64_t kDefaultDataStallLimitMs = 60'000;
  // How long a calibration may run before the driver stops waiting for it.
  static constexpr std::int64_t kDefaultCalibrationLimitMs = 15 * 60'000;

  CVelmoraRVScanner();
  ~CVelmoraRVScanner();
  CVelmoraRVScanner(const CVelmoraRVScanner&) = delete;
  CVelmoraRVScanner& operator=(const CVelmoraRVScanner&) = delete;

  // ---- Device -------------------------------------------------------------------------
  // Closes the device this object opened and opens the first scanner found; the argument
  // is not used.
  bool OpenScanner(int index);
  // 0 when a scanner is open, identified and claimed; -2 otherwise. While another object
  // holds the device open, 0 without touching the device: this object takes the open
  // scanner's identity and lists it.
  int OpenLinuxUsbScanner();
  bool CheckForVelmoraScanner();
  // Empties the list and opens the first scanner; always true.
  bool UpdateScannerList();
  std::vector<std::string> GetScannerList() const;
  // Closes the device when this object opened it; another object's device stays open.
  void Release();

  bool IsScannerAttached() const { return m_bAttached; }
  bool IsScannerMono() const { return m_bMono; }
  int SupportedJustification() const { return m_iJustification; }
  // Null while no scanner is attached.
  const char* GetScannerName() const;
  const char* GetFirmwareVersion() const;
  double GetScannerWidthInches() const;  // 0.0 while no scanner is attached
  bool SetCentreJustfy(bool on);

  // ---- Paper ----------------------------------------------------------------------------
  // On failure the outputs are left as they were.
  bool GetPaperStatus(long& paperFlags, long& startKey, long& state);
  bool IsMediaReady(bool& present, bool& loaded, bool& startKey);
  // In 1/600 inch. A short answer sets the value only when its word arrived whole, and
  // returns false.
  bool GetMediaWidth(unsigned* value);
  bool GetMediaOffset(unsigned* value);

  // ---- Scan settings --------------------------------------------------------------------
  bool SetScanWindow(long pixels, long lines, long xOffset, long yOffset, long resolution,
                     PKF_DATA_TYPE type);
  bool SetFractionalSpeed(long divisor);
  bool SetPaperEndCondition(long value);
  bool SetBrightnessGammaBWPoints(int channel, long brightness, long black, long white,
                                  float gamma);
  // Sets curve[0] to 0 and sends the 4096-entry curve as table 0 (the only one).
  bool SetTRCTable(int table, unsigned char* curve);

  // ---- Scan ------------------------------------------------------------------------------
  bool StartScan();
  // Ends the read thread (within one poll step, or when a transfer in flight times out),
  // stops the scanner and frees the line buffers.
  bool StopScan();
  // One block of image data into buffer (size bytes); got receives the bytes delivered.
  bool ReadScanData(void* buffer, long size, long* got);
  // Copies the next line (GetBufferLineBytes bytes) into line: kLineRead, kPageEnded,
  // kNoLineYet or kEndOfData.
  int ReadLine(unsigned char* line);
  // 0, or the libusb error that ended the read thread before the page did
  // (LIBUSB_ERROR_NO_DEVICE when the scanner went away, LIBUSB_ERROR_TIMEOUT when it
  // delivered nothing within the stall limit). Reset by StartScan.
  int GetReadError() const { return m_iReadError.load(); }

  // ---- Calibration ------------------------------------------------------------------------
  // Runs the calibration and waits while the scanner reports it running; progress(1) at
  // the end. False when the command is refused, the scanner goes away, the calibration
  // outlasts its limit or `cancelled` (asked before the request and at every poll)
  // answers true.
  bool NormaliseScanner(int (*progress)(int), const std::function<bool()>& cancelled = {});
  bool StitchScanner(int (*progress)(int), const std::function<bool()>& cancelled = {});

  // ---- Sizes --------------------------------------------------------------------------------
  static unsigned long GetSourceBytesPerLine(PKF_DATA_TYPE type, unsigned long pixels);
  // Bytes of one line buffer (and sets the buffer's line bytes); 0 when no window is set.
  long GetBufferSize();
  int GetBufferLineBytes() const { return m_iBufferLineBytes; }
  int GetDataType() const { return m_iDataType; }
  const CInterpolateData* GetInterpolator() const { return m_pInterpolator.get(); }

  // For tests: the limits above on the driver's clock.
  void SetDataStallLimitMs(std::int64_t ms) { m_dataStallLimitMs = ms; }
  void SetCalibrationLimitMs(std::int64_t ms) { m_calibrationLimitMs = ms; }

 private:
  struct LineBuffer {
    std::unique_ptr<unsigned char[]> data;
    std::int64_t size = 0;
    std::atomic<int> linesFilled{0};  // published by the read thread, returned by the reader
    int nextLine = 0;                 // the reader's own
  };

  bool Calibrate(std::uint32_t command, int (*progress)(int), const std::function<bool()>& cancelled);
  // The model's entry in the scanner list.
  void ListModel();
  // Takes the identity of the scanner another object holds open (under the device lock).
  void AdoptOpenScanner(const CVelmoraRVScanner& owner);
  bool StartReadThread();
  void JoinReadThread();
  void ReadFromScannerThreadFunction();
  // The data-status poll: 0 with the status, or the libusb error that ended it.
  int PollDataStatus(std::int64_t needed, std::int64_t& ready, std::uint32_t& flags);
  // ReadScanData with the reason of a failure.
  int ReadScanBlock(unsigned char* buffer, std::int64_t size, std::int64_t& got);
  int ReadDeviceLine(unsigned char* line);
  bool IsInterpolated() const;
  bool IsBufferDataAvailable(bool& available, bool& ended) const;
  int ReadLineIntoBuffer(unsigned char* line, int lineBytes);
  LineBuffer* GetReadBufferInfo();
  void NotifyHandOver();
  void FreeBuffers();
  // A command block of count words: the bytes moved or a libusb error; SendWords is true
  // when the whole block moved.
  int SendRequest(std::uint8_t request, const std::uint32_t* words, int count);
  bool SendWords(std::uint8_t request, const std::uint32_t* words, int count);
  // 0, or the libusb error (LIBUSB_ERROR_IO for a short block).
  int ReadPaperStatus(QX::VelmoraPaperStatus& status);
  bool ReadMediaWord(int word, unsigned* value);

  bool m_bAttached = false;
  bool m_bThreaded = true;
  unsigned long m_ulSourceBytesPerLine = 0;
  char m_szFirmwareVersion[20] = {};
  std::vector<ScannerListItemInfo> m_ScannerList;
  char m_szModelName[40] = {};
  double m_dWidthInches = 0.0;
  bool m_bMono = false;
  bool m_bCentreJustification = false;
  bool m_bFirstRead = false;
  int m_iDataType = kColourNative;
  int m_iJustification = 0;
  int m_iBulkInEndpoint = 0;
  int m_iBulkOutEndpoint = 0;
  int m_iBufferLineBytes = 0;
  int m_iWindowPixels = 0;
  int m_iRequestedPixels = 0;
  int m_iRequestedLines = 0;
  int m_iDevicePixels = 0;
  int m_iDeviceLines = 0;
  int m_iResume = 0;
  std::unique_ptr<CInterpolateData> m_pInterpolator;

  // Shared between the read thread and the reader.
  std::atomic<bool> m_bThreadRunning{false};
  std::atomic<bool> m_bScanning{false};
  std::atomic<bool> m_bMoreData{false};
  std::atomic<int> m_iReadError{0};
  LineBuffer m_buffer1;
  LineBuffer m_buffer2;
  // Replaces the free-buffer semaphore and the reader's sleeps: both sides wait here for
  // a buffer to change hands, the thread to end or the scan to stop.
  std::mutex m_handOverMutex;
  std::condition_variable m_handOverChanged;
  std::thread m_readThread;
  // The reader's side.
  bool m_bReaderOnBuffer1 = true;
  // The read thread's side: the start of a line that a short transfer cut off, put in
  // front of the next block so that no later line shifts.
  std::unique_ptr<unsigned char[]> m_pCarry;
  int m_iCarryBytes = 0;

  std::int64_t m_dataStallLimitMs = kDefaultDataStallLimitMs;
  std::int64_t m_calibrationLimitMs = kDefaultCalibrationLimitMs;
};

// The CRC-32 of the tone-curve block: polynomial 0x04C11DB7 most significant bit first,
// register 0xFFFFFFFF, final complement (CRC-32/BZIP2; "123456789" gives 0xFC891918).
class toluCRC {
 public:
  static void gen_crc_table();
  static unsigned long update_crc(unsigned long crc, const char* data, int length);
  // The finished CRC with its bytes swapped, so that storing it little-endian writes it
  // most significant byte first.
  static unsigned long CalcCrc(const char* data, int length);
};
