/*
 * Appends the owner's picture buffer to a numbered .osa file and reads stored frames back into
 * that same buffer. Do() records before it replays, so the recording gets the bytes that were read
 * and not the frame that then overwrites them. Each half consumes its start flag, then its stop
 * flag, then handles one frame. The frame size comes from the owner's current picture, so a replay
 * needs a picture set up with the width that was recorded.
 */
#include "calibration/toolkit/cont_scan_recording.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/port_functions.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string ProgramFolder() {
  char folder[kPathBuffer] = {};
  GetProgramPath(folder);
  return folder;
}

// An empty folder stays empty instead of turning into the root "/".
std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string CContScanReccorder::RecordingsFolder() {
  char folder[kPathBuffer] = {};
  char application[] = "";
  GetApplicationDataFolder(folder, application);
  return WithSeparator(folder) + "Temp/";
}

CContScanReccorder::CContScanReccorder(CContScan* owner) : m_pContScan(owner) {
  const std::string recordings = RecordingsFolder();
  _mkdir(ProgramFolder().c_str());
  _mkdir(recordings.c_str());
  m_sRecordFolder = recordings;
  m_sReplayFolder = recordings;
}

void CContScanReccorder::Do() {
  Reccording();
  Replaying();
}

// The product is formed in 64 bits and capped at the buffer's bytes before it is narrowed to int.
int CContScanReccorder::FrameBytes() const {
  if (m_pContScan == nullptr || m_pContScan->m_Pic.Data() == nullptr) return 0;
  const long long bytes = static_cast<long long>(std::max(m_pContScan->m_Pic.m_iWidth, 0)) *
                          m_pContScan->m_Pic.BytePerPixel();
  return static_cast<int>(std::min<long long>(bytes, m_pContScan->BufferBytes()));
}

void CContScanReccorder::Reccording() {
  if (m_bStartRecording) {
    if (m_sRecordFolder.empty()) m_sRecordFolder = ProgramFolder();
    m_sRecordFolder = WithSeparator(m_sRecordFolder);
    m_bRecording = true;
    m_bStartRecording = false;
    char name[kPathBuffer] = "_OSA.osa";
    // Stays empty when IncrementFileName fails, and an empty name keeps the steps below from
    // appending.
    m_sRecordFile.clear();
    if (IncrementFileName(m_sRecordFolder.c_str(), name)) {
      m_sRecordFile = m_sRecordFolder + name;
      File file(qx::calibration::OpenDataFileForWriting(m_sRecordFile, false));
      if (file) {
        CScanner* scanner = m_pContScan != nullptr ? m_pContScan->m_ptrScanner : nullptr;
        std::fprintf(file.get(), "CameraCount %d\n", scanner != nullptr ? scanner->GetCameraCount() : 0);
        for (int k = 0; k < 8; ++k)
          std::fprintf(file.get(), "Camera %c %d\n", static_cast<char>('A' + k),
                       m_pContScan != nullptr ? m_pContScan->m_Pic.m_BiC[k] : 0);
      }
    }
  }
  // Checked after the start and before the append: the buffer of the starting step becomes the
  // first frame, and that of the stopping step is left out.
  if (m_bStopRecording) {
    m_bStopRecording = false;
    m_bRecording = false;
  } else if (m_bRecording && !m_sRecordFile.empty()) {
    const int bytes = FrameBytes();
    File file(qx::calibration::OpenDataFileForWriting(m_sRecordFile, true));
    if (file && bytes > 0) std::fwrite(m_pContScan->m_Pic.Data(), 1, static_cast<std::size_t>(bytes), file.get());
  }
}

void CContScanReccorder::Replaying() {
  if (m_bStartReplay) {
    if (m_sReplayFolder.empty()) m_sReplayFolder = ProgramFolder();
    m_sReplayFolder = WithSeparator(m_sReplayFolder);
    m_bStartReplay = false;
    for (int n = 100; n >= 0; --n) {
      // Room for the folder and the longest name, "_OSA-100.osa".
      std::string path(m_sReplayFolder.size() + 16, '\0');
      path.resize(static_cast<std::size_t>(
          std::snprintf(path.data(), path.size(), "%s_OSA-%d.osa", m_sReplayFolder.c_str(), n)));
      File file(qx::calibration::OpenDataFileForReading(path));
      if (!file) continue;
      const int frame = FrameBytes();
      // Without a picture width there is nothing to play.
      if (frame < 1) break;
      char line[10000];
      // Stops just after the header. Without a "Camera H" line the search runs to the end of the
      // file, which leaves 0 frames.
      while (std::fgets(line, sizeof line, file.get()) != nullptr)
        if (std::strncmp(line, "Camera H", 8) == 0) break;
      const long long offset = std::ftell(file.get());
      // The bytes after the offset are cut into whole frames: 17 of them in frames of 6 make 2.
      const long long size = qx::calibration::DataFileLength(file.get());
      if (offset < 0 || size < offset) break;
      m_bReplaying = true;
      m_sReplayFile = path;
      m_iDataOffset = offset;
      m_iFrameBytes = frame;
      // Whole frames only: a partial last frame is never played.
      m_iFrameCount = static_cast<int>(std::min<long long>((size - offset) / frame, 0x7FFFFFFF));
      m_iFrame = 0;
      break;
    }
  }
  if (m_bStopReplay) {
    m_bStopReplay = false;
    m_bReplaying = false;
    return;
  }
  if (!m_bReplaying || m_pContScan == nullptr) return;
  File file(qx::calibration::OpenDataFileForReading(m_sReplayFile));
  if (!file) return;
  // Taken before the index moves, so this step plays the current frame and a step request shows at
  // the next Do(). A step back at frame 0 still plays 0 and leaves the index on the last frame.
  const long long position = m_iDataOffset + static_cast<long long>(m_iFrame) * m_iFrameBytes;
  if (m_bStepMode) {
    if (m_bStepForward) ++m_iFrame;
    if (m_bStepBackward) --m_iFrame;
    m_bStepForward = false;
    m_bStepBackward = false;
  } else {
    ++m_iFrame;
  }
  if (m_iFrame >= m_iFrameCount) m_iFrame = 0;
  if (m_iFrame < 0) m_iFrame = m_iFrameCount - 1;
  std::uint8_t* buffer = m_pContScan->m_Pic.Data();
  // The picture may have been set up anew since the replay started, so the fixed frame size is
  // compared with the present buffer at each step.
  if (m_iFrameCount < 1 || buffer == nullptr || m_iFrameBytes > m_pContScan->BufferBytes()) return;
  if (std::fseek(file.get(), static_cast<long>(position), SEEK_SET) != 0) return;
  const auto want = static_cast<std::size_t>(m_iFrameBytes);
  // A short read ends the step here, so the channel lines are not rebuilt from a partly filled
  // buffer.
  if (std::fread(buffer, 1, want, file.get()) != want) return;
  file.reset();
  m_pContScan->SplitBuffer();
}
