#pragma once

// The data-retriever thread bodies: one runs per handle and scan, started by SCAN on the
// handle's CPortThread with the address of the record's handle field (iRetrieverWord) as
// its argument. Each moves raw camera data from its source to its sink until the data
// ends or a stop event clears the record's retriever-running flag, and returns; the
// thread's start wrapper then marks the thread object stopped.
//
// A body reads and writes the record only under the library lock (the running flag, which
// a stop clears without it, through LoadFlag); it takes what it works on (engine, thread
// object, raw files, callbacks) at its start, so a library closed under it leaves those to
// it, and at its end it writes the record only while the record still names its thread.
//
// Every body that feeds the engine ends by handing it exactly one buffer marked last (when
// the engine still takes buffers); every other body sets the last-buffer-read flag when it
// ends, so that an image READ never waits for a scan that nothing feeds.

#include <cstdint>

#include "engine/engine_unit.h"
#include "pipeline/image_receiver.h"

class CImPar;

namespace qx::emulation {

// Scanner to the engine's input ring (combined scan, also for simulated scanners).
void GetDataFromScannerToSWScanner(void* handleField);
// The first buffer of the scanner again and again into the engine ([EXTRAS]
// SENDSAMEDATAMANYTIMES), until a stop; then one last buffer with 2/0x3B09.
void SendSameDataManyTimesToSWScanner(void* handleField);
// Input raw file to the engine.
void GetDataFromFileToSWScanner(void* handleField);
// Scanner to the client's raw buffers.
void GetDataFromScannerToRaw(void* handleField);
// Scanner to the output raw file.
void GetDataFromScannerToFile(void* handleField);
// Input raw file to the client's raw buffers.
void GetDataFromFileToRaw(void* handleField);
// Input raw file to the output raw file.
void GetDataFromFileToFile(void* handleField);
// The client's filled raw buffers to the engine (conversion of a recorded scan).
void GetDataFromRawToSWScanner(void* handleField);

// Reads one buffer of image data from the firmware of h into buffer (at most length
// bytes), READ after READ (1 ms apart) while nothing came and the retriever-running flag
// stays set. Takes the library lock for each READ only. The READ's result (0 when a stop
// came first); *read the bytes received, *firstTry whether one READ did it.
int ReadFullBuffers(int h, std::uint8_t* buffer, int length, std::uint8_t dataType, std::uint16_t qualifier,
                    int* read, bool* firstTry);
// The firmware's exposures per scan line (READ 0x80/0xF0, bytes 80-83), or -1 when the
// engine needs none or the READ failed. Takes the library lock for the READ.
int GetUsedExposuresPerLine(int h);
// Accepts a buffer and its image parameters; changes nothing (no marker is defined).
void AddMarker(tBuffer* buffer, const CImPar& parameters);

// Whether a body handed the engine of h its last buffer that no image READ took yet.
bool LastBufferInEngine(int h);
// The image READ (or the drain after a stop) took it.
void TakeLastBufferInEngine(int h);

// The highest number of raw-data log pairs a process looks at before it gives up.
constexpr int kMaxRawLogNumber = 100000;

// An image receiver that keeps up to 96 lines in a buffer the caller gives (96 x the
// line length); nothing in the library makes one.
class CTifReaderReceiver final : public CImageReceiver {
 public:
  static constexpr int kMaxLines = 96;
  CTifReaderReceiver() = default;
  ~CTifReaderReceiver() override {}
  void SetBuffer(std::uint8_t* buffer) { m_pBuffer = buffer; }
  // Line length: width x 3 for colour (eCDColor), else width.
  int Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* palette, int paletteSize) override;
  // Null once 96 lines are kept (or without a buffer).
  unsigned char* GetLine() override;
  // 1 once 96 lines are kept, else counts the line and gives 0.
  int SubmitLine() override;
  int Close(int) override { return 0; }
  int Lines() const { return m_lines; }

 private:
  std::uint8_t* m_pBuffer = nullptr;
  int m_lines = 0;
  int m_lineLength = 0;
};

}  // namespace qx::emulation
