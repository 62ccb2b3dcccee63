// A host of the QxSdk interface built only from the installed tree: opens a session in a
// private folder, reads the library information, selects a scanner (none is attached,
// so the session stays open without one), reads the scanner information and closes.
#include <qx_sdk/qx_sdk.h>
#include <qx_sdk/qx_sdk_discovery.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

int Fail(const char* what, int result) {
  std::fprintf(stderr, "%s answered %d\n", what, result);
  return 1;
}

}  // namespace

int main() {
  // Discovery is linked, not run: its broadcast would leave this machine.
  int (*volatile discover)(QxSdkImplementation::Setup*, QxSdk::ScannerList&) = &QxSdkImplementation::Broadcast::Run;
  if (discover == nullptr) return Fail("Broadcast::Run", -1);

  char folder[] = "/tmp/qx_sdk_host.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return Fail("mkdtemp", -1);

  QxSdk::OpenOptions open{};
  open.log_level = QxSdk::LogInfo;
  std::snprintf(open.working_dir, sizeof open.working_dir, "%s", folder);
  QxSdk::Result r = QxSdk::Open(open);
  if (r != QxSdk::Ok) return Fail("Open", r);

  QxSdk::LibraryInfo info{};
  r = QxSdk::GetLibraryInfo(info);
  if (r != QxSdk::Ok || info.version != 1 || info.build != 95247) return Fail("GetLibraryInfo", r);

  QxSdk::SelectOptions select{};
  std::snprintf(select.id, sizeof select.id, "USB");
  const QxSdk::Result selected = QxSdk::Select(select);
  if (selected != QxSdk::Ok && selected != QxSdk::NoScanner) return Fail("Select", selected);

  // Without a selected scanner the session has no scanner information and cannot close.
  const QxSdk::Result expected = selected == QxSdk::Ok ? QxSdk::Ok : QxSdk::InvalidState;
  QxSdk::ScannerInfo scanner{};
  r = QxSdk::GetScannerInfo(scanner);
  if (r != expected) return Fail("GetScannerInfo", r);
  r = QxSdk::Close();
  if (r != expected) return Fail("Close", r);

  const std::string log = std::string(folder) + "/qx_sdk.log";
  if (::access(log.c_str(), R_OK) != 0) return Fail("the session log", -1);
  std::printf("QxSdk host: library %u build %u, select %d\n", info.version, info.build, selected);
  return 0;
}
