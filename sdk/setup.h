#pragma once

// The objects of one session, from Open to Close: the host's options, the session log,
// the scanner front end, the pieces of the image chain the operations wire together for
// a scan, and the scanner information Select caches. Creating it opens no device and
// starts no thread.

#include <memory>

#include "filters/filter_auto_size_detect.h"
#include "filters/filter_collection.h"
#include "formats/auto_writer.h"
#include "formats/void_writer.h"
#include "image/filter_fork.h"
#include "image/filter_thread.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"
#include "sdk/logger.h"
#include "sdk/qx_sdk.h"
#include "sdk/session_scanner.h"

namespace QxSdkImplementation {

class Setup {
 public:
  Setup(QxSdk::OpenOptions const& options, const SessionScannerFactory& createScanner);
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  QxSdk::OpenOptions m_Options;
  // The working folder, always terminated; handed to the access library as its trace
  // and temporary folder.
  char m_szWorkingDir[4096];
  std::unique_ptr<QX::CFilterAutoSizeDetect> m_pAutoSizeDetect;
  std::unique_ptr<QX::SizeDetectResult> m_pAutoSizeResult;
  std::unique_ptr<QX::CFilterCollection> m_pFilterCollection;
  std::unique_ptr<QX::CFilterFork> m_pFork;
  // Shared with the host callbacks of the access library's threads: a line they are
  // writing while the session closes finishes on a logger that is still alive.
  std::shared_ptr<Logger> m_pLogger;
  std::unique_ptr<QX::CMemory> m_pMemory;
  std::unique_ptr<QX::CMemoryReader> m_pMemoryReader;
  QX::IImageTransferReceiver* m_pMemoryWriter = nullptr;  // part of m_pMemory
  std::unique_ptr<ISessionScanner> m_pSuperScanner;
  std::unique_ptr<QxSdk::ScannerInfo> m_pScannerInfo;
  std::unique_ptr<QX::CFilterThread> m_pDetectThread;
  std::unique_ptr<QX::CFilterThread> m_pOutputThread;
  std::unique_ptr<QX::CVoidWriter> m_pVoidWriter;
  std::unique_ptr<QX::CAutoWriter> m_pAutoWriter;
};

}  // namespace QxSdkImplementation
