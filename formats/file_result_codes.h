#pragma once

// Result codes of the image file readers and writers (facility 0x47). A number becomes
// a composite result code through the first row of the file table with that number;
// a number the table lacks gives 0, so every number raised here has a row.

#include <cstddef>
#include <cstdint>

#include "image/image_transfer.h"
#include "runtime/error_registry.h"

namespace QX {

// Numbers of the file table raised by the TIFF code, the void writer and the buffer
// receiver; the other readers and writers name their own.
enum FileErrorNumber : int {
  eFileVoidWriterUnsupportedColorDepth = 1000,
  eFileTifSizeExceeded = 1002,          // the plain-number notice of the TIFF writer
  eFileTifReaderCantOpenIcc = 1003,
  eFileTifReaderCantWriteIcc = 1004,
  eFilePackbitEncoderUnsupportedColorDepth = 1008,
  eFileLzwEncoderUnsupportedColorDepth = 1009,
  eFileLzwEncoderWriteFailed = 1010,
  eFileLzwEncoderOutOfMemory = 1011,
  eFileHuffmanEncoderUnsupportedColorDepth = 1012,
  eFileHuffmanEncoderWriteFailed = 1013,
  eFileHuffmanEncoderUnsupportedScheme = 1014,
  eFileDiffFilterUnsupportedColorDepth = 1015,
  eFilePackbitDecoderCantRead = 1016,
  eFilePackbitDecoderFormatError = 1017,
  eFileNoneDecoderCantRead = 1018,
  eFileLzwDecoderFormatError = 1019,
  eFileHuffmanDecoderFormatError = 1020,
  eFileHuffmanDecoderCantRead = 1021,
  eFileTifWriterInvalidFormat = 1049,
  eFileTifWriterCantOpen = 1050,
  eFileTifWriterWriteFailed = 1051,
  eFileTifWriterSeekFailed = 1052,
  eFileTifWriterOutOfMemory = 1053,
  eFileTifReaderCantSeek = 1054,
  eFileTifReaderCantRead = 1055,
  eFileTifReaderFormatError = 1056,
  eFileTifReaderUnsupportedFormat = 1057,
  eFileTifReaderCantOpen = 1071,
  eFileNextBufferNull = 1072,
  eFileTifWriterUnableToOpenIcc = 1097,
  eFileStitchWriterInvalidArgument = 1102,
  eFileTifReaderInvalidArgument = 1114,
  eFilePackbitEncoderWriteFailed = 1119,
};

// The file table as constant data (facility ormErrorNS::eFacilityFileFormats).
inline constexpr std::size_t kFileErrorTableRows = 91;
extern const ormErrorNS::ormErrorStruct FileErrorTable[kFileErrorTableRows];

// Composite result code of a file-table number; 0 when the table lacks it.
std::int32_t FileErrorCode(int number);

// A failure result of a reader's or writer's own: the code alone, everything else zero.
inline ImageTransferResult FileError(int number) { return {FileErrorCode(number), 0}; }

// The message of a number, or null when the table lacks it.
const char* FileErrorMessage(int number);

}  // namespace QX
