#pragma once

// Recording of a continuous scan's buffers into an .osa file, and their replay in place
// of the scanner's data, running or a frame at a time. The owner (CContScan) calls Do()
// after every buffer read; whoever drives the engine sets the request flags, which take
// effect at the next Do().
//
// .osa file: "CameraCount %d\n", eight "Camera %c %d\n" lines (bytes of cameras A to H
// in one line), then the frames back to back (the first width x bytes-per-pixel bytes of
// the picture buffer each). The file is opened, appended and closed per frame, so it is
// whole after every frame. Replay plays whole frames only.

#include <string>

class CContScan;

class CContScanReccorder {
 public:
  explicit CContScanReccorder(CContScan* owner);
  ~CContScanReccorder() = default;
  CContScanReccorder(const CContScanReccorder&) = delete;
  CContScanReccorder& operator=(const CContScanReccorder&) = delete;

  void Do();
  void Reccording();
  void Replaying();

  bool m_bRecording = false;
  bool m_bStartRecording = false;
  bool m_bStopRecording = false;
  bool m_bReplaying = false;
  bool m_bStartReplay = false;
  bool m_bStopReplay = false;
  bool m_bStepMode = false;
  bool m_bStepForward = false;
  bool m_bStepBackward = false;
  CContScan* m_pContScan;
  // Folders end with a separator.
  std::string m_sRecordFolder;
  std::string m_sRecordFile;
  std::string m_sReplayFolder;
  std::string m_sReplayFile;
  int m_iFrameCount = 0;
  int m_iFrame = 0;
  long long m_iDataOffset = 0;

  // The program folder and "Temp/".
  static std::string RecordingsFolder();

 private:
  // Bytes of one frame: the picture's width x bytes per pixel, within its buffer; 0 when none.
  int FrameBytes() const;

  int m_iFrameBytes = 0;  // of the replay file, fixed when it is opened
};
