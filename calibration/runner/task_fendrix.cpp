#include "calibration/runner/task_fendrix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "calibration/stitching/fendrix.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/private_path.h"

namespace {

// The library's service-dump collector behind the task's narrow view of it.
class CServiceDumpCollector final : public IServiceDumpCollector {
 public:
  void SetRKScanner(bool rk) override { m_collector.m_bE0Oscilloscope = rk; }
  void SetScanner(CScanner* scanner) override { m_collector.SetScanner(scanner); }
  void SetSaveDirectory(const char* folder) override { m_collector.SetSaveDirectory(folder); }
  void SetTempDirectory(const char* folder) override { m_collector.SetTempDirectory(folder); }
  void DoFendrix() override { m_collector.DoFendrix(); }
  void SaveErrorText(const char* text) override { m_collector.SaveErrorText(text); }
  bool GatherFile(char* first, char* second) override { return m_collector.GatherFile(first, second); }

 private:
  CFendrix m_collector;
};

std::unique_ptr<IServiceDumpCollector> LibraryCollector() { return std::make_unique<CServiceDumpCollector>(); }

void CopyCut(char (&out)[512], const std::string& text) {
  std::memset(out, 0, sizeof out);
  std::strncpy(out, text.c_str(), sizeof out - 1);
}

}  // namespace

CTaskFendrix::CTaskFendrix(CollectorMaker maker) : m_maker(maker != nullptr ? maker : &LibraryCollector) {}

int CTaskFendrix::DoTaskUnsafe() {
  const int failed = MapOrmTestErrorIDToOrmResult(926);
  if (m_pScanner == nullptr) return failed;
  bool rk = false;
  try {
    std::unique_ptr<IServiceDumpCollector> collector = m_maker();
    CopyCut(m_szSaveFolder, m_sPath);
    CopyCut(m_szTempFolder, m_sTempPath + "Fendrix");
    // The dump holds the scanner's service data: its working folder is the user's own,
    // and one found there already is used only when it is (the runtime's rule: no link,
    // ours, nobody else may write in it).
    if (::mkdir(m_szTempFolder, 0700) != 0 && errno != EEXIST) return failed;
    if (!QX::IsPrivateFolder(m_szTempFolder)) return failed;
    CopyCut(m_szTempFolder, std::string(m_szTempFolder) + "/");
    rk = m_pScanner->IsRK_Scanner();
    if (rk) collector->SetRKScanner(true);
    collector->SetScanner(m_pScanner);
    collector->SetSaveDirectory(m_szSaveFolder);
    collector->SetTempDirectory(m_szTempFolder);
    collector->DoFendrix();
    collector->SaveErrorText("Fendrix: Error Text END\n");
    char first[512] = {};
    char second[512] = {};
    const bool gathered = collector->GatherFile(first, second);
    m_pScanner->EnablePaperMove(rk);
    return gathered ? 0 : failed;
  } catch (...) {
    return failed;
  }
}
