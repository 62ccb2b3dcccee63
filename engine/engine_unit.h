#pragma once

// What every engine unit stands on: the unit base (CUnit), the header of one line
// buffer (tBuffer), the padding table of a line (CPadding) and the allocator of the
// engine's large blocks (CSharedMemory).

#include <cstdint>

#include "engine/engine_vocabulary.h"

class CScannerData;
class CImPar;
class CLineMask;

// The header of one line buffer, as it travels from stage to stage; packed, so that the
// record has no gaps between its fields.
#pragma pack(push, 1)
struct tBuffer {
  unsigned char* pData = nullptr;  // owned by the ring that made the record
  bool bLastBuffer = false;        // the last buffer of the scan's stream
  std::int32_t lBufferSize = 0;    // capacity of pData in bytes
  std::int32_t lNrUsed = 0;        // valid bytes; 0: no data
  std::int32_t ReturnVal = 0;
  std::int32_t ErrVal = 0;
  double dTimeStamp = -1.0;  // seconds, set by the chain's first stage
  std::int32_t NrLineDelayLinesReset = 0;
  std::int32_t UsedExposuresPerLine = -1;  // -1: not set
  std::int32_t Nr = -1;                    // sequence number given when taken for writing
  bool bSkip = false;                      // later stages pass the buffer on unprocessed
};
#pragma pack(pop)

// The base of every engine unit (set-up manager, engine, ring, processor, stage). The
// write pair is how a unit receives data (the sender takes an empty buffer, fills it and
// submits it); the read pair is how a unit gives data out.
class CUnit {
 public:
  virtual ~CUnit() = default;
  virtual void Init(CScannerData* data, bool input16Bit, bool calc16Bit, bool rigid, eCalcMode mode);
  virtual void Print();
  virtual int SetupForScan(CImPar* parameters, CLineMask* mask);
  virtual int QuickSetupForScan();
  virtual int SetOddEvenPixels(eOddEvenPixels order, unsigned char* list, int count);
  virtual void Start();
  virtual void Process(const tBuffer* buffer);
  virtual tBuffer* AllocateWriteBuffer();
  virtual void SubmitWriteBuffer();
  virtual tBuffer* AllocateReadBuffer();
  virtual void SubmitReadBuffer();
};

// Padding values in bytes per padding type and side; 0 means no padding.
class CPadding {
 public:
  CPadding() { Init(); }
  ~CPadding() { Init(); }
  void Init();
  // Types and sides outside the table raise "Unhandled padding type or side".
  void SetPadding(ePaddingType type, eSide side, int bytes);
  int GetPadding(ePaddingType type, eSide side) const;

 private:
  int m_Padding[NR_PADDING_TYPES][2];
};

// The allocator of the engine's large blocks. Nothing is shared on this platform: every
// block comes from orm_malloc (memory type 0) and its user frees it with orm_free.
class CSharedMemory {
 public:
  CSharedMemory(unsigned int size, const char* name);
  ~CSharedMemory() = default;
  // A block of `size` bytes; std::bad_alloc when none can be had.
  unsigned char* GetMemory(unsigned int size, const char* name);
  bool IsSharedMemory(const void* block) const;
};
