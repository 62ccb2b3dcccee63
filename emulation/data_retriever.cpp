// Until the transfers are built every body ends at once: it leaves the record as a
// finished scan would (not running, not active, last buffer read) and marks its thread
// stopped, so that SCAN's start, the running check and the stop can be exercised.

#include "emulation/data_retriever.h"

#include <cstdint>

#include "access/scanner_table.h"
#include "runtime/port_thread.h"

namespace qx::emulation {
namespace {

void EndAtOnce(void* handleField) {
  const int h = *static_cast<const std::int32_t*>(handleField);
  if (!IsLegalHandle(h)) return;
  tScannerEntry& record = g_ScannerInfo[h];
  StoreFlag(record.bLastBufferRead, 1);
  StoreFlag(record.bRetrieverBusy, 0);
  StoreFlag(record.bRetrieverRunning, 0);
  if (record.pDataRetriever != nullptr) record.pDataRetriever->SetThreadStopped();
}

}  // namespace

void GetDataFromScannerToSWScanner(void* handleField) { EndAtOnce(handleField); }
void SendSameDataManyTimesToSWScanner(void* handleField) { EndAtOnce(handleField); }
void GetDataFromFileToSWScanner(void* handleField) { EndAtOnce(handleField); }
void GetDataFromScannerToRaw(void* handleField) { EndAtOnce(handleField); }
void GetDataFromScannerToFile(void* handleField) { EndAtOnce(handleField); }
void GetDataFromFileToRaw(void* handleField) { EndAtOnce(handleField); }
void GetDataFromFileToFile(void* handleField) { EndAtOnce(handleField); }
void GetDataFromRawToSWScanner(void* handleField) { EndAtOnce(handleField); }

}  // namespace qx::emulation
