/*
 * Hands out two program-wide arrays that start zeroed and stay writable.
 */
#include "pipeline/general_info.h"

namespace {
char g_Path[CGeneralInfo::kPathSize];
char g_UserPath[CGeneralInfo::kPathSize];
}  // namespace

char* CGeneralInfo::GetPath() { return g_Path; }
char* CGeneralInfo::GetUserPath() { return g_UserPath; }
