#pragma once

// The contract every scanner driver keeps: a line source of the image chain that also
// answers for its properties, moves the original and takes the settings of the next page
// as one plain record.

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_transfer.h"
#include "scanners/property_list.h"

namespace QX {

// The settings of one page, copied whole. Lengths and positions in 1/1200 inch,
// resolutions in dpi.
struct ScannerOptions {
  std::int32_t m_iXResolution = 200;
  std::int32_t m_iYResolution = 200;
  std::int32_t m_iLeft = 0;
  std::int32_t m_iTop = 0;
  std::int32_t m_iWidth = 28800;  // 24 inches
  std::int32_t m_iLength = 0;     // 0: no length given, the driver's maximum applies
  ColorDepthType m_eColorDepth = eColorDepthGray8;
  std::int32_t m_iSpeedPercent = 100;
  std::int32_t m_iDataRate = 0;  // used only when m_iSpeedPercent is 0 or below
  std::int32_t m_iColorSpace = 1;
  std::int32_t m_eAutoMove = 1;  // nsTAVI::AutoMoveType: 0 none, 1 unload, 2 eject, 3 load, 4 eject back
  std::int32_t m_iLeftOffset = 0;
  std::int32_t m_iTopOffset = 0;
  std::int32_t m_iExtraOffset = 0;
  std::int32_t m_eResolutionType = 0;  // a driver accepts only 0
  std::int32_t m_iLightSource = 0;
  double m_dVerticalAdjustment = 0.0;
  double m_dHorizontalAdjustment = 0.0;
  std::int32_t m_iFastBatch = 0;  // 0 off, 1 start a batch, 2 continue it
  std::int32_t m_iJustification = 1;
  bool m_b16BitToSoftwareScanner = false;
  bool m_bEnhancedHorizontalAccuracy = false;
  bool m_bHighQuality = false;
  bool m_bCustomStitchingOption = true;
  bool m_bCustomStitching = false;
  bool m_bManualLoad = false;
  std::int8_t m_acStitchOffsets[8] = {};
};

// The move asked of MoveOriginal (numbered as the automatic move).
enum OriginalPositionType : std::int32_t {
  eOriginalUnload = 1,
  eOriginalEject = 2,
  eOriginalLoad = 3,
  eOriginalEjectAlternate = 4,
};

// Byte 0 of a main-brand scanner's status record; 0 when no state could be read.
using ScannerStateType = std::int32_t;
enum : ScannerStateType {
  eScannerStateNone = 0,
  eScannerStateIdle = 1,
  eScannerStateReady = 4,
  eScannerStateError = 5,
  eScannerStateReadyAlternate = 9,
  eScannerStateStandby = 10,
};

enum ScannerCommandType : std::int32_t {
  eCommandRefreshList = 0,
  eCommandCloseScanner = 1,
  eCommandPowerDown = 2,
  eCommandMotorForward = 3,
  eCommandMotorBack = 4,
  eCommandMotorStop = 5,
  eCommandConditionalSleep = 6,
};

class CBaseScanner : public IImageTransferSource {
 public:
  explicit CBaseScanner(CPropertyList* propertyList) : m_pPropertyList(propertyList) {}
  ~CBaseScanner() override = default;

  virtual int GetPropertyValue(Property& property) = 0;
  virtual int SetPropertyValue(const Property& property, const std::any& value) = 0;
  virtual std::string GetScannerName() const = 0;
  virtual int GetScannerHandle() const = 0;
  virtual int MoveOriginal(OriginalPositionType type, bool wait) = 0;
  virtual void DefineProperties() = 0;
  virtual void DefineDiagnosticsProperties() = 0;
  virtual int CloseScanner() = 0;
  virtual ScannerStateType GetScannerState() = 0;
  virtual int GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& texts) = 0;
  virtual void IncrementScanCount() = 0;
  virtual int PowerDown() = 0;
  virtual int ConditionalSleep() = 0;
  virtual void SetOptions(const ScannerOptions& options) { m_Options = options; }

  const ScannerOptions& Options() const { return m_Options; }

 protected:
  ScannerOptions m_Options;
  CPropertyList* m_pPropertyList;  // the front-end's list; not owned
};

}  // namespace QX
