#include "scanners/velmora_rv_scanner.h"

#include "access/transport/usb_device.h"

// Placeholder bodies: every command fails honestly until the driver lands.

namespace QX {
void SetVelmoraUsbPlatform(IUsbHost*, IClock*) {}
}  // namespace QX

CVelmoraRVScanner::CVelmoraRVScanner() = default;
CVelmoraRVScanner::~CVelmoraRVScanner() = default;
bool CVelmoraRVScanner::OpenScanner(int) { return false; }
int CVelmoraRVScanner::OpenLinuxUsbScanner() { return -2; }
bool CVelmoraRVScanner::CheckForVelmoraScanner() { return false; }
bool CVelmoraRVScanner::UpdateScannerList() { m_ScannerList.clear(); return true; }
std::vector<std::string> CVelmoraRVScanner::GetScannerList() const { return {}; }
void CVelmoraRVScanner::Release() {}
const char* CVelmoraRVScanner::GetScannerName() const { return nullptr; }
const char* CVelmoraRVScanner::GetFirmwareVersion() const { return nullptr; }
double CVelmoraRVScanner::GetScannerWidthInches() const { return 0.0; }
bool CVelmoraRVScanner::SetCentreJustfy(bool on) { m_bCentreJustification = on; return true; }
bool CVelmoraRVScanner::GetPaperStatus(long&, long&, long&) { return false; }
bool CVelmoraRVScanner::IsMediaReady(bool& present, bool& loaded, bool& startKey) {
  present = loaded = startKey = false;
  return false;
}
bool CVelmoraRVScanner::GetMediaWidth(unsigned*) { return false; }
bool CVelmoraRVScanner::GetMediaOffset(unsigned*) { return false; }
bool CVelmoraRVScanner::SetScanWindow(long, long, long, long, long, PKF_DATA_TYPE) { return false; }
bool CVelmoraRVScanner::SetFractionalSpeed(long) { return false; }
bool CVelmoraRVScanner::SetPaperEndCondition(long) { return false; }
bool CVelmoraRVScanner::SetBrightnessGammaBWPoints(int, long, long, long, float) { return false; }
bool CVelmoraRVScanner::SetTRCTable(int, unsigned char*) { return false; }
bool CVelmoraRVScanner::StartScan() { return false; }
bool CVelmoraRVScanner::StopScan() { return false; }
bool CVelmoraRVScanner::ReadScanData(void*, long, long* got) { *got = 0; return false; }
int CVelmoraRVScanner::ReadLine(unsigned char*) { return kEndOfData; }
bool CVelmoraRVScanner::NormaliseScanner(int (*)(int)) { return false; }
bool CVelmoraRVScanner::StitchScanner(int (*)(int)) { return false; }
unsigned long CVelmoraRVScanner::GetSourceBytesPerLine(PKF_DATA_TYPE type, unsigned long pixels) {
  return (type == ePkfColour ? 24 : 8) * pixels / 8;
}
long CVelmoraRVScanner::GetBufferSize() { return 0; }
