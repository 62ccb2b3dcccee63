/*
 * Implements what the stages of a scan's line chain have in common, with the stage's own work
 * behind the Individual... hooks. Init fixes the precisions and allocates the line block,
 * SetupForScan derives the output parameters and hands them to the successor as its input, and
 * then the lines flow. For a line, Process takes the successor's write buffer, lets the stage fill
 * it, submits it and has ErrorCheck run the successor, so one call at the head works through the
 * chain. m_pBufOut and m_bOutputTaken record the output in hand, which GuardedProcess needs to
 * clean up after an error. End and error codes travel in the buffer headers and are forwarded even
 * when a line is held back.
 */
#include "pipeline/calculation.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "runtime/port_memory.h"

namespace {

// A line block holds one line of the widest scan, in three colours.
constexpr std::int64_t kColoursOfWidestLine = 3;
// Extra samples per camera of a line block in eLight: what a camera may deliver beyond
// the prescan resolution's share, for contact sensors and for CCD cameras.
constexpr std::int64_t kLightExtraPerCameraCIS = 1512;
constexpr std::int64_t kLightExtraPerCameraCCD = 5940;

// Sizes, offsets and resolutions get -1 as "not set", while the remaining fields get usable
// values. RunPerformanceTest can therefore run before any set-up: a line size of -1 loses against
// its fixed block size.
void MarkParametersUnset(CImPar& p) {
  ScanPar::Width(p) = -1;
  ScanPar::OffsetX(p) = -1;
  ScanPar::OffsetY(p) = -1;
  ScanPar::DpiX(p) = -1;
  ScanPar::RequestedDpiX(p) = -1;
  ScanPar::DpiY(p) = -1;
  ScanPar::RequestedDpiY(p) = -1;
  ScanPar::ColorsPerPixel(p) = -1;
  ScanPar::BytesPerLine(p) = -1;
  ScanPar::ActualPixelsPerLine(p) = -1;
  ScanPar::Height(p) = -1;
  ScanPar::OutputType(p) = eStitched;
  ScanPar::ColorSpace(p) = esRGB;
  ScanPar::SaturationLevel(p) = 100;
  ScanPar::BytesPerSample(p) = 1;
}

// Leaves the data pointer, the block size and the time stamp alone, so it can be used on a slot
// that owns its block. An exposure count of -1 means that the line brings none.
void ResetSlotHeader(tBuffer& b) {
  b.bLastBuffer = false;
  b.lNrUsed = 0;
  b.ReturnVal = 0;
  b.ErrVal = 0;
  b.NrLineDelayLinesReset = 0;
  b.UsedExposuresPerLine = -1;
  b.bSkip = false;
}

// The header values a line carries from stage to stage (data, size, used bytes, exposures
// and the ring's sequence number are each stage's own business).
void CopyCarriedHeader(tBuffer& out, const tBuffer& from) {
  out.bLastBuffer = from.bLastBuffer;
  out.ReturnVal = from.ReturnVal;
  out.ErrVal = from.ErrVal;
  out.dTimeStamp = from.dTimeStamp;
  out.NrLineDelayLinesReset = from.NrLineDelayLinesReset;
  out.bSkip = from.bSkip;
}

const char* BitText(bool sixteen) { return sixteen ? "16 Bit" : "8 Bit"; }

}  // namespace

// Gives the size of a stage's line block. For 20000 pixels at 16 bits, eRegular needs 3 x 20000 x
// 2 = 120000 bytes; eZero needs none, and FirstInit then allocates nothing.
int qx::pipeline::LineBlockBytes(CScannerData& data, bool calc16Bit, eMemoryMode mode) {
  // Worked in 64 bits: the counts come from the scanner's design data, and a size that
  // does not fit an int is refused rather than wrapped.
  const std::int64_t b = calc16Bit ? 2 : 1;
  std::int64_t size = 0;
  switch (mode) {
    case eRegular:
      size = kColoursOfWidestLine * data.GetMaxTotalPixels() * b;
      break;
    case eLight: {
      const std::int64_t dx = data.GetMaxDpiX();
      // Guards the division below.
      if (dx <= 0) RAISE_ENGINE_ERROR("Line block size out of range");
      // Scales the widest line down to the prescan resolution, multiplying first so that the
      // integer division loses little. With 60000 pixels at 600 dpi, a 100 dpi prescan, 8 bits and
      // two CIS cameras this is 3 x 100 x 60000 / 600 = 30000, plus 2 x 1512, together 33024
      // bytes.
      size = kColoursOfWidestLine * data.GetPrescanDpi() * data.GetMaxTotalPixels() * b / dx +
             data.GetNrCam() * b * (data.IsCISScanner() ? kLightExtraPerCameraCIS : kLightExtraPerCameraCCD);
      break;
    }
    case eZero:
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled memory mode");
  }
  if (size > INT_MAX || size < 0) RAISE_ENGINE_ERROR("Line block size out of range");
  return static_cast<int>(size);
}

// ---- Variant tables ---------------------------------------------------------------------

const CCalculation::tVariantTable CCalculation::kStandardVariants = {
    &CCalculation::ProcessNormal_8, &CCalculation::ProcessNormal_16,  // Normal
    &CCalculation::ProcessSSE2_8,   &CCalculation::ProcessSSE2_16,    // SSE2
    &CCalculation::ProcessSSE2_8,   &CCalculation::ProcessSSE2_16,    // SSE4.1
};

// For stages whose fast code covers 8 bits only: 16-bit lines take the plain function in every
// mode. The entries point to virtual members, so a call through them still reaches the stage's own
// override.
const CCalculation::tVariantTable CCalculation::kNormal16Variants = {
    &CCalculation::ProcessNormal_8, &CCalculation::ProcessNormal_16,
    &CCalculation::ProcessSSE2_8,   &CCalculation::ProcessNormal_16,
    &CCalculation::ProcessSSE2_8,   &CCalculation::ProcessNormal_16,
};

const CCalculation::tVariantTable CCalculation::kNormalOnlyVariants = {
    &CCalculation::ProcessNormal_8, &CCalculation::ProcessNormal_16,
    &CCalculation::ProcessNormal_8, &CCalculation::ProcessNormal_16,
    &CCalculation::ProcessNormal_8, &CCalculation::ProcessNormal_16,
};

// A table holds an 8-bit and a 16-bit entry per mode, in the order of the modes. Mode value 1 with
// 16-bit calculation picks entry 1 x 2 + 1 = 3. A mode outside the known range falls back to the
// normal one, which keeps the index inside the table.
void CCalculation::SelectVariant(const tVariantTable& table) {
  const int mode = m_CalcMode >= eCalcNormal && m_CalcMode <= eCalcSSE41 ? m_CalcMode : eCalcNormal;
  m_pProcess = table[static_cast<std::size_t>(mode * 2 + (m_b16BitCalc ? 1 : 0))];
}

// The base variants raise an error, so a stage that selects a table entry it does not override is
// reported when its first line is processed, not at set-up.
bool CCalculation::ProcessNormal_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalculation::ProcessNormal_8 in abstract class");
}
bool CCalculation::ProcessNormal_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalculation::ProcessNormal_16 in abstract class");
}
bool CCalculation::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalculation::ProcessSSE2_8 in abstract class");
}
bool CCalculation::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalculation::ProcessSSE2_16 in abstract class");
}
void CCalculation::InitParallel(int) {}

// ---- Construction -----------------------------------------------------------------------

CCalculation::CCalculation() {
  ResetSlotHeader(m_Buffer);
  MarkParametersUnset(m_ImParsInput);
  MarkParametersUnset(m_ImParsOutput);
  // Keeps the pointer valid for a stage that has not called SelectVariant.
  m_pProcess = &CCalculation::ProcessNormal_8;
}

CCalculation::~CCalculation() {
  // The block came from orm_malloc with the same memory type, so it has to go back through the
  // matching function.
  if (m_Buffer.pData != nullptr) orm_free(eMemoryTypeDefault, m_Buffer.pData);
}

// ---- Initialisation ---------------------------------------------------------------------

void CCalculation::Init(CScannerData* data, bool input16Bit, bool calc16Bit, bool output16Bit, eCalcMode mode,
                        bool reinit, eMemoryMode memoryMode) {
  // The precisions and the memory mode are stored first because FirstInit and the stage's own
  // initialisation hooks may read them.
  m_b16BitInput = input16Bit;
  m_b16BitCalc = calc16Bit;
  m_b16BitOutput = output16Bit;
  m_CalcMode = mode;
  m_MemoryMode = memoryMode;
  m_pBufOut = nullptr;
  // A reinitialisation leaves the scanner data, the line block and the camera lists as they are,
  // so a first Init must have gone before. The block does not grow with a new precision;
  // SetupForScan refuses a scan whose output line does not fit it.
  if (reinit) {
    IndividualReinit();
  } else {
    FirstInit(data, calc16Bit);
  }
  LogPrecision();
}

void CCalculation::FirstInit(CScannerData* data, bool calc16Bit) {
  if (data == nullptr) RAISE_ENGINE_ERROR("No scanner data");
  m_pScannerData = data;
  m_NrCam = data->GetNrCam();
  // The mode is checked even when the block exists.
  const int size = qx::pipeline::LineBlockBytes(*data, calc16Bit, m_MemoryMode);
  // A block that exists is kept together with its recorded size, so a second first-time Init
  // neither leaks nor resizes it.
  if (m_Buffer.pData == nullptr && size > 0) {
    auto* block = static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, static_cast<unsigned int>(size)));
    if (block == nullptr) RAISE_ENGINE_ERROR("No memory for the line block");
    m_Buffer.pData = block;
    m_Buffer.lBufferSize = size;
  }
  ResetSlotHeader(m_Buffer);
  m_ImParsInput.SetNrCam(m_NrCam);
  m_ImParsOutput.SetNrCam(m_NrCam);
  data->GetFilterPars(&m_FilterPars);
  const auto cameras = static_cast<std::size_t>(std::max(m_NrCam, 0));
  // Only empty lists are filled. If a later Init brings more cameras, they stay shorter than
  // m_NrCam, which is why SetupForScan compares the sizes before it writes to them.
  for (auto* list : {&m_pFirstPixel, &m_pLastPixel, &m_pFirstByte, &m_pLastByte}) {
    if (list->empty()) list->assign(cameras, 0);
  }
  // Runs last, so the stage finds its scanner data, line block, filter parameters and camera lists
  // ready.
  IndividualInit(false);
}

void CCalculation::LogPrecision() const {
  if (g_iLogLevel <= 1) return;
  const_cast<CCalculation*>(this)->Print();
  CLog::GetLog() << "  Input : " << BitText(m_b16BitInput) << ",  Calc : " << BitText(m_b16BitCalc)
                 << ",  Output : " << BitText(m_b16BitOutput) << "\n";
}

void CCalculation::GetPrecisionData(bool* input16Bit, bool* calc16Bit, bool* output16Bit) const {
  // A caller passes null for a value it does not want.
  if (input16Bit != nullptr) *input16Bit = m_b16BitInput;
  if (calc16Bit != nullptr) *calc16Bit = m_b16BitCalc;
  if (output16Bit != nullptr) *output16Bit = m_b16BitOutput;
}

// ---- Set-up -----------------------------------------------------------------------------

int CCalculation::SetupForScan(CImPar* in, CLineMask* mask) {
  if (g_iLogLevel > 1) {
    Print();
    CLog::GetLog() << "SetupForScan: " << "\n";
  }
  m_ImParsInput = *in;
  // The output starts as a copy of the input, so a stage's IndividualSetupForScan has to change
  // only what it alters for its successor.
  m_ImParsOutput = m_ImParsInput;
  m_LineCounter = 0;
  m_NrBytesProcessed = 0;
  m_NrLines = 0;
  m_NrPerformanceSeconds = m_NrStartSeconds = m_NrEndSeconds = -1.0;
  // Codes left in the slot by the previous scan (an injected error buffer) must not be
  // forwarded with every line of this one.
  ResetSlotHeader(m_Buffer);
  int r = IndividualSetupForScan(mask);

  // Computed after the stage's own set-up, which may have changed the pixel or colour count. 5000
  // pixels in 3 colours at 16 bits give 30000 bytes.
  const int bo = m_b16BitOutput ? 2 : 1;
  const std::int64_t bytes = static_cast<std::int64_t>(ScanPar::ActualPixelsPerLine(m_ImParsOutput)) *
                             ScanPar::ColorsPerPixel(m_ImParsOutput) * bo;
  // Only the stored value is clamped. The check against the block below uses the 64-bit count, so
  // a line too long for an int is still refused there.
  ScanPar::BytesPerLine(m_ImParsOutput) = static_cast<int>(std::clamp<std::int64_t>(bytes, INT_MIN, INT_MAX));
  ScanPar::BytesPerSample(m_ImParsOutput) = bo;

  if (m_ImParsInput.m_pPixelsPerCamera != nullptr && m_ImParsInput.m_bPixelsPerCameraSet && m_NrCam > 0 &&
      static_cast<int>(m_pFirstPixel.size()) >= m_NrCam) {
    const std::int64_t factor =
        static_cast<std::int64_t>(ScanPar::ColorsPerPixel(m_ImParsInput)) * ScanPar::BytesPerSample(m_ImParsInput);
    // The cameras lie side by side, each starting one pixel after the last of the one before, so
    // the order of the loop matters. With two cameras of 100 pixels and 6 bytes per pixel, camera
    // 1 covers pixels 100 to 199 and gets the byte values 600 and 1194. The last-byte value is
    // thus where the camera's last pixel starts, not where it ends.
    for (int c = 0; c < m_NrCam; ++c) {
      const int first = c == 0 ? 0 : m_pLastPixel[static_cast<std::size_t>(c - 1)] + 1;
      const int last = first + m_ImParsInput.GetPixelsPerCamera(c) - 1;
      m_pFirstPixel[static_cast<std::size_t>(c)] = first;
      m_pLastPixel[static_cast<std::size_t>(c)] = last;
      m_pFirstByte[static_cast<std::size_t>(c)] = static_cast<int>(first * factor);
      m_pLastByte[static_cast<std::size_t>(c)] = static_cast<int>(last * factor);
    }
  }
  LogParameters();

  // A stage in eZero mode has no block of its own, so there is nothing to compare with.
  if (m_MemoryMode != eZero && bytes > m_Buffer.lBufferSize) {
    ENGINE_LOG(0) << "Calculation : m_ImParsOutput.bytesPerLine: " << ScanPar::BytesPerLine(m_ImParsOutput) << "\n";
    ENGINE_LOG(0) << "Calculation : m_Buffer.lBufferSize: " << m_Buffer.lBufferSize << "\n";
    RAISE_ENGINE_ERROR("Too many bytes requested per line in scan (more than allocated)");
  }
  // The set-up runs down the chain and stops at the first stage that reports an error; the stages
  // behind it are then not set up for this scan.
  if (r == 0 && m_pSuccessor != nullptr) r = m_pSuccessor->SetupForScan(&m_ImParsOutput, mask);
  m_PendingUsedExposuresPerLine = -1;
  return r;
}

void CCalculation::LogParameters() const {
  if (g_iLogLevel <= 1) return;
  auto& in = const_cast<CImPar&>(m_ImParsInput);
  auto& out = const_cast<CImPar&>(m_ImParsOutput);
  // Pairs a label with the accessor that returns a reference to the field, so one loop can print
  // input and output side by side. The accessors take a non-const object, hence the casts above,
  // but the values are only read.
  struct Row {
    const char* name;
    int& (*field)(CImPar&);
  };
  static constexpr Row kRows[] = {
      {"width", ScanPar::Width},
      {"offset_x", ScanPar::OffsetX},
      {"offset_y", ScanPar::OffsetY},
      {"dpi_x", ScanPar::DpiX},
      {"requested_dpi_x", ScanPar::RequestedDpiX},
      {"dpi_y", ScanPar::DpiY},
      {"requested_dpi_y", ScanPar::RequestedDpiY},
      {"colorsPerPixel", ScanPar::ColorsPerPixel},
      {"bytesPerLine", ScanPar::BytesPerLine},
      {"actualPixelsPerLine", ScanPar::ActualPixelsPerLine},
      {"height", ScanPar::Height},
      {"outputType", ScanPar::OutputType},
      {"colorSpace", ScanPar::ColorSpace},
      {"saturationLevel", ScanPar::SaturationLevel},
      {"bFactor8Bit", ScanPar::BytesPerSample},
  };
  CLog::GetLog() << "                         (input/output)" << "\n";
  for (const Row& row : kRows) {
    CLog::GetLog() << "  " << row.name << " : " << row.field(in) << " / " << row.field(out) << "\n";
  }
}

int CCalculation::QuickSetupForScan() {
  // The parameters, line size and camera ranges of the last full set-up stay in force, as do the
  // byte and line totals. Just the per-line state is cleared here before the stage's own quick
  // set-up.
  m_LineCounter = 0;
  m_PendingUsedExposuresPerLine = -1;
  ResetSlotHeader(m_Buffer);
  int r = 0;
  try {
    r = IndividualQuickSetupForScan();
  } catch (...) {
    if (g_iLogLevel > 0) {
      CLog::GetLog() << "Caught ERROR in CCalculation::QuickSetupForScan" << "\n";
      CLog::GetLog() << "  m_Type: " << ConvertCalcToString(m_Type) << "\n";
    }
    RAISE_ENGINE_ERROR("Caught ERROR in CCalculation::QuickSetupForScan");
  }
  // As in the full set-up, the first result other than 0 ends the walk down the chain.
  if (r != 0 || m_pSuccessor == nullptr) return r;
  return m_pSuccessor->QuickSetupForScan();
}

// Keeps a copy of the table and hands that copy on, so the stages behind do not depend on the
// caller's memory. A null table changes nothing in a copy that is already large enough.
int CCalculation::SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) {
  const int count = std::max(n, 0);
  if (m_OddEvenPixels.empty() || m_OddEvenPixelsSize < count) {
    // Rounds up to a multiple of 8, so 13 becomes 16. The new bytes are zero, and the successor is
    // given the rounded size, which it keeps unchanged if it has to allocate.
    m_OddEvenPixelsSize = (count + 7) / 8 * 8;
    m_OddEvenPixels.assign(static_cast<std::size_t>(m_OddEvenPixelsSize), 0);
  }
  if (table != nullptr && count > 0) std::memcpy(m_OddEvenPixels.data(), table, static_cast<std::size_t>(count));
  if (m_pSuccessor == nullptr) return 0;
  return m_pSuccessor->SetOddEvenPixels(type, m_OddEvenPixels.empty() ? nullptr : m_OddEvenPixels.data(),
                                        m_OddEvenPixelsSize);
}

// ---- The step ---------------------------------------------------------------------------

tBuffer* CCalculation::AllocateWriteBuffer() {
  // Clears the header for a new line but leaves ReturnVal and ErrVal as they are. Codes put into
  // the slot therefore stay there until the next set-up, and ErrorCheck still finds them.
  m_Buffer.bLastBuffer = false;
  m_Buffer.lNrUsed = 0;
  m_Buffer.NrLineDelayLinesReset = 0;
  m_Buffer.UsedExposuresPerLine = -1;
  m_Buffer.bSkip = false;
  return &m_Buffer;
}

void CCalculation::Process(const tBuffer* in) { GuardedProcess(in, true); }

// Since a stage runs its successor from inside its own step, an error passes through this handler
// once for each stage above the failing one. Each of them cleans up its own output, and the caller
// at the head sees the same text whatever the cause was.
void CCalculation::GuardedProcess(const tBuffer* in, bool bAlloc) {
  try {
    Process(in, bAlloc, false);
  } catch (...) {
    if (g_iLogLevel > 0) {
      CLog::GetLog() << " Caught ERROR in CCalculation::Process, type: " << "\n";
      // A stage without a class name must not turn this report into another error.
      try {
        Print();
      } catch (...) {
      }
    }
    // An output taken from the successor and not yet handed on goes on empty: a ring
    // would otherwise stay a record out of step and its reader would read the taken
    // record later with an old header, then wait for ever.
    if (m_bOutputTaken && m_pBufOut != nullptr) {
      // Only the size and the last-buffer mark are reset; other header values copied from the
      // input stay in the record.
      m_pBufOut->lNrUsed = 0;
      m_pBufOut->bLastBuffer = false;
      m_bOutputTaken = false;
      m_pSuccessor->SubmitWriteBuffer();
    }
    m_bOutputTaken = false;
    m_pBufOut = nullptr;
    RAISE_ENGINE_ERROR("Caught ERROR in CCalculation::Process");
  }
}

// Handles one input and makes as many outputs as the stage asks for. Without bAlloc the stage
// takes a line in and no output is fetched for it. While IndividualProcessor returns true, the
// loop runs again on the same input: true followed by false turns one line into two. A null input
// means the stage's own slot.
void CCalculation::Process(const tBuffer* in, bool bAlloc, bool bRepeat) {
  const tBuffer& source = in != nullptr ? *in : m_Buffer;
  bool allocate = bAlloc || bRepeat;
  bool passOn = bAlloc;
  bool more = bRepeat;
  for (;;) {
    m_pBufOut = nullptr;
    tBuffer* out = allocate && m_pSuccessor != nullptr ? m_pSuccessor->AllocateWriteBuffer() : nullptr;
    if (out != nullptr) {
      m_pBufOut = out;
      // From here until the submit an error would leave the record open, and this flag tells
      // GuardedProcess to close it.
      m_bOutputTaken = true;
      // An input with data announces a full output line, whatever its own used size; an empty one
      // announces none. This is set before the stage runs, so the stage can still change it.
      out->lNrUsed = source.lNrUsed != 0 ? ScanPar::BytesPerLine(m_ImParsOutput) : 0;
      CopyCarriedHeader(*out, source);
      const int exposures = source.UsedExposuresPerLine;
      // Exposures of a line that produced no output are not lost. If such a line brought 4, they
      // wait in the pending value, and the next output whose own input has no count carries the 4.
      if (m_PendingUsedExposuresPerLine > 0 && exposures <= 0) {
        out->UsedExposuresPerLine = m_PendingUsedExposuresPerLine;
        m_PendingUsedExposuresPerLine = -1;
      } else {
        out->UsedExposuresPerLine = exposures;
      }
    } else if (m_PendingUsedExposuresPerLine < 0) {
      // Stored only while nothing is pending, so with several lines held back the first count
      // stays.
      m_PendingUsedExposuresPerLine = source.UsedExposuresPerLine;
    }
    if ((source.lNrUsed != 0 || m_bProcessEmptyBuffers) && !source.bSkip) {
      // The old value of "more" tells the stage whether this is a repeat pass, and the result
      // replaces it. Through passOn the stage can decline to send the output on.
      more = IndividualProcessor(source.pData, more, &passOn);
    } else {
      // A pass that processed nothing owes no further output; without this a repeat
      // entry on an empty or skipped buffer would loop for ever.
      more = false;
    }
    // Submitted whether or not the stage passes the line on, and before ErrorCheck, because the
    // successor is run with a null input and reads what was submitted.
    if (m_pBufOut != nullptr) {
      m_bOutputTaken = false;
      m_pSuccessor->SubmitWriteBuffer();
    }
    ErrorCheck(passOn, in);
    if (!more) break;
    // A repeat pass always makes an output line, and it is passed on unless the stage
    // declines it again.
    allocate = true;
    passOn = true;
  }
  m_pBufOut = nullptr;
}

// Decides whether the successor runs for this pass. A line with data does so if the stage passes
// it on; end marks and codes do so in any case. When no output was taken, a header without data is
// sent instead. A plain line that is held back reaches none of these branches, and the successor
// stays idle.
void CCalculation::ErrorCheck(bool bPassOn, const tBuffer* in) {
  if (m_pSuccessor == nullptr) return;
  tBuffer* out = m_pBufOut;
  // The last buffer runs the successor even when empty: inside a processor the next
  // stage, and through it the processor's end, must see it or the scan never ends.
  if (out != nullptr && ((bPassOn && out->lNrUsed > 0) || qx::pipeline::CarriesCodes(*out) || out->bLastBuffer)) {
    m_pSuccessor->Process(nullptr);
    return;
  }
  const tBuffer& source = in != nullptr ? *in : m_Buffer;
  if (in != nullptr && qx::pipeline::CarriesCodes(*in)) {
    ForwardHeader(*in);
  } else if (qx::pipeline::CarriesCodes(m_Buffer)) {
    ForwardHeader(source);
  } else if (out == nullptr && source.bLastBuffer) {
    // A stage holding lines back was entered without an output for the last buffer.
    ForwardHeader(source);
  }
}

void CCalculation::ForwardHeader(const tBuffer& header) {
  // The output in hand was already submitted with its header, so the successor only has to be run.
  if (m_pBufOut != nullptr) {
    m_pSuccessor->Process(nullptr);
    return;
  }
  const tBuffer h = header;  // the successor's buffer may be refilled below
  tBuffer* out = m_pSuccessor->AllocateWriteBuffer();
  if (out == nullptr) {
    // The successor's ring was stopped: the scan is being torn down and nobody reads on.
    ENGINE_LOG(0) << "No buffer to forward the end or error codes " << h.ReturnVal << "/" << h.ErrVal << "\n";
    return;
  }
  m_pBufOut = out;
  CopyCarriedHeader(*out, h);
  // CopyCarriedHeader leaves the exposures out, so they are copied separately. The used size of 0
  // marks a buffer that brings codes but no line.
  out->UsedExposuresPerLine = h.UsedExposuresPerLine;
  out->lNrUsed = 0;
  m_pSuccessor->SubmitWriteBuffer();
  m_pSuccessor->Process(nullptr);
}

// Turns a regular end of data into an error when the scan delivered no byte at all. Buffers before
// the last one, and last buffers that carry another code, keep theirs. The byte count is cleared
// by SetupForScan, not by the quick set-up.
void CCalculation::CheckForZeroBytesInScan(tBuffer* buffer) {
  if (buffer == nullptr || !buffer->bLastBuffer || buffer->ErrVal != qx::pipeline::kAscEndOfData ||
      m_NrBytesProcessed != 0) {
    return;
  }
  qx::pipeline::MarkBufferError(*buffer, qx::pipeline::kAscNoDataInScan);
  ENGINE_LOG(2) << "The scanner has not delivered data at all during the scan, even though the scan has finished "
                   "correctly. Most probably a FW/FPGA error."
                << "\n";
}

// ---- Names, bypass and settings ---------------------------------------------------------

void CCalculation::Print() {
  // With logging off this returns before the name is checked, so a stage without a class name
  // raises an error only when something would be printed.
  if (g_iLogLevel <= 0) return;
  const std::string name = GetClassName();
  if (name.empty()) RAISE_ENGINE_ERROR("Unknown calculation");
  CLog::GetLog() << name << "\n";
}

void CCalculation::IsByPassed(bool bypassed) {
  // Just records the state for the stage; taking a stage out of the chain is the job of
  // BypassSuccessor on the one before it.
  m_bByPassed = bypassed;
  if (g_iLogLevel > 2) {
    Print();
    CLog::GetLogNoTime() << (bypassed ? "Bypassing calculation" : "Using calculation") << "\n";
  }
}

void CCalculation::BypassSuccessor() {
  // Links past the next stage without deleting it. This works only if the successor is itself a
  // CCalculation, since its own successor is needed; a null successor or another kind of chain end
  // leads to the error below.
  if (auto* next = dynamic_cast<CCalculation*>(m_pSuccessor)) {
    m_pSuccessor = next->GetSuccessor();
    return;
  }
  if (g_iLogLevel > 0) {
    if (m_pSuccessor != nullptr) m_pSuccessor->Print();
    CLog::GetLog() << "Bypassing calculation" << "\n";
  }
  RAISE_ENGINE_ERROR("Could not bypass this calculation");
}

void CCalculation::GetProcessedInfo(tProcessedInfo* info) const {
  if (info == nullptr) return;
  auto& in = const_cast<CImPar&>(m_ImParsInput);
  info->NrBytes = m_NrBytesProcessed;
  info->StartSeconds = m_NrStartSeconds;
  info->EndSeconds = m_NrEndSeconds;
  // Both times are -1.0 after a set-up, so the duration reads 0 until they have been taken.
  info->NrSeconds = m_NrEndSeconds - m_NrStartSeconds;
  info->NrLines = m_NrLines;
  info->Dpi_y = ScanPar::DpiY(in);
  info->BytesPerLine = ScanPar::BytesPerLine(in);
}

// These settings concern particular stages. The empty defaults let a caller send them to a stage
// that has no use for them.
void CCalculation::SetCalcPars(tCalcPars*) {}
void CCalculation::SetMaxNrLines(int) {}
void CCalculation::SetGammaBuffer(unsigned char*, int, ePrecision) {}
void CCalculation::DoBlur(bool) {}

void CCalculation::LogParallel() const {
  ENGINE_LOG(2) << "Calculation " << ConvertCalcToString(m_Type) << " runs parallel: " << (m_bParallel ? "YES" : "NO")
                << "\n";
}

// ---- Performance test -------------------------------------------------------------------

double CCalculation::DoPerformanceTest(int n) {
  // Only test number 0 runs, and it runs to its end within this call. The return value carries no
  // timing; that comes from GetNrPerformanceSeconds.
  if (n == 0) PerfTester(this);
  return 0.0;
}

// The untyped argument must point to a CCalculation, as the cast back cannot check it.
void CCalculation::PerfTester(void* calculation) { static_cast<CCalculation*>(calculation)->RunPerformanceTest(); }

void CCalculation::RunPerformanceTest() {
  // Goes back to true only at a regular end, so a test that threw does not count as done.
  m_bPerformanceDone = false;
  m_NrStartSeconds = GetNrSeconds();
  // These types are not timed. They report 0 seconds and count as done, so a caller waiting for
  // the flag does not hang on them.
  if (m_Type == eOE || m_Type == eDWNS || m_Type == eTiff || m_Type == eOVLP) {
    ENGINE_LOG(0) << "Disabled calculation type: " << ConvertCalcToString(m_Type) << "\n";
    m_NrPerformanceSeconds = 0.0;
    m_NrEndSeconds = m_NrStartSeconds;
    m_bPerformanceDone = true;
    return;
  }
  ENGINE_LOG(0) << "Started calculation type: " << ConvertCalcToString(m_Type) << "\n";
  // The blocks hold at least one line of the stage's set-up, so the stage never reads
  // or writes past them, whatever line the last set-up left.
  const int lineBytes = std::max(ScanPar::BytesPerLine(m_ImParsInput), ScanPar::BytesPerLine(m_ImParsOutput));
  const int size = std::max(kPerformanceBlockSize, lineBytes);
  std::vector<unsigned char> input(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) input[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i % 256);
  std::vector<unsigned char> output(static_cast<std::size_t>(size), 0);
  // A private output takes the place of the successor's buffer, so the successor is never run and
  // nothing enters the chain during the test.
  tBuffer out;
  out.pData = output.data();
  out.lBufferSize = size;
  m_pBufOut = &out;
  try {
    for (int round = 0; round < kPerformanceRounds; ++round) {
      bool passOn = false;
      // The result is ignored: even a stage that asks for a repeat gets one call per round.
      IndividualProcessor(input.data(), false, &passOn);
    }
  } catch (...) {
    // The pointer refers to a local buffer and would dangle once the error leaves this function.
    m_pBufOut = nullptr;
    throw;
  }
  m_pBufOut = nullptr;
  m_NrEndSeconds = GetNrSeconds();
  m_NrPerformanceSeconds = m_NrEndSeconds - m_NrStartSeconds;
  if (g_iLogLevel > 0) {
    CLog::GetLog() << "Calculation type: " << ConvertCalcToString(m_Type) << "\n";
    CLog::GetLog() << "  m_NrPerformanceSeconds  : " << m_NrPerformanceSeconds << "\n";
    CLog::GetLog() << "\n";
  }
  m_bPerformanceDone = true;
}

// The value and the times mean something only once "done" is true; after a set-up without a test
// they are -1.0.
double CCalculation::GetNrPerformanceSeconds(double* start, double* end, bool* done) const {
  if (start != nullptr) *start = m_NrStartSeconds;
  if (end != nullptr) *end = m_NrEndSeconds;
  if (done != nullptr) *done = m_bPerformanceDone;
  return m_NrPerformanceSeconds;
}
