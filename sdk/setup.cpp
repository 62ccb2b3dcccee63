#include "sdk/setup.h"

#include "runtime/global_vars.h"

namespace QxSdkImplementation {

Setup::Setup(QxSdk::OpenOptions const& options, const SessionScannerFactory& createScanner)
    : m_Options{}, m_szWorkingDir{} {
  m_Options.log_level = QxSdk::LogError;
  // Created one after the other; an exception deletes those already made.
  m_pAutoSizeDetect = std::make_unique<QX::CFilterAutoSizeDetect>();
  m_pAutoSizeResult = std::make_unique<QX::SizeDetectResult>();
  m_pFilterCollection = std::make_unique<QX::CFilterCollection>();
  m_pFork = std::make_unique<QX::CFilterFork>();
  m_pMemory = std::make_unique<QX::CMemory>();
  m_pMemoryReader = std::make_unique<QX::CMemoryReader>(m_pMemory->m_image, QX::eMemoryReaderTypeSdk);
  m_pMemoryWriter = &m_pMemory->m_writer;
  m_pSuperScanner = createScanner ? createScanner() : CreateSessionScanner();
  m_pScannerInfo = std::make_unique<QxSdk::ScannerInfo>();
  *m_pScannerInfo = QxSdk::ScannerInfo{};
  m_pScannerInfo->scanner_family = -1;
  m_pDetectThread = std::make_unique<QX::CFilterThread>();
  m_pOutputThread = std::make_unique<QX::CFilterThread>();
  m_pVoidWriter = std::make_unique<QX::CVoidWriter>();
  m_pAutoWriter = std::make_unique<QX::CAutoWriter>();
  m_pLogger = std::make_shared<Logger>();

  m_Options.log_level = options.log_level;
  CopyHostText(m_Options.working_dir, options.working_dir);
  QX::CGlobalVars::Instance().SetLogPath(m_Options.working_dir);
  CopyHostText(m_szWorkingDir, m_Options.working_dir);
}

Setup::~Setup() {
  // The reader replays the page store: it goes first. The rest go in reverse order of
  // declaration (the fork, the filter collection, the detection result and the size
  // detector as members); the logger is closed now even where a callback still holds it.
  m_pMemoryReader.reset();
  m_pAutoWriter.reset();
  m_pVoidWriter.reset();
  m_pOutputThread.reset();
  m_pDetectThread.reset();
  m_pScannerInfo.reset();
  m_pSuperScanner.reset();
  m_pMemory.reset();
  m_pLogger->Close();
  m_pLogger.reset();
}

}  // namespace QxSdkImplementation
