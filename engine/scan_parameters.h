#pragma once

// The engine's names for the scan-parameter record's fields. CImPar keeps them as plain
// integer slots that it only copies; these accessors are the one place that says which
// slot holds which value, for the manager, the engine and the stages alike.

#include "access/models/image_parameters.h"
#include "engine/engine_vocabulary.h"

namespace ScanPar {

inline int& Width(CImPar& p) { return p.m_iScanPar[0]; }  // 1/1200 inch
inline int& OffsetX(CImPar& p) { return p.m_iScanPar[1]; }
inline int& OffsetY(CImPar& p) { return p.m_iScanPar[2]; }
inline int& DpiX(CImPar& p) { return p.m_iScanPar[3]; }
inline int& RequestedDpiX(CImPar& p) { return p.m_iScanPar[4]; }
inline int& DpiY(CImPar& p) { return p.m_iScanPar[5]; }
inline int& RequestedDpiY(CImPar& p) { return p.m_iScanPar[6]; }
inline int& ColorsPerPixel(CImPar& p) { return p.m_iNrColors; }
inline int& BytesPerLine(CImPar& p) { return p.m_iBytesPerLine; }
inline int& ActualPixelsPerLine(CImPar& p) { return p.m_iTotalPixels; }
inline int& Height(CImPar& p) { return p.m_iScanPar3[0]; }  // lines
inline int& OutputType(CImPar& p) { return p.m_iScanPar3[1]; }  // eOutputType
inline int& ColorSpace(CImPar& p) { return p.m_iScanPar3[2]; }
inline int& SaturationLevel(CImPar& p) { return p.m_iScanPar4; }
inline int& BytesPerSample(CImPar& p) { return p.m_iBytesPerSample; }

// The black and white points per channel (0 red, 1 green, 2 blue, 3 gray), in 8-bit
// units for the output and the scanner's units for the input.
enum eBWValue : int { eBP_In = 0, eBP_Out = 1, eWP_In = 2, eWP_Out = 3 };
constexpr int kNrBWChannels = 4;
inline int& BWPoint(CImPar& p, int channel, eBWValue value) { return p.m_iScanPar2[4 * channel + value]; }

}  // namespace ScanPar

namespace ScanPar {

// The file the scan is written to and the ICC profile to embed (owned texts, may be null)
// and whether that file is BigTIFF.
inline char*& FilePath(CImPar& p) { return p.m_pText1; }
inline char*& IccPath(CImPar& p) { return p.m_pText2; }
inline bool& BigTiff(CImPar& p) { return p.m_bFlag0; }

}  // namespace ScanPar
