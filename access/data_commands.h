#pragma once

// Pieces of the data and buffer commands that the tests reach directly.

#include <cstddef>
#include <cstdint>

// Appends the texts of the record's reported errors (above 0) to an error page of
// `length` bytes: a record of code (16 bits), text length with terminator (16 bits) and
// text, each only when it fits; bytes 0-3 (big-endian) count the bytes after them.
void AppendReportedErrors(int h, std::uint8_t* page, std::uint32_t length);
// Raises the tag counter and, for more than 24 bytes, overwrites the first 24 with the
// image-buffer tag.
void TagImageBuffer(std::uint8_t* buffer, int bytes);
// Whether diagnostics record a goes before b: a higher priority of its error code.
bool DiagnosticsRecordFirst(const std::uint8_t* a, const std::uint8_t* b);
// Orders 64-byte diagnostics records by descending priority, keeping the order of equals.
void SortDiagnosticsRecords(std::uint8_t* records, std::size_t count);
// The engine log of buffers read from a software scanner (analog gain/offset, light levels).
void LogRetrievedBuffer(int h, unsigned char* buffer, unsigned char bufferId, unsigned int offset,
                        unsigned int length);
