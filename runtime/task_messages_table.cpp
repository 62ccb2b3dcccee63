// Messages of the task engine's option and scan checks (facility 61), the codes the
// SDK composes. Every row has severity 2 and priority 2000 and fills only its message.

#include "runtime/message_tables.h"

namespace ormErrorNS {

const ormErrorStruct TaskErrorTable[kTaskErrorTableRows] = {
    {4000, 2, 2000, "", "Invalid width.", ""},
    {4001, 2, 2000, "", "Invalid left offset.", ""},
    {4002, 2, 2000, "", "Invalid top offset.", ""},
    {4003, 2, 2000, "", "Invalid length.", ""},
    {4004, 2, 2000, "", "Invalid dpi.", ""},
    {4005, 2, 2000, "", "Invalid gamma.", ""},
    {4006, 2, 2000, "", "Invalid sharpen intensity.", ""},
    {4007, 2, 2000, "", "Invalid sharpen radius.", ""},
    {4008, 2, 2000, "", "Invalid sharpen threshold.", ""},
    {4009, 2, 2000, "", "Invalid smoothen intensity.", ""},
    {4010, 2, 2000, "", "Invalid smoothen radius.", ""},
    {4011, 2, 2000, "", "Invalid output file path.", ""},
    {4012, 2, 2000, "", "Unhandled output format.", ""},
    {4013, 2, 2000, "", "Invalid jpg quality.", ""},
    {4014, 2, 2000, "", "Invalid pdf quality.", ""},
    {4015, 2, 2000, "", "Unsupported scanner model.", ""},
    {4016, 2, 2000, "", "No scanner found.", ""},
    {4017, 2, 2000, "", "Invalid auto width found.", ""},
};

}  // namespace ormErrorNS
