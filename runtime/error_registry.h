#pragma once

// The lookup every facility's message table shares; the rows and the registry of
// composite result codes with their texts (COrmWinErrors) are public.

#include <span>

#include "runtime/orm_win_errors.h"
#include "runtime/qx_export.h"
#include "runtime/result_codes.h"

namespace ormErrorNS {

// The first row whose id equals `id`, or null. An id above 65535 matches no row; a
// caller that holds a composite code passes its low 16 bits (GetOrmResultId).
const ormErrorStruct* FindErrorRow(std::span<const ormErrorStruct> table, unsigned int id);

// The composite code of row `id` of a facility's table: the first row with that id
// gives the category; an id that the table lacks gives 0.
int MakeOrmResultFromTable(std::span<const ormErrorStruct> table, unsigned int facility, unsigned int id);

// The same for a library's own int number: a number outside 0..65535 is no row number
// and gives 0 (no message) rather than a wrapped match.
int MakeOrmResultFromNumber(std::span<const ormErrorStruct> table, unsigned int facility, int number);
const char* FindErrorMessage(std::span<const ormErrorStruct> table, int number);

}  // namespace ormErrorNS

static_assert(COrmWinErrors::kKeyMask == ormErrorNS::kKeyMask, "the registry keys codes as the result codes do");
