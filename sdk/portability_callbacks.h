#pragma once

// The session is the access library's host: these callbacks start its threads, give it
// memory, remove its files and write its log lines into the session log. They are C
// callbacks: nothing they meet is thrown back into the access library; a failure
// becomes the callback's failure value (a null thread handle or block).

#include "access/scan_api.h"
#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {
class Setup;
}

namespace PortabilityCallbacks {

// The record of the session's callbacks, its working folder as trace and temporary
// folder, the switches from its log level, the default port and an empty address.
tCallbacks GetCallbacks(QxSdkImplementation::Setup const& setup);

void* CreateThreadCallback(const char* name, int priority, unsigned int stackSize, void (*entry)(void*),
                           void* argument);
void LogCallback(int level, const char* format, ...);
void* AllocCallback(int memoryType, unsigned int size);
void* ReallocCallback(int memoryType, void* block, unsigned int size);
void FreeCallback(int memoryType, void* block);
void RemoveFileCallback(const char* path);

// The access library's levels (0 info, 1 debug, 2 warning, other error) as session levels.
QxSdk::LogLevel ConvertLogLevel(int level);

}  // namespace PortabilityCallbacks
