#pragma once

// The data-retriever thread bodies: one runs per handle and scan, started by SCAN on the
// handle's CPortThread with the address of the record's handle field (iRetrieverWord) as
// its argument. Each moves raw camera data from its source to its sink until the data
// ends or a stop event clears the record's retriever-running flag, and ends by marking
// its thread stopped.

namespace qx::emulation {

// Scanner to the engine's input ring (combined scan, also for simulated scanners).
void GetDataFromScannerToSWScanner(void* handleField);
// The first buffers of the scanner again and again into the engine ([EXTRAS]
// SENDSAMEDATAMANYTIMES).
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

}  // namespace qx::emulation
