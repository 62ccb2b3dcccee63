/*
 * Builds the record of functions that serve the access library and implements them over malloc,
 * std::thread and unlink. Each callback writes one line to the session log about what it did:
 * LogCallback forwards the access library's own text once ConvertLogLevel has mapped its level,
 * and the others report through SessionLog. A failure ends as a log line and, where there is a
 * return value, a null.
 */
#include "sdk/portability_callbacks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "sdk/implementation.h"
#include "sdk/logger.h"
#include "sdk/setup.h"

namespace PortabilityCallbacks {

namespace {

// The attribute makes the compiler check the arguments from the third on against the printf text
// in the second. It needs a declaration of its own because GCC rejects it on a definition.
void SessionLog(QxSdk::LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SessionLog(QxSdk::LogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  QxSdkImplementation::WriteSessionLine(level, format, arguments);
  va_end(arguments);
}

}  // namespace

tCallbacks GetCallbacks(QxSdkImplementation::Setup const& setup) {
  tCallbacks callbacks{};
  callbacks.fpCreateThread = CreateThreadCallback;
  callbacks.fpLog = LogCallback;
  callbacks.fpAlloc = AllocCallback;
  callbacks.fpRealloc = ReallocCallback;
  callbacks.fpFree = FreeCallback;
  callbacks.psTraceFolderPath = setup.m_szWorkingDir;
  callbacks.psTmpFolderPath = setup.m_szWorkingDir;
  callbacks.fpRemoveFile = RemoveFileCallback;
  // On from LogError (2) upwards. At LogFatal (1) no access library line could pass anyway, since
  // ConvertLogLevel returns nothing more severe than LogError.
  callbacks.bLogging = setup.m_Options.log_level > QxSdk::LogFatal ? 1 : 0;
  // On from LogDebug (5) upwards: a session at LogInfo (4) gets bLogging 1 and bVerbose 0.
  callbacks.bVerbose = setup.m_Options.log_level > QxSdk::LogInfo ? 1 : 0;
  callbacks.dwTcpPort = 0;
  return callbacks;
}

QxSdk::LogLevel ConvertLogLevel(int level) {
  switch (level) {
    case 0: return QxSdk::LogInfo;
    case 1: return QxSdk::LogDebug;
    case 2: return QxSdk::LogWarn;
    default: return QxSdk::LogError;
  }
}

// The priority and stack size are ignored: std::thread starts the thread with default attributes.
void* CreateThreadCallback(const char* name, int, unsigned int, void (*entry)(void*), void* argument) {
  const char* shown = name != nullptr ? name : "";
  if (entry == nullptr) {
    SessionLog(QxSdk::LogFatal, "CreateThreadCallback - thread_name:%s, err=%s", shown, "no entry function");
    return nullptr;
  }
  try {
    std::thread thread(entry, argument);
    // Taken before detach, because afterwards the std::thread object no longer refers to the
    // thread.
    const pthread_t handle = thread.native_handle();
    thread.detach();
    SessionLog(QxSdk::LogDebug, "CreateThreadCallback - thread_name:%s, handle=0x%p", shown,
               reinterpret_cast<void*>(handle));
    return reinterpret_cast<void*>(handle);
  } catch (const std::exception& e) {
    SessionLog(QxSdk::LogFatal, "CreateThreadCallback - thread_name:%s, err=%s", shown, e.what());
  } catch (...) {
    SessionLog(QxSdk::LogFatal, "CreateThreadCallback - thread_name:%s, err=%s", shown, "unknown");
  }
  return nullptr;
}

void LogCallback(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  QxSdkImplementation::WriteSessionLine(ConvertLogLevel(level), format, arguments);
  va_end(arguments);
}

void* AllocCallback(int, unsigned int size) {
  // A block of 0 bytes is still a distinct block the caller may free.
  void* memory = std::malloc(size != 0 ? size : 1);
  SessionLog(memory != nullptr ? QxSdk::LogDebug : QxSdk::LogError, "AllocCallback - memory:0x%p, size:%i", memory,
             static_cast<int>(size));
  return memory;
}

void* ReallocCallback(int, void* block, unsigned int size) {
  // The old address is only shown in the log: it is written down before the resize.
  char old[32];
  std::snprintf(old, sizeof old, "%p", block);
  // A null block makes this a plain allocation. With size 0 the result may be null without a
  // failure, so that case is not logged as an error.
  void* memory = std::realloc(block, size);
  // A failed resize leaves the old block as it was, for the caller to keep or free.
  const bool failed = memory == nullptr && size != 0;
  SessionLog(failed ? QxSdk::LogError : QxSdk::LogDebug, "ReallocCallback - memory:0x%s, new_size:%i, new_memory:0x%p",
             old, static_cast<int>(size), memory);
  return memory;
}

void FreeCallback(int, void* block) {
  // Logged first, because the pointer's value must not be used once the block is freed. A null
  // block is logged too, and free ignores it.
  SessionLog(QxSdk::LogDebug, "FreeCallback - memory:0x%p", block);
  std::free(block);
}

void RemoveFileCallback(const char* path) {
  const char* shown = path != nullptr ? path : "";
  // A null path skips unlink and counts as a warning, like a file that is already gone (ENOENT).
  // Other errors are logged with the system's text, and errno is read before another call can
  // change it.
  if (path != nullptr && ::unlink(path) == 0) {
    SessionLog(QxSdk::LogDebug, "RemoveFileCallback - path:%s, success:%s", shown, "true");
  } else if (path == nullptr || errno == ENOENT) {
    SessionLog(QxSdk::LogWarn, "RemoveFileCallback - path:%s, success:%s", shown, "false");
  } else {
    SessionLog(QxSdk::LogError, "RemoveFileCallback - path:%s, success:%s, err=%s", shown, "false",
               std::strerror(errno));
  }
}

}  // namespace PortabilityCallbacks
