#pragma once

// CConfMgr: the model configuration of one open software scanner (a scanner whose
// firmware leaves the image processing to the host). One object exists per open scanner
// handle, owned by the handle's record and deleted through the virtual destructor when
// the handle closes. Every model is a subclass (models.h) that takes its values from one
// row of the model table (model_table.cpp); the base class holds every member and the
// default answer of every operation.
//
// It answers the sensor description the engine needs, the sizes and switches the library
// itself needs, and the replies of a simulated scanner (the SIM_ operations).
//
// An impossible argument is answered with false and -1 outputs; a programming error is
// thrown as a plain character string.

#include <cstdint>
#include <span>
#include <vector>

#include "access/models/model_types.h"
#include "access/models/sensor_geometry.h"
#include "engine/engine_vocabulary.h"

class CConfMgr {
 public:
  // The most cameras a scanner may report. The largest model has 7; the bound keeps the
  // engine's shared-memory figure far inside an int at the most processing threads.
  static constexpr int kMaxNrCam = 16;

  CConfMgr();
  virtual ~CConfMgr();
  CConfMgr(const CConfMgr&) = delete;
  CConfMgr& operator=(const CConfMgr&) = delete;

  virtual char* GetFamilyName();
  virtual int GetConfigurationShift();
  virtual int GetCoarseDelay_100mm();
  virtual void GetApplicableCalculations(bool* list);  // NR_CALCULATIONS entries
  virtual bool HasMissingGapPixels();
  virtual bool HasSegments();
  virtual bool HasLostPixels();
  virtual bool HasPipelineOffsets_Etc();
  virtual bool PixelMgtIsDoneInFW();
  virtual int GetNrCameraPerBoard();
  virtual bool HasUpsampledControlRAM();
  virtual bool HasHWProcessing();
  virtual bool SupportsSpecialFlash();
  virtual bool HasBadPixels();
  virtual int GetNrSegments();
  virtual int GetNrSubSegments();
  virtual bool GetSegment(int dpi, eScanMode mode, int camera, int segment, tSegment* out);
  virtual bool GetCameraLayout(int dpi, int camera, tCameraLayout* out);
  virtual bool GetAreaLayout(int dpi, int camera, eAreaType area, int* first, int* last,
                             int* count);
  virtual bool GetPixelsPerSubSegment(int dpi, int segment, int subSegment, int* pixels);
  virtual bool GetMissingGapPixels(int dpi, std::vector<tPixelRange>* list);
  virtual int GetStitchArea(int dpi);
  virtual int GetExpectedNrSF();
  virtual int GetExpectedSFSize(eDataType type, eSFVersion version);
  virtual void SetMaxRes(int dpi);
  virtual bool GetPatchAvailable(eAreaType area);
  virtual int GetCenterOffset();
  virtual int GetLGOType();
  virtual int GetScannerType();
  virtual int GetSharedMemorySize(eMemoryMode mode);
  virtual bool SupportsKeepAlive();
  virtual eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels);
  virtual int GetKPLateLeftToZeroOffset(int dpi);
  virtual bool HasExtendedThicknessSupport();
  virtual int GetThickStitchDefaultValue(int dpi);
  virtual double GetUnstitchedFactor();
  virtual int GetPaddingSide();
  virtual bool GetOddEvenPaddingRightToLeft();
  virtual void GetFilterPars(tFilterPars* out);
  virtual int GetGammaSlopeLimit();
  virtual void AdjustCFC(bool enable, int depth);
  virtual void DisableLA();
  virtual void DisableLCM();
  virtual void SetBinning(unsigned char modes);
  virtual int MatchDpiToPhysicalDpi(int dpi);
  virtual int MatchDpiToMarketingDpi(int dpi);
  virtual int GetRestrictedDpiX(int dpi);
  virtual int GetRestrictedDpiY(int dpi);
  virtual int ExtendScanHeight(int dpi);
  virtual bool SupportIndependentDPIxy();
  virtual void SetHideCtrlRamArtifacts(bool hide);
  virtual bool GetHideCtrlRamArtifacts();
  virtual bool GetAreaToFix(int dpi, std::vector<tPixelRange>* list);
  virtual int SIM_GetSimType();
  virtual void SIM_SetModeSupport(eModeSupport support);
  // Writes at most `length` bytes of the page into the buffer; the page's fields lie
  // within its first 182 bytes, so a caller wanting all of them passes at least that.
  virtual void SIM_InquiryPage(unsigned char* buffer, unsigned char length, unsigned char page);
  virtual void SIM_ScanRead(unsigned char* buffer, int length, unsigned char dataType,
                            unsigned short qualifier, int* bytesRead);
  virtual void SIM_ScanReadBuffer(unsigned char* buffer, unsigned char mode,
                                  unsigned char bufferId, unsigned int offset,
                                  unsigned int length);
  virtual void SIM_SetExpectedBytesPerLine(int handle, int bytesPerLine);
  // Sets the camera count (the widths keep their width per camera); a count outside
  // 1 to kMaxNrCam throws "Camera count out of range" and changes nothing.
  virtual void SetNrCam(int n);
  virtual int EHAorALESupport();
  virtual bool Get600dpiIsAlways8bits();
  virtual bool Get1200dpiIsAlways16bits();
  virtual bool UseLiveAlignmentV2();

  void SetSerialNumber(char* serial);  // 13 bytes are taken
  char* GetSerialNumber();

 protected:
  // Takes every value a model class sets from its rows of the model table.
  void ApplyModel(eModel model);
  // The camera layout summed over the segments, as every segment-based sensor has it.
  bool CameraLayoutFromSegments(int dpi, int camera, tCameraLayout* out);

 public:
  char m_szFamilyName[32];
  std::int32_t m_iConfigurationShift;  // 0 even, 1 odd cameras delayed; else no stagger
  std::int32_t m_iCoarseDelay_100mm;   // distance of the camera rows, 1/100 mm
  bool m_bApplicableCalculations[NR_CALCULATIONS];
  bool m_bHasMissingGapPixels;
  bool m_bHasLostPixels;
  bool m_bHasPipelineOffsets_Etc;
  bool m_bPixelMgtIsDoneInFW;
  std::int32_t m_iNrCameraPerBoard;
  bool m_bHasUpsampledControlRAM;
  bool m_bHasHWProcessing;
  bool m_bSupportsSpecialFlash;
  bool m_bHasBadPixels;
  std::int32_t m_iNrSegments;     // per camera
  std::int32_t m_iNrSubSegments;  // per segment
  std::int32_t m_iMaxRes;         // highest optical resolution of the modes added so far
  std::int32_t m_iCenterOffset;
  bool m_bPatchAvailable[NR_AREA_TYPES];
  std::int32_t m_iSimType;  // model number
  std::uint8_t m_ucNrCam;
  std::uint8_t m_ucBinningModes;  // as in byte 125 of inquiry page 0xC1
  std::int32_t m_iOpticalDpi;
  eModeSupport m_eModeSupport;
  std::int32_t m_iPixelsPerCamera;
  double m_dPhysicalScanWidth;  // inches
  double m_dMaxScanWidth;       // inches
  std::uint8_t m_ucAutoConfigByte127;
  double m_dBytesPerSample;  // per colour sample in the engine's shared memory
  std::int32_t m_iSimBytesPerLine;
  std::int32_t m_iNrThreads;
  std::uint8_t m_ucLoadPosition;
  std::uint8_t m_ucAutoConfigByte151;
  std::uint8_t m_ucGrayscaleBitModes;
  std::uint8_t m_ucColorBitModes;
  std::int32_t m_iLGOType;      // 1 contact-image sensors, 2 CCD, 3 the Dellum model
  std::int32_t m_iScannerType;  // 1, 2 or 3
  bool m_bHasExtendedThicknessSupport;
  double m_dThickStitch_mm;
  tFilterPars m_FilterPars;
  std::int32_t m_iGammaSlopeLimit;
  double m_dUnstitchedFactor;  // inch by which each camera's logical area widens at joints
  bool m_bSupportIndependentDPIxy;
  bool m_bHideCtrlRamArtifacts;
  bool m_bSupportsKeepAlive;
  std::int32_t m_iEHAorALESupport;  // 0, 1 or 2
  bool m_b600dpiIsAlways8bits;
  bool m_b1200dpiIsAlways16bits;
  bool m_bOddEvenPaddingRightToLeft;

 protected:
  // The model's sensor tables (segments, layouts, areas, ...) and stitch areas; none on
  // the base and branch classes, which answer the defaults.
  const tSensorGeometry* m_pGeometry;
  std::span<const tDpiValue> m_StitchAreas;
};

// The contact-image-sensor and CCD branches.
class CConfMgr_CIS : public CConfMgr {
 public:
  CConfMgr_CIS();
  ~CConfMgr_CIS() override;
};

class CConfMgr_CCD : public CConfMgr {
 public:
  CConfMgr_CCD();
  ~CConfMgr_CCD() override;
};
