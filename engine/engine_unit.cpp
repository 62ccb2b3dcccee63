/*
 * Gives the unit base do-nothing defaults, so that a derived unit overrides just the steps it
 * takes part in, and implements the padding table and the block allocator. The default buffer
 * calls answer null on the write and the read side alike, and the default set-up calls answer 0.
 * The padding table is cleared on construction; its setter and getter share one range check.
 */
#include "engine/engine_unit.h"

#include "engine/session_log.h"
#include "runtime/port_memory.h"

void CUnit::Init(CScannerData*, bool, bool, bool, eCalcMode) {}

void CUnit::Print() {
  if (g_iLogLevel >= 3) CLog::GetLog() << "Unit" << "\n";
}

int CUnit::SetupForScan(CImPar*, CLineMask*) { return 0; }
int CUnit::QuickSetupForScan() { return 0; }
int CUnit::SetOddEvenPixels(eOddEvenPixels, unsigned char*, int) { return 0; }
void CUnit::Start() {}
void CUnit::Process(const tBuffer*) {}
tBuffer* CUnit::AllocateWriteBuffer() { return nullptr; }
void CUnit::SubmitWriteBuffer() {}
tBuffer* CUnit::AllocateReadBuffer() { return nullptr; }
void CUnit::SubmitReadBuffer() {}

void CPadding::Init() {
  for (auto& row : m_Padding) row[0] = row[1] = 0;
}

// Type and side come from the scanner's inquiry data through the facade.
void CPadding::SetPadding(ePaddingType type, eSide side, int bytes) {
  // Checked before indexing, because an eSide or ePaddingType variable can hold numbers without a
  // named constant; type 2 would land behind the two rows.
  if (type < 0 || type >= NR_PADDING_TYPES || (side != eLeft && side != eRight)) {
    RAISE_ENGINE_ERROR("Unhandled padding type or side");
  }
  m_Padding[type][side] = bytes;
}

int CPadding::GetPadding(ePaddingType type, eSide side) const {
  if (type < 0 || type >= NR_PADDING_TYPES || (side != eLeft && side != eRight)) {
    RAISE_ENGINE_ERROR("Unhandled padding type or side");
  }
  return m_Padding[type][side];
}

CSharedMemory::CSharedMemory(unsigned int, const char*) {}

unsigned char* CSharedMemory::GetMemory(unsigned int size, const char* name) {
  if (g_iLogLevel >= 3) {
    CLog::GetLog() << "--- SharedMemory::GetMemory " << (name != nullptr ? name : "") << " : " << size << "\n";
  }
  return static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, size));
}

bool CSharedMemory::IsSharedMemory(const void*) const { return false; }
