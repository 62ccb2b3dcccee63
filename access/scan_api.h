/* The flat scanner-access interface of libqx_sdk: a SCSI-style command set addressed by
   scanner handle, the library's life cycle, the host's callback record and the error
   texts. Usable from C (C99) and C++. Every function returns a signed 32-bit result
   unless its declaration says otherwise:

     0     success
     2     SCSI check condition; the sense data is the handle's last ASC (scanGetLastAsc)
     34    the unit is reserved by another process (reservation conflict)
     > 0   other SCSI status of the command
     -1    scanSpeedTest: the unit reservation failed, or no library
     -115  not supported, no library object, or an error of the host-side processing
     -117  the scanner cannot be reached
     -151  the library is reserved by another process
     -152  the handle is not open
     -153  illegal scanner handle

   Handles are 0 to 99. A host installs its callbacks (setCallBacks), opens the library
   (scanOpenLib), works with scanner handles and closes the library (scanCloseLib). */
#ifndef QX_SDK_SCAN_API_H
#define QX_SDK_SCAN_API_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SCAN_RESULT_SUCCESS 0
#define SCAN_RESULT_CHECK_CONDITION 2
#define SCAN_RESULT_RESERVATION_CONFLICT 34
#define SCAN_RESULT_SPEED_TEST_FAILED (-1)
#define SCAN_RESULT_NOT_SUPPORTED (-115)
#define SCAN_RESULT_NOT_REACHABLE (-117)
#define SCAN_RESULT_LIB_RESERVED (-151)
#define SCAN_RESULT_NOT_OPEN (-152)
#define SCAN_RESULT_ILLEGAL_HANDLE (-153)

/* Number of scanner records: handles 0 to 99. */
#define SCAN_MAX_HANDLES 100
/* The default TCP port of a network scanner (a port of 0 in tCallbacks means it). */
#define SCAN_DEFAULT_TCP_PORT 58170

/* Starts a thread that runs entry(argument): (thread name, priority, stack size in bytes,
   entry, argument). The library starts every thread of its own through this function and
   none without it. Its result is not used. */
typedef void* (*tScanCreateThreadFunction)(const char* name, int priority, unsigned int stackSize,
                                           void (*entry)(void*), void* argument);
/* The host's log sink: (level 0 info, 1 debug, 2 warning, 3 error; printf-style format). */
typedef void (*tScanLogFunction)(int level, const char* format, ...);
/* Allocation by memory type (0: default). The flat interface does not call these. */
typedef void* (*tScanAllocFunction)(int memoryType, unsigned int size);
typedef void* (*tScanReallocFunction)(int memoryType, void* block, unsigned int size);
typedef void (*tScanFreeFunction)(int memoryType, void* block);
/* Deletes a file; its result is not used. */
typedef void (*tScanRemoveFileFunction)(const char* path);

/* The host's callback record, taken by value: the library copies what it keeps, so the
   host may release its copy (and the two folder texts) after the call. Packed on two-byte
   boundaries: the port follows the two switch bytes directly. */
#pragma pack(push, 2)
typedef struct tCallbacks {
  tScanCreateThreadFunction fpCreateThread;
  tScanLogFunction fpLog;
  tScanAllocFunction fpAlloc;
  tScanReallocFunction fpRealloc;
  tScanFreeFunction fpFree;
  const char* psTraceFolderPath; /* logs "LOGKestrel.log" and those of the transport */
  const char* psTmpFolderPath;   /* temporary files */
  tScanRemoveFileFunction fpRemoveFile;
  unsigned char bLogging; /* switches the library's logs on */
  unsigned char bVerbose;
  unsigned int dwTcpPort;      /* of the network scanner; 0 means 58170 */
  char szScannerAddress[16];   /* IPv4 text of the network scanner; empty for USB */
  /* Two spare bytes make the record the 88 bytes hosts of the calibration entry points
     pass; nothing reads them. */
  unsigned char abReserved[2];
} tCallbacks;
#pragma pack(pop)

/* ---- Library life cycle ---------------------------------------------------------------- */
QX_EXPORT int setCallBacks(tCallbacks callbacks);
QX_EXPORT int scanOpenLib(void);
/* Opens the library after identifying the caller by a phrase (may be null). */
QX_EXPORT int scanOpenLib2(const char* phrase);
QX_EXPORT int scanCloseLib(void);
QX_EXPORT int scanClose(void);
/* Whether scanners that leave their image processing to the host get it (non-zero: on). */
QX_EXPORT int scanApplyDataProcessing(int on);
QX_EXPORT int scanWriteTextToLog(int handle, const char* text);

/* Opens the library and the first scanner found; its handle into *handle. */
QX_EXPORT int scanInit(int* handle);

/* ---- Finding, opening and closing scanners ------------------------------------------------ */
/* With first non-zero: the handle of the connected scanner (1 USB, 2 network) into *handle;
   later calls and failures give -117. *second is 0. */
QX_EXPORT int scanGetNextScanner(int* handle, int* second, int first);
/* Opens a handle; the first open identifies the scanner and sets up its host-side
   processing. 0 also when the identification failed (the handle is then open and its
   commands go to the firmware); -115 when a software scanner's calibration records could
   not be read or its host-side processing is not available. Further opens only count. */
QX_EXPORT int scanOpenScanner(int handle);
/* Closes a handle once; the last close releases what the handle holds. -152 when the
   handle is not open. */
QX_EXPORT int scanCloseScanner(int handle);
/* As scanCloseScanner; the last close first asks the scanner to reboot: bootType 1, 2 or 3. */
QX_EXPORT int scanCloseScannerAndReboot(int handle, int bootType);
/* A second engine on the open software scanner of handle, with less memory (kind 0 light,
   1 none); its handle (handle | 32, else handle | 64) into *duplicate. -115 for another
   kind, a handle without engine, or when both duplicates are taken. */
QX_EXPORT int OpenDuplicateScanner(int handle, int* duplicate, int kind);
/* Releases a duplicate's engine; the result of the wait for it to stop, or -115 when the
   handle holds no duplicate. */
QX_EXPORT int CloseDuplicateScanner(int duplicate);
/* "<product name> (<connection>)" into text (size bytes cleared, terminated). */
QX_EXPORT int scanGetScannerNameToDisplay(int handle, char* text, unsigned char size);
/* The connection type: 1 USB, 2 SCSI, 3 IEEE 1394, 4 network; 0 without library. */
QX_EXPORT int scanGetHardwareType(int handle);
QX_EXPORT int scanGetHostIp(int handle, char* text, unsigned char size);
QX_EXPORT int scanGetHostName(int handle, char* text, unsigned char size);
QX_EXPORT int scanGetScannerId(int index, int* handle);
QX_EXPORT int IsScannerUsb3Connected(int handle);
QX_EXPORT int IsAutoConfigured(int handle);
QX_EXPORT int scanGetScannerInfo(int handle, int* info1, int* info2, int* info3);
QX_EXPORT int scanRescanScsiBus(void);
QX_EXPORT int GetPcIpAndMask(int handle, unsigned int* address, unsigned int* mask);

/* ---- Commands ---------------------------------------------------------------------------- */
QX_EXPORT int scanTestUnitReady(int handle);
QX_EXPORT int scanInquiry(int handle, unsigned char* buffer, unsigned char length);
QX_EXPORT int scanInquiryPage(int handle, unsigned char* buffer, unsigned char length,
                              unsigned char page);
QX_EXPORT int scanScan(int handle, unsigned char* windowIds, unsigned char length);
/* SET WINDOW: block is the 8-byte header and the window descriptor, length their bytes.
   On a scanner whose image processing runs on the host a block may be at most as long as
   inquiry page 0xC1 byte 66 says (81 bytes on the scanners modelled so far: the block ends
   with the bypass selection at bytes 79 and 80, without the rewind-lines and auto-move
   bytes 81 and 82); a shorter one is taken as if zeros followed it. A longer block, like a
   value the scanner cannot scan with, is refused with 2 and the sense 0x2602
   (scanGetLastAsc). The caller's block is not changed. */
QX_EXPORT int scanSetWindow(int handle, unsigned char* block, unsigned short length);
QX_EXPORT int scanGetBufferStatus(int handle, unsigned char* buffer, unsigned short length);
QX_EXPORT int scanReadImageData(int handle, unsigned char** buffer, unsigned int length,
                                unsigned char dataType, unsigned short qualifier,
                                unsigned int* count);
QX_EXPORT int scanUseLargeBuffers(int handle);
QX_EXPORT int scanSetTiledThr(int handle, unsigned char* buffer, unsigned short length);
QX_EXPORT int scanSendDiagnostic(int handle, unsigned char* buffer, unsigned short length);
QX_EXPORT int scanReceiveDiagnostic(int handle, unsigned char* buffer, unsigned short length);
QX_EXPORT int scanReserveUnit(int handle);
QX_EXPORT int scanReleaseUnit(int handle);
QX_EXPORT int scanGetLineLength(const unsigned char* list, int length, int* lineLength,
                                unsigned char mode);
QX_EXPORT int scanGetScsiInfo(int handle, int* info1, int* info2);
QX_EXPORT int scanUseSafeUSBTransfer(int handle, int on);
QX_EXPORT int scanSpeedTest(int handle);
/* READ: *bytes receives the number of bytes read. A negative length is refused (-115). */
QX_EXPORT int scanRead(int handle, unsigned char* buffer, int length, unsigned char dataType,
                       unsigned short qualifier, int* bytes);
/* SEND. A negative length is refused (-115), and so is one above 65,535 bytes (its
   command block carries the length in 16 bits) on a scanner's connection: nothing is sent. */
QX_EXPORT int scanSend(int handle, unsigned char* buffer, int length, unsigned char dataType,
                       unsigned short qualifier);
QX_EXPORT int scanObjectPosition(int handle, unsigned char function, unsigned int position);
/* On a scanner whose image processing runs on the host, SEND and WRITE BUFFER may rewrite
   the caller's buffer before it goes to the scanner, and the buffer keeps what was sent:
   SEND 0x03/0x00 (a neutral gamma table on models with processing hardware) and
   0xFF/0x00 (the enable list value); WRITE BUFFER 0x00 (the resulting Y scaling) and
   0x08/0x48 (the paper edge offsets). */
QX_EXPORT int scanReadBuffer(int handle, unsigned char* buffer, unsigned char mode,
                             unsigned char bufferId, unsigned int offset, unsigned int length);
QX_EXPORT int scanWriteBuffer(int handle, unsigned char* buffer, unsigned char mode,
                              unsigned char bufferId, unsigned int offset, unsigned int length);

/* ---- Transport queries ------------------------------------------------------------------ */
/* The handle's last sense value: ASC in bits 8-15, ASCQ in bits 0-7. */
QX_EXPORT int scanGetLastAsc(int handle);
/* 2 when the sense value is one of a scan past its end (0x3B09, 0x3B0A), else 1. */
QX_EXPORT int scanGetError(unsigned short* code);
QX_EXPORT int scanGetNextId(int n, unsigned char* id);
QX_EXPORT int scanSetScsiParameters(unsigned int value);
QX_EXPORT int scanGetScsiParameters(unsigned int* value);
QX_EXPORT int scanSupportStatus(const char* text);

/* ---- Reservation (nothing is reserved between processes on this platform) -------------- */
QX_EXPORT int scanReserveLib(void);
QX_EXPORT int scanReleaseLib(void);
/* Null: no reservation key is held. */
QX_EXPORT unsigned char* GetReservationKey(void);
QX_EXPORT void SetOneTouchReservationKey(int handle, const unsigned char* key);
QX_EXPORT int HasNoOfSTIscannersChanged(void);
QX_EXPORT int DumpGlobalTable(void);
/* Accounting is not kept on this platform: both return 0. */
QX_EXPORT int scanApplicationAccountInfo(int handle, const void* accountInfo);
QX_EXPORT int logApplicationAccountInfo(int handle, const void* accountInfo);

/* ---- Error texts ------------------------------------------------------------------------ */
/* The text of a composite result code into text (at most size - 1 characters and a
   terminator). 0, or -1 when the code is 0 or has no text. flag 1: the localised text. */
QX_EXPORT int scanGetErrorMessageFromOrmResult(int code, char* text, int size, int flag);
/* The next code of the error list (first 1 restarts it) with its text; 0 at the end. */
QX_EXPORT int scanGetErrorNextErrorMessage(char* text, int size, int first, int flag);
QX_EXPORT int scanErrorReturnCode2OrmResult(int code);
QX_EXPORT int scanAscAscq2OrmResult(int asc);
QX_EXPORT int scanDiagnosticsErrorCode2OrmResult(int code);
/* The text of a sense value or library return code; clears size bytes of text first. */
QX_EXPORT int scanGetErrorMessage(int asc, char* text, int size);
QX_EXPORT int scanGetDiagnosticsErrorMessage(int code, char* text, int size);

/* ---- Raw scan files ------------------------------------------------------------------------
   A raw scan file keeps the unprocessed camera lines of a software scanner with its scan
   settings and calibration data sets. Results: 0, or -115 (no library, no such file, a
   bad file, a handle that is not open, a handle without engine or model configuration, or
   a failed data set). */
#pragma pack(push, 1)
typedef struct tScanSettings {
  int SimScanner; /* the simulated-scanner type of the model configuration */
  int dpi_x;
  int dpi_y;
  int offset_x_1200;
  int offset_y_1200;
  int width_1200;
  int length_1200;
  int offset_x_pix;
  int offset_y_pix;
  int width_pix;
  int length_pix;
  int pixeldepth;
  int bpl;
  int color_mode;
  int exp_width_pix;
  int output_dpi_x;
  int output_dpi_y;
  unsigned char reserved[20];
} tScanSettings;
#pragma pack(pop)

/* Called when a recording ends, with its result. */
typedef void (*tRecordingDoneCallback)(int handle, int result);
/* writeRawFileHeader: allocate sets *buffer to room for the whole header; commit then
   receives the finished header and its length. */
typedef void (*tRawHeaderAllocate)(unsigned char** buffer);
typedef void (*tRawHeaderCommit)(unsigned char* buffer, unsigned int length);
/* readRawFileHeader: delivers the next n header bytes; returns how many it delivered. */
typedef unsigned int (*tRawHeaderRead)(unsigned char* destination, unsigned int n);

/* Builds a header for the scanner's calibration data and the settings (SimScanner is set
   from the scanner's model) and hands it to commit. */
QX_EXPORT int writeRawFileHeader(int handle, tScanSettings* settings,
                                 tRawHeaderAllocate allocate, tRawHeaderCommit commit);
/* Reads a header through read, loads its calibration data into the scanner's engine and
   returns its settings; the result is that of the wait for the engine to stop. */
QX_EXPORT int readRawFileHeader(int handle, tScanSettings* settings, tRawHeaderRead read);
/* Records the next scan of the handle into the file at path. */
QX_EXPORT int scanToRawFile(int handle, tRecordingDoneCallback done, const char* path);
/* Replays the file at path instead of the scanner; its settings into settings. */
QX_EXPORT int scanFromRawFile(int handle, const char* path, tScanSettings* settings);

/* ---- Simulated scanners ----------------------------------------------------------------
   A simulated scanner answers inquiry pages, status and image reads from the model
   configuration of one scanner model, so that the host-side processing runs without a
   device. Open the library with simulateOpenLib, a handle with simulateOpenScanner, and
   close both with simulateCloseScanner and simulateCloseLib. The models: 1 to 18, 23 to
   30, 33 to 35, 37 and 38. A simulated handle needs the host-side processing for its
   engine: without it simulateOpenScanner answers -115 and takes no handle. */
typedef int eSimulateScanner;
QX_EXPORT int simulateOpenLib(void);
QX_EXPORT int simulateOpenLib2(void);
/* Clears the records of the open handles; the simulated scanner object stays until the
   last simulateCloseScanner. */
QX_EXPORT int simulateCloseLib(void);
/* Opens the first free handle (1 to 98) into *handle (-1 on a failure) as a simulated
   scanner of the model. -117: no handle free; -115: a model that is not simulated, or no
   engine could be made. */
QX_EXPORT int simulateOpenScanner(int* handle, eSimulateScanner model);
/* -152 for a handle simulateOpenScanner did not open (or that is closed already). */
QX_EXPORT int simulateCloseScanner(int handle);
/* A second engine on the simulated scanner of handle, into *duplicate. */
QX_EXPORT int simulateOpenDuplicateScanner(int handle, int* duplicate, int kind);
QX_EXPORT int simulateCloseDuplicateScanner(int duplicate);

/* ---- What the next scan of a handle does with the camera data -----------------------------
   Combined: the scanner's lines go through the host-side processing (the default). Raw:
   the unprocessed lines go to the host's callbacks. Conversion: unprocessed lines come
   from the host's callbacks and go through the host-side processing. The callbacks run
   on the data-retriever thread, not the caller's; the record they receive belongs to the
   host-side processing. Each returns 0, -153 for a handle outside 0 to 99, or -115 when
   one of a mode's callbacks is null (the handle then keeps its mode and callbacks). */
/* Get an empty raw buffer (the host fills in its pointer and size; a null buffer ends the
   scan with -115), and hand over a filled one. */
typedef int (*tRawBufferCallback)(void* record);
/* The end of a raw scan or conversion: its result and its number of lines. */
typedef void (*tRawEndCallback)(int result, int lines);
/* Get a filled raw buffer: the host fills in the pointer and *engineBytes. */
typedef int (*tRawFilledBufferCallback)(void* record, int* engineBytes);
/* A buffer given back after its bytes were copied. */
typedef void (*tRawBufferReturnCallback)(void* buffer);
QX_EXPORT int scanInitCombined(int handle);
QX_EXPORT int scanInitRaw(int handle, tRawBufferCallback getEmptyRawBuffer,
                          tRawBufferCallback handOverRawBuffer, tRawEndCallback endOfRawScan);
QX_EXPORT int scanInitConvert(int handle, tRawFilledBufferCallback getFilledRawBuffer,
                              tRawBufferReturnCallback giveBackRawBuffer,
                              tRawEndCallback endOfConversion);

/* ---- Host-side processing ----------------------------------------------------------------
   IsCorvaneScanner: 1 when the opened scanner of handle leaves its image processing to the
   host (it is read from the scanner), 0 otherwise or when it cannot be read.
   TestScannerSettings: adds the processing stages of every model the library knows, one
   model after the other, to the engine of handle (for service use); 0, or -115 for a
   handle without an engine. */
QX_EXPORT int IsCorvaneScanner(int handle);
/* ReadWriteAnalogGainOffset: the scanner's analogue gain/offset buffer (0x38), 32 bytes a
   camera, at *position of buffer: toScanner not 0 sends them to the scanner, 0 reads them
   into buffer. *position advances by 32 x cameras, also when only sizeOnly (not 0) is asked
   (buffer may then be null). 0, the scanner's code, or -115. */
QX_EXPORT int ReadWriteAnalogGainOffset(int handle, unsigned char* buffer, int* position, int sizeOnly, int toScanner,
                                        int cameras);
QX_EXPORT int TestScannerSettings(int handle);

/* Per-handle display properties of handles 0 to 10; the host may set them. */
extern QX_EXPORT unsigned char g_GigabitscannerProperties[11];

#ifdef __cplusplus
}
#endif

#endif /* QX_SDK_SCAN_API_H */
