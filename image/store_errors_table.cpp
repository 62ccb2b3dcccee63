// Messages of the page store (facility 0x4C). Rows stay in this order: a lookup takes
// the first row with the number it seeks.

#include "image/image_result_codes.h"

namespace QX {

const ormErrorNS::ormErrorStruct MemoryErrorTable[kMemoryErrorTableRows] = {
    {1, 2, 2000, "", "MemoryReader - Invalid length.", ""},
    {2, 2, 2000, "", "MemoryReader - Null next buffer.", ""},
    {3, 2, 2000, "", "ImageDataStorage - Unable to open cache.", ""},
    {4, 2, 2000, "", "ImageDataStorage - Seek fail.", ""},
    {5, 2, 2000, "", "ImageDataStorage - Read fail.", ""},
    {6, 2, 2000, "", "ImageDataStorage - Invalid LUT size.", ""},
    {7, 2, 2000, "", "ImageDataStorage - Unable to add memtile row.", ""},
    {8, 2, 2000, "", "ImageDataStorage - Write fail.", ""},
    {9, 2, 2000, "", "AbstractImage - Invalid color depth.", ""},
    {10, 2, 2000, "", "FilterSpineRemoval - Invalid spine radius.", ""},
    {11, 2, 2000, "", "FilterSpineRemoval - Null next buffer.", ""},
};

}  // namespace QX
