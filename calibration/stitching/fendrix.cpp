/*
 * Collects a scanner's service data as files in a temporary folder and packs them into one dump.
 * SetTempDirectory has to come first: until then error texts are dropped and no statistics file is
 * written. DoFendrix runs the collecting steps, finished files enter a shared list of paths, and
 * GatherFile turns that list into the dump. GatherFile builds the dump's name from the scanner
 * name and serial number GetStatistics stored, so it belongs after DoFendrix. The two thread
 * entries run a collector's work and report its end through the start record.
 */
#include "calibration/stitching/fendrix.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/toolkit_files.h"
#include "emulation/calibration_flash_lock.h"
#include "runtime/private_path.h"
#include "runtime/whole_file.h"

extern "C" {
int g_oemVersion = 0;
}

namespace {

// Bounded copy into one of the collector's fixed text fields.
void CopyField(char* field, const char* text) {
  // Keeps at most 511 characters plus the zero, so the target must hold kPathChars bytes; a null
  // text empties it.
  std::snprintf(field, CFendrix::kPathChars, "%s", text != nullptr ? text : "");
}

// "/data" becomes "/data/"; an empty folder stays empty rather than turning into the root.
std::string FolderWithSlash(const char* folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// The name of the calibration log beside the error text: its ".txt" suffix becomes
// ".log". Only the suffix: a folder whose name holds "txt" keeps its name.
std::string LogNameOf(const std::string& errorText) {
  std::string name = errorText;
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) name.replace(name.size() - 4, 4, ".log");
  return name;
}

}  // namespace

CFendrix::CFendrix(QX::IClock& clock) : m_clock(clock), m_previousLog(GetLogFile()) {
  // The error text and the log are begun once the temporary folder is known, so that
  // nothing of the dump lands in the working directory.
}

CFendrix::~CFendrix() {
  // The log was redirected only if a temporary folder was set; otherwise the current log is left
  // alone.
  if (m_bTempDirSet) SetLogFile(m_previousLog);
  DeleteRegFileArray();
  RemoveFendrixDirectory();
}

// Frees the copied paths, not the files they name. Resetting the count makes a second call
// harmless.
void CFendrix::DeleteRegFileArray() {
  for (int i = 0; i < m_iRegFileCount; ++i) {
    delete[] m_pRegFiles[i];
    m_pRegFiles[i] = nullptr;
  }
  m_iRegFileCount = 0;
}

void CFendrix::SetSaveDirectory(const char* folder) {
  if (folder == nullptr) return;
  CopyField(m_szSaveDir, folder);
  m_bSaveDirSet = true;
}

// The flag is set before InitSaveErrorText, which does nothing without it. The folder needs its
// closing '/', since file names are appended to it directly.
void CFendrix::SetTempDirectory(const char* folder) {
  if (folder == nullptr) return;
  CopyField(m_szTempDir, folder);
  m_bTempDirSet = true;
  InitSaveErrorText("\n Fendrix: Error Text");
  const std::string log = LogNameOf(Get_ErrorTextFileName());
  const std::string logFolder = qx::calibration::FolderOf(log);
  if (QX::MayRemoveFileIn(logFolder.c_str(), log.c_str())) std::remove(log.c_str());
  SetLogFile(log);
}

// Also acknowledges a pending request by marking the run as cancelled, so asking is not free of
// side effects.
bool CFendrix::IsCanceled() {
  if (!CCancel::IsCancelRequested()) return false;
  CCancel::SetCancelled();
  return true;
}

// Rebuilds the name from the current temporary folder on each call and returns the member buffer,
// which the next call overwrites.
const char* CFendrix::Get_ErrorTextFileName() {
  CopyField(m_szErrorTextFile, (std::string(m_szTempDir) + "Fendrix.txt").c_str());
  return m_szErrorTextFile;
}

// Replaces the file's content with a heading but does not register it, so a run without error
// texts adds no error file to the dump.
void CFendrix::InitSaveErrorText(const char* title) {
  if (IsCanceled() || !m_bTempDirSet) return;
  char date[16] = {};
  char time[16] = {};
  GetTimeStamp(date, time);
  std::string text = " ";
  text += title != nullptr ? title : "";
  text += std::string("   ") + date + " " + time + " \n";
  qx::calibration::SaveWholeFile(Get_ErrorTextFileName(), text);
}

void CFendrix::SaveErrorText(const char* text) {
  if (!m_bTempDirSet) return;
  const std::string path = Get_ErrorTextFileName();
  std::FILE* file = qx::calibration::OpenFileForAppend(path);
  if (file == nullptr) return;
  std::fprintf(file, " %s\n", text != nullptr ? text : "");
  std::fclose(file);
  // Registered once: the dump holds the file once however many texts it gathered.
  if (!m_bErrorTextRegistered) {
    Reg_FileName(path.c_str());
    m_bErrorTextRegistered = true;
  }
}

// The list owns its copy of the path, so the caller's buffer may go away after the call.
void CFendrix::Reg_FileName(const char* path) {
  if (path == nullptr || m_iRegFileCount >= kMaxRegisteredFiles) return;
  const std::size_t length = std::strlen(path);
  char* copy = new char[length + 1];
  std::memcpy(copy, path, length + 1);
  m_pRegFiles[m_iRegFileCount++] = copy;
}

// The steps' results are dropped: a step that yields nothing does not stop the later ones.
void CFendrix::DoFendrix() {
  MakeFendrixDirectory();
  MakeOscilloscope();
  GetStatistics();
  GetLastErrorText();
  GetOrmandProgramInfo();
  Get_WM_LOG();
}

bool CFendrix::ReadScannerFacts(tScannerFacts& facts) {
  if (m_pScanner == nullptr || !m_pScanner->IsOpen()) return false;
  facts.name = m_pScanner->GetScannerNameEx();
  char serial[13] = {};  // twelve bytes that need not end in a zero
  // The thirteenth byte stays zero and ends a full serial number; a failed read leaves it empty.
  if (m_pScanner->GetSerialNumber(serial) != 0) serial[0] = '\0';
  facts.serial = serial;
  facts.firmwareVersion = m_pScanner->GetFirmwareVersionText();
  facts.firmwareBuild = m_pScanner->GetFirmwareBuildText();
  unsigned char block[256] = {};
  int received = 0;
  if (m_pScanner->GetStatistics(block, received) == 0 && received > 0) {
    facts.statistics.assign(block, block + std::min(received, 256));
  }
  return true;
}

void CFendrix::GetStatistics() {
  if (IsCanceled()) return;
  tScannerFacts facts;
  if (!ReadScannerFacts(facts)) return;
  while (!facts.name.empty() && facts.name.back() == ' ') facts.name.pop_back();
  // Name and serial number are stored before the statistics are checked, because GatherFile needs
  // them even when there is no statistics block.
  m_strScannerName = facts.name.empty() ? "Unknown" : facts.name;
  std::snprintf(m_szSerialNumber, sizeof m_szSerialNumber, "%s", facts.serial.c_str());
  if (facts.statistics.empty() || !m_bTempDirSet) return;
  // The 511 folder characters, the 14 of "Statistics.txt" and the zero make 526 bytes, within the
  // 528 here.
  char path[kPathChars + 16];
  std::snprintf(path, sizeof path, "%sStatistics.txt", m_szTempDir);
  const std::string text =
      FendrixStatisticsText(m_strScannerName, m_szSerialNumber, facts.firmwareVersion, facts.firmwareBuild,
                            facts.statistics.data(), facts.statistics.size());
  if (qx::calibration::SaveWholeFile(path, text)) Reg_FileName(path);
}

// Cuts first, then replaces byte by byte, so the length holds: "A B/1" gives "A_B_1", and a
// two-byte UTF-8 letter gives two underscores.
std::string FendrixNamePart(const std::string& text, std::size_t maxLength) {
  std::string part = text.substr(0, maxLength);
  for (char& c : part) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!kept) c = '_';
  }
  part = Path::SafeNamePart(part, maxLength);
  return part.empty() ? std::string("Unknown") : part;
}

bool CFendrix::GatherFile(char* nameOut, char* folderOut) {
  if (IsCanceled()) return false;
  // Without a save folder the dump goes to the user's private runtime folder: a fixed or
  // predictable name in a folder every user can write to could be taken first.
  const std::string folder = m_bSaveDirSet ? std::string(m_szSaveDir) : qx::emulation::SpecialFlashLockFolder();
  char stamp[32] = {};
  GetDateTime(stamp);
  // Done before FendrixNamePart, which would turn these separators into '_' but keeps '-'.
  for (char* p = stamp; *p != '\0'; ++p) {
    if (*p == '/' || *p == ':') *p = '-';
  }
  Log_Msg_Txt("PathOut", folder.c_str());
  Log_Msg_Txt("Scanner Name", m_strScannerName.c_str());
  Log_Msg_Txt("SerialNumber", m_szSerialNumber);
  Log_Msg_Txt("DateAndTime", stamp);
  std::string name = "Fendrix.ovk";
  if (g_oemVersion != 2) {
    // Room for the three name parts (64, 12 and 32 characters at most) and the fixed text.
    char text[128];
    // At most 108 characters of name parts, 14 of fixed text and the zero: 123 of the 128 bytes.
    std::snprintf(text, sizeof text, "Fendrix_%s_%s_%s.ovk", FendrixNamePart(m_strScannerName, 64).c_str(),
                  FendrixNamePart(m_szSerialNumber, 12).c_str(), FendrixNamePart(stamp, 32).c_str());
    name = text;
  }
  const std::string path = FolderWithSlash(folder.c_str()) + name;
  Log_Msg_Txt("FileName_Out", path.c_str());
  // Filled in before the dump is written, so a caller also learns the intended name when saving
  // fails.
  if (nameOut != nullptr) CopyField(nameOut, name.c_str());
  if (folderOut != nullptr) CopyField(folderOut, folder.c_str());

  std::vector<std::string> files;
  for (int i = 0; i < m_iRegFileCount; ++i) files.emplace_back(m_pRegFiles[i]);
  std::vector<std::string> copied;
  CWholeFile dump;
  // The order matters: each step runs only if the one before succeeded, so an incomplete dump is
  // never committed. Mode 0600 limits access to the owner.
  if (folder.empty() || !dump.Create(path, 0600) || !WriteFendrixDump(dump, files, &copied) || !dump.Commit(false)) {
    Log_Msg("ERROR::File save failed", true);
    return false;
  }
  // Sources go only once the dump holding them is in place.
  if (!m_bKeepFiles) {
    // Goes by the copied list, not the registered one: a file that was skipped is not in the dump
    // and stays on disk.
    for (const std::string& file : copied) std::remove(file.c_str());
  }
  return true;
}

extern "C" int ThreadDoFendrix(void* record) {
  auto* r = static_cast<tFendrixThreadRecord*>(record);
  if (r == nullptr) return 0;
  if (auto* fendrix = static_cast<CFendrix*>(r->pFendrix)) fendrix->DoFendrix();
  // Clearing the flag is the last access to the record, and it happens without a collector too, so
  // a waiter is not left hanging. The release order lets a thread that reads 0 with acquire see
  // the finished work.
  std::atomic_ref<int>(r->bRunning).store(0, std::memory_order_release);
  return 0;
}

extern "C" int ThreadWaitForNormalScanner(void* record) {
  auto* r = static_cast<tFendrixThreadRecord*>(record);
  if (r == nullptr) return 0;
  auto* fendrix = static_cast<CFendrix*>(r->pFendrix);
  // Blocks this thread until the wait returns; without a scanner the flag is cleared at once.
  if (fendrix != nullptr && fendrix->m_pScanner != nullptr) fendrix->m_pScanner->WaitForNormalScanner();
  std::atomic_ref<int>(r->bRunning).store(0, std::memory_order_release);
  return 0;
}
