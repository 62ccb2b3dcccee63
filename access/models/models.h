#pragma once

// The model classes of the software-scanner families. Each takes its values from its rows
// of the model table (model_table.cpp) and its sensor tables (tables_sensor_geometry.cpp)
// and overrides only the operations whose answers are rules rather than table values.
// The classes marked "base" are never created by the library; they carry what their
// subclasses share.

#include "access/models/conf_mgr.h"

// Used only as a member of CConfMgr_Miravo24 and CConfMgr_Miravo36.
class CConfMgr_Miravo : public CConfMgr {
 public:
  CConfMgr_Miravo();
  int GetRestrictedDpiX(int dpi) override;
  int GetRestrictedDpiY(int dpi) override;
  // The resolution restriction common to both directions: 150, 300 or 600, else -1.
  virtual int GetRestrictedDpiXY(int dpi);
};

// ---- Contact-image-sensor models -----------------------------------------------------------

class CConfMgr_Corvane : public CConfMgr_CIS {
 public:
  CConfMgr_Corvane();
};

class CConfMgr_Pardo : public CConfMgr_CIS {  // base
 public:
  CConfMgr_Pardo();
};

class CConfMgr_Pardo24 : public CConfMgr_Pardo {
 public:
  CConfMgr_Pardo24();
};

class CConfMgr_Nadro24 : public CConfMgr_Pardo24 {
 public:
  CConfMgr_Nadro24();
};

// Restricts the vertical resolution as the Miravo sensor does.
class CConfMgr_Miravo24 : public CConfMgr_Pardo24 {
 public:
  CConfMgr_Miravo24();
  ~CConfMgr_Miravo24() override;
  int GetRestrictedDpiY(int dpi) override;

  CConfMgr_Miravo m_Miravo;
};

class CConfMgr_Pardo44 : public CConfMgr_Pardo {
 public:
  CConfMgr_Pardo44();
};

class CConfMgr_Nadro44 : public CConfMgr_Pardo44 {
 public:
  CConfMgr_Nadro44();
};

class CConfMgr_Lumiro : public CConfMgr_Pardo44 {  // base
 public:
  CConfMgr_Lumiro();
};

class CConfMgr_Lumiro_VAD : public CConfMgr_Lumiro {
 public:
  CConfMgr_Lumiro_VAD();
};

class CConfMgr_Unimar : public CConfMgr_Lumiro_VAD {
 public:
  CConfMgr_Unimar();
};

class CConfMgr_Miravo36 : public CConfMgr_Unimar {
 public:
  CConfMgr_Miravo36();
  ~CConfMgr_Miravo36() override;
  int GetRestrictedDpiY(int dpi) override;

  CConfMgr_Miravo m_Miravo;
};

class CConfMgr_Lumiro_VAD2 : public CConfMgr_Lumiro_VAD {
 public:
  CConfMgr_Lumiro_VAD2();
};

class CConfMgr_CIS_Testjig : public CConfMgr_Lumiro_VAD2 {
 public:
  CConfMgr_CIS_Testjig();
};

class CConfMgr_Lumiro_VAD21 : public CConfMgr_Lumiro_VAD2 {
 public:
  CConfMgr_Lumiro_VAD21();
};

class CConfMgr_Lumiro_VAD31 : public CConfMgr_Lumiro_VAD21 {
 public:
  CConfMgr_Lumiro_VAD31();
};

class CConfMgr_Lumiro_VAD3 : public CConfMgr_Lumiro_VAD2 {
 public:
  CConfMgr_Lumiro_VAD3();
};

class CConfMgr_Vintra : public CConfMgr_Lumiro_VAD3 {
 public:
  CConfMgr_Vintra();
};

// Bilume and Quarro sensors deliver odd and even pixels per segment above 600 dpi, and
// hide Control-RAM artifacts by scanning 200 and 400 dpi at 300 and 600.
class CConfMgr_Bilume : public CConfMgr_CIS {  // base
 public:
  CConfMgr_Bilume();
  eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) override;
  int GetRestrictedDpiX(int dpi) override;
};

class CConfMgr_Bilume24 : public CConfMgr_Bilume {
 public:
  CConfMgr_Bilume24();
};

class CConfMgr_Bilume36 : public CConfMgr_Bilume {
 public:
  CConfMgr_Bilume36();
};

class CConfMgr_Bilume44 : public CConfMgr_Bilume {
 public:
  CConfMgr_Bilume44();
};

class CConfMgr_Dellum : public CConfMgr_Bilume {
 public:
  CConfMgr_Dellum();
  int GetExpectedNrSF() override;
  int GetRestrictedDpiX(int dpi) override;
  int GetRestrictedDpiY(int dpi) override;
  // 300, 600 or 1200, else -1.
  virtual int GetRestrictedDpiXY(int dpi);
};

class CConfMgr_Kowel : public CConfMgr_Bilume {  // base
 public:
  CConfMgr_Kowel();
  int GetRestrictedDpiX(int dpi) override;
  int GetRestrictedDpiY(int dpi) override;
  // 150, 300 or 600, else -1.
  virtual int GetRestrictedDpiXY(int dpi);
};

class CConfMgr_Kowel24 : public CConfMgr_Kowel {
 public:
  CConfMgr_Kowel24();
};

class CConfMgr_Kowel36 : public CConfMgr_Kowel {
 public:
  CConfMgr_Kowel36();
};

class CConfMgr_Kowel44 : public CConfMgr_Kowel {
 public:
  CConfMgr_Kowel44();
};

class CConfMgr_Quarro : public CConfMgr_CIS {  // base
 public:
  CConfMgr_Quarro();
  eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) override;
  int GetRestrictedDpiX(int dpi) override;
  bool UseLiveAlignmentV2() override;
};

class CConfMgr_Quarro24 : public CConfMgr_Quarro {
 public:
  CConfMgr_Quarro24();
};

class CConfMgr_Quarro36 : public CConfMgr_Quarro {
 public:
  CConfMgr_Quarro36();
};

class CConfMgr_Quarro44 : public CConfMgr_Quarro {
 public:
  CConfMgr_Quarro44();
};

// ---- CCD models ------------------------------------------------------------------------------

class CConfMgr_Sorrel : public CConfMgr_CCD {  // base
 public:
  CConfMgr_Sorrel();
  eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) override;
  int GetKPLateLeftToZeroOffset(int dpi) override;
};

class CConfMgr_Sorrel42 : public CConfMgr_Sorrel {
 public:
  CConfMgr_Sorrel42();
};

class CConfMgr_Tarsin60 : public CConfMgr_Sorrel {
 public:
  CConfMgr_Tarsin60();
};

// Scans natively at 285 and 570 dpi and reports them to hosts as 300 and 600.
class CConfMgr_oTarn : public CConfMgr_Sorrel {
 public:
  CConfMgr_oTarn();
  eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) override;
  int GetKPLateLeftToZeroOffset(int dpi) override;
  int MatchDpiToPhysicalDpi(int dpi) override;
  int MatchDpiToMarketingDpi(int dpi) override;
  int GetRestrictedDpiX(int dpi) override;
  int GetRestrictedDpiY(int dpi) override;
  int ExtendScanHeight(int dpi) override;
  void SIM_InquiryPage(unsigned char* buffer, unsigned char length, unsigned char page) override;
  // 285 up to 300 dpi, 570 up to 600 dpi, else -1.
  virtual int GetRestrictedDpiXY(int dpi);
};

class CConfMgr_Harlo : public CConfMgr_CCD {  // base
 public:
  CConfMgr_Harlo();
  eOddEvenPixels OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) override;
  int GetKPLateLeftToZeroOffset(int dpi) override;
};

class CConfMgr_Harlo36 : public CConfMgr_Harlo {
 public:
  CConfMgr_Harlo36();
};

class CConfMgr_Harlo42 : public CConfMgr_Harlo {
 public:
  CConfMgr_Harlo42();
};

class CConfMgr_Harlo60 : public CConfMgr_Harlo {
 public:
  CConfMgr_Harlo60();
};

class CConfMgr_Vessin42 : public CConfMgr_Harlo {
 public:
  CConfMgr_Vessin42();
};

class CConfMgr_Vessin1 : public CConfMgr_Vessin42 {
 public:
  CConfMgr_Vessin1();
};

// ---- Choice of a model class ---------------------------------------------------------------------

// The configuration that model identification creates for a family code (byte 128 of
// inquiry page 0xC1); null for a code without a model class.
CConfMgr* CreateConfMgrForFamily(int familyCode);

// The configuration that a simulated scanner of the given model (an eSimulateScanner
// value) uses; null for values that are not simulated.
CConfMgr* CreateConfMgrForSimulation(int simulatedModel);
