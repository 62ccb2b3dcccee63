#pragma once

// Pictures kept as TIFF files: one fixed little-endian layout with a single uncompressed
// strip (24-bit RGB or 8-bit gray) at offset 228, or 240 with an embedded ICC profile,
// the profile after the pixels, and after that a text trailer that keeps the picture's
// camera byte counts ("ORM\nm_iA=..\n..m_iH=.." and a zero byte).
//
// Files are written whole through the formats subsystem's output stream: a save that
// fails leaves whatever was at the path as it was. Directory entries are written by the
// formats TIFF core. Heights above 65,535 lines get LONG ImageLength and RowsPerStrip
// entries; lower ones keep the SHORT entries of the fixed layout.
//
// The reader accepts this writer's layout only ("II", directory at 8, 15 to 17 entries,
// one strip of 1 or 3 samples a pixel inside the file); every offset and count it reads
// is checked against the file's size, and any other file loads as an empty picture. An
// embedded profile is skipped by its directory entry, so the trailer after it is found.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/of_stream.h"

class CPicture;

class CTiff {
 public:
  // Fixed offsets of the layout.
  static constexpr std::uint32_t kDataOffset = 228;
  static constexpr std::uint32_t kDataOffsetICC = 240;
  // The trailer's longest text; the reader keeps at most this much and its zero.
  static constexpr int kMaxTextLength = 1999;

  CTiff() = default;
  ~CTiff() { ClearText(); }
  CTiff(const CTiff&) = delete;
  CTiff& operator=(const CTiff&) = delete;

  void ClearText();
  // Takes a copy of the text (at most kMaxTextLength characters) as the trailer to write.
  void SetText(const char* text);
  const char* Text() const { return m_pText; }

  void SetPictureWidth(int width);
  void SetPictureHeight(int height) { m_iTiffHeight = height; }
  int SetPictureWidthAndHeight(int width, int height);

  // Each writer returns true when every byte reached the stream.
  bool InitFiles(QX::CofStream& file);
  bool MakeTIFF_ImageFileHeader(QX::CofStream& file, std::uint32_t directoryOffset);
  bool Make_24_bit_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution);
  bool Make_Gray_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution);
  bool Make_BW_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution);
  // Append at the stream's position; bytes written (0 on failure, or when the strip
  // would pass the 2 GiB a signed 32-bit count can hold).
  int TIFF_Save24BITPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes);
  int TIFF_SaveGrayPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes);
  int TIFF_SaveBWPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes);
  // The pixels, then the profile (when a path is set) and the trailer (when a text is set).
  bool SavePicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes);
  // Copies the profile file to the stream's position; false (nothing embedded) when it
  // cannot be read.
  bool WriteICC(const char* iccPath, QX::CofStream& file);
  bool WriteText(QX::CofStream& file, const char* text);

  // Readers over a file of `size` bytes; false for a file not of this writer's layout.
  bool ReadTIFF_ImageFileHeader(std::FILE* file, int& directoryOffset);
  // Decodes one 12-byte little-endian entry.
  static void ReadTIFF_Tag(const std::uint8_t* entry, std::uint16_t& tag, std::uint16_t& type,
                           std::uint32_t& count, std::uint32_t& value);
  bool Read_TIFF_ImageFileDirectory(std::FILE* file, int offset);
  // Reads the pixels into a new buffer (AllocatePictureBuffer), releasing the one passed
  // in; true when pixel data was read. The buffer passed is left alone on failure.
  bool ReadTiffFile(const char* path, std::uint8_t*& buffer);

  int m_iTextLength = 0;
  char* m_pText = nullptr;
  bool m_bICC = false;
  int m_iICCLength = 0;
  std::string m_strICCPath;
  std::uint32_t m_uiICCOffset = 0;
  std::uint32_t m_uiReadResolution = 0;
  bool m_bReadRGB = false;
  int m_iReadStripOffset = 0;
  std::uint32_t m_uiDataOffset = kDataOffset;
  int m_iTiffWidth = 0;
  int m_iLineBytes = 1;
  int m_iTiffHeight = 0;
  int m_iLineFill = 0;
  int m_iBMPSize = 0;
  int m_iDataBytes = 0;

 private:
  bool AppendPixels(QX::CofStream& file, const std::uint8_t* data, int bytes);
  // Lines the strip holds at `lineBytes` bytes a line (0 for no line).
  std::uint32_t StripLines(int lineBytes) const;
  bool WriteRationals(QX::CofStream& file, int resolution);
  bool ReadAt(std::FILE* file, std::int64_t offset, void* data, std::size_t bytes) const;

  // Set by the readers: the file's size and what the directory says beyond the fields.
  std::int64_t m_iFileSize = 0;
  std::int64_t m_iReadICCOffset = -1;
  std::int64_t m_iReadICCLength = 0;
};

// Saves pictures in parts: lines of pictures of one width and kind appended one after
// the other, then the directory of the whole. A file not finalized is discarded.
class CSavePicAsTiff {
 public:
  // Saves the picture when it exists and its width is at least 1; true when saved.
  bool SavePictureWhole(CPicture* picture, const char* path);
  // The output stream, or null when the file cannot be started.
  QX::CofStream* SavePictureInParts_Initialize(const char* path);
  bool SavePictureInParts_SavePart(CPicture* picture);
  // Writes header and directory and puts the file in place: 0, or non-zero when nothing
  // was open or any of it failed (the path is then as it was).
  int SavePictureInParts_Finalize(CPicture* picture);

  CTiff m_Tiff;
  std::unique_ptr<QX::CofStream> m_pFile;
  std::string m_sPath;  // the file under way, named when it cannot be saved
};

// Each saver returns true when the file was written whole and logs a failure.
bool SavePicAsTiffWithICC(CPicture* picture, const char* path, const char* iccPath);
bool SavePicAsTiff(CPicture* picture, const char* path);
// Under folder + name, at most 511 characters (false for a longer one).
bool SavePicAsTiff_2(CPicture* picture, const char* folder, const char* name);
// Under the program folder + name.
bool SaveTiff(CPicture* picture, const char* name);
// Loads a file of this writer's layout; anything else gives a picture of width 0 and no
// data. Camera counts are read with their sign, so -1 loads as -1.
void LoadPicAsTiff(CPicture* picture, const char* path);
bool LoadPictureAsBMP(CPicture* picture, const char* path);
bool SavePictureAsBMP(CPicture* picture, const char* path);

// The record of a saving thread. The caller fills it, sets busy and leaves the picture
// alone until the thread has cleared busy.
struct tSavePictureThreadData {
  std::atomic<int> busy{0};
  const char* path = nullptr;
  CPicture* picture = nullptr;
};
// Thread entry (the host's create-thread callback's entry type): saves the picture when
// path and picture are given, resets the picture when one is given, clears busy last.
void Thread_SavePicture(void* record);
