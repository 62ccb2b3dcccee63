// Light profiles in the scanner: one byte per physical pixel of all cameras, per colour
// and kind, exchanged with the scanner camera by camera (READ and WRITE BUFFER 0x3A at
// (kind << 16) + (camera << 8) + colour code). Written profiles get the last corrections
// on the way and a .ovk copy; profiles read before a calibration can be restored.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/light_profiles.h"

namespace {

// Buffer id that both the profile reads and the profile writes address.
constexpr unsigned char kProfileBuffer = 0x3A;
// The scanner holds no profile of that kind: not an error.
constexpr int kNoProfile = 11264;  // 0x2C00
constexpr int kPaperJammed = 19;
// The order matches the first index of m_LightProfiles: 0 is red, 1 green, 2 blue and 3 gray. The
// read and restore loops rely on it.
constexpr _eColor kColours[4] = {eColorRed, eColorGreen, eColorBlue, eColorGray};

// Kind 2, camera 1 (the second one) and code 1 give 0x020101. Camera and code must each stay below
// 256, or they would spill into the field above.
int Offset(int kind, int camera, int code) { return (kind << 16) + (camera << 8) + code; }

// Codes outside 0 to 2 read as Mono, gray's code 3 among them.
const char* CodeName(int code) {
  switch (code) {
    case 0: return "Red";
    case 1: return "Green";
    case 2: return "Blue";
    default: return "Mono";
  }
}

}  // namespace

// Digits form numbers and other characters only separate them, so "12 x 3,4;160" with a total of
// 160 gives 12, 3 and 4. The kept numbers lie between 0 and total - 1, which lets
// WriteProfileToScanner use them as indexes without a check of its own.
std::vector<int> CPCAidedBasicCalibration::ParseBadPixelList(const std::string& text, int total) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (n <= total) n = n * 10 + (text[i] - '0');  // past the total it only grows: stop counting
    // A number equal to the total is already one past the last pixel. With 160 pixels a long run
    // of nines stops growing at 999 and is dropped here, so it cannot overflow.
    if (n < total) out.push_back(static_cast<int>(n));
  }
  return out;
}

// Sizes the buffers from the pixel counts; a failed reading is only logged and the total then
// known is used. Colour buffers get 1000 bytes more than there are pixels, the gray one none. On a
// gray scanner the three colour entries are not sized here, and later loops skip the empty ones.
int CPCAidedBasicCalibration::InitializeProfiles() {
  RemoveProfiles();
  if (const int rc = ReadPhysicalPixels(); rc != 0) Log_Msg_Format(true, "ErrorNo 0x%X", static_cast<unsigned>(rc));
  const std::size_t total = static_cast<std::size_t>(TotalPhysicalPixels());
  if (m_ptrScanner->IsColorScanner()) {
    for (int k = 0; k < 3; ++k)
      for (auto& kind : m_LightProfiles[k].m_Kind) kind.assign(total + 1000, 0);
    // Kept so that a restore can put the matrices back together with the profiles.
    for (int type = 0; type < 3; ++type) m_ptrScanner->m_ColorMatrix.Get(type, m_ucColorMatrix[type]);
  }
  for (auto& kind : m_LightProfiles[3].m_Kind) kind.assign(total, 0);
  return 0;
}

// The pointer must be the start of the whole profile, since each camera's bytes land at its own
// CameraStart. A missing profile is returned at once without failing the calibration; another
// error marks it as failed and ends the loop, so the cameras after it keep their old bytes.
int CPCAidedBasicCalibration::ReadProfileFromScanner(int kind, _eColor colour, std::uint8_t* data) {
  if (data == nullptr) return kWrongBufferState;
  const int code = ColourCode(colour);
  int result = 0;
  for (int c = 0; c < CamerasOfScanner(); ++c) {
    const int start = CameraStart(c), length = m_iCameraPhysicalPixels[c];
    result = m_ptrScanner->m_ScannerInterface.ScanReadBuffer(data + start, 1, kProfileBuffer,
                                                             static_cast<unsigned>(Offset(kind, c, code)),
                                                             static_cast<unsigned>(length));
    m_ptrScanner->GetRealError(result);
    if (result == kNoProfile) return result;
    if (result != 0) {
      const char* kindName = kind == 0 ? "White Reference Profile" : kind == 1 ? "Black Reference Profile"
                                                                               : "White Background Reference";
      std::snprintf(m_szMessage, sizeof m_szMessage, "Read %s\nColor = %s\tCamera %c\nLength = %d\tOffset = %d",
                    kindName, colour == eColorRed ? "Red" : colour == eColorGreen ? "Green"
                              : colour == eColorBlue ? "Blue" : "Gray",
                    'A' + c, length, start);
      Log_Msg(m_szMessage, true);
      CalibrationFailed();
      std::snprintf(m_szFailureText, sizeof m_szFailureText,
                    "Basic Calibration failed while reading Lighth Profiles\n%s\nColor = %s\nCamera %c", kindName,
                    CodeName(code), 'A' + c);
      break;
    }
  }
  return result;
}

// Fills the buffers and the time stamp that RestoreAllProfilesToScanner later sends back, so it
// has to run before a calibration overwrites the profiles.
int CPCAidedBasicCalibration::ReadAllProfilesFromScanner() {
  CScanner& s = *m_ptrScanner;
  ShowTheText(m_sTextReadProfiles);
  std::memset(m_szTimeStamp, 0, sizeof m_szTimeStamp);
  s.ReadTimeStamp(m_szTimeStamp);
  // Tested before InitializeProfiles, which drops the old buffers and merely logs a failed
  // reading; on an error return here the earlier profiles are still in place.
  if (int rc = ReadPhysicalPixels(); rc != 0) {
    s.GetRealError(rc);
    if (rc != 0) return rc;
  }
  InitializeProfiles();
  // Starts as true and is cleared by a single kind the scanner lacks, after which the restore
  // writes nothing.
  m_bProfilesInScanner = true;
  const int kinds = PageFlag(0xC1, 124, 0) ? 4 : 3;
  int result = 0;
  for (int i = s.IsColorScanner() ? 0 : 3; i < 4; ++i) {
    for (int kind = 0; kind < kinds; ++kind) {
      auto& profile = m_LightProfiles[i].m_Kind[kind];
      result = ReadProfileFromScanner(kind, kColours[i], profile.data());
      if (result == kNoProfile) {
        // An empty buffer is the mark for a missing profile: the restore skips it, and the result
        // goes back to 0 because this is no error.
        profile.clear();
        m_bProfilesInScanner = false;
        result = 0;
      }
    }
  }
  return result;
}

// Sends one profile of all cameras. The corrections are made in the caller's buffer, so its
// contents may differ after the call and must be rebuilt if the same input is to be sent again.
// The displacement is the exception: it goes into a separate copy.
int CPCAidedBasicCalibration::WriteProfileToScanner(int kind, _eColor colour, std::uint8_t* data) {
  CScanner& s = *m_ptrScanner;
  if (data == nullptr) return kWrongBufferState;
  if (TotalPhysicalPixels() == 0) ReadPhysicalPixels();
  const int total = TotalPhysicalPixels();
  const bool cis = s.IsCISScanner();
  if (cis && kind == 0) {
    // The filter runs first, so the intensity check judges the filtered values.
    if (m_bMedianFilterProfile) MedianFilterProfil(data, m_iMedianFilterThreshold, m_iMedianFilterWindow);
    if (m_bReducedIntensityCheck && LookForReducedIntensity(data)) {
      m_bReducedIntensityFound = true;
      // This only marks the calibration as failed; the profile is still written.
      if (!m_bReducedIntensityDontFail) CalibrationFailed();
    }
  }
  if (s.IsSorrelOrHarlo()) Sorrel_Modify_SpecialAreas(data);
  const int code = ColourCode(colour);
  const int cameras = CamerasOfScanner();
  char name[kPathBuffer] = {};
  std::vector<std::uint8_t> shifted;
  for (int c = 0; c < cameras; ++c) {
    const int offset = Offset(kind, c, code);
    Log_Msg_Hex("iOffset = ", offset);
    const int start = CameraStart(c), length = m_iCameraPhysicalPixels[c];
    std::uint8_t* camera = data + start;
    if (kind == 0 && m_bBlackReferenceProfile && length > 0) {
      long long sum = 0;
      // Bytes of 10 or less are left out of the mean so that dark pixels do not pull the limit
      // down. The bytes 100, 100, 105 and 5 give a sum of 305 over 3 pixels and, outside CIS
      // scanners, a limit of 2 * 305 / 3 = 203. A mean of 128 or more reaches the cap of 255, and
      // nothing is cut.
      int number = 0;
      for (int i = 0; i < length; ++i)
        if (camera[i] > 10) {
          sum += camera[i];
          ++number;
        }
      if (number > 0) {
        const int limit = cis ? 254 : static_cast<int>(std::min<long long>(2 * sum / number, 255));
        for (int i = 0; i < length; ++i)
          if (camera[i] > limit) camera[i] = static_cast<std::uint8_t>(limit);
      }
    }
    // Planted after the limit above, so the simulated value is sent uncut. The indexes count over
    // the whole profile, not within the camera.
    if (m_bSimulatedBadPixels && !m_sSimulatedBadPixels[code].empty())
      for (int n : ParseBadPixelList(m_sSimulatedBadPixels[code], total)) data[n] = m_ucSimulatedBadPixelValue[code];
    m_iCurrentCameraLength = length;
    if (s.G5_GetPaperStatus() != kPaperJammed) s.G5_PaperSteady(90);

    const std::uint8_t* send = camera;
    // Skipped while restoring, as a profile read back from the scanner may already be displaced
    // and would be moved twice.
    if (PageFlag(0xC6, 43, 0) && !m_bRestoringProfiles) {
      Log_Msg("Support_LPF_Displacement() == true", true);
      int d = 0;
      if (const int rc = s.Get_LPF_Displacement(c, code, d); rc != 0)
        Log_Msg_Format(true, "ErrorNo 0x%X", static_cast<unsigned>(rc));
      Log_Msg_Format(true, "iCamera = %d  iColor = %d  iDisplacement = %d", c, code, d);
      if (d != 0) {
        // A positive displacement moves the profile towards higher pixels; the end it
        // uncovers stays 0.
        shifted.assign(static_cast<std::size_t>(length), 0);
        // For 10 pixels, d = 3 fills positions 3 to 9 from pixels 0 to 6, and d = -2 fills 0 to 7
        // from pixels 2 to 9. A displacement as long as the camera or longer leaves no position to
        // fill, so only zeros are sent.
        for (long long j = std::max(d, 0); j < std::min<long long>(length, static_cast<long long>(length) + d); ++j)
          shifted[static_cast<std::size_t>(j)] = camera[j - d];
        send = shifted.data();
      }
    }
    // A camera without pixels gets no write and sets no file name.
    if (length == 0) continue;
    if (s.GetGeneration() >= 7 && !PageFlag(0xC1, 124, 0)) {
      Log_Msg("G7 Sleep 1000 msec", true);
      // The pause comes before each camera, so a profile of two cameras takes at least two
      // seconds.
      WaitMs(1000);
    }
    int rc = s.m_ScannerInterface.ScanWriteBuffer(send, 1, kProfileBuffer, static_cast<unsigned>(offset),
                                                  static_cast<unsigned>(length));
    if (rc != 0) {
      Log_Msg("PCABC::WriteProfilesToScanner::scanWriteBuffer(::)", true);
      unsigned char status[21] = {};
      int got = 0;
      // The status is fetched for each non-zero answer, before GetRealError settles whether it
      // counts as an error.
      s.GetScannerStatus(status, got, sizeof status);
      for (int i = 0; i < 21; ++i) Log_Msg_Format(false, "Status[%d] : %d", i, status[i]);
      Log_Msg_Format(false, "PS = %d", s.G5_GetPaperStatus());
    }
    s.GetRealError(rc);
    if (rc != 0) {
      const char* kindName = kind == 0 ? "White Reference Profile" : kind == 2 ? "Black Reference Profile"
                                                                               : "White Background Reference";
      std::snprintf(m_szMessage, sizeof m_szMessage, "Save %s\nColor = %s\tCamera %c\nLength = %d\tOffset = %d",
                    kindName, CodeName(code), 'A' + c, length, start);
      Log_Msg(m_szMessage, true);
      CalibrationFailed();
      std::snprintf(m_szFailureText, sizeof m_szFailureText,
                    "Basic Calibration failed while saving Lighth Profiles\n%s\nColor = %s\nCamera %c", kindName,
                    CodeName(code), 'A' + c);
      return rc;
    }
    if (!m_bRestoringProfiles) {
      MakeProfileFileName(m_szProgramPath, kind, colour, name, 0);
      ShowTheText(name);
    }
  }
  // The copy holds the corrected but undisplaced bytes. It is reached only after the last camera
  // was written, so a failed write leaves no file; the name stays empty if no camera had pixels.
  if (!m_bRestoringProfiles && m_bSaveLightProfileFiles && name[0] != '\0') {
    CLightProfile file;
    file.SaveLightProfile(data, total, name, m_ptrScanner, false, "", code, 255, false, true, s.GetCameraCount(),
                          PageInt32(0xC1, 28), s.GetGeneration(), m_szProgramVersion, m_szProgramBuild, false);
  }
  return 0;
}

// Puts back matrices, then profiles, then the values in flash. A failed profile write returns
// before the flash step.
int CPCAidedBasicCalibration::RestoreAllProfilesToScanner_Impl() {
  CScanner& s = *m_ptrScanner;
  if (!m_bProfilesInScanner) return 0;
  if (s.IsColorScanner())
    for (int type = 0; type < 3; ++type) s.m_ColorMatrix.Set(type, m_ucColorMatrix[type], false, nullptr);
  for (int i = 0; i < 4; ++i) {
    for (int kind = 0; kind < 3; ++kind) {
      auto& profile = m_LightProfiles[i].m_Kind[kind];
      // Empty buffers are the colours of a gray scanner or kinds the scanner did not hold, so the
      // loops can run over all four colours.
      if (profile.empty() || !IsValidLightProfile(profile.data(), m_iCameraPhysicalPixels[0] / 2)) continue;
      if (const int rc = WriteProfileToScanner(kind, kColours[i], profile.data()); rc != 0) return rc;
    }
  }
  if (!m_bQuietLog) Log_Msg("SaveCalibrationValuesToFLASH", true);
  if (PageFlag(0xC6, 46, 0)) s.Uses16BitCalibration();
  // The restore is only done once the scanner stored it: its store result is the answer.
  const int stored = SaveValuesToFlash(m_szTimeStamp);
  if (!m_bQuietLog) Log_Msg("PCAidedBasicCalibration DONE", true);
  return stored;
}

// The flag must be set around the whole restore: WriteProfileToScanner uses it to leave out the
// displacement, the file name text and the .ovk copy. CIS scanners answer 0 before anything is
// sent.
int CPCAidedBasicCalibration::RestoreAllProfilesToScanner() {
  if (m_ptrScanner->IsCISScanner()) return 0;
  m_bRestoringProfiles = true;
  const int rc = RestoreAllProfilesToScanner_Impl();
  m_bRestoringProfiles = false;
  return rc;
}

// The thread's own return value is always 0; the outcome of the restore is in m_iResult.
int CPCAidedBasicCalibration::Thread_RestoreAllProfilesToScanner(void* record) {
  auto* r = static_cast<tPCABC_ThreadRecord*>(record);
  if (r == nullptr || r->m_pObject == nullptr) return 0;
  Log_Msg("RestoreAllProfilesToScanner", true);
  r->m_iResult = r->m_pObject->RestoreAllProfilesToScanner();
  r->m_bRunning = false;
  if (r->m_iResult != 0) r->m_iFailedStep = 7;
  return 0;
}

void CPCAidedBasicCalibration::ReadAllProfilesFromDisk(const char* folder, int index) {
  InitializeProfiles();
  if (const int rc = ReadPhysicalPixels(); rc != 0) Log_Msg_Format(true, "ErrorNo 0x%X", static_cast<unsigned>(rc));
  const int total = TotalPhysicalPixels();
  const int kinds = PageFlag(0xC1, 124, 0) ? 4 : 3;
  for (int i = 0; i < 4; ++i)
    for (int kind = 0; kind < kinds; ++kind) {
      auto& profile = m_LightProfiles[i].m_Kind[kind];
      if (profile.empty()) continue;
      // Colour buffers are longer than the pixel total, so the smaller value limits the read to
      // real pixels and still fits the buffer if the second pixel reading gave a higher total.
      ReadProfilesFromDisk(profile.data(), std::min(total, static_cast<int>(profile.size())), kind, kColours[i], folder,
                           index);
    }
}

// Saves the first line of a picture as a profile. A missing picture, or a path that would be cut
// off, ends without a file.
void CPCAidedBasicCalibration::Save_LPF(const char* name, CPicture* picture) {
  if (name == nullptr || picture == nullptr || picture->Data() == nullptr) return;
  char path[kPathBuffer];
  const int n = std::snprintf(path, sizeof path, "%s%s", m_szProgramPath, name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
  Path::CreateFolder(m_szProgramPath);
  CScanner& s = *m_ptrScanner;
  const long long line = static_cast<long long>(picture->m_iWidth) * picture->BytePerPixel();
  // One line of 1000 pixels at 3 bytes is 3000 bytes, cut down if the picture holds less.
  const int length = static_cast<int>(std::clamp<long long>(line, 0, std::max(picture->m_iLength, 0)));
  CLightProfile file;
  file.SaveLightProfile(picture->Data(), length, path, m_ptrScanner, false, "", 255, 255, false, s.IsColorScanner(),
                        s.GetCameraCount(), PageInt32(0xC1, 28), s.GetGeneration(), "ProgramVersion", "ProgramBuild",
                        !s.IsVyScanner());
}

// Only the value 255 counts, and the count must exceed the limit: three such bytes are saturated
// for a limit of 2 but not for 3. A null profile counts as 0.
bool CPCAidedBasicCalibration::IsSaturatedLPF(const std::uint8_t* profile, int count, int limit) {
  int saturated = 0;
  for (int i = 0; profile != nullptr && i < count; ++i) saturated += profile[i] > 254;
  Log_Msg_Int("Total pixels", count);
  Log_Msg_Int("Saturated pixels", saturated);
  Log_Msg_Int("Saturated Limit", limit);
  return saturated > limit;
}

// Writes a ramp to kinds 0 to 2, first in the three colours and then in gray. The first failed
// write returns before the flash step.
int CPCAidedBasicCalibration::Test2() {
  ReadPhysicalPixels();
  const int total = TotalPhysicalPixels();
  m_iCurrentCameraLength = total;
  std::vector<std::uint8_t> ramp(static_cast<std::size_t>(total));
  int result = 0;
  auto write = [&](int kind, _eColor colour) {
    // Rebuilt for each write because WriteProfileToScanner changes the buffer it is given.
    for (int i = 0; i < total; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 256);
    return result = WriteProfileToScanner(kind, colour, ramp.data());
  };
  for (int kind = 0; kind < 3; ++kind)
    for (_eColor colour : {eColorRed, eColorGreen, eColorBlue})
      if (write(kind, colour) != 0) return result;
  for (int kind = 0; kind < 3; ++kind)
    if (write(kind, eColorGray) != 0) return result;
  SaveValuesToFlash(nullptr);
  return result;
}
