#pragma once

// The unit at the end of a stage chain under test: hands out one buffer of its own for
// every write (filled with kPoison, so bytes a stage did not write show) and records
// every submitted buffer, header and data, in order. It can refuse buffers (a stopped
// ring). Use it from one thread at a time: stages run it on their processor's thread,
// and tests read the records afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_unit.h"

namespace qx::testing {

// A submitted buffer's header, unpacked (so test macros may bind its fields), and data.
struct tSunkBuffer {
  bool bLastBuffer = false;
  int lNrUsed = 0;
  int ReturnVal = 0;
  int ErrVal = 0;
  double dTimeStamp = -1.0;
  int NrLineDelayLinesReset = 0;
  int UsedExposuresPerLine = -1;
  bool bSkip = false;
  std::vector<std::uint8_t> data;  // the lNrUsed bytes submitted
};

// The same unpacked copy of any buffer header (data not copied).
tSunkBuffer Unpacked(const tBuffer& buffer);

class CLineSink : public CUnit {
 public:
  static constexpr std::uint8_t kPoison = 0xCD;

  explicit CLineSink(int bufferSize = 1 << 16) : m_block(static_cast<std::size_t>(bufferSize)) {}

  tBuffer* AllocateWriteBuffer() override;
  void SubmitWriteBuffer() override;
  void Process(const tBuffer*) override { ++m_NrProcessCalls; }
  int SetupForScan(CImPar* parameters, CLineMask* mask) override;
  int SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) override;

  // From now on every AllocateWriteBuffer answers null.
  void RefuseBuffers(bool refuse) { m_bRefuse = refuse; }

  const std::vector<tSunkBuffer>& Buffers() const { return m_buffers; }
  int NrAllocations() const { return m_NrAllocations; }
  int NrProcessCalls() const { return m_NrProcessCalls; }
  int SetupBytesPerLine() const { return m_SetupBytesPerLine; }
  int NrSetups() const { return m_NrSetups; }
  const std::vector<std::uint8_t>& OddEvenTable() const { return m_oddEven; }

 private:
  std::vector<std::uint8_t> m_block;
  tBuffer m_buffer;
  std::vector<tSunkBuffer> m_buffers;
  std::vector<std::uint8_t> m_oddEven;
  bool m_bRefuse = false;
  bool m_bHandedOut = false;
  int m_NrAllocations = 0;
  int m_NrProcessCalls = 0;
  int m_SetupBytesPerLine = -1;
  int m_NrSetups = 0;
};

}  // namespace qx::testing
