#pragma once

// The task "Fendrix", the single task of the service-dump run: it has the service-dump
// collector gather the scanner's service data into one dump file in the storage folder,
// working in a private folder below the temporary path.

#include <memory>
#include <string>

#include "calibration/toolkit/calibration_task.h"

class CScanner;

// What the task needs of the service-dump collector.
class IServiceDumpCollector {
 public:
  virtual ~IServiceDumpCollector() = default;
  virtual void SetRKScanner(bool rk) = 0;
  virtual void SetScanner(CScanner* scanner) = 0;
  // At most 512 characters each.
  virtual void SetSaveDirectory(const char* folder) = 0;
  virtual void SetTempDirectory(const char* folder) = 0;
  // Collects the service data into files.
  virtual void DoFendrix() = 0;
  virtual void SaveErrorText(const char* text) = 0;
  // Gathers the collected files into the dump file; the two 512-character buffers take
  // the names it reports. False when gathering failed.
  virtual bool GatherFile(char* first, char* second) = 0;
};

class CTaskFendrix : public CTaskBase {
 public:
  // Makes a fresh collector for each run of the task; null: the library's service-dump
  // collector.
  using CollectorMaker = std::unique_ptr<IServiceDumpCollector> (*)();
  explicit CTaskFendrix(CollectorMaker maker = nullptr);

  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override {}

  char m_szSaveFolder[512] = {};
  char m_szTempFolder[512] = {};

 private:
  CollectorMaker m_maker;
};
