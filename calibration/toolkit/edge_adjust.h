#pragma once

// The scanner's four edge-adjustment values (big-endian signed 16-bit each, 8 bytes),
// with one remembered set that a procedure restores after it changed them.

#include "calibration/toolkit/inquiry_pages.h"
#include "calibration/toolkit/scanner_interface.h"

class CEdgeAdjust {
 public:
  struct EdgeAdjust {
    int v[4] = {};
  };

  CEdgeAdjust(CScannerInterface& scanner, CInquiryPages& pages)
      : m_scanner(scanner), m_pages(pages) {}

  int Set(int a, int b, int c, int d);
  int Set(const EdgeAdjust& values) { return Set(values.v[0], values.v[1], values.v[2], values.v[3]); }
  int Get(int& a, int& b, int& c, int& d);
  int Get(EdgeAdjust& values) { return Get(values.v[0], values.v[1], values.v[2], values.v[3]); }
  int SetNeutral() { return Set(0, 0, 0, 0); }
  int Remember();
  // Without a Remember first: the restore-failed calibration code and no command.
  int Restore();
  void ClearRemembered() { m_remembered = {}; }

 private:
  CScannerInterface& m_scanner;
  CInquiryPages& m_pages;
  EdgeAdjust m_remembered;
  bool m_bRemembered = false;
};
