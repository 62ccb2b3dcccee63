#pragma once

// The transport to a real scanner: every command becomes a 16-byte command block, run
// over USB or TCP as one exchange of command block, 28-byte pre-status, optional data
// phase and 28-byte final status. One object serves one physical scanner: handle 1 is
// the scanner on USB, handle 2 the scanner on the network. The connection state is
// class-wide (one scanner per process); callers serialise all calls (the library lock).
//
// On the network the scanner may push image data on a second socket (port + 1), which
// ends with a "SENSEFROMSCANNER" trailer. With the address "CLOUD" the transport is in
// relay mode: it listens and a relay connects in, every command block carries "KCLOUD",
// and some reads are answered from caches.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "access/callbacks.h"
#include "access/transport/low_level_scanner.h"
#include "runtime/clock.h"

class LinuxScanner : public OrmLowLevelScannerInterface {
  // The fuzz harness drives the receive paths over a socket pair of its own.
  friend class LinuxScannerFuzzAccess;

 public:
  static constexpr int kUsbHandle = 1;
  static constexpr int kNetworkHandle = 2;
  static constexpr std::uint32_t kDefaultPort = 58170;
  static constexpr int kStatusBlockSize = 28;
  static constexpr int kCommandBlockSize = 16;
  // The most a SEND can carry: its block holds the length in 16 bits.
  static constexpr std::uint32_t kMaxSendLength = 0xFFFF;
  static constexpr int kHostHandles = 100;
  // How long a listening transport waits for its peer to connect.
  static constexpr std::int64_t kAcceptMs = 10000;
  // Transfers that timed out without a byte from a directly connected scanner, added up
  // until it answers again: past this the scanner is given up as a gone one is (each
  // later command not reachable at once) until the handle is opened again. Its kernel
  // still accepts connections and takes commands, so each command would otherwise wait
  // out its own reply time-out.
  static constexpr std::int64_t kSilenceLimitMs = 30000;
  // The partial line kept back between image reads, and the largest read that keeps one.
  static constexpr int kImageKeepSize = 4 * 1024 * 1024;

  LinuxScanner();
  ~LinuxScanner() override;
  LinuxScanner(const LinuxScanner&) = delete;
  LinuxScanner& operator=(const LinuxScanner&) = delete;

  // Takes the trace folder, the log switch, the TCP port and the scanner address.
  static int setCallBacks(tCallbacks callbacks);

  // Where every wait of the transport reads time and sleeps (null: the system clock).
  static void SetClock(QX::IClock* clock);
  // Whether a silent scanner is given up (GivenUp), without logging or closing anything.
  static bool IsGivenUp() { return fScannerSilent; }
  // The IPv4 address relay mode listens on, "0.0.0.0" (every interface) by default: a
  // relay elsewhere on the network must reach it. At most 15 characters; a text that is
  // no IPv4 address makes every listen fail.
  static void SetRelayListenAddress(const char* address);

  int scanOpenLib() override { return 0; }
  int scanCloseLib() override { return 0; }
  int scanRescanScsiBus() override { return 0; }
  int scanOpenScanner(int h) override;
  int scanCloseScanner(int h) override;
  int scanGetLastAsc(int h) override;
  int scanSetLastAsc(int h, std::uint32_t asc) override;
  int scanGetNextScanner(int* h, int* second, int first) override;
  int scanGetScannerInfo(int, int*, int*, int*) override { return kOrmNotSupported; }
  int scanGetScannerId(int h, int* id) override;
  int scanSetScsiParameters(std::uint32_t) override { return kOrmNotSupported; }
  int scanGetScsiParameters(std::uint32_t*) override { return kOrmNotSupported; }
  int scanInit(int*) override { return 0; }
  int scanGetNextId(int, std::uint8_t*) override { return kOrmNotSupported; }
  int scanGetScsiInfo(int, int*, int*) override { return kOrmNotSupported; }
  int scanTestUnitReady(int h) override;
  int scanInquiry(int h, std::uint8_t* buffer, std::uint8_t length) override;
  int scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                      std::uint8_t page) override;
  int scanScan(int h, std::uint8_t* windowIds, std::uint8_t length) override;
  int scanGetBufferStatus(int h, std::uint8_t* buffer, std::uint16_t length) override;
  int scanUseLargeBuffers(int) override { return kOrmNotSupported; }
  int scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier, std::uint32_t* received) override;
  int scanReadImageData(int, std::uint8_t**, std::uint32_t, std::uint8_t, std::uint16_t,
                        std::uint32_t*) override {
    return kOrmNotSupported;
  }
  int scanSend(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier) override;
  int scanSetWindow(int h, std::uint8_t* buffer, std::uint16_t length) override;
  int scanSetTiledThr(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanGetError(const std::uint16_t* code) override;
  int scanObjectPosition(int h, std::uint8_t action, std::uint32_t count) override;
  int scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                      std::uint32_t offset, std::uint32_t length) override;
  int scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                     std::uint32_t offset, std::uint32_t length) override;
  int scanReceiveDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) override;
  int scanSendDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) override;
  int scanClose() override { return kOrmNotSupported; }
  int scanReleaseUnit(int h) override;
  int scanReserveUnit(int h) override;
  int scanGetLineLength(const std::uint8_t* list, int length, int* lineLength,
                        int mode) override;
  int getHardWareType(int) override { return eOrmHardwareNetwork; }
  int scanGetHostIp(int, char*, int) override { return kOrmNotSupported; }
  int scanUseSafeUSBTransfer(int, int) override { return kOrmNotSupported; }
  int SetExpectedBytesPerLine(int, int) override { return kOrmNotSupported; }
  int GetPcIpAndMask(int, std::uint32_t*, std::uint32_t*) override { return 0; }
  void SetGigabitScanner(int, int) override {}
  void scanToRawFile(int, OrmRawFile*) override {}
  void scanFromRawFile(int, OrmRawFile*) override {}
  int HasNoOfSTIscannersChanged() override { return 0; }
  void SetOneTouchReservationKey(int, const std::uint8_t*) override {}
  int TestScannerStillReserved(int) override { return 0; }
  int scanSupportStatus(const char*) override { return 0; }
  int scanSpeedTest(int) override { return 0; }
  int IsScannerUsb3Connected(int) override { return 0; }
  int IsAutoConfigured(int) override { return 0; }

  // Outcome of the last command, for tests and the wrapper's diagnostics.
  std::uint8_t Status() const { return m_bStatus; }
  std::uint8_t SenseKey() const { return m_bSenseKey; }
  std::uint32_t Information() const { return m_dwInformation; }
  std::uint32_t BytesTransferred() const { return m_dwBytesTransferred; }
  int ImageBytesPerLine() const { return m_iImageBytesPerLine; }
  bool EndOfImage() const { return m_fEndOfImage != 0; }
  static bool PushSupport() { return fEthPushSupport; }
  // The network scanner's address text and ports: commands on the port the host gave
  // (0 means 58170), pushed image data on the next one.
  static const char* ScannerAddress();
  static std::uint32_t ScannerPort();
  static std::uint32_t ImagePort() { return ScannerPort() + 1; }
  static bool RelayMode() { return fCloudScanner; }
  // After a failed open: true when it found no peer yet on a listening socket it keeps,
  // so the same open may look again (after a pause its caller takes without the library
  // lock); AbandonOpen closes that socket when the caller gives up.
  static bool OpenWaitsForPeer();
  static void AbandonOpen();
  // On: an open's first accept only looks for a peer, and the caller waits between
  // opens (the flat interface, without its lock). Off (default): it waits up to 10 s.
  static void SetOpenWaitsOutside(bool on) { fCallerWaitsForPeer = on; }
  static int CurrentHandle() { return hScannerCurrent; }
  static int LiveObjects() { return iScannerCnt; }

  // Takes the outcome fields from a 28-byte status block; false when its tag is wrong.
  bool SetStatusFromBlock(const std::uint8_t* block);
  // Scans the bytes a push-mode image read holds for the end-of-image trailer; true (and
  // the outcome taken from it) when the last 20 bytes are one.
  bool TakeImageTrailer(const std::uint8_t* data, int count);
  // The image bytes per line announced by the answer to the line-size READ.
  static int LineBytesFromAnswer(const std::uint8_t* answer, std::uint32_t count);

 protected:
  // Network transport.
  int open_scanner_fd_eth();
  int open_scanner_image_fd();
  static void close_scanner_fd();
  int send(int socket, const std::uint8_t* data, int length);
  int receive(int socket, std::uint8_t* buffer, int length, int mode);
  int empty_receive(int socket);
  // USB transport.
  int open_scanner_fd_usb();
  int bulk_read(std::uint8_t* buffer, int length);

 private:
  enum eDirection : int { eDirNone = 0, eDirIn = 1, eDirOut = 2 };

  bool CheckHandle(int h, const char* badHandleText) const;
  // The answer for a handle that is not the open one: -152 (not open) for a handle the
  // host may hold (0 to 99, the flat interface's table), -153 (illegal) for any other.
  static int NotOpenResult(int h);
  // The connection and identification of an open; the result of scanOpenScanner.
  int OpenConnection(int h);
  void PrepareCommand(std::uint8_t opcode, eDirection dir, std::uint32_t size,
                      std::uint8_t* buffer);
  int ExecuteCommand();
  // READ and READ BUFFER sent to the scanner, never answered from a cache.
  int RawRead(std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
              std::uint16_t qualifier, std::uint32_t* received);
  int RawReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                    std::uint32_t offset, std::uint32_t length);
  // Results of the exchange steps that are no command result.
  static constexpr int kDataPhase = -1000;
  static constexpr int kFinalStatusRead = -1001;
  // After the pre-status: kDataPhase, or the command's result when it ends here.
  int EvaluatePreStatus();
  int ExchangeNetwork();
  int ExchangeUsb();
  int ConnectionLost(int n, int result);
  // Bytes of the data phase: the data size less the residue the device reported.
  std::uint32_t DataPhaseCount() const;
  int ReadImage(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* received);
  int ReceiveImageLines(int socket, std::uint8_t* buffer, int length);
  // A connection accepted within ms (0: one look), from the address `from` only when
  // given (others are closed at once and logged as a refused `kind` connection); -1 with
  // errno ETIMEDOUT when none came.
  int AcceptWithin(int listenSocket, std::int64_t ms, const in_addr* from, const char* kind);
  int ConnectScanner(const char* address, std::uint32_t port, bool largeBuffer,
                     const char* noDelayFailure, const char* connectFailure);
  int SetConnectedOptions(int socket, bool commandSocket);
  // One wait of the transport on a socket: true when it became ready.
  bool WaitFor(int socket, short events, std::int64_t ms);
  // The scanner sent bytes / a transfer timed out after `ms` without progress.
  static void Heard() { iSilentMs = 0; }
  static void TimedOut(std::int64_t ms);
  // True (logged, connections closed) once a silent scanner was given up.
  static bool GivenUp();

  // Relay mode.
  void OpenRelayCaches(int h);
  static void ReleaseRelayCaches();
  int ReadInquiryData(int h);
  int ReadSpecialFlashData(int h);
  int ReadSpecialFlashDataFromFile(int h);
  int WriteSpecialFlashDataToFile(int h);
  int UpdateScannerStatusData(int h, std::uint32_t minimum);
  bool SpecialFlashPath(int h, char* path, std::size_t size);
  bool InquiryFromCache(std::uint8_t* buffer, std::uint8_t length);
  bool InquiryPageFromCache(std::uint8_t* buffer, std::uint8_t length, std::uint8_t page);
  bool ReadBufferFromCache(int h, std::uint8_t* buffer, std::uint8_t id, std::uint32_t offset,
                           std::uint32_t length);
  // Answers a READ from the caches; true when answered (result in *result).
  bool ReadFromCache(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                     std::uint16_t qualifier, std::uint32_t* received, int* result);
  bool ReceiveDiagnosticFromCache(int h, std::uint8_t* buffer, std::uint16_t length);

  static QX::IClock& Clock();

  int m_iLeftover = 0;
  std::uint8_t m_cdb[kCommandBlockSize] = {};
  std::uint8_t m_bStatus = 0;
  std::uint8_t m_bSenseKey = 0;
  std::uint32_t m_dwLastAsc = 0;
  std::uint32_t m_dwInformation = 0;
  eDirection m_eDir = eDirNone;
  std::uint32_t m_dwDataSize = 0;
  std::uint8_t* m_pData = nullptr;
  std::uint32_t m_dwBytesTransferred = 0;
  int m_iImageBytesPerLine = 0;
  int m_iReceivedKB = 0;
  int m_fEndOfImage = 0;
  // The start command of the image stream has gone out for this scan.
  bool m_fImageStreamStarted = false;

  static char sLogPath[256];
  static int iScannerCnt;
  static int hScannerCurrent;
  static int fdScanner;
  static int fdListenSocket;
  static int fdImageData;
  static int fdListenImageData;
  static bool fUSBScanner;
  static bool fCloudScanner;
  static bool fEthPushSupport;
  // -1 while no open runs; else how long an open's accept waits (0: one look). Only
  // the first accept of an open waits: a peer that hangs up during the open is not
  // awaited again by each of its commands.
  static std::int64_t iOpenAcceptMs;
  // The caller of an open waits between looks itself (SetOpenWaitsOutside).
  static bool fCallerWaitsForPeer;
  // The last open found no peer on the listening socket it kept.
  static bool fWaitingForPeer;
  // Silence of the scanner so far (kSilenceLimitMs) and whether it was given up.
  static std::int64_t iSilentMs;
  static bool fScannerSilent;
  // The address of the peer the open accepted (relay mode): once known, a command
  // connection made again after a loss is taken only from it. Cleared by every open.
  static bool fPeerAddressKnown;
  static in_addr sPeerAddress;
  // The status block of the command in progress, on either transport.
  static std::uint8_t sStatusBlock[kStatusBlockSize];

  // Relay-mode caches.
  static std::unique_ptr<std::uint8_t[]> bInquiryDataBuffer;
  static bool fInquiryDataRead;
  static std::unique_ptr<std::uint8_t[]> bSpecialFlashDataBuffer;
  static int iSpecialFlashDataSize;
  static std::uint32_t dwSFFileLen[16];
  static std::unique_ptr<std::uint8_t[]> bScannerStatusDataBuffer;
  static int iScannerStatusDataBytes;
  static std::int64_t iStatusRefreshMs;
};
