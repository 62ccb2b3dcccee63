#pragma once

// CCalcWriter: a stage that passes every line on unchanged and also writes it, as an image
// row, into a file. Two roles:
//   - a tap writer (constructed with a name and a folder): a debug dump of the stream at
//     one point of the chain, "N_NAME.tif" in the folder with N the first index whose name
//     is free (or "NAME.tif", overwritten every scan, with one name only); created 0600;
//   - the final-file writer (constructed without a name): writes the scan into the file
//     its input parameters name, without the random stitch pixels of each camera.
// One file per scan: opened at set-up, closed by the last buffer. [EXTRAS] WRITER_KEEP
// and WRITER_DISCARD thin out the rows written (the keep/discard cycle runs on over the
// object's life).
//
// A row that cannot be written (a full disk, the classic TIFF size limit, a file that did
// not open) ends a tap's file, which never disturbs the stream; the final file instead is
// dropped and the scan fails with the stage error, as it does when the file cannot be
// completed at the last buffer: a scan never ends as a success behind a missing or cut
// file.

#include <memory>
#include <string>
#include <vector>

#include "pipeline/calculation.h"
#include "pipeline/image_receiver.h"

enum eWriterFileType : int {
  eWriterNoFile = 0,
  eWriterBMP = 1,
  eWriterTIF = 2,
};

class CCalcWriter : public CCalculation {
 public:
  // Sizes of the name and folder texts with their terminating zeros, and of a path.
  static constexpr int kNameSize = 200;
  static constexpr int kFolderSize = 400;
  static constexpr int kPathSize = 400;
  // Tap names tried per scan before the file counts as one that cannot be created.
  static constexpr int kMaxNameAttempts = 10000;

  // Null name: the final-file writer. Texts that do not fit their fields are kept out:
  // such a writer opens no file.
  CCalcWriter(const char* pName, const char* pFolder);
  ~CCalcWriter() override;

  void SetOneNameOnly(bool bOneNameOnly) { m_bOneNameOnly = bOneNameOnly; }
  void SetFileType(eWriterFileType type, bool bTap) {
    m_FileType = type;
    m_bTap = bTap;
  }

  eCalc GetType() const override { return m_bTap ? eWRI : m_Type; }
  void Notify(eNotification) override {}
  std::string GetClassName() const override { return "CCalcWriter:"; }
  // The common step; a last buffer completes the file first (see above).
  void Process(const tBuffer* in, bool bAlloc, bool bRepeat) override;
  using CCalculation::Process;

  // Both return the file writer's result (0 = success).
  int OpenFile();
  int CloseFile();
  // The kept pixels of every camera, in order, from an input line into a row (the pixel
  // size of the file opened last).
  void CopyWithoutOverlap(unsigned char* pDst, const unsigned char* pSrc) const;

 protected:
  void IndividualInit(bool bReinit) override;
  int IndividualSetupForScan(CLineMask* pMask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  int ProcessNormal(const unsigned char* line);
  void ProcessGuarded(const unsigned char* line, const char* variant);
  bool MakePath();
  int BytesPerSample();
  void DropFile();

  int m_NrCamWriter = 0;
  std::vector<int> m_pPixelsPerCamera;
  std::vector<int> m_pRandomLeft;
  std::vector<int> m_pRandomRight;
  bool m_bWithoutOverlap = false;
  std::unique_ptr<CImageReceiver> m_pFileWriter;
  bool m_bTap = false;
  char m_FilePath[kPathSize] = {};
  char m_IccPath[kPathSize] = {};
  bool m_bBigTiff = false;
  char m_Name[kNameSize] = {};
  char m_Folder[kFolderSize] = {};
  bool m_bTextsFit = true;
  int m_FileIndex = -1;
  eWriterFileType m_FileType = eWriterNoFile;
  int m_NrKeep = 1;
  int m_NrDiscard = 0;
  int m_KeepCount = 0;
  int m_DiscardCount = 0;
  bool m_bKeeping = true;
  bool m_bOneNameOnly = false;
  // The row as the file takes it when it differs from the input line: without the random
  // stitch pixels, or 8-bit samples for a BMP file on a 16-bit stream.
  std::vector<unsigned char> m_Row;
  int m_RowBytes = 0;
  int m_PixelBytes = 0;  // bytes of one pixel of the input line (colours x sample bytes)
  bool m_bReduceTo8Bit = false;
  bool m_bFinalFileFailed = false;
};
