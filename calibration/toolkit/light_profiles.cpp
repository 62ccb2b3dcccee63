/*
 * Moves light profiles between scanner, file and memory, and searches them for dark points at the
 * inner camera edges. Reading from the scanner needs SetScanner first and hands the caller a new
 * array; the file routines work without a scanner. Saving writes a text header and then the raw
 * profile bytes, and the header records its own length so that loading can find where the bytes
 * start. One loader trusts the width in the header and keeps the result in the object, while the
 * other two take what follows the header and leave the object alone.
 */
#include "calibration/toolkit/light_profiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The payload of a profile file: the header length from its first bytes, bounded by the
// file. -1 when the file is empty, begins with a NUL or its header does not lie inside it.
long long PayloadStart(std::FILE* file, long long& fileLength) {
  // One byte more than is read, and zeroed, so the text handed to SetText ends in a NUL even when
  // all 290 bytes arrive.
  char first[291] = {};
  const std::size_t got = std::fread(first, 1, 290, file);
  if (got == 0 || first[0] == 0) return -1;
  COvkFileHeader header;
  header.SetText(first);
  const long long start = header.GetDataPointerValue();
  fileLength = qx::calibration::DataFileLength(file);
  // A start equal to the file length passes here: it gives a payload of 0 bytes, which both
  // callers turn down themselves.
  if (start < 0 || start > COvkFileHeader::kMaxHeaderBytes || fileLength < 0 || start > fileLength) return -1;
  return start;
}

// A profile file that claims more bytes than any profile has: refused before anything
// is sized by it.
bool RefuseLargeProfile(const char* path, long long bytes) {
  // The result is false in every case, so a loader can log and leave with a single return.
  Log_Msg_Format(true, "CLightProfile::LoadLightProfile. %s gives %lld profile bytes, more than %d: not read.", path,
                 bytes, CLightProfile::kMaxLoadBytes);
  return false;
}

}  // namespace

CLightProfile::~CLightProfile() {
  delete[] m_pProfile;
  delete[] m_pHeaderText;
}

// The order matters: the white point is set first, the diagnostic then selects camera and colour,
// and only after that is the profile read.
bool CLightProfile::GetLightProfile(int camera, bool adjustWhitePoint, int colour, unsigned char** out,
                                    int* length, _eLPF_SOURCE source) {
  *out = new unsigned char[kProfileBytes]();
  *length = 0;
  if (m_pScanner == nullptr) return false;
  CScanner& scanner = *m_pScanner;
  const bool colourScanner = scanner.IsColorScanner();
  if (adjustWhitePoint) {
    // For a scanner without colour this is the same 214 that is set again after the read.
    const int white = colourScanner ? 193 : 214;
    scanner.SetAdjustedWhitePoint_255(white, white, white, 0, 0, 0, false);
  }
  const int handle = scanner.GetScannerHandle();
  unsigned char diagnostic[7] = {0x00, 0x1A, 0x00, 0x03, static_cast<unsigned char>(camera), 0x00,
                                 static_cast<unsigned char>(colour)};
  int result = scanSendDiagnostic(handle, diagnostic, sizeof diagnostic);
  // Only a negative result ends the request; a positive status still goes on to the read.
  if (result < 0) {
    char where[] = "Tobrin_scanSendDiagnostic";
    GetErrorText(result, handle, where);
    return false;
  }
  int received = 0;
  if (source == eLPF_SOURCE_0) {
    result = scanRead(handle, *out, kProfileBytes, 0xFE, 0, &received);
  } else {
    // The three parts use separate bits, so their sum is a unique qualifier: source 1, colour 1
    // and camera 2 give 64 + 16 + 2 = 82. Values outside the known ones add 0, so camera 7 reads
    // like camera 0 here, although the diagnostic above was sent the 7.
    const int s = source == eLPF_SOURCE_1 ? 64 : source == eLPF_SOURCE_3 ? 128 : 0;
    const int c = colour == 1 ? 16 : colour == 2 ? 32 : 0;
    const int k = camera >= 0 && camera <= 3 ? camera : camera == 255 ? 15 : 0;
    result = scanRead(handle, *out, kProfileBytes, 0xE0, static_cast<unsigned short>(s + c + k), &received);
    // A failed read is reported but does not change the return value, so callers have to judge the
    // outcome by *length.
    if (result != 0) {
      char where[] = "Tobrin_scanRead";
      GetErrorText(result, handle, where);
    }
  }
  *length = std::clamp(received, 0, kProfileBytes);
  if (adjustWhitePoint) scanner.SetAdjustedWhitePoint_255(214, 214, 214, 0, 0, 0, false);
  return true;
}

// The returned count leaves out ".OVK", and without a known camera it leaves out the colour part
// too: "LP_COR_G_.OVK" counts as 7, the length of "LP_COR_". The longest name,
// "ADJUST_UNCOR_R_ALL.OVK", takes 23 bytes with its NUL.
int CLightProfile::MakeFileName(char* out, enum_LP_Type type, bool corrected, int colour, int camera) {
  std::string name = type == eLP_Focus ? "FOCUS_" : type == eLP_Adjust ? "ADJUST_" : "LP_";
  name += corrected ? "COR_" : "UNCOR_";
  const std::size_t beforeColour = name.size();
  static const char* const kColours[] = {"R_", "G_", "B_"};
  if (colour >= 0 && colour <= 2) name += kColours[colour];
  static const char* const kCameras[] = {"A", "B", "C", "D"};
  bool cameraPart = true;
  if (camera >= 0 && camera <= 3) {
    name += kCameras[camera];
  } else if (camera == 255) {
    name += "ALL";
  } else {
    cameraPart = false;
  }
  const std::size_t counted = cameraPart ? name.size() : beforeColour;
  name += ".OVK";
  std::memcpy(out, name.c_str(), name.size() + 1);
  return static_cast<int>(counted);
}

bool CLightProfile::SaveLightProfile(const unsigned char* data, int length, const char* path, CScanner* scanner,
                                     bool withId, const char* id, int colour, int camera, bool corrected,
                                     bool colourScanner, int cameraCount, int scannerWidth1200, int generation,
                                     const char* text1, const char* text2, bool signed32) {
  // Length 0 is allowed, with or without data, and produces a file that holds just a header.
  if (path == nullptr || length < 0 || (length > 0 && data == nullptr)) return false;
  COvkFileHeader header;
  header.PutLightProfile();
  if (scanner != nullptr) {
    // The name arrives as an array this function owns, hence the delete[] once it is in the
    // header.
    char* name = scanner->GetScannerName();
    header.PutScannerName(name);
    delete[] name;
  }
  if (withId) header.PutScannerID(id);
  header.PutColor(colour);
  header.PutCameraUsed(camera);
  header.PutIsCorrected(corrected);
  if (scanner != nullptr) {
    header.PutFirmwareRevision(scanner->GetFirmwareVersion());
    char build[64];
    std::snprintf(build, sizeof build, "Firmware Build = %d", scanner->GetFirmwareBuild());
    header.PutText(build);
  }
  char texts[1000];
  // Missing texts become empty lines, and snprintf cuts the result at 999 characters.
  std::snprintf(texts, sizeof texts, "\n%s\n%s", text1 != nullptr ? text1 : "", text2 != nullptr ? text2 : "");
  header.PutRevisionAndBuild(texts);
  header.PutDate();
  header.PutTime();
  header.PutWidth(length);
  header.PutIsColorScanner(colourScanner);
  header.PutCameraCount(cameraCount);
  header.PutScannerWidth1200(scannerWidth1200);
  header.PutGeneration(generation);
  // The object's own scanner stands in for the family alone; name and firmware are written only
  // for a scanner passed in.
  CScanner* familySource = scanner != nullptr ? scanner : m_pScanner;
  if (familySource != nullptr) header.PutScannerFamily(familySource->GetSoftwareScannerFamily());
  if (signed32) header.PutIsSigned_32_Profile(true);
  File file(qx::calibration::OpenDataFileForWriting(path, false));
  if (!file) return false;
  // Has to follow every Put call, because the pointer it records is the final header length; a
  // field added later would shift the payload away from it.
  header.MakeDataPointer();
  const auto headerBytes = static_cast<std::size_t>(header.GetLength());
  // Cleared so that a failure noted below does not carry an error number left by an earlier call.
  errno = 0;
  bool ok = std::fwrite(header.GetCharPointer(), 1, headerBytes, file.get()) == headerBytes;
  if (ok && length > 0) ok = std::fwrite(data, 1, static_cast<std::size_t>(length), file.get()) == static_cast<std::size_t>(length);
  // Closing flushes buffered bytes, so a full disk may show only here. fclose stands first in the
  // condition so that it runs after a failed write too, and release() keeps FileCloser from
  // closing the file twice.
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok) qx::calibration::NoteWriteFailure(path, errno);
  return ok;
}

// Everything is read into locals first and the members are replaced only at the end, which is what
// keeps the object unchanged on failure.
bool CLightProfile::LoadLightProfile(const char* path) {
  if (path == nullptr) return false;
  File file(qx::calibration::OpenDataFileForReading(path));
  if (!file) return false;
  COvkFileHeader header;
  if (!header.ReadHeader(file.get())) return false;
  int width = 0;
  header.GetWidth(&width);
  const long long fileLength = qx::calibration::DataFileLength(file.get());
  const long long after = fileLength - header.GetDataPointerValue();
  // A width beyond the file fails without a log line; only one that fits the file but passes the
  // limit is logged. Bytes left over after the width are ignored.
  if (width > after) return false;
  if (width > kMaxLoadBytes) return RefuseLargeProfile(path, width);
  unsigned char* profile = nullptr;
  if (width >= 1) {
    profile = new unsigned char[static_cast<std::size_t>(width)];
    // No seek comes before this read: it relies on the file still standing at the first profile
    // byte after ReadHeader and DataFileLength.
    if (std::fread(profile, 1, static_cast<std::size_t>(width), file.get()) != static_cast<std::size_t>(width)) {
      delete[] profile;
      return false;
    }
  }
  const int textLength = header.GetLength();
  char* text = new char[static_cast<std::size_t>(textLength) + 1];
  std::memcpy(text, header.GetCharPointer(), static_cast<std::size_t>(textLength) + 1);
  delete[] m_pHeaderText;
  m_pHeaderText = text;
  m_iWidth = width;
  if (profile != nullptr) {
    delete[] m_pProfile;
    m_pProfile = profile;
  }
  return true;
}

// Here the size comes from the file length and not from "Width=", so trailing bytes count as
// payload. On failure *out and length keep their values.
bool CLightProfile::LoadLightProfile(unsigned char** out, int& length, const char* path) {
  if (path == nullptr || out == nullptr) return false;
  File file(qx::calibration::OpenDataFileForReading(path));
  if (!file) return false;
  long long fileLength = 0;
  const long long start = PayloadStart(file.get(), fileLength);
  if (start < 0) return false;
  const long long payload = fileLength - start;
  if (payload > kMaxLoadBytes) return RefuseLargeProfile(path, payload);
  if (payload < 1 || std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) return false;
  // Held by a smart pointer so that a short read frees the array; ownership passes to the caller
  // only on success.
  std::unique_ptr<unsigned char[]> data(new unsigned char[static_cast<std::size_t>(payload)]);
  if (std::fread(data.get(), 1, static_cast<std::size_t>(payload), file.get()) != static_cast<std::size_t>(payload))
    return false;
  *out = data.release();
  length = static_cast<int>(payload);
  return true;
}

bool CLightProfile::LoadLightProfile(unsigned char* buffer, int size, const char* path) {
  if (path == nullptr || buffer == nullptr || size < 0) return false;
  File file(qx::calibration::OpenDataFileForReading(path));
  if (!file) return false;
  long long fileLength = 0;
  const long long start = PayloadStart(file.get(), fileLength);
  if (start < 0) return false;
  const long long payload = fileLength - start;
  if (payload < 1 || std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) return false;
  // A payload shorter than the buffer still succeeds and leaves the rest of the buffer untouched,
  // with no count returned.
  const auto n = static_cast<std::size_t>(std::min<long long>(payload, size));
  return std::fread(buffer, 1, n, file.get()) == n;
}

// Camera k writes its start to wires[2k] and its end to wires[2k + 1]. Entries without a find are
// not written, so the caller must preset them to a value it can recognise.
bool CLightProfile::FindStitchWires(const unsigned char* profile, int pixA, int pixB, int pixC, int pixD,
                                    int cameras, int* wires, int window) {
  const int pixels[4] = {std::max(pixA, 0), std::max(pixB, 0), std::max(pixC, 0), std::max(pixD, 0)};
  const int n = std::min(cameras, 4);
  if (profile == nullptr || wires == nullptr || n < 2) return true;
  int total = 0;
  for (int k = 0; k < n; ++k) total += pixels[k];
  // The smallest value of the window (the first below 255, then each strictly smaller);
  // -1 when none. The window stays inside the examined profile.
  const auto darkest = [&](int from, int step) {
    int best = -1;
    for (int j = 0; j < window; ++j) {
      const int i = from + step * j;
      if (i < 0 || i >= total) break;
      // The strict comparison keeps the value nearest the edge on a tie, and a 255 can never be
      // the first candidate.
      if (best < 0 ? profile[i] < 255 : profile[i] < profile[best]) best = i;
    }
    return best;
  };
  int first = 0;
  for (int k = 0; k < n; ++k) {
    const int last = first + pixels[k] - 1;
    if (pixels[k] > 0) {
      if (k > 0) {
        // Values of 0 and 1 at the edge are skipped, or they would win as the darkest. For 0, 1,
        // 140, 60, 60 and a window of 3 the search starts at the 140 and picks the first 60.
        int i = first;
        while (i < last && profile[i] <= 1) ++i;
        // Reaching the last pixel means all before it were 0 or 1, so this edge gets no wire.
        if (i < last) {
          const int at = darkest(i, 1);
          if (at >= 0) wires[2 * k] = at;
        }
      }
      // The outer edges of the first and last camera have no neighbour, so they are not searched.
      if (k < n - 1) {
        int i = last;
        while (i > first && profile[i] <= 1) --i;
        if (i > first) {
          const int at = darkest(i, -1);
          if (at >= 0) wires[2 * k + 1] = at;
        }
      }
    }
    first += pixels[k];
  }
  return true;
}
